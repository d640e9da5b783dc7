// Events on their way to the page: the channels it listens to, the "pxl" events that wait until
// it does, and the ordered hand-over from any thread to the window's thread. No toolkit here:
// the window supplies how a batch reaches the page and how its thread is woken.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace pxl::page {

// One page's channels. Main thread only.
class PageChannels {
 public:
  // Hands `channel`'s payloads, as one JSON array text, to the page.
  using Deliver = std::function<void(const std::string& channel, const std::string& array_json)>;
  // Events kept for a page that has not subscribed yet; more than this is a page that never will.
  static constexpr size_t MAX_WAITING = 10000;

  explicit PageChannels(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Payloads (each compact JSON) of `channel` to the page now; "pxl" events wait while the page
  // does not listen to it, other channels' are dropped (drag feedback matters only while heard).
  void deliver(const std::string& channel, const std::vector<std::string>& payloads);
  // The page listens to `channel`: what waited for it goes now.
  void listen(const std::string& channel);
  bool listening(const std::string& channel) const { return listening_.contains(channel); }
  // A new document is loading: nothing listens any more.
  void reset() { listening_.clear(); }

 private:
  Deliver deliver_;
  std::set<std::string> listening_;
  std::vector<std::string> waiting_;
};

// One ordered outbox from any thread to the window's thread, for command answers, dialog work
// and "pxl" events alike: a run of consecutive events reaches the page as one batch.
class Outbox {
 public:
  // `wake` asks the window's thread to call drain() soon (once per burst); `events` takes a batch.
  Outbox(std::function<void()> wake, std::function<void(const std::vector<std::string>&)> events)
      : wake_(std::move(wake)), events_(std::move(events)) {}

  void post(std::function<void()> fn) { push(Item(std::move(fn))); }
  void post_event(std::string payload_json) { push(Item(std::move(payload_json))); }
  // On the window's thread: runs and delivers everything posted so far, in order.
  void drain();

 private:
  using Item = std::variant<std::function<void()>, std::string>;
  void push(Item item);

  std::function<void()> wake_;
  std::function<void(const std::vector<std::string>&)> events_;
  std::mutex mu_;
  std::deque<Item> items_;
  bool scheduled_ = false;
};

}  // namespace pxl::page
