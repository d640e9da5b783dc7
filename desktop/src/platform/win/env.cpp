// Windows environment: the process's UTF-16 block, read and written through the wide calls (the
// C library's narrow copy is in the ANSI code page and loses characters).
#include "platform/env.hpp"

#include <stdlib.h>

#include "platform/win/wide.hpp"

namespace pxl::platform {

std::optional<std::string> env_raw(const char* name) {
  const std::wstring wname = win::widen(name);
  std::wstring value(128, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), DWORD(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // present and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);  // n counts the terminating null here
  }
}

bool env_is_set(const char* name) { return env_raw(name).has_value(); }

void env_set(const char* name, std::string_view value) {
  const std::wstring wname = win::widen(name);
  const std::wstring wvalue = win::widen(value);
  // The C library keeps a copy that libraries read with getenv; keep it in step where it can
  // hold the value (an empty one would remove the variable there). The system's copy is set
  // last, so it holds the value whatever the C library did to it.
  if (!wvalue.empty()) _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

void env_unset(const char* name) {
  const std::wstring wname = win::widen(name);
  // The C library's removal goes first: it may leave the system's copy set to an empty value,
  // which the removal below then takes away.
  _wputenv_s(wname.c_str(), L"");
  SetEnvironmentVariableW(wname.c_str(), nullptr);
}

}  // namespace pxl::platform
