// Child processes: start a program with arguments (never through a shell), capture or discard its
// output, wait for it with a cancel flag, and make sure no child outlives its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pxl::platform {

class Folder;

enum class Stream {
  null,     // connected to /dev/null (NUL on Windows)
  capture,  // read into ProcessOutput while the child runs
  inherit,  // the parent's own descriptor
};

struct ProcessSpec {
  // A path (anything with a slash, or on Windows a backslash or a drive, is used as given) or a
  // bare name searched on PATH (on Windows for the name itself, then with .exe and .com; the
  // current folder is never searched).
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  Stream stdin_mode = Stream::null;  // null or inherit
  Stream stdout_mode = Stream::capture;
  Stream stderr_mode = Stream::capture;
  // The child's working folder; empty: the parent's.
  std::filesystem::path working_dir;
  // Instead, a folder already open (the child works inside it wherever it has been moved).
  const Folder* working_folder = nullptr;
};

struct ProcessOutput {
  bool cancelled = false;
  bool timed_out = false;  // killed because it outlived its time limit
  bool exited = false;  // ended through exit (not killed by a signal, nor on Windows by a crash)
  int exit_code = -1;   // the exit status when `exited`
  std::string out;      // captured standard output
  std::string err;      // captured standard error
  bool success() const { return exited && exit_code == 0; }
};

// One started child. Dropping it before it has been waited for kills the child (and everything it
// started in its process group) and reaps it.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The error is the system's text for the failure, e.g. "Permission denied (os error 13)".
  static std::expected<ChildProcess, std::string> start(const ProcessSpec& program_spec);

  int pid() const { return pid_; }

  // Drains the captured streams and waits for the end. When `cancel` is given it is looked at
  // before every slice; once set, the child is killed and reaped and the result is `cancelled`.
  // The error is the system's text when waiting itself fails.
  // With a `deadline`, a child still running then is killed and reaped and the result is
  // `timed_out`.
  std::expected<ProcessOutput, std::string> wait(
      const std::atomic<bool>* cancel = nullptr,
      std::chrono::milliseconds slice = std::chrono::milliseconds(300),
      std::chrono::steady_clock::time_point deadline =
          std::chrono::steady_clock::time_point::max());

 private:
  ChildProcess() = default;
  void kill_and_reap();
  void close_fds();

  int pid_ = -1;
#ifdef _WIN32
  // The process, the job object that holds it and everything it starts, and the read ends of
  // its captured streams (overlapped named pipes, each with a read in flight).
  struct Capture;
  static unsigned long make_pipe(Capture& capture, void*& child_end);
  void* process_ = nullptr;
  void* job_ = nullptr;
  std::unique_ptr<Capture> out_;
  std::unique_ptr<Capture> err_;
#else
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
#endif
  bool reaped_ = true;
};

// Starts and waits for the end, with no time limit.
std::expected<ProcessOutput, std::string> run_process(const ProcessSpec& program_spec);
// Starts and waits at most `limit`; a child still running then is killed (`timed_out`).
std::expected<ProcessOutput, std::string> run_process(const ProcessSpec& program_spec,
                                                      std::chrono::milliseconds limit);

// Starts a program without waiting for it, in its own session, with all standard streams on
// /dev/null. A background waiter reaps it, so no zombie remains. The error is the system's text.
std::expected<void, std::string> start_detached(const ProcessSpec& program_spec);

// True while a process with this id exists (a zombie counts: it has not been reaped yet).
bool process_exists(int pid);

// The number of processors this process may run on (at least 1).
unsigned processor_count();

// The system's tar program, which unpacks ZIP and 7z archives: bsdtar from PATH on Linux; on
// Windows SystemRoot\System32\tar.exe when it is there, else "tar" from PATH.
std::filesystem::path tar_program();

// The command line that hands `argv` to a Windows program unchanged, as its C runtime splits a
// command line: an argument with a blank, a tab, a quote or nothing in it is quoted, quotes in
// it are escaped, and backslashes are doubled where they come before a quote. Pure text, so
// the rules are checked on every system.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace pxl::platform
