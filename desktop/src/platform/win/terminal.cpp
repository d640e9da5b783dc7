// Windows console services: the UTF-16 command line, UTF-8 output with the console's own escape
// sequences, and a console control handler in place of signals. The handler runs on a thread of
// its own that the system starts; it only stores lock-free atomics.
#include "platform/terminal.hpp"

#include "platform/win/wide.hpp"

#include <shellapi.h>

#include <csignal>

namespace pxl::platform {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_signal.store(SIGINT);
      g_interrupted.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_signal.store(SIGTERM);
      g_interrupted.store(true);
      // Returning would end the process at once; the main thread stops the batch, removes its
      // temporary files and exits meanwhile (the system allows a few seconds).
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(win::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void use_utf8_terminal() {
  SetConsoleOutputCP(CP_UTF8);
  // The live line is redrawn with escape sequences, which the console must be told to follow.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

bool stdout_is_terminal() {
  // A console that does not follow the escape sequences (use_utf8_terminal asks it to) gets the
  // plain lines instead.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void install_interrupt_handler() { SetConsoleCtrlHandler(on_control, TRUE); }

bool interrupted() { return g_interrupted.load(); }

int interrupt_signal() { return g_signal.load(); }

std::atomic<bool>& interrupt_flag() { return g_interrupted; }

}  // namespace pxl::platform
