// The page's side of any window, whatever draws it (GTK's WebKit here, WebView2 later): the
// origin it is served from, the script that gives it window.pxlBridge, and the handling of the
// messages it sends. A window supplies only the transport (how a message text reaches us and how
// its answer goes back) and the window operations.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "page/page_channels.hpp"

namespace pxl::page {

inline constexpr const char* SCHEME = "pxl";
inline constexpr const char* ORIGIN = "pxl://app";
inline constexpr const char* START_URI = "pxl://app/index.html";

// window.pxlBridge for the page, defined before any page script runs. `transport` is script text
// that defines `post(message)`: it sends the message's JSON text to the window and returns a
// Promise of the answer's text (WebKit: a script message with reply; WebView2: postMessage and
// an answer matched by id). `software` says the window draws without a graphics card; `theme` is
// the settings' theme choice when the window opened (only a known choice reaches the script).
std::string bridge_script(std::string_view transport, bool software, const std::string& theme);

// What a window does for the page's messages besides commands.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // "minimize", "toggle-maximize", "close", "quit" or "drag".
  virtual void window_action(const std::string& action) = 0;
  // The page's background colour (CSS text), shown under it while it draws.
  virtual void background(const std::string& css_colour) = 0;
  // A command is about to run (tests trace the first get_state).
  virtual void invoked(const std::string&) {}
};

// The answer's text for the page: {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
std::string answer_text(const CommandResult& result);

// The failure answered to a message from anything but the page's own origin; nothing runs.
inline constexpr const char* NOT_HERE_TEXT = "The bridge is not available here.";

// Handles one message text from the page: {op: "invoke", name, args} runs the command and
// answers through `answer` when it is done (for async commands from a pool thread: marshal it
// to the window's thread there); "listen", "window" and "background" are answered at once with
// null, as is anything else.
void handle_message(std::string_view text, AppState& app, const CommandTable& commands,
                    PageChannels& channels, PageHost& host,
                    std::function<void(std::string)> answer);

}  // namespace pxl::page
