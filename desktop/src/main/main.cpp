// Process entry of the desktop program: AppState, the application context on a thread with an
// 8 MiB stack, then the window and its event loop.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/app_info.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "platform/launch.hpp"
#include "shell/shell.hpp"

namespace {

constexpr size_t CONTEXT_STACK = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "pictrel: fatal error: %s\n", message.c_str());
  std::fflush(nullptr);
  std::exit(1);
}

[[noreturn]] void context_failed(const std::string& reason) {
  std::fprintf(stderr, "pictrel: building the application context failed: %s\n", reason.c_str());
  std::fflush(nullptr);
  std::exit(101);
}

constexpr const char* USAGE =
    "Usage: pictrel [FILE\xE2\x80\xA6]\n"
    "Converts images between formats in batches, in a window.\n"
    "\n"
    "  FILE\xE2\x80\xA6          images or folders to add to the queue; while Pictrel runs, a\n"
    "                 second start hands them to its window\n"
    "  -h, --help     show this help\n"
    "  -V, --version  show the version\n"
    "\n"
    "The converter from the terminal is pictrel-cli (see pictrel-cli --help).\n";

// Help and version are answered before anything else, so they work without a display.
bool answered_from_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") return false;
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return true;
    }
    if (a == "--version" || a == "-V") {
      std::printf("pictrel %s\n", pxl::app::VERSION);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (answered_from_arguments(argc, argv)) return 0;
  pxl::shell::prepare_rendering();
  auto app = pxl::make_app_state(pxl::shell::make_event_sink(), pxl::shell::make_desktop());
  if (!app) fatal(app.error());

  std::expected<pxl::shell::Context, std::string> context =
      std::unexpected(std::string("not built"));
  if (!pxl::platform::run_on_thread_with_stack(CONTEXT_STACK,
                                               [&] { context = pxl::shell::build_context(pxl::build_command_table()); })) {
    fatal("unable to create thread with 8MiB stack");
  }
  if (!context) context_failed(context.error());

  // Returns only when the window cannot be shown at all.
  std::string error = pxl::shell::run(*app, std::move(*context), pxl::run_setup, argc, argv);
  context_failed(error);
}
