// Unicode lower-casing through the C library's UTF-8 locale tables; paths are bytes here.
#include "platform/text.hpp"

#include <locale.h>
#include <wctype.h>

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

char32_t lower_char(char32_t c) {
  locale_t loc = utf8_locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

std::string path_bytes(const std::filesystem::path& p) { return p.native(); }

std::filesystem::path path_from_bytes(std::string_view bytes) {
  return std::filesystem::path(std::string(bytes));
}

}  // namespace pxl::platform
