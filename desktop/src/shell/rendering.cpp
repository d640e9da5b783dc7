// The window's rendering path, chosen before GTK opens the display: asks the X server whether it
// renders directly, then sets GTK's renderer; the web view and the page read the choice later.
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

#include "platform/rendering.hpp"
#include "shell/shell_internal.hpp"

namespace pxl::shell {
namespace {

platform::RenderingPath chosen = platform::RenderingPath::accelerated;

// GTK takes Wayland when a compositor is there, unless GDK_BACKEND names X11 first.
bool window_on_x11() {
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend && *backend) return std::strncmp(backend, "x11", 3) == 0;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return !(wayland && *wayland) && std::getenv("DISPLAY");
}

bool x11_renders_directly() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  bool direct = false;
  for (const char* extension : {"DRI3", "DRI2", "NV-GLX"}) {
    direct = direct || XQueryExtension(display, extension, &opcode, &event, &error);
  }
  XCloseDisplay(display);
  return direct;
}

}  // namespace

std::string prepare_rendering() {
  platform::GraphicsFacts facts = platform::local_graphics_facts();
  facts.x11 = window_on_x11();
  if (facts.x11 && facts.override_value.empty()) facts.x11_direct = x11_renders_directly();
  platform::RenderingChoice choice = platform::choose_rendering(facts);
  chosen = choice.path;
  // A renderer the user or packager named stays theirs.
  if (chosen == platform::RenderingPath::software) setenv("GSK_RENDERER", "cairo", 0);
  return choice.reason;
}

bool software_rendering() { return chosen == platform::RenderingPath::software; }

}  // namespace pxl::shell
