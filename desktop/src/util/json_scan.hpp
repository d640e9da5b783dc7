// A JSON array split into its elements' texts, checked against the JSON grammar without building
// values: reading a history of thousands of entries this way takes a few milliseconds, where
// building every entry's value took ten times as long, for a list that is mostly written back
// unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxl {

struct JsonElement {
  std::string_view text;              // the element's own text (a view into the scanned text)
  std::optional<std::string> member;  // for an object: the asked-for member's string value
};

// The elements of `text`, which must be one JSON array (RFC 8259, white space around it) whose
// texts are valid UTF-8. For object elements, `member` is the value of the member named `key`
// when that value is a string (the last such member wins, as when the object is parsed). Nothing
// when the text is not such an array, or nests deeper than this scanner follows; callers then
// parse it the usual way.
std::optional<std::vector<JsonElement>> scan_json_array(std::string_view text,
                                                        std::string_view key);

}  // namespace pxl
