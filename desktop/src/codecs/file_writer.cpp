// Buffered output file for the encoders.
#include "codecs/file_writer.hpp"

#include <cstring>

namespace pxl {

std::expected<FileWriter, std::error_code> FileWriter::create(const std::filesystem::path& path) {
  auto file = platform::OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  return FileWriter(std::move(*file));
}

bool FileWriter::drain() {
  if (error_) return false;
  if (used_ > 0) {
    error_ = file_.write_all(buffer_.data(), used_);
    used_ = 0;
  }
  return !error_;
}

bool FileWriter::write(const void* data, size_t size) {
  if (error_) return false;
  if (size == 0) return true;  // an empty block may come with a null pointer
  auto p = static_cast<const uint8_t*>(data);
  if (used_ + size <= BUFFER_SIZE) {
    std::memcpy(buffer_.data() + used_, p, size);
    used_ += size;
    return true;
  }
  if (!drain()) return false;
  // Large blocks go straight to the file instead of through the buffer.
  if (size >= BUFFER_SIZE) {
    error_ = file_.write_all(p, size);
    return !error_;
  }
  std::memcpy(buffer_.data(), p, size);
  used_ = size;
  return true;
}

std::error_code FileWriter::finish() {
  drain();
  std::error_code close_error = file_.close();
  if (!error_) error_ = close_error;
  return error_;
}

}  // namespace pxl
