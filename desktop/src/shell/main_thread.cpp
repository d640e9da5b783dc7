// The hand-over to the GTK main thread: the page's ordered outbox (command answers, dialog work
// and events pushed from any thread), drained from GLib's idle queue.
#include <thread>

#include "app/events.hpp"
#include "shell/shell_internal.hpp"

namespace pxl::shell {
namespace {

gboolean drain(gpointer);

page::Outbox& outbox() {
  // Never destroyed: pool threads may post until _exit.
  static page::Outbox* o = new page::Outbox(
      [] { g_idle_add(drain, nullptr); },
      [](const std::vector<std::string>& events) { deliver_to_page("pxl", events); });
  return *o;
}

gboolean drain(gpointer) {
  outbox().drain();
  return G_SOURCE_REMOVE;
}

std::thread::id main_thread_id;

class ShellEventSink : public EventSink {
 public:
  void push(const nlohmann::json& payload) override {
    post_event(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
};

}  // namespace

void remember_main_thread() {
  main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
  return std::this_thread::get_id() == main_thread_id;
}

void post_to_main(std::function<void()> fn) {
  outbox().post(std::move(fn));
}

void post_event(std::string payload_json) {
  outbox().post_event(std::move(payload_json));
}

std::shared_ptr<EventSink> make_event_sink() {
  return std::make_shared<ShellEventSink>();
}

}  // namespace pxl::shell
