// Engine location. The writable-format listing arrives with the engine runner.
#include "engine/engine_program.hpp"

#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/process_names.hpp"

namespace fs = std::filesystem;

namespace pxl {

fs::path engine_dir() {
  fs::path dir = platform::engine_base() / "Pictrel" / "engine";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path engine_exe() {
  if (auto v = platform::env_raw("PXL_MAGICK")) return fs::path(*v);
  return engine_dir() / platform::ENGINE_PROGRAM_NAME;
}

bool engine_ready() {
  std::error_code ec;
  return fs::is_regular_file(engine_exe(), ec);
}

std::set<std::string> engine_writable_formats() { return {}; }

void reset_writable_formats_cache() {}

}  // namespace pxl
