// Probing. Built-in decoders first, the engine program otherwise; nothing is kept afterwards
// except the process-wide item counter.
#include "convert/probe.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "codecs/codec.hpp"
#include "convert/convert.hpp"
#include "convert/formats.hpp"
#include "engine/engine_convert.hpp"
#include "engine/engine_input.hpp"
#include "engine/engine_program.hpp"
#include "engine/engine_sandbox.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "util/task_pool.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

std::atomic<uint64_t> next_item_id{1};

// Ids given out by probe_files and the paths they stand for, oldest first (ids only grow).
std::mutex& items_lock() {
  static std::mutex m;
  return m;
}

std::map<uint64_t, fs::path>& probed_items() {
  static std::map<uint64_t, fs::path> m;
  return m;
}

void remember_item(uint64_t id, const fs::path& path) {
  std::lock_guard lock(items_lock());
  auto& items = probed_items();
  items.emplace_hint(items.end(), id, path);
  while (items.size() > REMEMBERED_ITEMS) items.erase(items.begin());
}

// One collection: the files found so far (each path once) and the folders already walked, by
// device and inode with the shallowest depth they were walked at. Linked folders that lead back
// up (a link to ".", Wine's "z:" -> "/") are thus walked once, not once per path to them.
struct Collection {
  std::vector<fs::path> files;
  std::set<std::string> seen;
  std::map<std::pair<uint64_t, uint64_t>, int> walked;
  std::vector<SkippedPath>* skipped = nullptr;
  bool more = false;  // a file beyond the cap was found: the walk ends
  void skip(const fs::path& p, std::string reason) {
    if (skipped) skipped->push_back({p, std::move(reason)});
  }
  void add(const fs::path& p) {
    std::string key = platform::path_bytes(p);
    if (seen.contains(key)) return;
    if (files.size() == MAX_PROBE_FILES) {
      more = true;
      return;
    }
    seen.insert(std::move(key));
    files.push_back(p);
  }
};

// Why a path cannot be looked at or listed, for the user.
std::string unreadable_text(const std::error_code& ec, bool folder) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return folder ? "Can't read the folder (permission denied)."
                  : "Can't read the file (permission denied).";
  }
  return (folder ? "Can't read the folder: " : "Can't read the file: ") +
         platform::system_error_text(ec);
}

void collect(const fs::path& path, int depth, Collection& c) {
  if (c.more) return;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec && depth == 0) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      c.skip(path, "There is no file or folder at this path.");
    } else {
      c.skip(path, unreadable_text(ec, false));
    }
    return;
  }
  if (fs::is_directory(st)) {
    if (depth > MAX_FOLDER_DEPTH) return;
    platform::FileStamp stamp = platform::file_stamp(path);
    auto key = std::pair(stamp.id.device, stamp.id.inode);
    if (auto it = c.walked.find(key); it != c.walked.end() && it->second <= depth) return;
    c.walked[key] = depth;
    std::vector<fs::path> entries;
    fs::directory_iterator it(path, ec);
    if (ec) {
      c.skip(path, unreadable_text(ec, true));
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      if (c.more) return;
      collect(e, depth + 1, c);
    }
    return;
  }
  const bool wanted =
      depth == 0 || list_contains(FOLDER_IMAGE_EXTENSIONS, file_extension_lower(path));
  if (!wanted || ec) return;
  if (!fs::is_regular_file(st)) {
    c.skip(path, "This is not a regular file (a pipe, socket or device); it was skipped.");
    return;
  }
  c.add(path);
}

template <class Bytes>
std::string data_url(const Bytes& png) {
  std::string b64(sodium_base64_ENCODED_LEN(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(png.data()),
                    png.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  return "data:image/png;base64," + b64;
}

// The thumbnail arrives at its final size in the source's layout; only it becomes RGBA 8-bit.
nlohmann::json thumbnail(const Image& small) {
  MemoryWriter out;
  if (!encode_png(convert_image(small, PixelFormat::rgba8), out)) return nullptr;
  return data_url(out.bytes);
}

// An unsigned 32-bit decimal with an optional leading "+", nothing else.
std::optional<uint32_t> parse_dimension(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty() || field.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return uint32_t(v);
}

// The engine's reading: dimensions from "identify -ping" (as stored, not turned upright) and an
// upright thumbnail from a second run; both bounded in time, sandboxed, and stopped by `cancel`.
std::expected<nlohmann::json, std::string> probe_with_engine(const fs::path& file,
                                                             const CancelFlag& cancel) {
  auto engine = find_engine();
  if (!engine) return nlohmann::json{{"pending", true}};
  auto name = EngineInput::make(file);
  if (!name) return std::unexpected(name.error());
  if (name->unreadable_by_permission()) return std::unexpected(std::string(READ_PERMISSION_TEXT));
  std::string input = name->first_frame();
  EngineFileRun bounds;
  bounds.input = &*name;
  bounds.time = IDENTIFY_TIME;
  bounds.cancel = cancel.get();
  auto ident = run_engine_on_file(*engine, {"identify", "-ping", "-format", "%w %h\\n", input}, bounds);
  if (!ident) return std::unexpected(ident.error());
  if (ident->cancelled) return std::unexpected(std::string(CANCELLED_TEXT));
  EngineRunContext context;
  for (const auto& p : name->paths()) context.inputs.push_back(platform::path_bytes(p));
  context.coders = name->coders();
  context.programs = name->delegates();
  std::istringstream fields(utf8_lossy(ident->out));
  std::string a, b;
  fields >> a >> b;
  auto w = parse_dimension(a), h = parse_dimension(b);
  if (!w || !h) {
    if (auto text = engine_read_failure_text(*ident, context, IDENTIFY_TIME)) return std::unexpected(*text);
    return std::unexpected(std::string("This file can't be read (damaged, or not an image)."));
  }
  nlohmann::json thumb = nullptr;
  bounds.output = {"-"};
  bounds.write_coders = {"PNG32"};
  bounds.time = THUMBNAIL_TIME;
  auto th = run_engine_on_file(*engine, {input, "-auto-orient", "-thumbnail", "112x112", "-strip", "PNG32:-"},
                               bounds);
  if (th && th->cancelled) return std::unexpected(std::string(CANCELLED_TEXT));
  if (th && th->success() && !th->out.empty()) thumb = data_url(th->out);
  return nlohmann::json{{"w", *w}, {"h", *h}, {"thumb", thumb}};
}

}  // namespace

std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height) {
  double s = std::min(double(THUMB_SIDE) / width, double(THUMB_SIDE) / height);
  auto side = [&](uint32_t v) { return std::max<uint32_t>(1, uint32_t(std::llround(v * s))); };
  return {side(width), side(height)};
}

std::vector<fs::path> collect_files(const std::vector<fs::path>& paths, bool* more,
                                    std::vector<SkippedPath>* skipped) {
  // Linux file systems are case-sensitive: only exactly equal paths are the same file.
  Collection c;
  c.skipped = skipped;
  for (const auto& p : paths) collect(p, 0, c);
  if (more) *more = c.more;
  return std::move(c.files);
}

std::expected<nlohmann::json, std::string> probe_image(const fs::path& file,
                                                       const CancelFlag& cancel) {
  if (list_contains(BUILTIN_READ_EXTENSIONS, file_extension_lower(file))) {
    // The converter's own path: a reduced decode where the decoder has one, then Lanczos3.
    WorkScope scope(cancel);
    auto img = open_image_sized(file, thumbnail_size);
    if (img) {
      try {
        nlohmann::json thumb = thumbnail(img->image);
        if (!work_cancelled()) {
          return nlohmann::json{{"w", img->width},
                                {"h", img->height},
                                {"thumb", std::move(thumb)},
                                {"alpha", img->image.has_alpha()}};
        }
      } catch (const WorkCancelled&) {
      }
      return std::unexpected(std::string(CANCELLED_TEXT));
    }
    // Damaged data is reported as the decoder found it; only what it does not read (a variant,
    // or a file that is not what its name says) goes on to the engine.
    if (!img.error().unsupported) return std::unexpected(std::string(img.error()));
  }
  if (cancel && cancel->load()) return std::unexpected(std::string(CANCELLED_TEXT));
  return probe_with_engine(file, cancel);
}

nlohmann::json probe_files(const std::vector<fs::path>& paths, bool* more,
                           const CancelFlag& cancel, std::vector<SkippedPath>* skipped) {
  std::vector<fs::path> files = collect_files(paths, more, skipped);
  std::vector<nlohmann::json> items(files.size());
  // Ordered window of 4: file i starts only when fewer than 4 files from the first unfinished
  // one onwards have been started.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> finished(files.size(), false);
  size_t first_unfinished = 0, started = 0, running = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return started - first_unfinished < 4; });
      ++started;
      ++running;
    }
    spawn_task([&, i] {
      const fs::path& f = files[i];
      nlohmann::json item = {{"path", path_wire_text(f)},
                             {"name", file_name_text(f)},
                             {"ext", ascii_upper(file_extension_lower(f))}};
      std::error_code ec;
      uint64_t size = fs::file_size(f, ec);
      item["size"] = ec ? 0 : size;
      try {
        auto outcome = probe_image(f, cancel);
        if (outcome) {
          for (auto& [k, v] : outcome->items()) item[k] = v;
        } else {
          item["error"] = outcome.error();
        }
      } catch (...) {
        item["error"] = "This file can't be read.";
      }
      std::lock_guard lock(mu);
      items[i] = std::move(item);
      finished[i] = true;
      while (first_unfinished < files.size() && finished[first_unfinished]) ++first_unfinished;
      --running;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < items.size(); ++i) {
    const uint64_t id = next_item_id.fetch_add(1);
    remember_item(id, files[i]);
    items[i]["id"] = id;
    out.push_back(std::move(items[i]));
  }
  return out;
}

std::optional<fs::path> probed_item_path(uint64_t id) {
  std::lock_guard lock(items_lock());
  auto it = probed_items().find(id);
  if (it == probed_items().end()) return std::nullopt;
  return it->second;
}

}  // namespace pxl
