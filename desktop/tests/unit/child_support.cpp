// The tests' child programs (child_support.hpp): posix_spawn and wait4 on Linux; on Windows
// CreateProcessW in a job object of its own, anonymous pipes, and the working set's peak read
// while the child runs as well as after (Wine keeps no counters of a process that has ended).
#ifdef _WIN32
#include "platform/win/wide.hpp"

#include <psapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "child_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "platform/text.hpp"

#ifndef _WIN32
// Starts a child program with its output on pipes, hands that output out by line or whole, and
// reports how the child ended and its peak memory. One State holds it all: start() fills in the
// pipes and pid, line() and wait() draw standard output through fill() into `pending`, and a
// second thread gathers standard error when it has a pipe of its own. `reaped` tells whether there
// is a child left to signal, kill or wait for. Each platform has its own start() and
// kill_and_reap(), while wait(), line() and the destructor are shared.
extern char** environ;
#endif

namespace pxl::test {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
using Pipe = HANDLE;
const Pipe NO_PIPE = nullptr;

// Some bytes of the pipe; 0 once every writer has gone.
size_t read_some(Pipe p, char* buf, size_t size) {
  DWORD got = 0;
  if (!ReadFile(p, buf, DWORD(size), &got, nullptr)) return 0;
  return got;
}
void close_pipe(Pipe& p) {
  if (p != NO_PIPE) CloseHandle(p);
  p = NO_PIPE;
}
// What the C runtime made of "\n" in text written to a pipe.
std::string plain_lines(std::string text) {
  // Drops a CR only where LF follows: "a\r\nb" becomes "a\nb", while a lone CR, or one that ends
  // the text, stays.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}
#else
using Pipe = int;
const Pipe NO_PIPE = -1;

size_t read_some(Pipe p, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(p, buf, size);
    if (n >= 0) return size_t(n);
    // A signal that interrupts the read is no end of output, so the read is tried again; other
    // errors count as the end.
    if (errno != EINTR) return 0;
  }
}
void close_pipe(Pipe& p) {
  if (p != NO_PIPE) ::close(p);
  p = NO_PIPE;
}
std::string plain_lines(std::string text) { return text; }
#endif

std::string read_all(Pipe p) {
  std::string out;
  char buf[65536];
  for (size_t n; (n = read_some(p, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

}  // namespace

// The reader and sampler threads hold a plain pointer to this object, so it must stay at one
// address and outlive them both.
struct Child::State {
  std::string error;
  int pid = -1;
  Pipe out = NO_PIPE;
  Pipe err = NO_PIPE;
  std::string pending;  // read from standard output, not handed out yet
  bool out_ended = false;
  std::thread err_reader;
  // Belongs to `err_reader` while that thread runs; read it only after the join.
  std::string err_text;
  // True until a child really exists, so after a failed start there is nothing to signal, kill or
  // wait for.
  bool reaped = true;
#ifdef _WIN32
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  std::thread sampler;
  std::atomic<size_t> peak{0};
#endif

  // More of standard output into `pending`; false once it has ended.
  bool fill() {
    if (out_ended) return false;
    char buf[65536];
    size_t n = read_some(out, buf, sizeof buf);
    if (n == 0) {
      out_ended = true;
      return false;
    }
    pending.append(buf, n);
    return true;
  }

  void start(const fs::path& program, const std::vector<std::string>& args, const ChildOptions& options);
  void kill_and_reap();
  ChildExit wait();
};

#ifdef _WIN32

namespace {

// Pipe ends are made inheritable only while this is held, so that a child started on another
// thread never inherits this one's (its pipe would then stay open as long as that child runs).
std::mutex spawn_mutex;

// Ctrl-Break goes to the children of this console: a test run without one (a service) gets one.
void have_console() {
  // Console events reach only processes on the caller's console, so this must come before the
  // child is created and inherits it.
  static std::once_flag once;
  std::call_once(once, [] {
    if (GetConsoleWindow() == nullptr && !AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
  });
}

// Gives 0 when the counters cannot be read, which leaves the callers' running maximum as it was.
size_t working_set_peak(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

}  // namespace

void Child::State::start(const fs::path& program, const std::vector<std::string>& args,
                         const ChildOptions& options) {
  have_console();
  std::vector<std::string> argv{platform::path_bytes(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring command_line = platform::win::widen(platform::windows_command_line(argv));

  std::lock_guard lock(spawn_mutex);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_w = nullptr, err_w = nullptr;
  if (!CreatePipe(&out, &out_w, &inherit, 0) ||
      (!options.errors_with_output && !CreatePipe(&err, &err_w, &inherit, 0))) {
    error = "CreatePipe: error " + std::to_string(GetLastError());
    return;
  }
  // CreatePipe made both ends inheritable; the child needs only the write ends, so the read ends
  // are taken back.
  SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
  if (err != NO_PIPE) SetHandleInformation(err, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // With the handle list the child inherits these handles alone, though CreateProcessW is told to
  // inherit. The list keeps a pointer to this vector, which must stay unchanged until the process
  // is created.
  std::vector<HANDLE> handles{nul, out_w};
  if (err_w != nullptr) handles.push_back(err_w);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = err_w != nullptr ? err_w : out_w;
  SIZE_T size = 0;
  // This first call is expected to fail: it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size);
  UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                            handles.size() * sizeof(HANDLE), nullptr, nullptr);
  PROCESS_INFORMATION pi{};
  const std::wstring application = program.native();
  // Suspended, so that the child is in its job before it runs any code and could start something
  // outside it. The new process group takes the child's pid as its id, which interrupt() aims at.
  // The command line is passed as a writable buffer because CreateProcessW may change it.
  BOOL ok = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                           nullptr, nullptr, &si.StartupInfo, &pi);
  // Read at once, before the clean-up calls below can overwrite it.
  DWORD started_error = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(si.lpAttributeList);
  CloseHandle(nul);
  // While our own copies of the write ends are open, reading the pipes would never come to an end.
  CloseHandle(out_w);
  if (err_w != nullptr) CloseHandle(err_w);
  if (!ok) {
    error = platform::path_bytes(program) + ": CreateProcessW error " + std::to_string(started_error);
    return;
  }
  // Everything it starts belongs to its job, which ends with it at the latest when we let go.
  job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  process = pi.hProcess;
  pid = int(pi.dwProcessId);
  reaped = false;
  // The 2 ms wait is also the pause between readings. The first reading comes before any wait, so
  // a very short run is measured too, and the thread ends by itself once the process has.
  sampler = std::thread([this] {
    do {
      peak = std::max(peak.load(), working_set_peak(process));
    } while (WaitForSingleObject(process, 2) == WAIT_TIMEOUT);
    peak = std::max(peak.load(), working_set_peak(process));
  });
}

void Child::State::kill_and_reap() {
  if (reaped) return;
  TerminateJobObject(job, 1);
  WaitForSingleObject(process, INFINITE);
  reaped = true;
}

bool Child::interrupt() {
  return !s_->reaped && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(s_->pid));
}

bool Child::terminate() { return false; }

#else

void Child::State::start(const fs::path& program, const std::vector<std::string>& args,
                         const ChildOptions& options) {
  int out_fds[2], err_fds[2] = {-1, -1};
  // Close-on-exec keeps these ends out of children started by other threads. The copies dup2 makes
  // on 1 and 2 lack the flag, so this child keeps those.
  if (::pipe2(out_fds, O_CLOEXEC) != 0 || (!options.errors_with_output && ::pipe2(err_fds, O_CLOEXEC) != 0)) {
    error = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  std::vector<std::string> argv;
  if (options.as_nobody && ::geteuid() == 0) {
    // setpriv changes the user and then executes the program in the same process, so `pid` is
    // still the program's. If the program cannot be executed, that shows as setpriv's exit status
    // and not in `error`.
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These point into the strings of `argv`, which must not change until the spawn is done.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.errors_with_output ? out_fds[1] : err_fds[1], 2);
  // Its own process group, so that a failed test ends whatever it started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered as the child's pid; kill_and_reap() relies on it when it
  // signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t child = -1;
  int rc = ::posix_spawn(&child, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_fds[1]);
  if (err_fds[1] >= 0) ::close(err_fds[1]);
  out = out_fds[0];
  err = err_fds[0];
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) {
    error = argv[0] + ": " + std::strerror(rc);
    return;
  }
  pid = child;
  reaped = false;
}

void Child::State::kill_and_reap() {
  // Once reaped, the pid may be given to another process, so it must not be signalled again.
  if (reaped) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  reaped = true;
}

// Signals the program alone, not its group: stopping whatever it started is left to the program.
bool Child::interrupt() { return !s_->reaped && ::kill(s_->pid, SIGINT) == 0; }

bool Child::terminate() { return !s_->reaped && ::kill(s_->pid, SIGTERM) == 0; }

#endif

ChildExit Child::State::wait() {
  ChildExit r;
  // Standard output is drained before the wait for the exit: a child blocked on a full pipe would
  // never end. Standard error is drained meanwhile by its own thread, for the same reason.
  while (fill()) {
  }
  r.out = plain_lines(std::move(pending));
  pending.clear();
  if (err_reader.joinable()) err_reader.join();
  r.err = plain_lines(std::move(err_text));
  // Without a child to wait for, the exit fields keep their defaults: `exited` false, `status` -1.
  if (reaped) return r;
#ifdef _WIN32
  WaitForSingleObject(process, INFINITE);
  reaped = true;
  // The sampler takes its last reading after the process ends, so `peak` is final only after this
  // join.
  if (sampler.joinable()) sampler.join();
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  r.exited = true;
  r.status = int(code);
  r.peak_kib = long(peak.load() / 1024);
#else
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  reaped = true;
  r.exited = WIFEXITED(status);
  // exit(3) gives `exited` true and 3; death by SIGKILL gives false and -1.
  r.status = r.exited ? WEXITSTATUS(status) : -1;
  r.peak_kib = usage.ru_maxrss;
#endif
  return r;
}

Child::Child(const fs::path& program, const std::vector<std::string>& args, const ChildOptions& options)
    : s_(std::make_unique<State>()) {
  s_->start(program, args, options);
  // Also runs after a failed spawn that left a pipe: its write end is closed by then, so the
  // thread ends at once.
  if (s_->err != NO_PIPE) {
    s_->err_reader = std::thread([s = s_.get()] { s->err_text = read_all(s->err); });
  }
}

Child::~Child() {
  // The order matters: the kill closes the writers' ends, which lets the reader thread finish, and
  // the pipes are closed only after the join, when no thread reads them.
  s_->kill_and_reap();
  if (s_->err_reader.joinable()) s_->err_reader.join();
#ifdef _WIN32
  if (s_->sampler.joinable()) s_->sampler.join();
  if (s_->process != nullptr) CloseHandle(s_->process);
  if (s_->job != nullptr) CloseHandle(s_->job);
#endif
  close_pipe(s_->out);
  close_pipe(s_->err);
}

const std::string& Child::error() const { return s_->error; }

int Child::pid() const { return s_->pid; }

std::string Child::line() {
  size_t end;
  // Reads only until a line is complete. With "a\nb" pending it returns "a\n" and keeps "b" for
  // the next call or for wait().
  while ((end = s_->pending.find('\n')) == std::string::npos && s_->fill()) {
  }
  std::string line;
  // The output ended without a newline: the rest is returned as it is, and the next call gives "".
  if (end == std::string::npos) {
    line = std::move(s_->pending);
    s_->pending.clear();
  } else {
    line = s_->pending.substr(0, end + 1);
    s_->pending.erase(0, end + 1);
  }
  return plain_lines(std::move(line));
}

ChildExit Child::wait() { return s_->wait(); }

long own_peak_kib() {
#ifdef _WIN32
  return long(working_set_peak(GetCurrentProcess()) / 1024);
#else
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
#endif
}

ChildExit run_child(const fs::path& program, const std::vector<std::string>& args,
                    const ChildOptions& options) {
  Child child(program, args, options);
  // A failed start comes back as a run that did not exit, with the reason in `err`.
  if (!child.error().empty()) {
    ChildExit failed;
    failed.err = child.error();
    return failed;
  }
  return child.wait();
}

}  // namespace pxl::test
