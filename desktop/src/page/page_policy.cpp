/*
 * Builds what a page needs before it can show: the policy text, the headers that carry it, and a
 * first background colour. The policy is derived from the page's own HTML, so it must be rebuilt
 * when an inline script changes. The functions share no state, and asset_headers() takes the
 * finished policy as its `csp`.
 */
#include "page/page_policy.hpp"

#include <algorithm>
#include <cctype>

#include "util/digest.hpp"

namespace pxl::page {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string content_security_policy(std::string_view html) {
  std::string scripts = "'self'";
  // Used for searching only. Lowering keeps the length, so offsets found here also fit `html`,
  // whose original bytes must be hashed.
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    std::string_view tag(low.data() + pos, tag_end - pos);
    if (tag.find(" src") == std::string_view::npos) {
      // The browser hashes the exact text between the tags. For "<script>a()</script>" tag_end is
      // 7 and close is 11, so 3 bytes from 8 are taken: "a()".
      scripts +=
          " 'sha256-" + base64_encode(sha256(html.substr(tag_end + 1, close - tag_end - 1))) + "'";
    }
    pos = close;
  }
  return "default-src 'none'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:;"
         " connect-src 'none'; media-src 'self' data: blob:; object-src 'none'; frame-src 'none';"
         " base-uri 'none'; form-action 'none'";
}

std::vector<std::pair<std::string, std::string>> asset_headers(const std::string& content_type,
                                                               const std::string& csp) {
  return {{"Content-Type", content_type},
          {"Content-Security-Policy", csp},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}};
}

Rgb theme_background(const std::string& choice, bool system_dark) {
  struct Look {
    const char* name;
    Rgb colour;
  };
  static constexpr Look LOOKS[] = {{"light", {0xf6, 0xf4, 0xfd}},
                                   {"aurora", {0xf1, 0xfa, 0xf8}},
                                   {"sunset", {0xff, 0xf6, 0xf0}},
                                   {"ocean", {0x06, 0x11, 0x1f}},
                                   {"dark", {0x0c, 0x0a, 0x14}}};
  std::string look = choice == "system" ? (system_dark ? "dark" : "light") : choice;
  for (const Look& l : LOOKS) {
    if (look == l.name) return l.colour;
  }
  // The light look must stay first in the table, as it is the fallback.
  return LOOKS[0].colour;
}

}  // namespace pxl::page
