// Test helpers that need the system's own headers, kept out of test_support.hpp so that no other
// test sees them: whether the tests run under Wine, and a hold on a process by its id.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <string>

#include "platform/process.hpp"
#include "test_support.hpp"

namespace pxl::test {

#ifdef _WIN32
namespace {
// cmake/wine-run.sh names a file for the program to make as it starts: a run that ends without
// it never reached the program (Wine failed on its own), and is started again rather than
// counted as the test's failure.
[[maybe_unused]] const bool started_file_made = [] {
  std::wstring path(32768, L'\0');
  DWORD n = GetEnvironmentVariableW(L"PXL_WINE_STARTED", path.data(), DWORD(path.size()));
  if (n == 0 || n >= path.size()) return false;
  path.resize(n);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}();
}  // namespace
#endif

bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

ProcessHold::ProcessHold(int pid) : pid_(pid) {
#ifdef _WIN32
  handle_ = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
#endif
}

ProcessHold::~ProcessHold() {
#ifdef _WIN32
  if (handle_ != nullptr) CloseHandle(handle_);
#endif
}

bool ProcessHold::ended() const {
#ifdef _WIN32
  if (handle_ != nullptr) return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
#else
  // A zombie has ended too: only its new parent has not reaped it yet.
  const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
  if (!stat.empty()) {
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }
#endif
  return !platform::process_exists(pid_);
}

bool make_symlink(const fs::path& target, const fs::path& link, std::string& why_not,
                  bool directory) {
#ifdef _WIN32
  // The C++ library of mingw-w64 makes no links on Windows: the system's own call does.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    const DWORD err = GetLastError();
    if (err == ERROR_PRIVILEGE_NOT_HELD || err == ERROR_INVALID_PARAMETER) {
      why_not = "making symbolic links on Windows takes the SeCreateSymbolicLinkPrivilege (an "
                "administrator's) or developer mode, which this user does not have";
      return false;
    }
    throw fs::filesystem_error("cannot create symlink", target, link,
                               std::error_code(int(err), std::system_category()));
  }
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    if (running_under_wine()) {
      why_not = "Wine's CreateSymbolicLinkW reports success and makes no link; Windows makes one, "
                "and this is checked there";
      std::error_code ec;
      fs::remove(link, ec);
      return false;
    }
    throw fs::filesystem_error("symbolic link not made", target, link,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return true;
#else
  (void)why_not;
  if (directory) fs::create_directory_symlink(target, link);
  else fs::create_symlink(target, link);
  return true;
#endif
}

}  // namespace pxl::test
