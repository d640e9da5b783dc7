// A child for the process tests, built for Linux and Windows alike (no shell can be started from
// a Windows program, and Wine cannot start a Linux one). Its arguments are steps, done in order
// up to "--"; what follows "--" is the list `args` prints back:
//   args            each argument after "--" followed by "|", on standard output
//   out:TEXT        TEXT on standard output; outln:TEXT adds a line end
//   err:TEXT        TEXT on standard error; errln:TEXT adds a line end
//   env:A,B         the values of these variables ("<unset>" for a missing one) joined by blanks,
//                   and a line end
//   stdin           standard input copied to standard output
//   lines:N         N lines of 40 characters (and a line end) on each stream, taking turns
//   descriptors     a line for each file this process holds open: "fd N TARGET" on Linux
//                   (TARGET as /proc/self/fd says), "handle N PATH" for each file handle on
//                   Windows
//   pid:FILE        this process's id and a line end, written to FILE whole (through a rename)
//   touch:FILE      an empty FILE
//   wait-for:FILE   waits (at most 60 s) until FILE exists
//   sleep:SECONDS   sleeps
//   sleeper:SECONDS:FILE  starts a copy of itself that sleeps for SECONDS, the plain way (in this
//                   process's group or job, as any program starts its helpers), writes this
//                   process's id and then the copy's, one a line, to FILE whole, and waits for it
//   crash           ends the way a program dies, not through exit: SIGKILL on Linux, an
//                   access violation nobody handles on Windows
//   exit:N          exits at once with status N
// With no step left it exits with status 0. Texts are bytes: on Windows the arguments, the
// environment and file names are UTF-16 turned into UTF-8.
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <fstream>
#include <thread>

#include "stand_in/stand_in_os.hpp"

namespace fs = std::filesystem;

namespace {

using namespace stand_in;

#ifdef _WIN32

// Every file handle of this process: handle values are multiples of 4, and a fresh process has
// few, so the first 16384 values cover them all.
void list_descriptors() {
  for (uintptr_t value = 4; value < 65536; value += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags) || GetFileType(h) != FILE_TYPE_DISK) continue;
    std::wstring name(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, name.data(), DWORD(name.size()), FILE_NAME_NORMALIZED);
    name.resize(n);
    std::printf("handle %llu %s\n", (unsigned long long)value, narrow(name).c_str());
  }
}

LONG WINAPI die_unhandled(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

// The process ends with the exception's code, as an unhandled crash ends it, without the
// system's error report or a debugger being started for it.
[[noreturn]] void crash() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(die_unhandled);
  RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();
}

#else

// Every open descriptor but the one the listing itself uses.
void list_descriptors() {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(entry.path(), link_ec);
    found.emplace_back(entry.path().filename().string(), target.string());
  }
  for (const auto& [fd, target] : found) {
    // The listing's own descriptor (the open folder) is closed by now.
    std::error_code gone;
    if (!fs::exists(fs::path("/proc/self/fd") / fd, gone)) continue;
    std::printf("fd %s %s\n", fd.c_str(), target.c_str());
  }
}

[[noreturn]] void crash() {
  ::raise(SIGKILL);
  std::abort();
}

#endif

void write_whole(const fs::path& target, const std::string& bytes) {
  fs::path part = target;
  part += ".tmp";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::error_code ec;
  fs::rename(part, target, ec);
}

void put(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void sleep_seconds(const std::string& text) {
  std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(text.c_str(), nullptr)));
}

int run(const std::vector<std::string>& argv) {
  binary_streams();
  std::vector<std::string> steps, echoed;
  bool after_dashes = false;
  for (const auto& a : argv) {
    if (!after_dashes && a == "--") {
      after_dashes = true;
    } else {
      (after_dashes ? echoed : steps).push_back(a);
    }
  }
  for (const auto& step : steps) {
    const size_t colon = step.find(':');
    const std::string name = step.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (name == "args") {
      std::string text;
      for (const auto& a : echoed) text += a + "|";
      put(stdout, text);
    } else if (name == "out" || name == "outln") {
      put(stdout, value + (name == "outln" ? "\n" : ""));
    } else if (name == "err" || name == "errln") {
      put(stderr, value + (name == "errln" ? "\n" : ""));
    } else if (name == "env") {
      std::string text;
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (!text.empty()) text += " ";
        text += env(value.substr(start, comma - start)).value_or("<unset>");
        start = comma + 1;
      }
      put(stdout, text + "\n");
    } else if (name == "stdin") {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
      std::fflush(stdout);
    } else if (name == "lines") {
      const long count = std::strtol(value.c_str(), nullptr, 10);
      for (long i = 0; i < count; ++i) {
        std::fputs("0123456789012345678901234567890123456789\n", stdout);
        std::fputs("abcdefghijabcdefghijabcdefghijabcdefghij\n", stderr);
      }
      std::fflush(stdout);
      std::fflush(stderr);
    } else if (name == "descriptors") {
      list_descriptors();
      std::fflush(stdout);
    } else if (name == "pid") {
      write_whole(as_path(value), std::to_string(process_id()) + "\n");
    } else if (name == "touch") {
      std::ofstream(as_path(value), std::ios::binary | std::ios::app);
    } else if (name == "wait-for") {
      for (int i = 0; i < 6000 && !fs::exists(as_path(value)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (name == "sleep") {
      sleep_seconds(value);
    } else if (name == "sleeper") {
      const size_t split = value.find(':');
      const std::string seconds = value.substr(0, split);
      const fs::path file = as_path(split == std::string::npos ? "" : value.substr(split + 1));
      Child process = NO_CHILD;
      auto child = start_copy({"sleep:" + seconds}, process);
      if (!child) return 2;
      write_whole(file, std::to_string(process_id()) + "\n" + std::to_string(*child) + "\n");
      wait_for(process);
    } else if (name == "crash") {
      crash();
    } else if (name == "exit") {
      std::fflush(stdout);
      std::fflush(stderr);
      return std::atoi(value.c_str());
    } else {
      put(stderr, "pxl_test_child: unknown step " + step + "\n");
      return 125;
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
// The C runtime's own split of the command line, which is what the program's quoting is for.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
