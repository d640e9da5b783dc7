// The hand-over to the GTK main thread: one ordered outbox for command answers, dialog work and
// events pushed from any thread. Runs of consecutive events reach the page in one call.
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "app/events.hpp"
#include "shell/shell_internal.hpp"

namespace pxl::shell {
namespace {

using Item = std::variant<std::function<void()>, std::string>;

struct Outbox {
  std::mutex mu;
  std::deque<Item> items;
  bool scheduled = false;
};

Outbox& outbox() {
  static Outbox* o = new Outbox();  // never destroyed: pool threads may post until _exit
  return *o;
}

std::thread::id main_thread_id;

gboolean drain(gpointer) {
  std::deque<Item> items;
  {
    std::lock_guard lock(outbox().mu);
    items.swap(outbox().items);
    outbox().scheduled = false;
  }
  std::vector<std::string> events;
  auto flush = [&] {
    if (events.empty()) return;
    deliver_to_page("pxl", events);
    events.clear();
  };
  for (auto& item : items) {
    if (auto* text = std::get_if<std::string>(&item)) {
      events.push_back(std::move(*text));
    } else {
      flush();
      std::get<std::function<void()>>(item)();
    }
  }
  flush();
  return G_SOURCE_REMOVE;
}

void post(Item item) {
  std::lock_guard lock(outbox().mu);
  outbox().items.push_back(std::move(item));
  if (!outbox().scheduled) {
    outbox().scheduled = true;
    g_idle_add(drain, nullptr);
  }
}

class ShellEventSink : public EventSink {
 public:
  void push(const nlohmann::json& payload) override {
    post_event(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
};

}  // namespace

void remember_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void post_to_main(std::function<void()> fn) { post(Item(std::move(fn))); }

void post_event(std::string payload_json) { post(Item(std::move(payload_json))); }

std::shared_ptr<EventSink> make_event_sink() { return std::make_shared<ShellEventSink>(); }

}  // namespace pxl::shell
