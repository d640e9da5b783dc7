// Windows child processes over CreateProcessW. Each child starts suspended inside a job object
// of its own, so a cancel (TerminateJobObject) ends it and everything it started, and closing
// the job ends whatever is left. Captured streams are overlapped named pipes with a read always
// in flight, waited on together with the process, so output is drained while the child runs and
// a cancel is seen within one slice. The child inherits exactly its three standard handles.
#include "platform/process.hpp"

#include "platform/win/wide.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/folder.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace pxl::platform {

struct ChildProcess::Capture {
  win::Handle pipe;   // our read end
  win::Handle event;  // signalled when the read in flight completes
  OVERLAPPED ov{};
  char buffer[65536];
  bool pending = false;
  bool ended = false;
  std::string data;

  ~Capture() { stop(); }

  // Issues reads until one is in flight or the pipe has ended.
  void pump() {
    while (!ended && !pending) {
      ResetEvent(event.get());
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      DWORD got = 0;
      if (ReadFile(pipe.get(), buffer, sizeof buffer, &got, &ov)) {
        data.append(buffer, got);
        continue;
      }
      DWORD err = GetLastError();
      if (err == ERROR_IO_PENDING) {
        pending = true;
      } else {
        ended = true;  // ERROR_BROKEN_PIPE: every writer has gone
      }
    }
  }

  // Takes the result of the read in flight when it has completed; then reads on.
  void collect(bool wait) {
    if (!pending) return;
    DWORD got = 0;
    if (GetOverlappedResult(pipe.get(), &ov, &got, wait ? TRUE : FALSE)) {
      data.append(buffer, got);
      pending = false;
    } else {
      DWORD err = GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return;
      pending = false;
      ended = true;
    }
  }

  // What the child wrote before it ended, without waiting for writers that outlive it.
  void drain() {
    for (;;) {
      collect(false);
      if (pending || ended) break;
      pump();
      if (pending) {
        collect(false);
        if (pending) break;
      }
    }
    stop();
  }

  // Cancels the read in flight (its buffer must outlive it).
  void stop() {
    if (!pending) return;
    CancelIoEx(pipe.get(), &ov);
    DWORD got = 0;
    if (GetOverlappedResult(pipe.get(), &ov, &got, TRUE)) data.append(buffer, got);
    pending = false;
    ended = true;
  }
};

namespace {

// Serialises the moments when inheritable handles exist, so that a child started on another
// thread meanwhile never inherits this one's pipe ends (the handle list below says the same,
// but not every Windows version honours it for every handle).
std::mutex& spawn_mutex() {
  static std::mutex m;
  return m;
}

std::string os_text(DWORD code) { return system_error_text(int(code)); }

bool has_separator(const std::wstring& s) {
  return s.find_first_of(L"\\/") != std::wstring::npos || (s.size() >= 2 && s[1] == L':');
}

bool is_file(const fs::path& p) {
  DWORD a = GetFileAttributesW(win::file_name(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file that runs for `program`: a path as given (with ".exe" added when it has no
// extension and only that exists), or a bare name from PATH's absolute folders, tried as it is,
// then with ".exe" and ".com". The current folder is never searched.
std::expected<fs::path, DWORD> resolve_program(const fs::path& program) {
  const std::wstring& name = program.native();
  if (name.empty()) return std::unexpected(DWORD(ERROR_FILE_NOT_FOUND));
  auto with_extensions = [&](const fs::path& base) -> std::optional<fs::path> {
    if (is_file(base)) return base;
    if (base.has_extension()) return std::nullopt;
    for (const wchar_t* ext : {L".exe", L".com"}) {
      fs::path p = base;
      p += ext;
      if (is_file(p)) return p;
    }
    return std::nullopt;
  };
  if (has_separator(name)) {
    if (auto found = with_extensions(program)) return *found;
    return std::unexpected(DWORD(ERROR_FILE_NOT_FOUND));
  }
  std::string search = env_raw("PATH").value_or("");
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(';', start);
    if (end == std::string::npos) end = search.size();
    std::string folder_text = search.substr(start, end - start);
    start = end + 1;
    // Quotes around a folder are allowed in PATH.
    if (folder_text.size() >= 2 && folder_text.front() == '"' && folder_text.back() == '"') {
      folder_text = folder_text.substr(1, folder_text.size() - 2);
    }
    fs::path folder = path_from_bytes(folder_text);
    if (folder_text.empty() || !folder.is_absolute()) continue;
    if (auto found = with_extensions(folder / program)) return *found;
  }
  return std::unexpected(DWORD(ERROR_FILE_NOT_FOUND));
}

// The inherited environment block with the given names replaced or added, sorted by name
// without regard to case, as the system keeps it.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : extra) names.push_back(win::widen(name));
  auto same_name = [](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
  };
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring_view entry(e);
      // "=C:=C:\dir" entries (the current folder of each drive) have a name starting with "=".
      size_t eq = entry.find(L'=', 1);
      std::wstring_view name = entry.substr(0, eq);
      bool replaced = std::any_of(names.begin(), names.end(),
                                  [&](const std::wstring& n) { return same_name(n, name); });
      if (!replaced) entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    entries.push_back(names[i] + L"=" + win::widen(extra[i].second));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    std::wstring_view an(a), bn(b);
    an = an.substr(0, an.find(L'=', 1));
    bn = bn.substr(0, bn.find(L'=', 1));
    return CompareStringOrdinal(an.data(), int(an.size()), bn.data(), int(bn.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  if (entries.empty()) out += L'\0';
  out += L'\0';
  return out;
}

// The folder's current path, from its handle (wherever it has been moved), in the short form
// when it fits: the current folder of a child may not carry the "\\?\" prefix.
std::expected<std::wstring, DWORD> folder_path(HANDLE folder) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(folder, name.data(), DWORD(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(GetLastError());
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n + 1);
  }
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    name = L"\\\\" + name.substr(8);
  } else if (name.starts_with(L"\\\\?\\")) {
    name = name.substr(4);
  }
  return name;
}

win::Handle inheritable_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return win::Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
}

// This process's own standard handle, as an inheritable copy (NUL when it has none).
win::Handle inheritable_own(DWORD which, bool write) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    return win::Handle(copy);
  }
  return inheritable_null(write);
}

std::atomic<uint64_t> pipe_serial{0};

}  // namespace

// A pipe whose read end (ours) is overlapped and not inheritable, and whose write end (the
// child's) is inheritable; an anonymous pipe cannot be overlapped, so it has a name nobody can
// guess, for one instance that only this machine may open.
unsigned long ChildProcess::make_pipe(Capture& capture, void*& child_end_handle) {
  win::Handle child_end;
  std::wstring name = L"\\\\.\\pipe\\pictrel-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++pipe_serial) + L"-" + win::widen(random_letters(12));
  HANDLE server = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
      0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return GetLastError();
  capture.pipe.reset(server);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (client == INVALID_HANDLE_VALUE) return GetLastError();
  child_end.reset(client);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return GetLastError();
  capture.event.reset(event);
  child_end_handle = child_end.release();
  return 0;
}

namespace {

struct Started {
  win::Handle process;
  win::Handle job;
  DWORD pid = 0;
};

// Starts the program. With `job`, suspended and put in a new job object (killed with it) before
// it runs; `no_window` adds CREATE_NO_WINDOW. The handles in `std` are the child's standard
// ones (null: none).
std::expected<Started, DWORD> create(const ProcessSpec& program_spec, HANDLE std_in, HANDLE std_out,
                                     HANDLE std_err, bool job, bool no_window) {
  auto program = resolve_program(program_spec.program);
  if (!program) return std::unexpected(program.error());
  std::vector<std::string> argv;
  argv.push_back(path_bytes(*program));
  argv.insert(argv.end(), program_spec.args.begin(), program_spec.args.end());
  std::wstring command_line = win::widen(windows_command_line(argv));
  std::wstring env;
  if (!program_spec.env.empty()) env = environment_block(program_spec.env);

  std::wstring cwd;
  if (program_spec.working_folder != nullptr) {
    auto where = folder_path(program_spec.working_folder->native_handle());
    if (!where) return std::unexpected(where.error());
    cwd = *where;
  } else if (!program_spec.working_dir.empty()) {
    cwd = program_spec.working_dir.native();
  }

  std::vector<HANDLE> inherited;
  for (HANDLE h : {std_in, std_out, std_err}) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<unsigned char> attributes;
  if (!inherited.empty()) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_in;
    si.StartupInfo.hStdOutput = std_out;
    si.StartupInfo.hStdError = std_err;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
      return std::unexpected(GetLastError());
    }
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (!inherited.empty()) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (no_window) flags |= CREATE_NO_WINDOW;
  if (job) flags |= CREATE_SUSPENDED;

  Started started;
  if (job) {
    started.job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!started.job) return std::unexpected(GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(started.job.get(), JobObjectExtendedLimitInformation, &limits,
                            sizeof limits);
  }

  PROCESS_INFORMATION pi{};
  const std::wstring application = program->native();
  BOOL ok = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                           inherited.empty() ? FALSE : TRUE, flags,
                           env.empty() ? nullptr : env.data(), cwd.empty() ? nullptr : cwd.c_str(),
                           &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return std::unexpected(err);
  started.process.reset(pi.hProcess);
  started.pid = pi.dwProcessId;
  win::Handle thread(pi.hThread);
  if (job) {
    if (!AssignProcessToJobObject(started.job.get(), pi.hProcess)) {
      err = GetLastError();
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
      return std::unexpected(err);
    }
    ResumeThread(pi.hThread);
  }
  return started;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      process_(std::exchange(o.process_, nullptr)),
      job_(std::exchange(o.job_, nullptr)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      reaped_(std::exchange(o.reaped_, true)) {
  o.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    close_fds();
    std::swap(pid_, o.pid_);
    std::swap(process_, o.process_);
    std::swap(job_, o.job_);
    std::swap(out_, o.out_);
    std::swap(err_, o.err_);
    std::swap(reaped_, o.reaped_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
  close_fds();
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessSpec& program_spec) {
  ChildProcess child;
  std::lock_guard lock(spawn_mutex());
  win::Handle in = program_spec.stdin_mode == Stream::inherit
                       ? inheritable_own(STD_INPUT_HANDLE, false)
                       : inheritable_null(false);
  win::Handle out_end, err_end;
  auto wire = [&](Stream mode, DWORD which, std::unique_ptr<Capture>& capture,
                  win::Handle& end) -> DWORD {
    if (mode == Stream::capture) {
      capture = std::make_unique<Capture>();
      void* child_end = nullptr;
      DWORD e = make_pipe(*capture, child_end);
      end.reset(child_end);
      return e;
    }
    end = mode == Stream::inherit ? inheritable_own(which, true) : inheritable_null(true);
    return 0;
  };
  if (DWORD e = wire(program_spec.stdout_mode, STD_OUTPUT_HANDLE, child.out_, out_end)) {
    return std::unexpected(os_text(e));
  }
  if (DWORD e = wire(program_spec.stderr_mode, STD_ERROR_HANDLE, child.err_, err_end)) {
    return std::unexpected(os_text(e));
  }
  auto started = create(program_spec, in.get(), out_end.get(), err_end.get(), true, true);
  if (!started) return std::unexpected(os_text(started.error()));
  child.pid_ = int(started->pid);
  child.process_ = started->process.release();
  child.job_ = started->job.release();
  child.reaped_ = false;
  // Our copies of the child's ends go now, so the pipes end when the child's family has gone.
  out_end.reset();
  err_end.reset();
  for (auto* capture : {child.out_.get(), child.err_.get()}) {
    if (capture) capture->pump();
  }
  return child;
}

void ChildProcess::close_fds() {
  out_.reset();
  err_.reset();
  if (process_ != nullptr) CloseHandle(process_);
  process_ = nullptr;
  // Whatever the child started and left running ends with its job.
  if (job_ != nullptr) CloseHandle(job_);
  job_ = nullptr;
}

void ChildProcess::kill_and_reap() {
  if (reaped_ || process_ == nullptr) return;
  if (job_ != nullptr) TerminateJobObject(job_, 1);
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, INFINITE);
  reaped_ = true;
}

std::expected<ProcessOutput, std::string> ChildProcess::wait(
    const std::atomic<bool>* cancel, std::chrono::milliseconds slice,
    std::chrono::steady_clock::time_point deadline) {
  ProcessOutput result;
  if (reaped_) return std::unexpected(os_text(ERROR_INVALID_HANDLE));
  auto finish_killed = [&](bool cancelled) {
    kill_and_reap();
    close_fds();
    result.cancelled = cancelled;
    result.timed_out = !cancelled;
    return result;
  };
  for (;;) {
    if (cancel != nullptr && cancel->load()) return finish_killed(true);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return finish_killed(false);
    auto wait_for = slice;
    if (deadline - now < wait_for) {
      wait_for = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    }
    HANDLE handles[3];
    Capture* owners[3] = {};
    DWORD n = 0;
    handles[n++] = process_;
    for (auto* capture : {out_.get(), err_.get()}) {
      if (capture && capture->pending) {
        owners[n] = capture;
        handles[n++] = capture->event.get();
      }
    }
    DWORD r = WaitForMultipleObjects(n, handles, FALSE, DWORD(wait_for.count()));
    if (r == WAIT_TIMEOUT) continue;
    if (r == WAIT_FAILED) {
      DWORD e = GetLastError();
      kill_and_reap();
      return std::unexpected(os_text(e));
    }
    DWORD index = r - WAIT_OBJECT_0;
    if (index > 0 && index < n) {
      owners[index]->collect(false);
      owners[index]->pump();
      continue;
    }
    // Ended: everything it wrote is in the pipes now; a grandchild that still holds them open
    // does not hold us up.
    reaped_ = true;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) code = DWORD(-1);
    if (out_) {
      out_->drain();
      result.out = std::move(out_->data);
    }
    if (err_) {
      err_->drain();
      result.err = std::move(err_->data);
    }
    close_fds();
    // A program that crashed ends with the exception's status (0xC0000005 for an access
    // violation, 0xC0000409 for a failed check): that is Windows' death by a signal, not an
    // exit. Programs do not exit with statuses of that range themselves (exit(-1) is 0xFFFFFFFF).
    result.exited = (code & 0xFFFF0000u) != 0xC0000000u;
    result.exit_code = result.exited ? int(code) : -1;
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
  return child->wait(nullptr, std::chrono::milliseconds(300),
                     std::chrono::steady_clock::now() + limit);
}

std::expected<void, std::string> start_detached(const ProcessSpec& program_spec) {
  // No job (it must outlive us), no creation flags, no handles of ours: an installer or a
  // viewer that goes on after the program ends.
  auto started = create(program_spec, nullptr, nullptr, nullptr, false, false);
  if (!started) return std::unexpected(os_text(started.error()));
  return {};
}

bool process_exists(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

unsigned processor_count() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    unsigned n = unsigned(__builtin_popcountll(process_mask));
    // A mask covers one processor group; more than 64 processors span several.
    DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 64 && all > 64) return unsigned(all);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

fs::path tar_program() {
  // The system's own tar.exe (Windows 10 1803 and later); a SystemRoot that names no such file
  // leaves the search to PATH.
  if (auto root = env_raw("SystemRoot")) {
    fs::path tar = path_from_bytes(*root) / "System32" / "tar.exe";
    std::error_code ec;
    if (fs::is_regular_file(tar, ec)) return tar;
  }
  return "tar";
}

}  // namespace pxl::platform
