// The persisted user choices: the Settings record, its defaults, settings.json reading and
// writing, and the patch step of save_settings with its clamps.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pxl {

struct Settings {
  std::string folder;
  std::string save_mode;
  std::string format;
  uint8_t quality = 0;
  std::string resize;
  uint32_t resize_pct = 0;
  uint32_t resize_max = 0;
  uint64_t parallel = 0;
  std::string theme;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::array<std::string_view, 2> SAVE_MODES{"same", "folder"};
inline constexpr std::array<std::string_view, 3> RESIZE_MODES{"none", "percent", "max"};
inline constexpr std::array<std::string_view, 6> THEMES{"light",  "aurora", "ocean",
                                                        "sunset", "dark",   "system"};

// Computed at each call: the default folder depends on USERPROFILE (or the XDG folders).
Settings default_settings();
// A settings file larger than this is not ours: it is treated as damaged without being read.
inline constexpr uint64_t MAX_SETTINGS_FILE_BYTES = 1 << 20;

// settings.json, or the defaults when the file is absent or damaged (one bad field discards it
// all). A damaged file is first moved aside (keep_damaged_file), so the next start does not meet
// it again; `kept` (when given) then names where it went.
Settings load_settings(std::optional<std::filesystem::path>* kept = nullptr);
// Parses a settings object; nothing when any present field has the wrong type or range.
std::optional<Settings> settings_from_json(const nlohmann::json& value);
// The nine keys in their fixed order.
nlohmann::ordered_json settings_to_json(const Settings& s);
// The exact text of settings.json: pretty, two-blank indent, no final line feed.
std::string settings_file_text(const Settings& s);
// Replaces settings.json (temporary file + rename); failures are ignored.
void write_settings(const Settings& s);
// save_settings across processes: under the data folder's lock, the settings in the file (or
// `current` when the file is absent or damaged) get the patch and are written back; a damaged
// file is moved aside first (`kept` names where). Gives the result.
Settings save_settings_patch(const Settings& current, const nlohmann::json& patch,
                             const std::function<bool(std::string_view)>& is_format_id,
                             std::optional<std::filesystem::path>* kept = nullptr);
// The patch step of save_settings: accepted keys are stored (clamped), others skipped silently.
// `is_format_id` tells the output format ids (the format table lives with the conversion).
void apply_settings_patch(Settings& s, const nlohmann::json& patch,
                          const std::function<bool(std::string_view)>& is_format_id);

}  // namespace pxl
