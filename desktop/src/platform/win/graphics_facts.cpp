// Windows: the web view (WebView2) finds out by itself whether the graphics card can draw for
// it and falls back to software on its own, so only the user's override is a fact here.
#include "platform/rendering.hpp"

#include "platform/env.hpp"

namespace pxl::platform {

GraphicsFacts local_graphics_facts() {
  GraphicsFacts facts;
  facts.override_value = env_raw("PXL_RENDERING").value_or("");
  return facts;
}

}  // namespace pxl::platform
