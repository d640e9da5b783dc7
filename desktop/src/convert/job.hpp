// The conversion job: one queued file to one output file, under a free name, through a private
// ".part" temporary file, with its per-file events and history entry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "convert/convert.hpp"
#include "app/events.hpp"
#include "platform/folder.hpp"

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
  std::filesystem::path path;  // the source's exact bytes
};

// The output folders of one batch. Each is opened once, the first time a job needs it (and
// created then when it is missing); every job after that works inside that very folder through
// its handle. A folder that has since been moved, deleted or replaced (by a link, say) is never
// made again nor followed: the jobs that need it fail.
class BatchFolders {
 public:
  // The open folder at `path`, or the failure text for the job.
  std::expected<std::shared_ptr<const platform::Folder>, std::string> open(
      const std::filesystem::path& path);

 private:
  struct Entry {
    platform::FileId id;                             // the folder first opened at this path
    std::shared_ptr<const platform::Folder> folder;  // null once closed to save descriptors
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  size_t open_count_ = 0;
};

// The failure of every job whose output folder went away during the batch.
std::string folder_gone_text(const std::filesystem::path& folder);

// Runs one job once it has its turn (the caller holds the batch's permit). Pushes "start" and
// exactly one of "done", "error", "cancelled" (only the last one when it ends before "start").
void run_job(EventSink& events, const JobItem& item, const BatchSettings& settings,
             const CancelFlag& cancel, BatchFolders& folders);

// Deletes the temporary file of every job still running (for the program's end, when a job
// did not stop in time): nothing half-written stays behind.
void remove_unfinished_outputs();

// The cleaned output stem for a source path ("image" when nothing usable is left).
std::string output_stem(const std::filesystem::path& source);

// What a temporary name adds to the final name: "." before it, "." + 10 random letters +
// ".part" after it.
inline constexpr size_t TEMP_NAME_EXTRA = 17;

// Chooses and claims a free output path in `folder` for `stem`.`ext`, never the source itself.
// The stem is cut (by bytes, between characters) so that every name tried, its temporary name
// included, fits the file system's name limit. Only "nothing there" counts as free: any other
// answer of the file system ends the search with its text; "cancelled" when `cancel` is set.
std::expected<std::filesystem::path, std::string> claim_output_path(
    const platform::Folder& folder, const std::string& stem, const std::string& ext,
    const std::filesystem::path& source, const CancelFlag& cancel = nullptr);
// The same in the folder at a path (opened for the search).
std::expected<std::filesystem::path, std::string> claim_output_path(
    const std::filesystem::path& folder, const std::string& stem, const std::string& ext,
    const std::filesystem::path& source, const CancelFlag& cancel = nullptr);
// Gives a claimed path back.
void release_output_path(const std::filesystem::path& path);

}  // namespace pxl
