// Events to the page through WebKit: payloads are bound as arguments of a fixed function call
// (never spliced into script text); which channel may hear what is the page channels' rule.
#include "shell/shell_internal.hpp"

namespace pxl::shell {

void call_page_deliver(const std::string& channel, const std::string& array_json) {
  Window* w = window();
  if (!w || !w->view) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "channel", "s", channel.c_str());
  g_variant_dict_insert(&dict, "payloads", "s", array_json.c_str());
  webkit_web_view_call_async_javascript_function(
      w->view, "window.__pxlDeliver && window.__pxlDeliver(channel, payloads);", -1,
      g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void deliver_to_page(const std::string& channel, const std::vector<std::string>& payloads) {
  Window* w = window();
  if (w && w->view) w->channels.deliver(channel, payloads);
}

}  // namespace pxl::shell
