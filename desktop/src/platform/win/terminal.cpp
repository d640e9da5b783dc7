// Windows console services: the UTF-16 command line, UTF-8 output with the console's own escape
// sequences, and a console control handler in place of signals. The handler runs on a thread of
// its own that the system starts; it only stores lock-free atomics.
#include "platform/terminal.hpp"

#include "platform/win/wide.hpp"

#include <shellapi.h>

#include <csignal>
#include <iostream>
#include <streambuf>
#include <string_view>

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

// The program's UTF-8 text written to a console as the characters it stands for
// (WriteConsoleW): the C library would read the bytes in the ANSI code page instead, and the
// console's own UTF-8 reading breaks on a character split between two writes. A character cut
// at the end of a write waits for the rest.
class ConsoleBuf : public std::streambuf {
 public:
  explicit ConsoleBuf(HANDLE h) : h_(h) {}
  HANDLE handle() const { return h_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    pending_ += ch;
    if (ch == '\n' || pending_.size() >= 4096) write_complete();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, size_t(n));
    // Whole lines as they come, as the C library's console output does.
    if (std::string_view(s, size_t(n)).find('\n') != std::string_view::npos || pending_.size() >= 4096) {
      write_complete();
    }
    return n;
  }
  int sync() override {
    write_complete();
    return 0;
  }

 private:
  // Writes everything but a character whose last bytes have not come yet.
  void write_complete() {
    size_t end = pending_.size();
    size_t lead = end;
    while (lead > 0 && end - lead < 4 && (uint8_t(pending_[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const uint8_t b = uint8_t(pending_[lead - 1]);
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (need > end - (lead - 1)) end = lead - 1;
    }
    if (end == 0) return;
    const std::wstring wide = win::widen(std::string_view(pending_).substr(0, end));
    DWORD written = 0;
    WriteConsoleW(h_, wide.data(), DWORD(wide.size()), &written, nullptr);
    pending_.erase(0, end);
  }

  HANDLE h_;
  std::string pending_;
};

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
  // Never destroyed: the streams are flushed one last time after every static object has gone.
  static ConsoleBuf* out_buf = new ConsoleBuf(GetStdHandle(STD_OUTPUT_HANDLE));
  static ConsoleBuf* err_buf = new ConsoleBuf(GetStdHandle(STD_ERROR_HANDLE));
  DWORD mode = 0;
  if (GetConsoleMode(out_buf->handle(), &mode)) {
    std::cout.flush();
    std::cout.rdbuf(out_buf);
    // The live line is redrawn with escape sequences, which the console must be told to follow.
    SetConsoleMode(out_buf->handle(), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  if (GetConsoleMode(err_buf->handle(), &mode)) {
    std::cerr.flush();
    std::cerr.rdbuf(err_buf);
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
