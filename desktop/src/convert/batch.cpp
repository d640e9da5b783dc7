// Batch runner: the batch owns `parallel` workers that take jobs in item order, which is the
// first-come-first-served permit counter without a thread per waiting job.
#include "convert/batch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/engine_program.hpp"
#include "history/history.hpp"
#include "util/task_pool.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

std::mutex& flags_lock() {
  static std::mutex m;
  return m;
}

std::map<uint64_t, CancelFlag>& cancel_flags() {
  static std::map<uint64_t, CancelFlag> m;
  return m;
}

void forget_flag(uint64_t id, const CancelFlag& flag) {
  std::lock_guard lock(flags_lock());
  auto it = cancel_flags().find(id);
  // A later batch may have replaced the entry for this id; leave that one alone.
  if (it != cancel_flags().end() && it->second == flag) cancel_flags().erase(it);
}

// Batches not yet over, and whether the program is ending (no batch starts then).
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  size_t batches = 0;
  bool closing = false;
};

Running& running() {
  static Running r;
  return r;
}

void batch_over() {
  Running& r = running();
  std::lock_guard lock(r.mu);
  if (--r.batches == 0) r.cv.notify_all();
}

struct Batch {
  std::shared_ptr<EventSink> events;
  BatchSettings settings;
  std::vector<JobItem> items;
  std::vector<CancelFlag> flags;
  BatchFolders folders;  // each output folder opened once for the whole batch
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;
  size_t workers_left = 0;
};

void worker(const std::shared_ptr<Batch>& b) {
  for (;;) {
    size_t i;
    {
      std::lock_guard lock(b->mu);
      if (b->next >= b->items.size()) break;
      i = b->next++;
    }
    try {
      run_job(*b->events, b->items[i], b->settings, b->flags[i], b->folders);
    } catch (...) {
      // A job that ended abnormally still counts as ended; nothing more is reported for it.
    }
    forget_flag(b->items[i].id, b->flags[i]);
  }
  std::lock_guard lock(b->mu);
  if (--b->workers_left == 0) b->cv.notify_all();
}

}  // namespace

std::expected<BatchSettings, std::string> batch_settings_for(const Settings& s, size_t item_count) {
  if (item_count == 0) return std::unexpected(std::string("Add a file first."));
  BatchSettings b;
  b.format = find_format(s.format);
  if (!b.format) return std::unexpected(std::string("Unknown output format."));
  if (s.resize == "max" && s.resize_max != 0) {
    b.resize = {ResizeRule::Kind::max, std::clamp<uint32_t>(s.resize_max, 16, 30000)};
  } else if (s.resize == "percent" && s.resize_pct != 0 && s.resize_pct != 100) {
    b.resize = {ResizeRule::Kind::percent, std::min<uint32_t>(s.resize_pct, 400)};
  }
  b.quality = std::clamp<int>(s.quality, 1, 100);
  if (s.save_mode != "same" && !trim_ws(s.folder).empty()) b.folder = path_from_wire(s.folder);
  b.parallel = std::clamp<uint64_t>(s.parallel, 1, 8);
  if (!b.format->builtin) {
    if (!engine_ready()) return std::unexpected(std::string("engine"));
    auto writable = engine_writable_formats();
    if (!writable.empty() && !writable.contains(std::string(b.format->engine_name))) {
      return std::unexpected(std::string("engine"));
    }
  }
  return b;
}

std::expected<void, std::string> start_batch(AppState& app, std::vector<JobItem> items) {
  auto settings = batch_settings_for(app.settings->copy(), items.size());
  if (!settings) return std::unexpected(settings.error());
  {
    Running& r = running();
    std::lock_guard lock(r.mu);
    if (r.closing) return std::unexpected(std::string("Pictrel is closing."));
    ++r.batches;
  }
  auto b = std::make_shared<Batch>();
  b->events = app.events;
  b->settings = *settings;
  b->items = std::move(items);
  {
    std::lock_guard lock(flags_lock());
    for (const auto& item : b->items) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      cancel_flags()[item.id] = flag;
      b->flags.push_back(flag);
    }
  }
  size_t workers = std::min<size_t>(b->settings.parallel, b->items.size());
  b->workers_left = workers;
  for (size_t w = 0; w < workers; ++w) spawn_task([b] { worker(b); });
  spawn_task([b] {
    {
      std::unique_lock lock(b->mu);
      b->cv.wait(lock, [&] { return b->workers_left == 0; });
    }
    // The batch's history entries are on disk before the page hears the batch is over.
    history_flush();
    // Over before the page hears it, so a close right after asks nothing.
    batch_over();
    emit_logged_event(*b->events, events::batch_done());
  });
  return {};
}

void cancel_jobs(const std::vector<uint64_t>& ids) {
  std::lock_guard lock(flags_lock());
  for (uint64_t id : ids) {
    auto it = cancel_flags().find(id);
    if (it != cancel_flags().end()) it->second->store(true);
  }
}

bool jobs_running() {
  Running& r = running();
  std::lock_guard lock(r.mu);
  return r.batches > 0;
}

bool cancel_all_jobs(std::chrono::milliseconds wait) {
  Running& r = running();
  {
    std::lock_guard lock(r.mu);
    r.closing = true;
  }
  {
    std::lock_guard lock(flags_lock());
    for (auto& [id, flag] : cancel_flags()) flag->store(true);
  }
  std::unique_lock lock(r.mu);
  if (r.cv.wait_for(lock, wait, [&] { return r.batches == 0; })) return true;
  // A job that does not stop in time (a long encode between its checks) loses its temporary file
  // now: the program ends next, and nothing half-written may stay.
  remove_unfinished_outputs();
  return false;
}

}  // namespace pxl
