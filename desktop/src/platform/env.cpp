// Linux environment lookup.
#include "platform/env.hpp"

#include <cstdlib>

namespace pxl::platform {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied, because a later change of the environment may invalidate getenv's pointer.
  return std::string(v);
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

// The view need not end in a null byte, so setenv gets a terminated copy; 1 replaces an existing
// value.
void env_set(const char* name, std::string_view value) {
  ::setenv(name, std::string(value).c_str(), 1);
}

void env_unset(const char* name) { ::unsetenv(name); }

}  // namespace pxl::platform
