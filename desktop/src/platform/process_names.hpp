// Names of the outside programs the system runs, and the few spellings that differ between the
// systems, as this platform has them.
#pragma once

namespace pxl::platform {

#ifdef _WIN32

inline constexpr const char* ENGINE_PROGRAM_NAME = "magick.exe";
// What the file name of a program ends in.
inline constexpr const char* PROGRAM_SUFFIX = ".exe";
inline constexpr const char* USER_AGENT = "Pictrel/1.0.0 (Windows)";
// Between the folders of PATH and of the engine's configuration path.
inline constexpr char PATH_LIST_SEPARATOR = ';';
// Only the engine folder's magick.exe (or PXL_MAGICK's program) is the engine: PATH holds no
// ImageMagick by convention, and "convert.exe" there is the system's disk converter.
inline constexpr bool SEARCHES_SYSTEM_ENGINE = false;
// The engine's project publishes a portable build of its command line for Windows as a 7z
// archive, which tar.exe unpacks like the maker's ZIP.
inline constexpr const char* ENGINE_RELEASE_ASSET_SUFFIX = "-portable-Q16-x64.7z";
inline constexpr const char* ENGINE_RELEASE_EXTENSION = "7z";
inline constexpr bool ENGINE_RELEASE_IS_APPIMAGE = false;
// The libraries of an engine build beside its program.
inline constexpr const char* SHARED_LIBRARY_SUFFIX = ".dll";
inline constexpr const char* SYSTEM_ENGINE_HINT =
    "Check your internet connection, then press Try again.";

#else

inline constexpr const char* ENGINE_PROGRAM_NAME = "magick";
inline constexpr const char* PROGRAM_SUFFIX = "";
inline constexpr const char* TAR_PROGRAM = "bsdtar";
inline constexpr const char* USER_AGENT = "Pictrel/1.0.0 (Linux)";
inline constexpr char PATH_LIST_SEPARATOR = ':';
// The system's ImageMagick 7, then 6, are looked for on PATH (every distribution packages it).
inline constexpr bool SEARCHES_SYSTEM_ENGINE = true;
// On Linux the engine's project publishes its command line as one AppImage per compiler; the
// GCC build links against the system's C library like everything else here.
inline constexpr const char* ENGINE_RELEASE_ASSET_SUFFIX = "-gcc-x86_64.AppImage";
inline constexpr const char* ENGINE_RELEASE_EXTENSION = "AppImage";
inline constexpr bool ENGINE_RELEASE_IS_APPIMAGE = true;
// Shared libraries, versioned or not: libMagickCore-7.Q16HDRI.so.10
inline constexpr const char* SHARED_LIBRARY_SUFFIX = ".so";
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

#endif

}  // namespace pxl::platform
