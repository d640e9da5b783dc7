// The conversion job: one queued file to one output file, under a free name, through a ".part"
// temporary file, with its per-file events and history entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "convert/convert.hpp"
#include "app/events.hpp"

namespace pxl {

// What `convert` snapshots from the settings once per batch.
struct BatchSettings {
  const OutputFormat* format = nullptr;
  std::optional<std::filesystem::path> folder;  // none: next to each source
  ResizeRule resize;
  int quality = 90;
  uint64_t parallel = 4;
};

struct JobItem {
  uint64_t id = 0;
  std::string path;
};

// Runs one job once it has its turn (the caller holds the batch's permit). Pushes "start" and
// exactly one of "done", "error", "cancelled" (only the last one when it ends before "start").
void run_job(EventSink& events, const JobItem& item, const BatchSettings& settings,
             const CancelFlag& cancel);

// The cleaned output stem for a source path ("image" when nothing usable is left).
std::string output_stem(const std::filesystem::path& source);

// Chooses and claims a free output path in `folder` for `stem`.`ext`, never the source itself.
std::filesystem::path claim_output_path(const std::filesystem::path& folder,
                                        const std::string& stem, const std::string& ext,
                                        const std::filesystem::path& source);
// Gives a claimed path back.
void release_output_path(const std::filesystem::path& path);

}  // namespace pxl
