// How the window draws: with the graphics card (GTK's GL renderer, WebKit's composited mode) or
// in software (GTK's cairo renderer, WebKit's non-composited mode). GL through a software
// rasteriser (llvmpipe in a virtual machine, a remote desktop, Xvfb) costs a core per animated
// frame and many seconds before the first page frame, so without a graphics card the window
// must not ask for it. The choice is made once, before the display is used.
#pragma once

#include <string>
#include <vector>

namespace pxl::platform {

enum class RenderingPath { accelerated, software };

// What the choice is made from; gathered by `local_graphics_facts`, filled by hand in tests.
struct GraphicsFacts {
  std::string override_value;  // PXL_RENDERING: "software" or "gpu"; anything else decides alone
  bool mesa_software = false;  // Mesa is told to draw in software (LIBGL_ALWAYS_SOFTWARE, ...)
  bool x11 = false;            // the window will be on an X server (else a Wayland compositor)
  bool x11_direct = false;     // that X server hands GL to a graphics card (DRI2/DRI3, NVIDIA GLX)
  // Kernel drivers of the render nodes (/dev/dri/renderD*) this user may open.
  std::vector<std::string> render_node_drivers;
};

struct RenderingChoice {
  RenderingPath path;
  std::string reason;  // one line for PXL_LOG-style diagnostics and the README's examples
};

RenderingChoice choose_rendering(const GraphicsFacts& facts);

// The facts of this machine apart from the X server's (the caller asks the display for those).
GraphicsFacts local_graphics_facts();

}  // namespace pxl::platform
