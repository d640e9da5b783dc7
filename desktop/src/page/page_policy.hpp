// How the page is served and first shown: its Content-Security-Policy, the headers of every
// file served from the program, and the colour under it before it draws.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pxl::page {

// The policy for a page: scripts from the page's origin plus the inline scripts of `html`,
// allowed by their SHA-256 digest; images also from data: and blob: URLs; nothing from elsewhere.
std::string content_security_policy(std::string_view html);

// The response headers of a file of the page (its type, the policy, no sniffing, no caching).
std::vector<std::pair<std::string, std::string>> asset_headers(const std::string& content_type,
                                                               const std::string& csp);

struct Rgb {
  unsigned char r, g, b;
};
// The page's background (--bg) of a theme choice, so the window's first frame already has the
// page's colour; "system" follows `system_dark`, an unknown choice is the light look.
Rgb theme_background(const std::string& choice, bool system_dark);

}  // namespace pxl::page
