// Linux: render nodes under /dev/dri and their kernel drivers under /sys/class/drm.
#include "platform/rendering.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/env.hpp"

namespace fs = std::filesystem;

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

bool env_true(const char* name) {
  auto v = env_raw(name);
  return v && !v->empty() && *v != "0" && *v != "false";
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

GraphicsFacts local_graphics_facts() {
  GraphicsFacts facts;
  facts.override_value = env_raw("PXL_RENDERING").value_or("");
  auto gallium = env_raw("GALLIUM_DRIVER").value_or("");
  facts.mesa_software = env_true("LIBGL_ALWAYS_SOFTWARE") || gallium == "llvmpipe" ||
                        gallium == "softpipe" || gallium == "swrast";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("renderD")) continue;
    // Only a node this user can open counts (no "render" group membership means no GPU for us).
    int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    std::error_code link_ec;
    fs::path driver = fs::read_symlink(fs::path("/sys/class/drm") / name / "device" / "driver",
                                       link_ec);
    facts.render_node_drivers.push_back(link_ec ? std::string("unknown")
                                                : driver.filename().string());
  }
  return facts;
}

}  // namespace pxl::platform
