// Linux: render nodes under /dev/dri and their kernel drivers under /sys/class/drm.
#include "platform/rendering.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/env.hpp"

namespace fs = std::filesystem;

namespace pxl::platform {
namespace {

bool env_true(const char* name) {
  auto v = env_raw(name);
  return v && !v->empty() && *v != "0" && *v != "false";
}

}  // namespace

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
