// Test helpers that need the system's own headers, kept out of test_support.hpp so that no other
// test sees them: whether the tests run under Wine, and a hold on a process by its id.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "platform/process.hpp"
#include "test_support.hpp"

namespace pxl::test {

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

}  // namespace pxl::test
