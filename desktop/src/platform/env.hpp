// Environment variables, looked up at the moment a behaviour needs them (never cached).
// "Set" means present, whatever the value.
#pragma once

#include <optional>
#include <string>

namespace pxl::platform {

// The raw value when the variable is present (the empty value included).
std::optional<std::string> env_raw(const char* name);
bool env_is_set(const char* name);

}  // namespace pxl::platform
