// Starting a program that outlives its starter (the update installer), and the checks on the
// private folder that such a program is downloaded into.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pxl::platform {

// Starts `program` with `args`, the program's own environment and working folder, and does not
// wait for it. The error is the system's text for a program that cannot be started.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

// True when `dir` is a real folder (not a link) owned by this user that nobody else may enter.
bool is_private_dir(const std::filesystem::path& dir);

}  // namespace pxl::platform
