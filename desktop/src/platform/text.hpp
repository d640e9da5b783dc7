// Unicode services that the C++ library lacks: full lower-casing of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace pxl::platform {

// Lower-cases every character (full Unicode mapping; invalid bytes become U+FFFD first).
std::string unicode_lower(std::string_view utf8);

}  // namespace pxl::platform
