// Conversion job. Names are claimed under the claimed-outputs lock so two jobs never pick the
// same file; the temporary file is created by the job itself under a name nobody can guess, and
// the final rename never replaces anything that appeared meanwhile. All of it happens inside the
// output folder as it was opened for the batch, through its handle.
#include "convert/job.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "history/history.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

constexpr uint64_t NUMBERED_NAMES = 10000;
constexpr uint64_t STAMPED_NAMES = 100;
// The longest text a candidate adds after the stem: "-" + seconds (11 digits) + " (99)"; the
// numbered names add at most " (9999)".
constexpr size_t LONGEST_NAME_SUFFIX = 17;

// The temporary files of running jobs, by a serial of their own.
struct OpenTemp {
  std::shared_ptr<const platform::Folder> folder;
  fs::path name;
  platform::FileId id;
};

struct OpenTemps {
  std::mutex mu;
  std::map<uint64_t, OpenTemp> files;
  uint64_t serial = 0;
};

OpenTemps& open_temps() {
  static OpenTemps t;
  return t;
}

uint64_t remember_temp(OpenTemp temp) {
  OpenTemps& t = open_temps();
  std::lock_guard lock(t.mu);
  t.files[++t.serial] = std::move(temp);
  return t.serial;
}

void forget_temp(uint64_t serial) {
  OpenTemps& t = open_temps();
  std::lock_guard lock(t.mu);
  t.files.erase(serial);
}

std::mutex& claims_lock() {
  static std::mutex m;
  return m;
}

std::set<std::string>& claimed_outputs() {
  static std::set<std::string> s;
  return s;
}

std::string claim_key(const fs::path& p) {
  return unicode_lower(path_text(p));
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  uint64_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool is_set(const CancelFlag& cancel) {
  return cancel && cancel->load();
}

std::string numbered(const std::string& base, uint64_t n, const std::string& ext) {
  return n == 0 ? base + "." + ext : base + " (" + std::to_string(n) + ")." + ext;
}

// The first of `count` candidates that nothing on disk and no running job holds, claimed. The
// file system is asked outside the lock (a slow network folder must not hold up other jobs);
// the lock only guards the set of claims. Nothing when every candidate is taken.
std::expected<std::optional<fs::path>, std::string> claim_first_free(
    const platform::Folder& folder, const std::string& base, const std::string& ext,
    const std::string& source_key, uint64_t count, const CancelFlag& cancel) {
  for (uint64_t n = 0; n < count; ++n) {
    if (is_set(cancel)) return std::unexpected(std::string("cancelled"));
    const fs::path name = platform::path_from_bytes(numbered(base, n, ext));
    fs::path candidate = folder.entry_path(name);
    std::string key = claim_key(candidate);
    if (key == source_key) continue;
    {
      std::lock_guard lock(claims_lock());
      if (claimed_outputs().contains(key)) continue;
    }
    std::error_code there = folder.lstat_error(name);
    if (!there) continue;
    // Only "not found" means free: a name too long or a folder we may not search is an answer
    // that no other candidate will change.
    if (there != std::errc::no_such_file_or_directory) return std::unexpected(io_error_text(there));
    std::lock_guard lock(claims_lock());
    if (claimed_outputs().insert(key).second) return candidate;
  }
  return std::optional<fs::path>();
}

// Open folders a batch keeps at most; beyond, folders no job is using are closed (and checked
// again by identity when a job needs them later).
constexpr size_t MAX_OPEN_FOLDERS = 64;

}  // namespace

std::string output_stem(const fs::path& source) {
  std::u32string stem = decode_utf8_lossy(file_stem(source));
  if (stem.empty()) stem = U"image";
  for (char32_t& c : stem) {
    if (c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
        c == '|' || c == '?' || c == '*') {
      c = '_';
    }
  }
  std::string text(trim_ws(encode_utf8(stem)));
  while (!text.empty() && text.back() == '.') text.pop_back();
  text = std::string(trim_ws(text));
  text = utf8_prefix_chars(text, 180);
  if (text.empty()) text = "image";
  return text;
}

std::expected<fs::path, std::string> claim_output_path(const platform::Folder& folder,
                                                       const std::string& stem,
                                                       const std::string& ext,
                                                       const fs::path& source,
                                                       const CancelFlag& cancel) {
  // 180 characters can be 720 bytes: cut by bytes so the longest name written fits.
  size_t name_max = folder.file_name_max();
  size_t reserved = TEMP_NAME_EXTRA + LONGEST_NAME_SUFFIX + 1 + ext.size();
  std::string base = utf8_prefix_bytes(stem, name_max > reserved ? name_max - reserved : 1);
  if (base.empty()) base = "image";
  std::string source_key = claim_key(source);

  auto found = claim_first_free(folder, base, ext, source_key, NUMBERED_NAMES, cancel);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;
  // Every numbered name is taken: a time-stamped one, still checked and claimed so a file that
  // happens to carry that name is never replaced.
  using namespace std::chrono;
  std::string stamped =
      base + "-" +
      std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  found = claim_first_free(folder, stamped, ext, source_key, STAMPED_NAMES, cancel);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;
  return std::unexpected("Every output name for this file is taken in " + path_text(folder.path()) +
                         ".");
}

std::expected<fs::path, std::string> claim_output_path(const fs::path& folder,
                                                       const std::string& stem,
                                                       const std::string& ext,
                                                       const fs::path& source,
                                                       const CancelFlag& cancel) {
  auto open = platform::Folder::open(folder);
  if (!open) return std::unexpected(io_error_text(open.error()));
  return claim_output_path(*open, stem, ext, source, cancel);
}

std::string folder_gone_text(const fs::path& folder) {
  return "The output folder " + path_text(folder) + " was moved or deleted during the conversion.";
}

std::expected<std::shared_ptr<const platform::Folder>, std::string> BatchFolders::open(
    const fs::path& path) {
  std::lock_guard lock(mu_);
  const std::string key = platform::path_bytes(path);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    Entry& e = it->second;
    if (!e.folder) {
      // Closed meanwhile: the path must still lead to the very folder first opened there.
      auto again = platform::Folder::open(path);
      if (!again || again->id() != e.id) return std::unexpected(folder_gone_text(path));
      e.folder = std::make_shared<const platform::Folder>(std::move(*again));
      ++open_count_;
    }
    if (!e.folder->still_at_path()) return std::unexpected(folder_gone_text(path));
    return e.folder;
  }
  // First use in this batch: made when missing (only now, never again later).
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected("Can't create the folder " + path_text(path));
  auto opened = platform::Folder::open(path);
  if (!opened) return std::unexpected(io_error_text(opened.error()));
  if (open_count_ >= MAX_OPEN_FOLDERS) {
    for (auto& [p, e] : entries_) {
      if (e.folder && e.folder.use_count() == 1) {
        e.folder.reset();
        --open_count_;
      }
    }
  }
  auto folder = std::make_shared<const platform::Folder>(std::move(*opened));
  entries_.emplace(key, Entry{folder->id(), folder});
  ++open_count_;
  return folder;
}

void release_output_path(const fs::path& path) {
  std::lock_guard lock(claims_lock());
  claimed_outputs().erase(claim_key(path));
}

void remove_unfinished_outputs() {
  OpenTemps& t = open_temps();
  std::lock_guard lock(t.mu);
  for (auto& [serial, temp] : t.files) temp.folder->remove_if_same(temp.name, temp.id);
  t.files.clear();
}

void run_job(EventSink& events, const JobItem& item, const BatchSettings& settings,
             const CancelFlag& cancel, BatchFolders& folders) {
  auto end_early = [&](const std::string& failure) {
    if (failure == "cancelled")
      emit_logged_event(events, events::cancelled(item.id));
    else
      emit_logged_event(events, events::error(item.id, failure));
  };
  if (is_set(cancel)) return end_early("cancelled");
  const fs::path& source = item.path;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return end_early("The file is no longer there.");
  fs::path folder_path = settings.folder ? *settings.folder : source.parent_path();
  if (folder_path.empty()) folder_path = ".";
  // Everything below happens inside this folder through its handle: a rename of the folder or a
  // link put at its path meanwhile never sends a file elsewhere.
  auto opened = folders.open(folder_path);
  if (!opened) return end_early(opened.error());
  std::shared_ptr<const platform::Folder> folder = *opened;

  std::string ext(settings.format->ext);
  std::string stem = output_stem(source);
  auto claimed = claim_output_path(*folder, stem, ext, source, cancel);
  if (!claimed) return end_early(claimed.error());
  fs::path final_path = *claimed;
  // Our own file, made where nothing was: a link or file placed at a guessable name beforehand
  // is never written through, and only this file is ever deleted.
  auto temp =
      folder->create_unique_file("." + platform::path_bytes(final_path.filename()) + ".", ".part");
  if (!temp) {
    release_output_path(final_path);
    return end_early(io_error_text(temp.error()));
  }
  const fs::path temp_name = temp->path.filename();
  const uint64_t temp_serial = remember_temp({folder, temp_name, temp->id});
  double started = now_seconds();
  emit_logged_event(events, events::start(item.id, path_wire_text(final_path)));

  ConvertRequest request{source,          temp->path,       settings.format,
                         settings.resize, settings.quality, cancel,
                         folder,          temp_name};
  ConvertResult result = std::unexpected(std::string("The conversion failed."));
  try {
    result = convert_file(request);
  } catch (...) {
    // An internal fault ends this file only; the temporary file is still cleaned up below.
  }
  if (result && is_set(cancel)) result = std::unexpected(std::string("cancelled"));
  // Moved or deleted meanwhile: the output would not be where the user looks for it (and a
  // failed write into a deleted folder has that as its cause).
  if ((result || result.error() != "cancelled") && !folder->still_at_path())
    result = std::unexpected(folder_gone_text(folder_path));
  if (result) {
    // Never replace a file that appeared at the chosen name meanwhile: take the next free one.
    for (;;) {
      std::error_code rc = folder->rename_no_replace(temp_name, final_path.filename());
      if (!rc) break;
      if (rc != std::errc::file_exists) {
        result = std::unexpected(io_error_text(rc));
        break;
      }
      auto next = claim_output_path(*folder, stem, ext, source);
      if (!next) {
        result = std::unexpected(next.error());
        break;
      }
      release_output_path(final_path);
      final_path = *next;
    }
  }
  release_output_path(final_path);

  if (!result) folder->remove_if_same(temp_name, temp->id);
  forget_temp(temp_serial);
  if (!result) return end_early(result.error());
  uint64_t size = folder->file_size(final_path.filename()).value_or(0);
  uint64_t src_size = size_or_zero(source);
  double secs = now_seconds() - started;
  try {
    record_conversion(source, final_path, std::string(settings.format->name));
  } catch (...) {
    // The file is converted whatever happens to its history entry.
  }
  emit_logged_event(events,
                    events::done(item.id, path_wire_text(final_path), size, src_size, secs, *result));
}

}  // namespace pxl
