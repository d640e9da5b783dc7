// The Writer that encoders use for output files: an 8192-byte buffer in front of the file.
// The first failed write is kept as the writer's error; every later write then fails too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "codecs/codec.hpp"
#include "platform/file_io.hpp"

namespace pxl {

class FileWriter : public Writer {
 public:
  static constexpr size_t BUFFER_SIZE = 8192;

  // Creates the file, or truncates it when it exists.
  static std::expected<FileWriter, std::error_code> create(const std::filesystem::path& path);
  // Over a file already open for writing.
  static FileWriter over(platform::OutputFile file) { return FileWriter(std::move(file)); }

  bool write(const void* data, size_t size) override;
  using Writer::write;
  // Writes out what is buffered and closes the file; the first error met, if any.
  std::error_code finish();
  // The first write error (empty while every write succeeded).
  std::error_code error() const { return error_; }

 private:
  explicit FileWriter(platform::OutputFile file) : file_(std::move(file)) {}
  bool drain();

  platform::OutputFile file_;
  std::array<uint8_t, BUFFER_SIZE> buffer_{};
  size_t used_ = 0;
  std::error_code error_;
};

}  // namespace pxl
