// History store. The list is read once and kept, each entry as its JSON text (a write only joins
// texts; entries are parsed only when the list is shown) and an index of output paths (recording
// a conversion does not scan the list).
// Every change is applied at once and queued. A write takes the data folder's lock, shared with
// other processes, reloads the file when another process changed it (by identity, size and
// times), replays the queued changes on top and replaces the file. Recorded conversions are
// written a quarter of a second later, so a batch costs a few writes of the file, not one per
// image; the file is read on a pool thread while the batch is still converting.
#include "history/history.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "util/data_dir.hpp"
#include "util/json_file.hpp"
#include "util/json_scan.hpp"
#include "util/task_pool.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

using nlohmann::json;

constexpr auto WRITE_DELAY = std::chrono::milliseconds(250);
// An entry holds two paths and a few short fields: anything this long was not written by us.
constexpr size_t MAX_ENTRY_BYTES = 1 << 20;
// Changes kept for replay while writes keep failing (a read-only data folder).
constexpr size_t MAX_QUEUED = 2 * HISTORY_CAP;

// Entries read from the file keep their text where it lies in the file's bytes, shared by all of
// them: thousands of copies of their own cost more than the read (on first touch of their memory).
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

struct Item {
  Bytes source;                     // holds `text`
  std::string_view text;            // the entry's JSON
  std::optional<std::string> file;  // its `file`, when it is an object with a text there
};

Item make_item(const json& entry) {
  std::string text = to_compact_json(entry);
  Item item;
  item.source = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  item.text = as_text(*item.source);
  if (entry.is_object()) {
    if (auto it = entry.find("file"); it != entry.end() && it->is_string()) {
      item.file = it->get<std::string>();
    }
  }
  return item;
}

struct Change {
  enum class Kind { record, remove, clear };
  Kind kind;
  std::string file;
  std::optional<Item> item;  // record only
};

// The entries, newest first, with a count of entries per output path.
class List {
 public:
  void apply(const Change& c) {
    switch (c.kind) {
      case Change::Kind::clear:
        items_.clear();
        files_.clear();
        break;
      case Change::Kind::remove:
        remove(c.file);
        break;
      case Change::Kind::record:
        remove(c.file);
        push_back_or_front(*c.item, true);
        while (items_.size() > HISTORY_CAP) drop_last();
        break;
    }
  }
  void push_back_or_front(Item item, bool front) {
    if (item.file) ++files_[*item.file];
    if (front) items_.push_front(std::move(item));
    else items_.push_back(std::move(item));
  }
  const std::deque<Item>& items() const { return items_; }

  // Into `out`, whose memory is reused from one write to the next.
  void text(std::string& out) const {
    size_t size = 2;
    for (const Item& i : items_) size += i.text.size() + 1;
    out.clear();
    out.reserve(size);
    out += '[';
    for (const Item& i : items_) {
      if (out.size() > 1) out += ',';
      out += i.text;
    }
    out += ']';
  }

 private:
  void remove(const std::string& file) {
    if (files_.erase(file) == 0) return;  // the usual case: a new output path
    std::erase_if(items_, [&](const Item& i) { return i.file == file; });
  }
  void drop_last() {
    const Item& last = items_.back();
    if (last.file) {
      auto it = files_.find(*last.file);
      if (it != files_.end() && --it->second == 0) files_.erase(it);
    }
    items_.pop_back();
  }

  std::deque<Item> items_;
  std::unordered_map<std::string, size_t> files_;
};

struct ReadList {
  List list;
  bool damaged = false;  // writing `list` back would lose or change something in the file
};

// Reads the file piece by piece, keeping every entry that can be read, up to the cap; entries
// past it are not even looked at. A missing or unreadable file is an empty list, not a damaged one.
ReadList read_list(const fs::path& path) {
  ReadList out;
  TolerantArrayReader reader("file", HISTORY_CAP, MAX_ENTRY_BYTES);
  std::error_code ec =
      platform::read_file_pieces(path, [&](std::string_view piece) { return reader.feed(piece); });
  if (ec) return out;
  reader.finish();
  out.damaged = reader.damaged();
  Bytes bytes = std::make_shared<const std::vector<uint8_t>>(std::move(reader.text()));
  const std::string_view text = as_text(*bytes);
  for (const auto& k : reader.kept()) {
    out.list.push_back_or_front({bytes, text.substr(k.offset, k.size), k.member}, false);
  }
  return out;
}

struct Store {
  std::mutex mu;
  std::condition_variable loaded_cv;  // a read on a pool thread has ended
  fs::path path;  // the history.json this state belongs to
  bool loaded = false;
  bool loading = false;        // a read of the file is under way without the lock
  platform::FileStamp stamp;   // the file as last read or written here
  bool damaged = false;        // the file at `stamp` is damaged and not kept aside yet
  List list;                   // the file's list with every queued change applied
  std::vector<Change> queued;  // changes not written yet, in order
  bool write_scheduled = false;
  std::string write_buffer;    // the text of the last write, its memory kept for the next
};

Store& store() {
  static Store* s = new Store();  // never destroyed: a scheduled write may outlive main
  return *s;
}

std::mutex& sink_lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<EventSink>& sink() {
  static std::shared_ptr<EventSink> s;
  return s;
}

void schedule_write(Store& s);

// Under the store's lock: takes a list read at `stamp` and replays the queued changes on it. A
// damaged file is repaired soon, so the damage is met (and told) once.
void install(Store& s, ReadList read, const platform::FileStamp& stamp) {
  s.list = std::move(read.list);
  for (const Change& c : s.queued) s.list.apply(c);
  s.stamp = stamp;
  s.damaged = read.damaged;
  s.loaded = true;
  if (s.damaged) schedule_write(s);
}

// Under the store's lock (`lock`): the list is the file's again (reloaded, with the queued
// changes replayed, when the file is not the one last seen here). A read already under way on a
// pool thread is waited for rather than done twice.
void refresh(Store& s, std::unique_lock<std::mutex>& lock) {
  s.loaded_cv.wait(lock, [&] { return !s.loading; });
  platform::FileStamp now = platform::file_stamp(s.path);
  if (s.loaded && now == s.stamp) return;
  install(s, read_list(s.path), now);
}

// Under the store's lock: reads the file on a pool thread, without holding the lock, so that
// jobs recording their entries meanwhile are not held up by the parse.
void load_in_background(Store& s) {
  if (s.loaded && platform::file_stamp(s.path) != s.stamp) s.loaded = false;
  if (s.loaded || s.loading) return;
  s.loading = true;
  spawn_task([path = s.path] {
    platform::FileStamp stamp = platform::file_stamp(path);
    ReadList list = read_list(path);
    Store& st = store();
    std::lock_guard lock(st.mu);
    st.loading = false;
    if (!st.loaded && st.path == path) install(st, std::move(list), stamp);
    st.loaded_cv.notify_all();
  });
}

// Under the store's lock: one read-modify-write of the file, guarded against other processes.
void write_now(Store& s, std::unique_lock<std::mutex>& lock) {
  // A read under way ends first: waiting for it while holding the folder lock would let it, or
  // another writer of this process, wait on that lock while holding the store's (a deadlock).
  // The store's lock is then kept until the end, so no new read can start meanwhile.
  s.loaded_cv.wait(lock, [&] { return !s.loading; });
  platform::FolderLock folder_lock(s.path.parent_path());
  refresh(s, lock);
  if (s.damaged) {
    // What could not be read stays in the kept copy; without one, the file is not replaced.
    auto kept = keep_damaged_file(s.path, /*move=*/false);
    if (!kept) return;
    s.damaged = false;
    std::shared_ptr<EventSink> events;
    {
      std::lock_guard sink_guard(sink_lock());
      events = sink();
    }
    if (events) emit_event(*events, events::damaged("history.json", path_wire_text(*kept)));
  }
  s.list.text(s.write_buffer);
  if (replace_file(s.path, s.write_buffer)) {
    s.queued.clear();
    s.stamp = platform::file_stamp(s.path);
  } else if (s.queued.size() > MAX_QUEUED) {
    s.queued.erase(s.queued.begin(), s.queued.end() - MAX_QUEUED);
  }
}

// Under the store's lock: the state follows the data folder (APPDATA may change, in tests).
void use_current_path(Store& s, std::unique_lock<std::mutex>& lock) {
  fs::path path = history_path();
  if (path == s.path) return;
  if (!s.queued.empty()) write_now(s, lock);
  s.loaded_cv.wait(lock, [&] { return !s.loading; });
  s.path = std::move(path);
  s.loaded = false;
  s.damaged = false;
  s.stamp = {};
  s.list = List();
  s.queued.clear();
}

void queue_change(Store& s, Change c) {
  if (s.loaded) s.list.apply(c);
  s.queued.push_back(std::move(c));
}

void schedule_write(Store& s) {
  if (s.write_scheduled) return;
  s.write_scheduled = true;
  spawn_task([] {
    std::this_thread::sleep_for(WRITE_DELAY);
    Store& st = store();
    std::unique_lock lock(st.mu);
    st.write_scheduled = false;
    if (!st.queued.empty() || st.damaged) write_now(st, lock);
  });
}

}  // namespace

void record_conversion(const fs::path& source, const fs::path& output,
                       const std::string& format_name) {
  std::error_code ec;
  uint64_t size = fs::file_size(output, ec);
  if (ec) size = 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t at =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // Paths as wire texts (they lead back to the very files); the name is only shown.
  std::string file = path_wire_text(output);
  Item item = make_item({{"name", file_name_text(output)}, {"file", file},
                         {"src", path_wire_text(source)},  {"format", format_name},
                         {"size", size},                   {"at", at}});

  Store& s = store();
  std::unique_lock lock(s.mu);
  use_current_path(s, lock);
  queue_change(s, {Change::Kind::record, std::move(file), std::move(item)});
  // Read the file now, while the rest of the batch is still converting, not at its end.
  load_in_background(s);
  schedule_write(s);
}

json history_list() {
  std::vector<Item> items;
  {
    Store& s = store();
    std::unique_lock lock(s.mu);
    use_current_path(s, lock);
    refresh(s, lock);
    items.assign(s.list.items().begin(), s.list.items().end());
  }
  // Parsing and existence lookups happen without holding the store: 5000 lookups take a while
  // on slow disks.
  json out = json::array();
  for (const Item& item : items) {
    json e = json::parse(item.text, nullptr, /*allow_exceptions=*/false);
    // Hand-edited files may hold non-objects; the page can do nothing with them.
    if (!e.is_object()) continue;
    bool exists = false;
    if (auto it = e.find("file"); it != e.end() && it->is_string()) {
      std::error_code ec;
      exists = fs::exists(path_from_wire(it->get<std::string>()), ec);
    }
    e["exists"] = exists;
    out.push_back(std::move(e));
  }
  return out;
}

void history_remove(const std::string& file) {
  Store& s = store();
  std::unique_lock lock(s.mu);
  use_current_path(s, lock);
  queue_change(s, {Change::Kind::remove, file, std::nullopt});
  write_now(s, lock);
}

void history_clear() {
  Store& s = store();
  std::unique_lock lock(s.mu);
  use_current_path(s, lock);
  queue_change(s, {Change::Kind::clear, "", std::nullopt});
  write_now(s, lock);
}

void history_flush() {
  Store& s = store();
  std::unique_lock lock(s.mu);
  if (!s.queued.empty() || s.damaged) write_now(s, lock);
}

void set_history_events(std::shared_ptr<EventSink> events) {
  std::lock_guard lock(sink_lock());
  sink() = std::move(events);
}

}  // namespace pxl
