// Names of the outside programs the system runs, as this platform spells them.
#pragma once

namespace pxl::platform {

inline constexpr const char* ENGINE_PROGRAM_NAME = "magick";
inline constexpr const char* TAR_PROGRAM = "bsdtar";
inline constexpr const char* USER_AGENT = "Pictrel/1.0.0 (Linux)";
// Hands a downloaded update (a Debian package) to the desktop's package installer (GNOME
// Software, KDE Discover, gdebi: whichever opens .deb files here).
inline constexpr const char* PACKAGE_OPENER = "xdg-open";
// The Debian architecture this program was built for, part of the update package's name.
#if defined(__x86_64__)
inline constexpr const char* PACKAGE_ARCHITECTURE = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* PACKAGE_ARCHITECTURE = "arm64";
#elif defined(__i386__)
inline constexpr const char* PACKAGE_ARCHITECTURE = "i386";
#else
#error "the Debian architecture of this machine is not known"
#endif
// The other way to get the engine here: every Linux distribution packages ImageMagick.
inline constexpr const char* SYSTEM_ENGINE_HINT =
    "Install ImageMagick with your package manager, then press Try again.";

}  // namespace pxl::platform
