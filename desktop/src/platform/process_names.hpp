// Names of the outside programs the system runs, as this platform spells them.
#pragma once

namespace pxl::platform {

inline constexpr const char* ENGINE_PROGRAM_NAME = "magick";
inline constexpr const char* TAR_PROGRAM = "bsdtar";
inline constexpr const char* USER_AGENT = "Pictrel/1.0.0 (Linux)";

}  // namespace pxl::platform
