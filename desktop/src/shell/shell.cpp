// Building the application context and running the window: display, web view, window, the
// setup step, then the GTK loop until the window closes.
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "app/app_info.hpp"
#include "app/events.hpp"
#include "assets/assets.hpp"
#include "history/history.hpp"
#include "page/page_policy.hpp"
#include "platform/folders.hpp"
#include "shell/shell_internal.hpp"
#include "util/text.hpp"

namespace pxl::shell {
namespace {

Window* the_window = nullptr;

}  // namespace

Window* window() { return the_window; }

std::expected<Context, std::string> build_context(CommandTable commands) {
  Context context;
  auto index = find_asset("index.html");
  if (index) {
    context.csp = page::content_security_policy(std::string_view(
        reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size()));
  }
  bool page_present = index.has_value();
#ifdef PXL_TEST_HOOKS
  page_present = page_present || test_assets_enabled();
#endif
  if (!page_present) {
    return std::unexpected(std::string("the page (index.html) is not in the program"));
  }
  platform::move_old_webview_profile();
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

namespace {

struct Startup {
  AppState* app;
  const SetupStep* setup;
};

// The first start of the session: the window and the page, then the setup step.
void on_startup(GApplication* gapp, gpointer data) {
  auto* start = static_cast<Startup*>(data);
  Window& w = *window();
  w.theme = start->app->settings->copy().theme;
  w.view = create_web_view(w);
  w.window = create_window(w);
  gtk_application_add_window(GTK_APPLICATION(gapp), w.window);
  install_file_drop(w);
#ifdef PXL_TEST_HOOKS
  start_test_socket(w);
#endif
  // The setup step runs before the loop hands anything to the page.
  (*start->setup)(*start->app, [](const std::string& title) {
    if (Window* win = window(); win && win->window)
      gtk_window_set_title(win->window, title.c_str());
  });
  webkit_web_view_load_uri(w.view, START_URI);
}

void present(Window& w) {
  bool first = !gtk_widget_get_visible(GTK_WIDGET(w.window));
  gtk_window_present(w.window);
  if (first) gtk_widget_grab_focus(GTK_WIDGET(w.view));
}

void on_activate(GApplication*, gpointer) {
  present(*window());
}

// Files from the command line, of this start or of a later one in the same session (GApplication
// resolved relative names against that start's folder): added like PXL_ADD's, right away, since
// events wait for the page.
void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer) {
  Window& w = *window();
  std::vector<std::string> paths;
  for (gint i = 0; i < count; ++i) {
    if (auto path = local_path_text(files[i])) paths.push_back(*path);
  }
  present(w);
  if (!paths.empty()) {
    bool autoconvert = env_unicode("PXL_AUTOCONVERT").has_value();
    emit_event(*w.app->events, events::add(paths, autoconvert));
  }
}

}  // namespace

std::string run(AppState& app, Context context, const SetupStep& setup, int argc, char** argv) {
  g_set_prgname("pictrel");
  g_set_application_name("Pictrel");
  if (!gtk_init_check()) return "the display cannot be opened";
  remember_main_thread();

  static Window w;  // lives until _exit
  static Context ctx = std::move(context);
  w.app = &app;
  w.context = &ctx;
  the_window = &w;

  // One program per user session: a later start hands its files to this one (through the session
  // bus) and ends. Without a session bus every start runs on its own.
  GtkApplication* gapp = gtk_application_new(app::IDENTIFIER, G_APPLICATION_HANDLES_OPEN);
  w.application = gapp;
  install_close_paths(gapp);
  static Startup start{&app, &setup};
  g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), &start);
  g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(gapp, "open", G_CALLBACK(on_open), nullptr);
  int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  // The window's close ends the program itself; this is the later start that handed over, or
  // the session ended the application: the same clean end.
  shut_down(status);
}

}  // namespace pxl::shell
