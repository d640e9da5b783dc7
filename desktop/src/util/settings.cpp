// Settings reading follows "all or nothing": the record is either the file's or the defaults;
// a damaged file is kept aside, never silently replaced.
#include "util/settings.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "util/data_dir.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

// A JSON integer that is not negative (floats never count, whatever their value).
std::optional<uint64_t> as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

Settings default_settings() {
  Settings s;
  s.folder = path_wire_text(platform::pictures_folder() / "Pictrel");
  s.save_mode = "folder";
  s.format = "jpg";
  s.quality = 90;
  s.resize = "none";
  s.resize_pct = 50;
  s.resize_max = 1920;
  s.parallel = 4;
  s.theme = "light";
  return s;
}

std::optional<Settings> settings_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Settings s = default_settings();
  auto text = [&](const char* key, std::string& field) {
    auto it = value.find(key);
    if (it == value.end()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, auto& field) {
    auto it = value.find(key);
    if (it == value.end()) return true;
    auto n = as_u64(*it);
    using T = std::remove_reference_t<decltype(field)>;
    if (!n || *n > std::numeric_limits<T>::max()) return false;
    field = static_cast<T>(*n);
    return true;
  };
  bool ok = text("folder", s.folder) && text("save_mode", s.save_mode) &&
            text("format", s.format) && number("quality", s.quality) &&
            text("resize", s.resize) && number("resize_pct", s.resize_pct) &&
            number("resize_max", s.resize_max) && number("parallel", s.parallel) &&
            text("theme", s.theme);
  if (!ok) return std::nullopt;
  return s;
}

namespace {

// The file's settings; nothing when it is absent. A damaged file is moved aside (the caller
// holds the data folder's lock) and reads as absent.
std::optional<Settings> read_settings_file(std::optional<std::filesystem::path>* kept) {
  JsonFileRead read = read_json_file(settings_path(), MAX_SETTINGS_FILE_BYTES);
  if (read.state == JsonFileRead::State::absent) return std::nullopt;
  if (read.state == JsonFileRead::State::ok) {
    if (auto s = settings_from_json(read.value)) return s;
  }
  auto moved = keep_damaged_file(settings_path(), /*move=*/true);
  if (moved && kept) *kept = *moved;
  return std::nullopt;
}

}  // namespace

Settings load_settings(std::optional<std::filesystem::path>* kept) {
  JsonFileRead read = read_json_file(settings_path(), MAX_SETTINGS_FILE_BYTES);
  if (read.state == JsonFileRead::State::ok) {
    if (auto s = settings_from_json(read.value)) return *s;
  }
  if (read.state == JsonFileRead::State::absent) return default_settings();
  // Damaged: look again under the lock (another copy of the program may be saving right now),
  // and keep the file before anything replaces it.
  platform::FolderLock lock(data_dir());
  if (auto s = read_settings_file(kept)) return *s;
  return default_settings();
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json j;
  j["folder"] = s.folder;
  j["save_mode"] = s.save_mode;
  j["format"] = s.format;
  j["quality"] = s.quality;
  j["resize"] = s.resize;
  j["resize_pct"] = s.resize_pct;
  j["resize_max"] = s.resize_max;
  j["parallel"] = s.parallel;
  j["theme"] = s.theme;
  return j;
}

std::string settings_file_text(const Settings& s) {
  return settings_to_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_settings(const Settings& s) {
  // Replace by rename so a crash mid-write leaves the old file, never a truncated one.
  replace_file(settings_path(), settings_file_text(s));
}

Settings save_settings_patch(const Settings& current, const nlohmann::json& patch,
                             const std::function<bool(std::string_view)>& is_format_id,
                             std::optional<std::filesystem::path>* kept) {
  // Another running copy of the program may have saved its own change since this one last
  // looked: patch what the file holds now, so neither change is lost.
  platform::FolderLock lock(data_dir());
  Settings s = current;
  if (auto on_disk = read_settings_file(kept)) s = *on_disk;
  apply_settings_patch(s, patch, is_format_id);
  write_settings(s);
  return s;
}

void apply_settings_patch(Settings& s, const nlohmann::json& patch,
                          const std::function<bool(std::string_view)>& is_format_id) {
  if (!patch.is_object()) return;
  auto get = [&](const char* key) -> const nlohmann::json* {
    auto it = patch.find(key);
    return it == patch.end() ? nullptr : &*it;
  };
  auto text = [](const nlohmann::json* v) -> std::optional<std::string> {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  auto number = [](const nlohmann::json* v) -> std::optional<uint64_t> {
    return v ? as_u64(*v) : std::nullopt;
  };

  if (auto v = text(get("format")); v && is_format_id(*v)) s.format = *v;
  if (auto n = number(get("quality"))) s.quality = static_cast<uint8_t>(std::clamp<uint64_t>(*n, 1, 100));
  if (auto v = text(get("resize")); v && list_contains(RESIZE_MODES, *v)) s.resize = *v;
  if (auto n = number(get("resize_pct"))) {
    s.resize_pct = std::clamp<uint32_t>(static_cast<uint32_t>(*n), 1, 400);
  }
  if (auto n = number(get("resize_max"))) {
    s.resize_max = std::clamp<uint32_t>(static_cast<uint32_t>(*n), 16, 30000);
  }
  if (auto n = number(get("parallel"))) s.parallel = std::clamp<uint64_t>(*n, 1, 8);
  if (auto v = text(get("theme")); v && list_contains(THEMES, *v)) s.theme = *v;
  if (auto v = text(get("folder")); v && !trim_ws(*v).empty()) s.folder = *v;
  if (auto v = text(get("save_mode")); v && list_contains(SAVE_MODES, *v)) s.save_mode = *v;
}

}  // namespace pxl
