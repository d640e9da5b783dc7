// File operations whose safety depends on the operating system: durable whole-file writes,
// appends that never interleave, and renames that never replace an existing file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pxl::platform {

// Creates or truncates `path`, writes `data`, flushes it to the disk. False on any failure.
bool write_file_synced(const std::filesystem::path& path, std::string_view data);
// Opens `path` for appending (creating it), writes `line` with one write call, closes it.
bool append_to_file(const std::filesystem::path& path, std::string_view line);
// Renames `from` to `to` only when nothing exists at `to`; the error is EEXIST otherwise.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
// The system's text for an error number followed by " (os error N)".
std::string system_error_text(int code);

}  // namespace pxl::platform
