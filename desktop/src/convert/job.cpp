// Conversion job. Names are chosen under the claimed-outputs lock so two jobs never pick the
// same file, and the final rename never replaces anything that appeared meanwhile.
#include "convert/job.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "history/history.hpp"
#include "platform/files.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

std::mutex& claims_lock() {
  static std::mutex m;
  return m;
}

std::set<std::string>& claimed_outputs() {
  static std::set<std::string> s;
  return s;
}

std::string claim_key(const fs::path& p) { return unicode_lower(path_text(p)); }

bool something_at(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  // Anything we cannot look at counts as taken: we never write where we cannot see.
  if (ec && ec != std::errc::no_such_file_or_directory) return true;
  return fs::exists(st);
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

// Under the lock: the first free candidate of `names`, claimed.
template <class NameAt>
std::optional<fs::path> first_free(const fs::path& folder, const std::string& source_key,
                                   uint64_t count, NameAt name_at) {
  for (uint64_t n = 0; n < count; ++n) {
    fs::path candidate = folder / name_at(n);
    std::string key = claim_key(candidate);
    if (key == source_key || claimed_outputs().contains(key) || something_at(candidate)) continue;
    claimed_outputs().insert(key);
    return candidate;
  }
  return std::nullopt;
}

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

fs::path claim_output_path(const fs::path& folder, const std::string& stem, const std::string& ext,
                           const fs::path& source) {
  std::string source_key = claim_key(source);
  std::lock_guard lock(claims_lock());
  auto found = first_free(folder, source_key, 10000, [&](uint64_t n) {
    return n == 0 ? stem + "." + ext : stem + " (" + std::to_string(n) + ")." + ext;
  });
  if (found) return *found;
  // Every numbered name is taken: fall back to a time stamp, still checked and claimed so a
  // file that happens to carry that name is never replaced.
  using namespace std::chrono;
  std::string base =
      stem + "-" + std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  found = first_free(folder, source_key, UINT64_MAX, [&](uint64_t n) {
    return n == 0 ? base + "." + ext : base + " (" + std::to_string(n) + ")." + ext;
  });
  return *found;
}

void release_output_path(const fs::path& path) {
  std::lock_guard lock(claims_lock());
  claimed_outputs().erase(claim_key(path));
}

void run_job(EventSink& events, const JobItem& item, const BatchSettings& settings,
             const CancelFlag& cancel) {
  if (cancel && cancel->load()) {
    emit_logged_event(events, events::cancelled(item.id));
    return;
  }
  fs::path source(item.path);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    emit_logged_event(events, events::error(item.id, "The file is no longer there."));
    return;
  }
  fs::path folder = settings.folder ? *settings.folder : source.parent_path();
  if (folder.empty()) folder = ".";
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    emit_logged_event(events, events::error(item.id, "Can't create the folder " + path_text(folder)));
    return;
  }

  std::string ext(settings.format->ext);
  std::string stem = output_stem(source);
  fs::path final_path = claim_output_path(folder, stem, ext, source);
  fs::path temp_path = final_path;
  temp_path += ".part";
  double started = now_seconds();
  emit_logged_event(events, events::start(item.id, path_text(final_path)));

  ConvertRequest request{source, temp_path, settings.format, settings.resize, settings.quality,
                         cancel};
  ConvertResult result = convert_file(request);
  if (result && cancel && cancel->load()) result = std::unexpected(std::string("cancelled"));
  if (result) {
    // Never replace a file that appeared at the chosen name meanwhile: take the next free one.
    for (;;) {
      std::error_code rc = platform::rename_no_replace(temp_path, final_path);
      if (!rc) break;
      if (rc != std::errc::file_exists) {
        result = std::unexpected(io_error_text(rc));
        break;
      }
      fs::path next = claim_output_path(folder, stem, ext, source);
      release_output_path(final_path);
      final_path = next;
    }
  }
  release_output_path(final_path);

  if (!result) {
    fs::remove(temp_path, ec);
    if (result.error() == "cancelled") {
      emit_logged_event(events, events::cancelled(item.id));
    } else {
      emit_logged_event(events, events::error(item.id, result.error()));
    }
    return;
  }
  uint64_t size = size_or_zero(final_path);
  uint64_t src_size = size_or_zero(source);
  double secs = now_seconds() - started;
  record_conversion(source, final_path, std::string(settings.format->name));
  emit_logged_event(events, events::done(item.id, path_text(final_path), size, src_size, secs,
                                         *result));
}

}  // namespace pxl
