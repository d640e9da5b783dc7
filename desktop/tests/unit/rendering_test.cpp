// The window's drawing path: software (cairo, non-composited web view) unless a graphics card can
// draw for it; the user's or packager's override wins.
#include <gtest/gtest.h>

#include "platform/rendering.hpp"

namespace pxl::platform {
namespace {

// Feeds a table of made-up machine descriptions to choose_rendering and compares the path it
// picks, so no display or graphics card is needed to run it. The rows cover the plain cases first,
// then the flags and overrides that turn the decision round.
TEST(ChooseRendering, EachSituation) {
  struct Case {
    const char* what;
    GraphicsFacts facts;
    RenderingPath expected;
  };
  // Shared by rows that expect opposite paths: where a row with this driver expects software, one
  // of the other facts must have decided.
  const std::vector<std::string> intel{"i915"};
  const Case cases[] = {
      {"Wayland on a graphics card", {"", false, false, false, intel}, RenderingPath::accelerated},
      {"X11 with DRI3 on a graphics card", {"", false, true, true, {"amdgpu"}}, RenderingPath::accelerated},
      {"Xvfb, VNC, xrdp: no direct rendering", {"", false, true, false, intel}, RenderingPath::software},
      {"no render node at all", {"", false, false, false, {}}, RenderingPath::software},
      {"a virtual display card only", {"", false, false, false, {"qxl"}}, RenderingPath::software},
      {"virtual card beside a real one", {"", false, false, false, {"vgem", "nouveau"}}, RenderingPath::accelerated},
      {"NVIDIA's own GLX, no render node", {"", false, true, true, {}}, RenderingPath::accelerated},
      {"Mesa told to draw in software", {"", true, false, false, intel}, RenderingPath::software},
      {"override: software on a graphics card", {"software", false, true, true, intel}, RenderingPath::software},
      {"override: gpu under Xvfb", {"gpu", true, true, false, {}}, RenderingPath::accelerated},
      {"unknown override decides alone", {"fast", false, true, false, intel}, RenderingPath::software},
  };
  for (const Case& c : cases) {
    // The case's name is printed with a failure, since the loop alone would not tell which row
    // failed.
    RenderingChoice choice = choose_rendering(c.facts);
    EXPECT_EQ(choice.path, c.expected) << c.what;
    // Either path must come with a reason, also when an override decided.
    EXPECT_FALSE(choice.reason.empty()) << c.what;
  }
}

}  // namespace
}  // namespace pxl::platform
