// Building the application context and running the window: display, web view, window, the
// setup step, then the GTK loop until the window closes.
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "assets/assets.hpp"
#include "history/history.hpp"
#include "platform/folders.hpp"
#include "shell/shell_internal.hpp"

namespace pxl::shell {
namespace {

Window* the_window = nullptr;

}  // namespace

Window* window() { return the_window; }

std::expected<Context, std::string> build_context(CommandTable commands) {
  Context context;
  auto index = find_asset("index.html");
  if (index) {
    context.csp = content_security_policy(std::string_view(
        reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size()));
  }
  bool page_present = index.has_value();
#ifdef PXL_TEST_HOOKS
  page_present = page_present || test_assets_enabled();
#endif
  if (!page_present) {
    return std::unexpected(std::string("the page (index.html) is not in the program"));
  }
  context.profile_dir = platform::webview_profile_dir();
  std::error_code ec;
  std::filesystem::create_directories(context.profile_dir, ec);
  if (ec) {
    return std::unexpected("the web view's profile folder " + context.profile_dir.string() +
                           " cannot be created: " + ec.message());
  }
  std::filesystem::permissions(context.profile_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  context.commands = std::move(commands);
  return context;
}

std::string run(AppState& app, Context context, const SetupStep& setup) {
  g_set_prgname("pictrel");
  g_set_application_name("Pictrel");
  if (!gtk_init_check()) return "the display cannot be opened";
  remember_main_thread();

  static Window w;  // lives until _exit
  static Context ctx = std::move(context);
  w.app = &app;
  w.context = &ctx;
  the_window = &w;

  w.view = create_web_view(w);
  w.window = create_window(w);
  install_file_drop(w);
#ifdef PXL_TEST_HOOKS
  start_test_socket(w);
#endif

  // The setup step runs before the loop hands anything to the page.
  setup(app, [](const std::string& title) {
    if (Window* win = window(); win && win->window) gtk_window_set_title(win->window, title.c_str());
  });

  webkit_web_view_load_uri(w.view, START_URI);
  gtk_window_present(w.window);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect_swapped(w.window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  g_main_loop_run(loop);
  // Closing the window ends the program at once; running work is abandoned, history entries
  // not yet written are saved.
  history_flush();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace pxl::shell
