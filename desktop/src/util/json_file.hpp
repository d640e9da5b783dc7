// Reading and writing the program's JSON files: the strict reading rule (anything doubtful
// counts as damaged), depth-limited parsing of every document read, damaged files kept beside
// themselves before they are replaced, and whole-file replacement through a temporary file of
// its own and a rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace pxl {

// One JSON value with nothing but JSON white space around it; nothing when the text is not
// that, or nests deeper than MAX_JSON_DEPTH (checked before any value is built, so nothing
// deeper ever reaches code that recurses). Never throws.
std::optional<nlohmann::json> parse_json(std::string_view text);

// A data file as read: its value; absent (missing, or unreadable: a folder, no permission, an
// I/O error; nothing there to keep); or damaged (larger than `max_bytes`, not UTF-8, a
// byte-order mark, not exactly one JSON value).
struct JsonFileRead {
  enum class State { ok, absent, damaged };
  State state = State::absent;
  nlohmann::json value;
};
JsonFileRead read_json_file(const std::filesystem::path& path, uint64_t max_bytes);

// Keeps a damaged data file beside itself as "<stem>.damaged-<date>-<time>.json" (local time;
// "-2", "-3", ... added when that name is taken: nothing is ever replaced), moved there or, when
// `move` is false, copied. Gives the path of the kept file.
std::expected<std::filesystem::path, std::error_code> keep_damaged_file(
    const std::filesystem::path& file, bool move);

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
