// Fixed application data compiled into the program.
#pragma once

namespace pxl::app {

inline constexpr const char* NAME = "Pictrel";
inline constexpr const char* VERSION = "1.0.0";
inline constexpr const char* DEVELOPER = "Torvane";
inline constexpr const char* IDENTIFIER = "com.torvane.pictrel";
inline constexpr const char* SITE = "https://pictrel.torvane.com";
// "Pictrel 1.0.0 — by Torvane"
inline constexpr const char* WINDOW_TITLE = "Pictrel 1.0.0 \xE2\x80\x94 by Torvane";

}  // namespace pxl::app
