// Whole-file reading and an output file handle for the converter: thin wrappers over the OS
// calls, reporting failures as error codes so callers can choose the user text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

namespace pxl::platform {

// Reads the whole file into memory. The error is the OS's error of the open or the read, or
// EFBIG (std::errc::file_too_large) as soon as the file proves larger than `max_bytes`: its size
// is looked at before anything is read. A pipe or device is never waited on.
std::expected<std::vector<uint8_t>, std::error_code> read_whole_file(
    const std::filesystem::path& path, uint64_t max_bytes = UINT64_MAX);

// Reads the file from its start to its end in pieces of at most `piece_size` bytes, handing
// each to `piece`, which answers false to stop early. A pipe or device is never waited on. The
// error is the OS's error of the open or a read.
std::error_code read_file_pieces(const std::filesystem::path& path,
                                 const std::function<bool(std::string_view)>& piece,
                                 size_t piece_size = size_t(1) << 20);

// Why writing to the existing file `path` fails now (no space, no permission...), found by
// appending one byte and taking it back; no error when it can be written. Never through a link.
std::error_code output_write_error(const std::filesystem::path& path);

// The system's handle of an open file or folder: a descriptor on Linux, a HANDLE on Windows.
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle NO_NATIVE_HANDLE = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle NO_NATIVE_HANDLE = -1;
// output_write_error for the entry `name` of the folder open as `dir` (AT_FDCWD: the working
// folder).
std::error_code output_write_error_at(int dir, const std::filesystem::path& name);
#endif

// A file opened for writing (created, or truncated when it exists; never through a link). Closed
// by the destructor when close() was not called.
class Folder;

class OutputFile {
 public:
  static std::expected<OutputFile, std::error_code> create(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes every byte (retrying short writes and interrupts).
  std::error_code write_all(const uint8_t* data, size_t size);
  std::error_code close();

 private:
  friend class Folder;  // opens entries through its own handle
  explicit OutputFile(NativeHandle fd) : fd_(fd) {}
  NativeHandle fd_ = NO_NATIVE_HANDLE;
};

}  // namespace pxl::platform
