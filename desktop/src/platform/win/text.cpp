// Windows: lower-casing by the system's invariant table; paths are UTF-16, kept as UTF-8 (with
// unpaired surrogates in their three-byte form) inside the program.
#include "platform/text.hpp"

#include "platform/win/wide.hpp"

namespace pxl::platform {

char32_t lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  std::wstring in;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  if (c < 0x10000) {
    in += wchar_t(c);
  } else {
    in += wchar_t(0xD800 + ((c - 0x10000) >> 10));
    in += wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
  wchar_t out[4] = {};
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), int(in.size()), out, 4,
                        nullptr, nullptr, 0);
  if (n == 1 && c < 0x10000) return char32_t(uint16_t(out[0]));
  if (n == 2 && c >= 0x10000) {
    uint32_t hi = uint16_t(out[0]), lo = uint16_t(out[1]);
    if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
      return char32_t(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
    }
  }
  return c;
}

std::string path_bytes(const std::filesystem::path& p) { return win::narrow(p.native()); }

std::filesystem::path path_from_bytes(std::string_view bytes) {
  return std::filesystem::path(win::widen(bytes));
}

}  // namespace pxl::platform
