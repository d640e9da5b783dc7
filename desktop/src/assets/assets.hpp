// The page's files (index.html, styles.css, app.js, icon.png), compiled into the binary.
// Both the desktop window and the test bridge serve the page from here, never from disk.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace pxl {

struct Asset {
  std::string_view name;
  std::string_view content_type;
  std::span<const unsigned char> bytes;
};

// Looks up a page file by its name ("index.html"); a leading "/" is ignored, "" means index.html.
std::optional<Asset> find_asset(std::string_view name);

}  // namespace pxl
