// The history of finished conversions: history.json in the data folder, newest first, at most
// 5000 entries. Kept in memory once read, reloaded when the file changed on disk, and written
// back at most a few times a second; every write is a read-modify-write under a lock that other
// processes of the program honour too. A damaged file is read as far as it can be, kept beside
// itself and then replaced by what was read.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/events.hpp"

namespace pxl {

inline constexpr size_t HISTORY_CAP = 5000;

// Adds the entry for a finished output (replacing any entry with the same `file`). The file is
// written within a quarter of a second, or at the next history_flush.
void record_conversion(const std::filesystem::path& source, const std::filesystem::path& output,
                       const std::string& format_name);
// Every entry with `exists` added; elements that are not objects are skipped.
nlohmann::json history_list();
void history_remove(const std::string& file);
void history_clear();
// Writes what is not written yet (before "batch_done" and before the process ends).
void history_flush();
// Where the store says that it found history.json damaged and kept it aside (a "damaged" event)
// before writing what it could read; without a sink nobody is told.
void set_history_events(std::shared_ptr<EventSink> sink);

}  // namespace pxl
