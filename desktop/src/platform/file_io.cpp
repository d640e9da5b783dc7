// Linux implementation of whole-file reads and the output file handle over POSIX calls.
// Descriptors are opened close-on-exec so engine child processes never inherit them.
#include "platform/file_io.hpp"

#include "platform/read_to_end.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pxl::platform {
namespace {

// Call it right after the failed call, before another one such as close() can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::vector<uint8_t>, std::error_code> read_whole_file(
    const std::filesystem::path& path, uint64_t max_bytes) {
  int fd;
  do {
    // O_NONBLOCK lets the open of a pipe without a writer return at once instead of waiting for
    // one.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  std::optional<uint64_t> known_size;
  // The size counts only for a regular file. For a pipe or device it stays empty, and
  // read_to_end() has to go by what the reads return.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) known_size = st.st_size;
  auto read_some = [fd](uint8_t* data, size_t size) -> std::expected<size_t, std::error_code> {
    for (;;) {
      ssize_t n = ::read(fd, data, size);
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      // A pipe with nothing in it: what is there is all there is.
      if (errno == EAGAIN) return 0;
      return std::unexpected(last_error());
    }
  };
  auto bytes = read_to_end(known_size, max_bytes, read_some);
  ::close(fd);
  return bytes;
}

std::error_code read_file_pieces(const std::filesystem::path& path,
                                 const std::function<bool(std::string_view)>& piece,
                                 size_t piece_size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  // At least one byte: a read into an empty buffer returns 0, which the loop would take for the
  // end of the file.
  std::vector<char> buffer(std::max<size_t>(piece_size, 1));
  std::error_code result;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) result = last_error();  // a pipe with nothing in it: that is all
      break;
    }
    // Stopping because `piece` answered false is no error; `result` stays empty as it does at the
    // end of the file.
    if (n == 0 || !piece(std::string_view(buffer.data(), size_t(n)))) break;
  }
  ::close(fd);
  return result;
}

std::error_code output_write_error(const std::filesystem::path& path) {
  return output_write_error_at(AT_FDCWD, path);
}

std::error_code output_write_error_at(int dir, const std::filesystem::path& name) {
  int fd;
  do {
    // Without O_CREAT a missing file is reported, not made. O_APPEND puts the probe byte behind
    // the existing content, so nothing is overwritten.
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  struct stat st {};
  std::error_code ec;
  // The length is taken before the probe is written, as it is what the file is cut back to: 500
  // bytes grow to 501 and return to 500.
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
  } else {
    const char probe = 0;
    ssize_t n;
    do {
      n = ::write(fd, &probe, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) ec = last_error();
    // Taken back; a device such as /dev/full has no length to restore.
    if (n == 1 && S_ISREG(st.st_mode)) (void)::ftruncate(fd, st.st_size);
  }
  ::close(fd);
  return ec;
}

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return OutputFile(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, and an error of that close is not reported; call
    // close() before assigning when it matters.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code OutputFile::write_all(const uint8_t* data, size_t size) {
  // A closed or moved-from handle is an error even for size 0; on an open one size 0 succeeds
  // without a write.
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A short write moves on by what was taken: of 10 bytes with 6 written, the next round offers
    // the last 4.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

std::error_code OutputFile::close() {
  if (fd_ < 0) return {};
  // Cleared before the close, so neither a second close() nor the destructor can hit a number the
  // system has since given to another file. A second call returns success.
  int fd = std::exchange(fd_, -1);
  // Delayed write errors (NFS, quota) surface here; EINTR still closed the descriptor.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

}  // namespace pxl::platform
