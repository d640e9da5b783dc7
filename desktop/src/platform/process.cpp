// Linux child processes over posix_spawn, pipes and pidfd. Every descriptor is close-on-exec and
// the child closes all but its three standard ones, so no child inherits another's pipes.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/files.hpp"
#include "platform/folder.hpp"
#include "platform/process_names.hpp"

// Turns a ProcessSpec into posix_spawn actions, attributes, arguments and environment, then
// follows the child until it is reaped. start makes a pipe per captured stream, calls spawn, and
// moves the read ends and a pidfd into a ChildProcess; wait polls these, collects the output and
// takes the exit status. reaped_ guards the pid: once it is true nothing signals or waits for that
// pid again. start_detached shares spawn but builds no ChildProcess, so a thread does its reaping.
extern char** environ;

namespace pxl::platform {

namespace {

std::string os_text(int code) {
  return system_error_text(code);
}

// The inherited environment with the given names replaced or added.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      // The '=' must follow the name directly: with PATH in `extra`, "PATHEXT=x" has 'E' at index
      // 4 and is kept, while "PATH=/bin" is dropped and added anew below.
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged.
// The closing null is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// -1 means "no descriptor" throughout, so closing twice, or closing a stream that was not
// captured, does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is available now. False once the pipe has reached its end (fd is then closed).
bool read_available(int& fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty for now, but a writer still has it open. This needs the O_NONBLOCK set in start: a
    // blocking read would stop here and keep wait from looking at its cancel flag and deadline.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Either the end (n is 0) or a read error; both finish the stream. With fd at -1, wait leaves
    // it out of the next poll, which would otherwise return at once each round for a hung-up pipe.
    close_fd(fd);
    return false;
  }
}

// Owns both ends, so each early return in start closes them. An end that is to live on must be
// swapped out first.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// Calls the kernel directly; -1 where the call is not known or fails, which wait makes up for by
// polling.
int pidfd_open(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the program; the pid or an errno value.
std::expected<int, int> spawn(const ProcessSpec& program_spec, Pipe* out, Pipe* err, bool new_session) {
  SpawnSetup s;
  // The actions run in the child in the order they are added here. Any mode but inherit gives an
  // empty stdin.
  if (program_spec.stdin_mode != Stream::inherit) {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  auto wire = [&](int target, Stream mode, Pipe* pipe) {
    if (mode == Stream::null) {
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_WRONLY, 0);
    } else if (mode == Stream::capture) {
      // The copy made by dup2 is not close-on-exec, so it survives the exec while the pipe's own
      // ends do not. `pipe` may be null only when the mode is not capture.
      posix_spawn_file_actions_adddup2(&s.actions, pipe->write, target);
    }
  };
  wire(1, program_spec.stdout_mode, out);
  wire(2, program_spec.stderr_mode, err);
  if (program_spec.working_folder != nullptr) {
    // Before the descriptors are closed below: the folder's is one of them.
    posix_spawn_file_actions_addfchdir_np(&s.actions, program_spec.working_folder->native_handle());
  } else if (!program_spec.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&s.actions, program_spec.working_dir.c_str());
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere in the process without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif

  // The child starts with default signal handling and an empty mask whatever the parent set
  // (SIGPIPE is commonly ignored by network libraries), and in its own process group so that a
  // kill reaches whatever it starts in turn.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A new session makes the child a group leader by itself. Otherwise group 0 means "a group named
  // after the child's own pid", which is what lets kill_and_reap address it as -pid_.
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::string program = program_spec.program.string();
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), program_spec.args.begin(), program_spec.args.end());
  std::vector<std::string> env_s = child_environment(program_spec.env);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);

  pid_t pid = -1;
  // "tar" is searched on PATH, "./tar" is run as given. Failures come back as the return value,
  // not through errno.
  int rc =
      program.find('/') != std::string::npos
          ? ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
          : ::posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), reaped_(o.reaped_) {
  // The source must look already reaped and hold no descriptors, or its destructor would kill the
  // child that has just moved.
  o.pid_ = -1;
  o.pidfd_ = o.out_fd_ = o.err_fd_ = -1;
  o.reaped_ = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended first; the swaps then leave `o` with nothing to kill or
    // close.
    kill_and_reap();
    close_fds();
    std::swap(pid_, o.pid_);
    std::swap(pidfd_, o.pidfd_);
    std::swap(out_fd_, o.out_fd_);
    std::swap(err_fd_, o.err_fd_);
    std::swap(reaped_, o.reaped_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
  close_fds();
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessSpec& program_spec) {
  Pipe out, err;
  auto make_pipe = [](Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = fds[0];
    p.write = fds[1];
    return true;
  };
  if (program_spec.stdout_mode == Stream::capture && !make_pipe(out))
    return std::unexpected(os_text(errno));
  if (program_spec.stderr_mode == Stream::capture && !make_pipe(err))
    return std::unexpected(os_text(errno));

  auto pid = spawn(program_spec, &out, &err, false);
  if (!pid) return std::unexpected(os_text(pid.error()));

  // From here on the child has an owner: dropping `child` would kill and reap it.
  ChildProcess child;
  child.pid_ = *pid;
  child.reaped_ = false;
  child.pidfd_ = pidfd_open(*pid);
  if (child.pidfd_ >= 0) ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  // The parent's write ends must go: while one is open, the read end never reports its end.
  close_fd(out.write);
  close_fd(err.write);
  std::swap(child.out_fd_, out.read);
  std::swap(child.err_fd_, err.read);
  for (int fd : {child.out_fd_, child.err_fd_}) {
    // Affects the read end only; the child's writes still block when the pipe is full.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return child;
}

void ChildProcess::close_fds() {
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void ChildProcess::kill_and_reap() {
  // An unset pid must not reach kill, where 0 means the caller's own group and -1 every process it
  // may signal.
  if (reaped_ || pid_ <= 0) return;
  // Until it is reaped the pid (and its group id) cannot be reused, so these reach only ours.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::expected<ProcessOutput, std::string> ChildProcess::wait(
    const std::atomic<bool>* cancel, std::chrono::milliseconds slice,
    std::chrono::steady_clock::time_point deadline) {
  ProcessOutput result;
  // The exit status can be taken only once, so a second wait after the end is an error.
  if (reaped_) return std::unexpected(os_text(ECHILD));
  // Without pidfd (old kernels) the exit is noticed by polling in short steps.
  int step_ms = static_cast<int>(slice.count());
  if (pidfd_ < 0) step_ms = std::min(step_ms, 20);

  for (;;) {
    // Looked at before the deadline, so when both apply the result is `cancelled`. Output read so
    // far stays in the result.
    if (cancel != nullptr && cancel->load()) {
      kill_and_reap();
      close_fds();
      result.cancelled = true;
      return result;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_and_reap();
      close_fds();
      result.timed_out = true;
      return result;
    }
    int wait_ms = step_ms;
    // With 120 ms left and a step of 300, poll waits 120. Rounding up turns 0.4 ms into 1; a wait
    // of 0 would spin until the deadline.
    if (deadline - now < std::chrono::milliseconds(step_ms)) {
      wait_ms =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    // Finished streams drop out, so positions shift between rounds and are noted in the index
    // variables. With no entries, poll is a plain sleep.
    pollfd fds[3];
    nfds_t n = 0;
    int pid_index = -1, out_index = -1, err_index = -1;
    if (pidfd_ >= 0) {
      pid_index = static_cast<int>(n);
      fds[n++] = {pidfd_, POLLIN, 0};
    }
    if (out_fd_ >= 0) {
      out_index = static_cast<int>(n);
      fds[n++] = {out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
      err_index = static_cast<int>(n);
      fds[n++] = {err_fd_, POLLIN, 0};
    }
    int rc = ::poll(fds, n, wait_ms);
    if (rc < 0) {
      // Starting the round again rechecks `cancel`, so a flag set by a signal handler is seen
      // without waiting out the slice.
      if (errno == EINTR) continue;
      int e = errno;
      kill_and_reap();
      return std::unexpected(os_text(e));
    }
    // Any event counts, not just POLLIN: a writer that closes without data may report only
    // POLLHUP. Draining each round also keeps the child from blocking on a full pipe.
    if (out_index >= 0 && fds[out_index].revents != 0) read_available(out_fd_, result.out);
    if (err_index >= 0 && fds[err_index].revents != 0) read_available(err_fd_, result.err);

    bool maybe_ended = pid_index < 0 || fds[pid_index].revents != 0;
    if (!maybe_ended) continue;
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == 0) continue;
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      kill_and_reap();
      return std::unexpected(os_text(e));
    }
    // Set as soon as waitpid has succeeded, since the pid may now be reused and must not be
    // signalled.
    reaped_ = true;
    // Everything the child wrote is in the pipes now; a grandchild that still holds them open
    // does not hold us up.
    if (out_fd_ >= 0) read_available(out_fd_, result.out);
    if (err_fd_ >= 0) read_available(err_fd_, result.err);
    close_fds();
    // After death by a signal `exited` stays false and exit_code -1.
    if (WIFEXITED(status)) {
      result.exited = true;
      result.exit_code = WEXITSTATUS(status);
    }
    return result;
  }
}

std::expected<ProcessOutput, std::string> run_process(const ProcessSpec& program_spec) {
  auto child = ChildProcess::start(program_spec);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

std::expected<ProcessOutput, std::string> run_process(const ProcessSpec& program_spec,
                                                      std::chrono::milliseconds limit) {
  auto child = ChildProcess::start(program_spec);
  if (!child) return std::unexpected(child.error());
  // The limit counts from after the start.
  return child->wait(nullptr, std::chrono::milliseconds(300),
                     std::chrono::steady_clock::now() + limit);
}

std::expected<void, std::string> start_detached(const ProcessSpec& program_spec) {
  ProcessSpec s = program_spec;
  // With no stream captured, spawn never touches the null pipes passed below.
  s.stdin_mode = Stream::null;
  s.stdout_mode = Stream::null;
  s.stderr_mode = Stream::null;
  auto pid = spawn(s, nullptr, nullptr, true);
  if (!pid) return std::unexpected(os_text(pid.error()));
  int p = *pid;
  // Takes the pid by value, since the thread outlives this call.
  std::thread([p] {
    while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool process_exists(int pid) {
  if (pid <= 0) return false;
  // Signal 0 is only a check; EPERM means the process exists but belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can be smaller than the machine: bound to 2 of 8 processors, this gives 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::filesystem::path tar_program() { return TAR_PROGRAM; }

}  // namespace pxl::platform
