// How this program was installed: by the system's package manager, which then supplies the
// engine (the system's ImageMagick) and the updates, or some other way (a build, a copy).
#pragma once

#include <filesystem>

namespace pxl::platform {

// The marker the package installs, relative to the installation prefix (/usr).
inline constexpr const char* PACKAGE_MARKER = "share/pictrel/installed-by-package";

// The running program's own file (/proc/self/exe); empty when it cannot be read.
std::filesystem::path program_path();

// True when the prefix above `program` (program's folder's parent) holds the package marker.
bool installed_by_package_at(const std::filesystem::path& program);

// installed_by_package_at(program_path()), looked up once per process: the answer cannot change
// while the program runs.
bool installed_by_package();

}  // namespace pxl::platform
