// Data folder location and history file writing.
#include "util/data_dir.hpp"

#include "platform/folders.hpp"
#include "util/json_file.hpp"

namespace fs = std::filesystem;

namespace pxl {

// Builds the paths of the data files under one folder and rewrites the history list there. Asking
// for a path also tries to create the folder, so a first write does not need a separate setup
// step.
fs::path data_dir() {
  fs::path dir = platform::data_base() / "Pictrel";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path settings_path() { return data_dir() / "settings.json"; }
fs::path history_path() { return data_dir() / "history.json"; }

std::string json_list_text(const std::vector<nlohmann::json>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each entry but the first, so an empty list gives "[]".
    if (i) text += ',';
    text += to_compact_json(list[i]);
  }
  text += ']';
  return text;
}

bool write_json_list(const std::vector<nlohmann::json>& list) {
  return replace_file(history_path(), json_list_text(list));
}

}  // namespace pxl
