// The one way the program ends. The page's close button, the window manager's close, Ctrl+Q,
// the session ending, the X server going away and SIGTERM all come here: while images convert
// the page asks first (for the session's end the session manager's logout dialog asks; the
// signals and a lost display do not ask), then every job is cancelled and waited for, so no
// ".part" file is left, the history is written and the process exits.
#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "convert/batch.hpp"
#include "history/history.hpp"
#include "shell/shell_internal.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace pxl::shell {
namespace {

// Jobs stop within about 0.3 s of their cancel flag; a little more covers a slow disk.
constexpr std::chrono::milliseconds JOBS_WAIT{1500};

guint logout_inhibit = 0;

gboolean on_signal(gpointer code) {
  shut_down(GPOINTER_TO_INT(code));
  return G_SOURCE_REMOVE;
}

#ifdef GDK_WINDOWING_X11
// The X server went away: a session that ends without a session manager, or a server stopped
// under us. GDK's own handler would end the process on the spot, leaving the running jobs'
// ".part" files and the history's latest entries unwritten. Nothing here touches the display
// again; the status stays GDK's.
int on_display_lost(Display*) {
  std::fputs("pictrel: the connection to the X server was lost\n", stderr);
  shut_down(1);
}
#endif

// While the session keeps waiting on us, let it go once the batch is over.
gboolean watch_inhibit(gpointer) {
  Window* w = window();
  if (jobs_running() || !w || !w->application) return G_SOURCE_CONTINUE;
  gtk_application_uninhibit(w->application, logout_inhibit);
  logout_inhibit = 0;
  return G_SOURCE_REMOVE;
}

// The session asks whether it may end: converting holds it, and the session manager's own
// logout dialog asks the user, with this reason. The query is only a question (it may be
// cancelled, and a client must neither act nor ask on it), so the window asks nothing and
// nothing stops; the session's end itself (EndSession or Stop) ends us, through "shutdown".
void on_query_end(GtkApplication* app, gpointer) {
  if (!jobs_running() || logout_inhibit != 0) return;
  Window* w = window();
  logout_inhibit = gtk_application_inhibit(app, w ? w->window : nullptr,
                                           GTK_APPLICATION_INHIBIT_LOGOUT,
                                           "Images are still converting.");
  if (logout_inhibit != 0) g_timeout_add(500, watch_inhibit, nullptr);
}

}  // namespace

void request_close(Window& w) {
  if (jobs_running() && w.channels.listening("window")) {
    gtk_window_present(w.window);
    deliver_to_page("window", {R"({"type":"close-request"})"});
    return;
  }
  shut_down(0);
}

void shut_down(int code) {
  cancel_all_jobs(JOBS_WAIT);
  history_flush();
  std::fflush(nullptr);
  _exit(code);
}

void install_close_paths(GtkApplication* app) {
  // SIGTERM and SIGHUP are a request to end (a logout, a service manager): end cleanly, status 0.
  // Ctrl-C in a terminal ends cleanly too, with the shell's usual status for it.
  g_unix_signal_add(SIGTERM, on_signal, GINT_TO_POINTER(0));
  g_unix_signal_add(SIGHUP, on_signal, GINT_TO_POINTER(0));
  g_unix_signal_add(SIGINT, on_signal, GINT_TO_POINTER(128 + SIGINT));
#ifdef GDK_WINDOWING_X11
  // After GDK opened the display, which set its own handler.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
#endif
  g_object_set(app, "register-session", TRUE, nullptr);
  g_signal_connect(app, "query-end", G_CALLBACK(on_query_end), nullptr);
}

}  // namespace pxl::shell
