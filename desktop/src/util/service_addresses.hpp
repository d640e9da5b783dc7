// The addresses the program contacts: the maker's download server, the release listing of the
// engine's project, and the update manifest. Each can be pointed elsewhere (tests use 127.0.0.1).
#pragma once

#include <string>
#include <string_view>

namespace pxl {

// Where the maker's server keeps the Linux update manifest (platform::UPDATE_MANIFEST_PATH on
// Linux) and, beside it, the packages it names (pictrel_<version>_<architecture>.deb).
inline constexpr std::string_view LINUX_UPDATE_MANIFEST_PATH = "/pxl/linux/latest.json";
inline constexpr std::string_view LINUX_PACKAGE_FOLDER = "/pxl/linux/";

// PXL_DOWNLOAD_HOST when set, else the maker's server; scheme and host, no trailing slash.
std::string download_host();
// PXL_RELEASES_API when set, else the GitHub REST API; no trailing slash.
std::string releases_api();
// PXL_UPDATE_URL when set, else this system's manifest on the download host:
// <download host>/pxl/linux/latest.json on Linux, <download host>/pxl/latest.json on Windows.
std::string update_manifest_url();

}  // namespace pxl
