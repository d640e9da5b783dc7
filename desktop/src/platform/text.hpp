// Unicode services that the C++ library lacks: the lower-case mapping of one character, and the
// one way between a path and the program's text for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pxl::platform {

// The simple lower-case mapping of one code point (the character itself when it has none).
char32_t lower_char(char32_t c);

// A path as the bytes the program keeps and passes on (arguments, environment, the wire): on
// Linux the path's own bytes; on Windows its UTF-16 as UTF-8, where an unpaired surrogate takes
// the three bytes UTF-8 would give it, so every name the system can hold comes back unchanged.
std::string path_bytes(const std::filesystem::path& p);
// The path such bytes stand for. On Windows, bytes that are not UTF-8 (nor a surrogate's three
// bytes) become U+FFFD: no name can hold them.
std::filesystem::path path_from_bytes(std::string_view bytes);

}  // namespace pxl::platform
