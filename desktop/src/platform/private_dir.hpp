// The check on the private folder that downloaded programs (the update installer) are written
// to before they are run.
#pragma once

#include <filesystem>

namespace pxl::platform {

// True when `dir` is a real folder (not a link) owned by this user that nobody else may enter.
bool is_private_dir(const std::filesystem::path& dir);

}  // namespace pxl::platform
