// Reading and writing the program's JSON files: the strict reading rule (anything doubtful
// counts as absent) and whole-file replacement through a temporary file and a rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pxl {

// The file's single JSON value, or nothing when the file is missing or unreadable, is not
// UTF-8, starts with a byte-order mark, or holds anything but one value with JSON white space
// around it.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// Writes `text` to `tmp`, then renames it over `target`. False when either step failed; on a
// failed rename the temporary file stays and the target keeps its old contents.
bool replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                  std::string_view text);

// Compact JSON that never throws: invalid UTF-8 in texts is replaced by U+FFFD.
std::string to_compact_json(const nlohmann::json& value);
std::string to_compact_json(const nlohmann::ordered_json& value);

}  // namespace pxl
