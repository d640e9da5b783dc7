// The system calls of the tests' stand-in programs (the fake engine, the process tests' child).
// They stand for outside programs, so they talk to the system directly instead of through
// Pictrel's platform layer: texts are bytes, UTF-16 turned into UTF-8 on Windows.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace stand_in {

namespace fs = std::filesystem;

#ifdef _WIN32

inline std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

inline fs::path as_path(const std::string& text) { return fs::path(widen(text)); }
inline std::string as_text(const fs::path& p) { return narrow(p.native()); }

inline std::optional<std::string> env(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

inline fs::path program() {
  std::wstring name(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
  name.resize(n);
  return fs::path(name);
}

inline long long process_id() { return GetCurrentProcessId(); }

inline void binary_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

using Child = HANDLE;
inline constexpr Child NO_CHILD = nullptr;

// A copy of this program started the plain way, as any program starts its helpers: in this
// process's job, so whatever ends the job ends it too. The arguments are plain words (no quoting).
inline std::optional<long long> start_copy(const std::vector<std::string>& args, Child& child) {
  const fs::path self = program();
  std::wstring line = L"\"" + self.native() + L"\"";
  for (const auto& a : args) line += L" " + widen(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return std::nullopt;
  }
  CloseHandle(pi.hThread);
  child = pi.hProcess;
  return (long long)pi.dwProcessId;
}

inline void wait_for(Child child) {
  if (child != NO_CHILD) WaitForSingleObject(child, INFINITE);
}

#else

inline fs::path as_path(const std::string& text) { return fs::path(text); }
inline std::string as_text(const fs::path& p) { return p.native(); }

inline std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

inline fs::path program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

inline long long process_id() { return ::getpid(); }

inline void binary_streams() {}

using Child = pid_t;
inline constexpr Child NO_CHILD = -1;

// A copy of this program started the plain way, in this process's group, as a shell's
// "sleep &" would be.
inline std::optional<long long> start_copy(const std::vector<std::string>& args, Child& child) {
  std::string self = program().native();
  std::vector<std::string> words = args;
  std::vector<char*> argv{self.data()};
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  return (long long)child;
}

inline void wait_for(Child child) {
  while (child > 0 && ::waitpid(child, nullptr, 0) < 0) {
  }
}

#endif

}  // namespace stand_in
