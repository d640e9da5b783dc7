// How this program was installed: by the system's package manager, which then supplies the
// engine (the system's ImageMagick) and the updates, or some other way (a build, a copy).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pxl::platform {

// The marker the package installs, relative to the installation prefix (/usr).
inline constexpr const char* PACKAGE_MARKER = "share/pictrel/installed-by-package";

// The running program's own file (/proc/self/exe; on Windows the module's file name); empty when
// it cannot be read.
std::filesystem::path program_path();

// True when the prefix above `program` (program's folder's parent) holds the package marker.
bool installed_by_package_at(const std::filesystem::path& program);

// installed_by_package_at(program_path()), looked up once per process: the answer cannot change
// while the program runs. Always false on Windows, which has no package manager of ours.
bool installed_by_package();

// The file name a downloaded update of `version` is saved under: the Debian package
// "pictrel_<version>_<architecture>.deb" on Linux, "Pictrel-setup-<version>.exe" on Windows.
std::string update_file_name(std::string_view version);
// Where the maker's download server keeps this system's update manifest: the one naming the
// Debian package on Linux; on Windows the one naming the installer.
#ifdef _WIN32
inline constexpr std::string_view UPDATE_MANIFEST_PATH = "/pxl/latest.json";
#else
inline constexpr std::string_view UPDATE_MANIFEST_PATH = "/pxl/linux/latest.json";
#endif
// What installs the downloaded update `file`: the desktop's package installer opening it on
// Linux; on Windows the installer itself with its one argument "/S" (silent).
std::vector<std::string> update_install_command(const std::filesystem::path& file);

}  // namespace pxl::platform
