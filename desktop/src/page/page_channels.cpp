/*
 * Carries events from posting threads to one page in order. Outbox queues functions and event
 * texts under a mutex and wakes the window's thread, where drain() hands over runs of events as
 * batches. PageChannels turns a batch into one JSON array for a heard channel and holds back early
 * "pxl" events until listen().
 */
#include "page/page_channels.hpp"

namespace pxl::page {
namespace {

std::string join_array(const std::vector<std::string>& payloads) {
  std::string out = "[";
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i) out += ',';
    out += payloads[i];
  }
  out += ']';
  return out;
}

}  // namespace

void PageChannels::deliver(const std::string& channel, const std::vector<std::string>& payloads) {
  if (payloads.empty()) return;
  if (!listening_.contains(channel)) {
    if (channel != "pxl") return;
    for (const auto& p : payloads) {
      if (waiting_.size() < MAX_WAITING) waiting_.push_back(p);
    }
    return;
  }
  deliver_(channel, join_array(payloads));
}

void PageChannels::listen(const std::string& channel) {
  // Goes first, or deliver() would put the waiting events back in the queue.
  listening_.insert(channel);
  if (channel == "pxl" && !waiting_.empty()) {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    deliver(channel, waiting);
  }
}

void Outbox::push(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    // Only the push that finds no drain pending wakes the thread.
    wake = !scheduled_;
    scheduled_ = true;
  }
  if (wake) wake_();
}

void Outbox::drain() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mu_);
    // Callbacks run without the lock, so they may post again; that wakes a new drain.
    items.swap(items_);
    scheduled_ = false;
  }
  std::vector<std::string> events;
  auto flush = [&] {
    if (events.empty()) return;
    events_(events);
    events.clear();
  };
  for (auto& item : items) {
    if (auto* text = std::get_if<std::string>(&item)) {
      events.push_back(std::move(*text));
    } else {
      // Keeps the order: e1, e2, fn, e3 gives [e1, e2], then fn, then [e3].
      flush();
      std::get<std::function<void()>>(item)();
    }
  }
  flush();
}

}  // namespace pxl::page
