// Centring the window on its monitor. GTK 4 has no call for it; on X11 the X window is moved
// once it is mapped, on Wayland the compositor places windows itself.
#include "shell/shell_internal.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace pxl::shell {

void center_on_screen(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!surface || !GDK_IS_X11_DISPLAY(display)) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_surface_get_scale_factor(surface);
  int width = gdk_surface_get_width(surface);
  int height = gdk_surface_get_height(surface);
  if (width <= 1 || height <= 1) {
    width = WIDTH;
    height = HEIGHT;
  }
  int x = area.x + std::max(0, (area.width - width) / 2);
  int y = area.y + std::max(0, (area.height - height) / 2);
  XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), x * scale,
              y * scale);
#else
  (void)window;
#endif
}

}  // namespace pxl::shell
