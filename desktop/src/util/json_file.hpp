// Reading and writing the program's JSON files: the strict reading rule (anything doubtful
// counts as absent) and whole-file replacement through a temporary file of its own and a rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pxl {

// The file's single JSON value, or nothing when the file is missing or unreadable (a folder, an
// I/O error), is not UTF-8, starts with a byte-order mark, or holds anything but one value with
// JSON white space around it. Never throws.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// The same file's bytes, after the same checks but for the parse (missing or unreadable, not
// UTF-8, a byte-order mark: nothing).
std::optional<std::vector<uint8_t>> read_json_bytes(const std::filesystem::path& path);

// `bytes` seen as text.
inline std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes `text` to a new temporary file beside `target` (a name of its own, so two writers never
// share it), then renames it over `target`. False when either step failed; the target then keeps
// its old contents and the temporary file is removed.
bool replace_file(const std::filesystem::path& target, std::string_view text);

// Compact JSON that never throws: invalid UTF-8 in texts is replaced by U+FFFD.
std::string to_compact_json(const nlohmann::json& value);
std::string to_compact_json(const nlohmann::ordered_json& value);

}  // namespace pxl
