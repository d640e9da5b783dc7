// Events to the page: payloads are bound as arguments of a fixed function call (never spliced
// into script text); "pxl" events wait until the page has subscribed to the channel.
#include "shell/shell_internal.hpp"

namespace pxl::shell {
namespace {

// Events kept for a page that has not subscribed yet; more than this is a page that never will.
constexpr size_t MAX_WAITING = 10000;

void call_deliver(WebKitWebView* view, const std::string& channel, const std::string& array_json) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "channel", "s", channel.c_str());
  g_variant_dict_insert(&dict, "payloads", "s", array_json.c_str());
  webkit_web_view_call_async_javascript_function(
      view, "window.__pxlDeliver && window.__pxlDeliver(channel, payloads);", -1,
      g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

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

void deliver_to_page(const std::string& channel, const std::vector<std::string>& payloads) {
  Window* w = window();
  if (!w || !w->view || payloads.empty()) return;
  if (!w->listening.contains(channel)) {
    if (channel != "pxl") return;  // drag events only matter while someone listens
    for (const auto& p : payloads) {
      if (w->waiting_events.size() < MAX_WAITING) w->waiting_events.push_back(p);
    }
    return;
  }
  call_deliver(w->view, channel, join_array(payloads));
}

void page_listens(const std::string& channel) {
  Window* w = window();
  if (!w) return;
  w->listening.insert(channel);
  if (channel == "pxl" && !w->waiting_events.empty()) {
    auto waiting = std::move(w->waiting_events);
    w->waiting_events.clear();
    deliver_to_page(channel, waiting);
  }
}

void page_reset() {
  Window* w = window();
  if (w) w->listening.clear();
}

}  // namespace pxl::shell
