// The data folder (settings.json, history.json) and the history file's replace-by-rename write.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace pxl {

// <data base>/Pictrel, created (with parents) on every call; a failure to create is ignored.
std::filesystem::path data_dir();
std::filesystem::path settings_path();
std::filesystem::path history_path();

// Writes history.json compactly through a temporary file of its own and a rename; the outcome
// is only informative (callers ignore failures).
bool write_json_list(const std::vector<nlohmann::json>& list);
// The compact text of a list: "[" entries joined by "," "]".
std::string json_list_text(const std::vector<nlohmann::json>& list);

}  // namespace pxl
