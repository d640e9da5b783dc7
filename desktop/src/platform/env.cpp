// Linux environment lookup.
#include "platform/env.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace pxl::platform {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> env_unicode(const char* name) {
  auto v = env_raw(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace pxl::platform
