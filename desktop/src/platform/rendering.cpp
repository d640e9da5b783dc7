// The choice of how the window draws, from the facts gathered per system (graphics_facts.cpp).
#include "platform/rendering.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace pxl::platform {
namespace {

// Kernel drivers that expose a render node or a display but no 3D engine: Mesa draws for them
// with llvmpipe (virtual display cards, server management chips, USB displays, test devices).
constexpr std::array<std::string_view, 11> DISPLAY_ONLY_DRIVERS{
    "vgem", "vkms", "qxl", "cirrus", "cirrus-qemu", "bochs", "bochs-drm", "hyperv_drm", "ast",
    "mgag200", "udl"};

bool display_only(const std::string& driver) {
  return std::find(DISPLAY_ONLY_DRIVERS.begin(), DISPLAY_ONLY_DRIVERS.end(), driver) !=
         DISPLAY_ONLY_DRIVERS.end();
}

}  // namespace

RenderingChoice choose_rendering(const GraphicsFacts& facts) {
  if (facts.override_value == "software") return {RenderingPath::software, "PXL_RENDERING=software"};
  if (facts.override_value == "gpu") return {RenderingPath::accelerated, "PXL_RENDERING=gpu"};
  if (facts.mesa_software) return {RenderingPath::software, "Mesa is set to draw in software"};
  if (facts.x11 && !facts.x11_direct) {
    return {RenderingPath::software, "the X server offers no direct rendering (DRI)"};
  }
  for (const auto& driver : facts.render_node_drivers) {
    if (!display_only(driver)) return {RenderingPath::accelerated, "graphics card: " + driver};
  }
  // An X server with NVIDIA's own GLX needs no render node.
  if (facts.x11 && facts.x11_direct && facts.render_node_drivers.empty()) {
    return {RenderingPath::accelerated, "the X server renders directly"};
  }
  return {RenderingPath::software, "no graphics card with 3D drawing"};
}

}  // namespace pxl::platform
