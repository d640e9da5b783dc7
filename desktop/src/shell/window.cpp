// The frameless main window: size limits, the web view under eight thin resize handles,
// window operations asked for by the page, and native file drop with real paths.
#include <filesystem>

#include "page/page_policy.hpp"
#include "shell/shell_internal.hpp"
#include "util/text.hpp"

namespace pxl::shell {
namespace {

// Builds the main window around a web view that must already be in w.view, and carries traffic
// both ways between GTK and the page. create_window only returns the new window; the move, drop
// and action functions read w.window, so that field has to be filled before they run. The close
// and maximise handlers get no Window as signal data and look it up through window(), which may
// give none. Drag and maximise events leave through deliver_to_page as JSON text, while page
// requests arrive by name in window_action.
constexpr int EDGE = 5;     // thickness of the side handles
constexpr int CORNER = 10;  // size of the corner handles

// One row of the table below. The press handler receives a pointer to its row as signal data, so
// rows must outlive the handle widgets; the table's static storage gives that.
struct Handle {
  GdkSurfaceEdge edge;
  GtkAlign halign, valign;
  int width, height;  // -1: stretch along that side
  const char* cursor;
};

// The corners must stay after the sides. Overlay children added later lie on top, and a point such
// as (3, 3) falls inside the north strip, the west strip and the north-west square; the square
// wins only because it is added last.
constexpr Handle HANDLES[] = {
    {GDK_SURFACE_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, EDGE, "n-resize"},
    {GDK_SURFACE_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, EDGE, "s-resize"},
    {GDK_SURFACE_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, EDGE, -1, "w-resize"},
    {GDK_SURFACE_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, EDGE, -1, "e-resize"},
    {GDK_SURFACE_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, CORNER, CORNER, "nw-resize"},
    {GDK_SURFACE_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, CORNER, CORNER, "ne-resize"},
    {GDK_SURFACE_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, CORNER, CORNER, "sw-resize"},
    {GDK_SURFACE_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, CORNER, CORNER, "se-resize"},
};

// Surface coordinates of a point in `widget`.
bool to_surface(GtkWidget* widget, double x, double y, double* sx, double* sy) {
  // The native is the nearest ancestor that owns a surface, so the result is relative to the same
  // surface the resize is started on.
  GtkNative* native = gtk_widget_get_native(widget);
  if (!native) return false;
  double wx = 0, wy = 0;
  if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(native), x, y, &wx, &wy)) return false;
  double tx = 0, ty = 0;
  // The widget tree may start at an offset inside its surface, so the transform is added to the
  // translated point. On failure the outputs stay untouched, and callers must test the result
  // first.
  gtk_native_get_surface_transform(native, &tx, &ty);
  *sx = wx + tx;
  *sy = wy + ty;
  return true;
}

// Starts an interactive resize and leaves the rest to the window system, which follows the pointer
// from here on. The row supplies the edge; device, button, press point and time come from the
// gesture.
void on_handle_pressed(GtkGestureClick* gesture, int, double x, double y, gpointer data) {
  auto* handle = static_cast<const Handle*>(data);
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
  GdkSurface* surface = gtk_native_get_surface(gtk_widget_get_native(widget));
  double sx = 0, sy = 0;
  if (!surface || !GDK_IS_TOPLEVEL(surface) || !to_surface(widget, x, y, &sx, &sy)) return;
  // Claimed only once the resize can really start: a press that fails the checks above stays
  // available to other gestures.
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
  gdk_toplevel_begin_resize(GDK_TOPLEVEL(surface), handle->edge,
                            gtk_gesture_get_device(GTK_GESTURE(gesture)),
                            static_cast<int>(gtk_gesture_single_get_current_button(
                                GTK_GESTURE_SINGLE(gesture))),
                            sx, sy,
                            gtk_event_controller_get_current_event_time(
                                GTK_EVENT_CONTROLLER(gesture)));
}

// Handles are of no use on a maximised window and would steal clicks at its edges.
void on_maximized_changed(GObject*, GParamSpec*, gpointer) {
  Window* w = window();
  if (!w) return;
  bool maximized = gtk_window_is_maximized(w->window);
  // Runs in both directions, so the handles come back when the window is restored.
  for (GtkWidget* h : w->resize_handles) gtk_widget_set_visible(h, !maximized);
  // The page's maximise button turns into "restore" and back.
  deliver_to_page("window", {nlohmann::json{{"type", "maximized"}, {"maximized", maximized}}.dump()});
}

// A close from the window manager takes the same request_close path as the page's "close" action.
gboolean on_close_request(GtkWindow*, gpointer) {
  if (Window* w = window()) request_close(*w);
  return TRUE;  // the close path ends the program itself
}

// Invalid UTF-8 in the payload becomes replacement characters; with the default error handler dump
// would throw, here inside a GTK callback.
void send_drop_event(const char* channel, nlohmann::json payload) {
  deliver_to_page(channel, {payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

GdkDragAction on_drag_enter(GtkDropTarget*, double, double, gpointer) {
  send_drop_event("drag-enter", nlohmann::json::object());
  // The action must be among those the drop target was created with; returning none would tell GTK
  // that the drop is refused.
  return GDK_ACTION_COPY;
}

void on_drag_leave(GtkDropTarget*, gpointer) {
  send_drop_event("drag-leave", nlohmann::json::object());
}

gboolean on_drop(GtkDropTarget*, const GValue* value, double, double, gpointer) {
  if (!G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return FALSE;
  auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
  nlohmann::json paths = nlohmann::json::array();
  // The list's nodes belong to the caller, the GFile objects in them do not. Hence g_slist_free
  // below, which frees the nodes and leaves the files alone.
  GSList* files = gdk_file_list_get_files(list);
  for (GSList* f = files; f; f = f->next) {
    // A file without a local path is left out: two local files and one remote one without a path
    // give an array of two. The event is sent even when the array ends up empty.
    if (auto path = local_path_text(G_FILE(f->data))) paths.push_back(*path);
  }
  g_slist_free(files);
  send_drop_event("drag-drop", {{"paths", paths}});
  return TRUE;
}

// A request from the page carries no GDK event, so pointer, position and button state are asked of
// the display at this moment.
void begin_move(Window& w) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w.window));
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_surface_get_display(surface)));
  if (!pointer) return;
  double x = 0, y = 0;
  GdkModifierType mask{};
  gdk_surface_get_device_position(surface, pointer, &x, &y, &mask);
  // The page asks on mousedown; when the button is already up there is no drag to follow.
  if (!(mask & GDK_BUTTON1_MASK)) return;
  // Button 1 is the one tested just above, and GDK_CURRENT_TIME stands in for the event time that
  // is not available here.
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, 1, x, y, GDK_CURRENT_TIME);
}

// The system's dark preference as GTK knows it (what the web view's colour-scheme query follows).
bool system_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  // g_object_get returns a newly allocated string, which is copied into `name` and then freed; it
  // may also be null.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
               nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  // Either sign is enough: the setting itself, or a theme name such as "Adwaita-dark" while the
  // setting is off.
  return dark || name.ends_with("-dark") || name.ends_with("-Dark");
}

}  // namespace

GdkRGBA theme_background(const std::string& choice) {
  page::Rgb c = page::theme_background(choice, system_prefers_dark());
  // GdkRGBA wants channels from 0 to 1, so 255 becomes 1 and 51 becomes 0.2.
  return GdkRGBA{c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1};
}

// Paints the web view and the window behind it alike, so that no other colour shows where the view
// has not drawn. Either one may still be missing.
void set_background(Window& w, const GdkRGBA& colour) {
  if (w.view) webkit_web_view_set_background_color(w.view, &colour);
  if (!w.background_css) return;
  gchar* text = gdk_rgba_to_string(&colour);
  // The selector depends on the widget name "main" given in create_window; change both together.
  std::string css = std::string("window#main { background-color: ") + text + "; }";
  g_free(text);
  // Loading replaces what the provider held before, so repeated colour changes do not pile up
  // rules.
  gtk_css_provider_load_from_data(w.background_css, css.c_str(), -1);
}

// Gives nothing when the file has no local path. The GFile stays the caller's; only the path
// string from GLib is freed here.
std::optional<std::string> local_path_text(GFile* file) {
  gchar* path = g_file_get_path(file);
  if (!path) return std::nullopt;
  std::string out = path_wire_text(std::filesystem::path(path));
  g_free(path);
  return out;
}

GtkWindow* create_window(Window& w) {
  auto* win = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(win, "Pictrel");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_default_size(win, WIDTH, HEIGHT);
  gtk_widget_set_size_request(GTK_WIDGET(win), MIN_WIDTH, MIN_HEIGHT);
  gtk_widget_set_name(GTK_WIDGET(win), "main");

  // Kept in w so that set_background can reload it later. It has to exist before the call below,
  // which would otherwise colour only the view.
  w.background_css = gtk_css_provider_new();
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(w.background_css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The web view exists already: both get the theme's colour before anything is drawn.
  set_background(w, theme_background(w.theme));

  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), GTK_WIDGET(w.view));
  install_resize_handles(w, GTK_OVERLAY(overlay));
  gtk_window_set_child(win, overlay);

  g_signal_connect(win, "close-request", G_CALLBACK(on_close_request), nullptr);
  g_signal_connect(win, "notify::maximized", G_CALLBACK(on_maximized_changed), nullptr);
  // Centring waits for "map" because it needs the window's surface, which is not there while the
  // window is being built.
  g_signal_connect(win, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     center_on_screen(GTK_WINDOW(widget));
#ifdef PXL_TEST_HOOKS
                     test_trace("window-mapped");
#endif
                   }),
                   nullptr);
  return win;
}

void install_resize_handles(Window& w, GtkOverlay* overlay) {
  for (const Handle& h : HANDLES) {
    // An empty box draws nothing of its own; it only gives the pointer an area with a cursor and a
    // gesture.
    GtkWidget* handle = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(handle, h.halign);
    gtk_widget_set_valign(handle, h.valign);
    gtk_widget_set_size_request(handle, h.width, h.height);
    gtk_widget_set_cursor_from_name(handle, h.cursor);
    GtkGesture* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
    // `h` is a reference, so its address is that of the table row and not of a loop copy. The cast
    // only satisfies gpointer; the handler reads the row as const.
    g_signal_connect(click, "pressed", G_CALLBACK(on_handle_pressed), const_cast<Handle*>(&h));
    gtk_widget_add_controller(handle, GTK_EVENT_CONTROLLER(click));
    gtk_overlay_add_overlay(overlay, handle);
    // Remembered so that on_maximized_changed can hide and show the handles.
    w.resize_handles.push_back(handle);
  }
}

void install_file_drop(Window& w) {
  // Accepting only file lists leaves drags of other content, such as selected text, to the web
  // view.
  GtkDropTarget* target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  // Capture phase: the window takes file drops before the web view could insert or open them.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
  g_signal_connect(target, "enter", G_CALLBACK(on_drag_enter), nullptr);
  g_signal_connect(target, "leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(target, "drop", G_CALLBACK(on_drop), nullptr);
  // The window takes ownership of the controller, so nothing is released here. w.window must be
  // set by now.
  gtk_widget_add_controller(GTK_WIDGET(w.window), GTK_EVENT_CONTROLLER(target));
}

// Unknown names are ignored. "close" goes through request_close, whereas "quit" goes straight to
// shut_down.
void window_action(Window& w, const std::string& action) {
  if (action == "minimize") {
    gtk_window_minimize(w.window);
  } else if (action == "toggle-maximize") {
    if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
    else gtk_window_maximize(w.window);
  } else if (action == "close") {
    request_close(w);
  } else if (action == "quit") {
    // The page asked the user already (or nothing was running).
    shut_down(0);
  } else if (action == "drag") {
    begin_move(w);
  }
}

void window_background(Window& w, const std::string& colour) {
  GdkRGBA rgba;
  // Text that is not a colour leaves the present background as it is.
  if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
  rgba.alpha = 1;  // the window is opaque; a translucent colour would show the desktop
  set_background(w, rgba);
}

}  // namespace pxl::shell
