// Where the engine program (ImageMagick's `magick`) lives, whether it is installed, and the
// formats it can write.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace pxl {

// <engine base>/Pictrel/engine, created with its parents on every call (failures ignored).
std::filesystem::path engine_dir();
// PXL_MAGICK when set (taken without any check), else engine_dir()/magick.
std::filesystem::path engine_exe();
// True when engine_exe() names an existing regular file (links followed); never cached.
bool engine_ready();
// The upper-case names of the formats the engine can write; empty when unknown.
std::set<std::string> engine_writable_formats();
// Forgets the cached writable set (after an install).
void reset_writable_formats_cache();

}  // namespace pxl
