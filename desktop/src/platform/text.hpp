// Unicode services that the C++ library lacks: the lower-case mapping of one character.
#pragma once

namespace pxl::platform {

// The simple lower-case mapping of one code point (the character itself when it has none).
char32_t lower_char(char32_t c);

}  // namespace pxl::platform
