// Environment variables, looked up at the moment a behaviour needs them (never cached).
// "Set" means present, whatever the value. Names and values are the program's text (UTF-8 on
// Windows, where the system holds them as UTF-16).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pxl::platform {

// The raw value when the variable is present (the empty value included).
std::optional<std::string> env_raw(const char* name);
bool env_is_set(const char* name);
// Sets or removes a variable of this process (seen by later lookups and by children started
// afterwards). Not for use while other threads read the environment.
void env_set(const char* name, std::string_view value);
void env_unset(const char* name);

}  // namespace pxl::platform
