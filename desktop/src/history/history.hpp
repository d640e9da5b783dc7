// The history of finished conversions: history.json in the data folder, newest first, at most
// 5000 entries, read and rewritten whole under one process-wide lock.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace pxl {

inline constexpr size_t HISTORY_CAP = 5000;

// Adds the entry for a finished output (replacing any entry with the same `file`).
void record_conversion(const std::filesystem::path& source, const std::filesystem::path& output,
                       const std::string& format_name);
// Every entry with `exists` added; elements that are not objects are skipped.
nlohmann::json history_list();
void history_remove(const std::string& file);
void history_clear();

}  // namespace pxl
