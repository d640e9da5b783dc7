// What one file's conversion is asked to do, shared by the conversion pipeline and the engine
// program's argument lists: the output format record, the size rule, the request and its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/folder.hpp"

#include "codecs/work_limits.hpp"

namespace pxl {

// The sentences for a file that cannot be read or written, whichever engine met the failure.
inline constexpr const char* READ_PERMISSION_TEXT = "Can't read the file (permission denied).";
inline constexpr const char* WRITE_PERMISSION_TEXT =
    "Can't write to the output folder (permission denied).";
inline constexpr const char* DISK_FULL_TEXT = "The disk is full.";

// One row of the output format table (the table itself lives with the conversion pipeline).
struct OutputFormat {
  std::string_view id;
  std::string_view name;
  std::string_view ext;
  std::string_view desc;
  std::string_view group;
  std::string_view engine_name;
  bool lossy;
  bool builtin;
  bool multi_frame;
  bool no_alpha;
};

struct ResizeRule {
  enum class Kind { none, percent, max };
  Kind kind = Kind::none;
  uint32_t value = 0;  // percent 1-400 (never 100), or max 16-30000
};

struct ConvertRequest {
  std::filesystem::path source;
  std::filesystem::path output;  // the job's temporary ".part" path
  const OutputFormat* format = nullptr;
  ResizeRule resize;
  int quality = 90;  // 1-100
  CancelFlag cancel;
  // When set, the output is the entry `output_name` of this open folder, wherever the folder is
  // by then (`output` is then only its text); otherwise `output` itself.
  std::shared_ptr<const platform::Folder> output_folder;
  std::filesystem::path output_name;
};

// The request's output file (which the job has made) opened for writing and emptied, never
// through a link.
std::expected<platform::OutputFile, std::error_code> open_output(const ConvertRequest& request);
// Empties the output file (errors are ignored).
void truncate_output(const ConvertRequest& request);
// The output file's size when it is a regular file.
std::optional<uint64_t> output_size(const ConvertRequest& request);

// The engine's name ("built-in" or "imagemagick"), or the failure text ("cancelled" exactly
// when the job was cancelled).
using ConvertResult = std::expected<std::string, std::string>;

}  // namespace pxl
