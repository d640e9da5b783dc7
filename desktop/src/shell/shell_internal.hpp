// State shared by the window's parts (all touched on the main thread only) and the helpers
// they use to reach each other.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/page_bridge.hpp"
#include "page/page_channels.hpp"
#include "shell/shell.hpp"

namespace pxl::shell {

using page::ORIGIN;
using page::SCHEME;
using page::START_URI;
inline constexpr int WIDTH = 1080;
inline constexpr int HEIGHT = 720;
inline constexpr int MIN_WIDTH = 860;
inline constexpr int MIN_HEIGHT = 580;

// Hands one channel's payloads (a JSON array text) to the page's deliver function.
void call_page_deliver(const std::string& channel, const std::string& array_json);

struct Window {
  AppState* app = nullptr;
  GtkApplication* application = nullptr;
  Context* context = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<GtkWidget*> resize_handles;
  GtkCssProvider* background_css = nullptr;
  // The settings' theme choice when the window opened (the page's first look).
  std::string theme;
  // Channels the page listens to; events of "pxl" wait here until it does.
  page::PageChannels channels{call_page_deliver};
  bool got_state = false;
};

// The one window; null before it exists.
Window* window();

// True on the thread that runs the GTK loop.
bool on_main_thread();
void remember_main_thread();
// Runs `fn` on the main thread, after everything posted before it (events included).
void post_to_main(std::function<void()> fn);
// Queues one "pxl" payload (compact JSON text) for the page; callable from any thread.
void post_event(std::string payload_json);

// Hands a batch of payloads of `channel` (each compact JSON) to the page now (or keeps "pxl"
// events until it listens). Main thread.
void deliver_to_page(const std::string& channel, const std::vector<std::string>& payloads);

// True when the window draws in software (chosen by prepare_rendering).
bool software_rendering();

// The web view with the asset scheme, the bridge script and its message handler.
WebKitWebView* create_web_view(Window& w);
// The asset scheme's responder; also used by the test hooks' page folder.
void register_asset_scheme(WebKitWebContext* context);

// Ending the program (every way goes here). request_close asks the page first while images
// convert; shut_down cancels and waits for the jobs, writes the history and exits with `code`.
void request_close(Window& w);
[[noreturn]] void shut_down(int code);
// Signals (SIGTERM, SIGHUP, SIGINT), the session's end and the loss of the X display lead to the
// close path.
void install_close_paths(GtkApplication* app);

// Window parts.
GtkWindow* create_window(Window& w);
void install_resize_handles(Window& w, GtkOverlay* overlay);
void install_file_drop(Window& w);
void center_on_screen(GtkWindow* window);
void window_action(Window& w, const std::string& action);
// The colour under the page (window and web view), so no light area shows before the page draws
// or while the window grows: the theme's colour from its choice, or the page's CSS colour text.
GdkRGBA theme_background(const std::string& theme_choice);
void set_background(Window& w, const GdkRGBA& colour);
void window_background(Window& w, const std::string& css_colour);

// The local path of a file as its wire text (path_wire_text); nothing for a file that is not local.
std::optional<std::string> local_path_text(GFile* file);

// Opens an https link from the page in the browser (links never navigate the window).
void open_link(Window& w, const std::string& uri);

#ifdef PXL_TEST_HOOKS
// Test builds only: PXL_TEST_UI_DIR serves the page from a folder, PXL_TEST_SOCKET runs
// in-page script sent over a unix socket, PXL_TEST_TRACE records start-up milestones.
bool test_assets_enabled();
bool test_asset(const std::string& name, GBytes** bytes, std::string* content_type);
void start_test_socket(Window& w);
void test_trace(const char* milestone);
#endif

}  // namespace pxl::shell
