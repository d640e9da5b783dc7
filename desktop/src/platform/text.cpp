// Unicode lower-casing through the C library's UTF-8 locale tables.
#include "platform/text.hpp"

#include <locale.h>
#include <wctype.h>

#include "util/text.hpp"

namespace pxl::platform {
namespace {

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  std::u32string cps = decode_utf8_lossy(utf8);
  std::string out;
  out.reserve(utf8.size());
  locale_t loc = utf8_locale();
  for (char32_t c : cps) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    // The one character whose full lower-case form is two characters.
    if (c == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    char32_t l = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
    append_utf8(out, l);
  }
  return out;
}

}  // namespace pxl::platform
