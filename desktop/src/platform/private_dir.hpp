// The check on the private folder that downloaded programs (the update installer) are written
// to before they are run.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pxl::platform {

// True when `dir` is a real folder (not a link) owned by this user that nobody else may enter.
bool is_private_dir(const std::filesystem::path& dir);

// Creates a new folder `<parent>/<prefix>XXXXXX` with a name nobody can predict, readable by
// this user only. The error is the system's text.
std::expected<std::filesystem::path, std::string> make_private_subdir(
    const std::filesystem::path& parent, std::string_view prefix);

}  // namespace pxl::platform
