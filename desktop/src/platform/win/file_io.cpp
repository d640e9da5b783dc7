// Windows implementation of whole-file reads and the output file handle over the wide file
// calls. Handles are never inheritable, so engine child processes never get them; files are
// shared for reading, writing and deleting, as on Linux, so our own reads never hold up a rename.
#include "platform/file_io.hpp"

#include "platform/read_to_end.hpp"
#include "platform/win/wide.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace pxl::platform {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The largest single ReadFile / WriteFile we issue.
constexpr DWORD MAX_IO = 1u << 30;

win::Handle open_for_reading(const std::filesystem::path& path) {
  return win::Handle(CreateFileW(win::file_name(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Why the open failed: Windows refuses a folder as "access denied", which would read as a
// permission problem; it is said as Linux says it.
std::error_code open_error(const std::filesystem::path& path) {
  const DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    DWORD attributes = GetFileAttributesW(win::file_name(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::make_error_code(std::errc::is_a_directory);
    }
  }
  return win::error_code_of(err);
}

// How many bytes can be read now without waiting: a disk file any number (nullopt), a pipe what
// it holds, a console or other device nothing.
std::optional<uint64_t> readable_without_waiting(HANDLE h) {
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return std::nullopt;
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return 0;
      return available;
    }
    default:
      return 0;
  }
}

// One read of at most `size` bytes; 0 bytes read means the end (or nothing to read now).
std::error_code read_some(HANDLE h, void* data, size_t size, DWORD& got) {
  got = 0;
  auto limit = readable_without_waiting(h);
  if (limit) size = size_t(std::min<uint64_t>(size, *limit));
  if (size == 0) return {};
  if (!ReadFile(h, data, DWORD(std::min<size_t>(size, MAX_IO)), &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return {};
    return win::error_code_of(err);
  }
  return {};
}

}  // namespace

std::expected<std::vector<uint8_t>, std::error_code> read_whole_file(
    const std::filesystem::path& path, uint64_t max_bytes) {
  win::Handle h = open_for_reading(path);
  if (!h) return std::unexpected(open_error(path));
  std::optional<uint64_t> known_size;
  LARGE_INTEGER file_size{};
  if (GetFileType(h.get()) == FILE_TYPE_DISK && GetFileSizeEx(h.get(), &file_size)) {
    known_size = uint64_t(file_size.QuadPart);
  }
  auto read_next = [&h](uint8_t* data, size_t size) -> std::expected<size_t, std::error_code> {
    DWORD got = 0;
    if (std::error_code ec = read_some(h.get(), data, size, got)) return std::unexpected(ec);
    return size_t(got);
  };
  return read_to_end(known_size, max_bytes, read_next);
}

std::error_code read_file_pieces(const std::filesystem::path& path,
                                 const std::function<bool(std::string_view)>& piece,
                                 size_t piece_size) {
  win::Handle h = open_for_reading(path);
  if (!h) return open_error(path);
  std::vector<char> buffer(std::max<size_t>(piece_size, 1));
  for (;;) {
    DWORD got = 0;
    if (std::error_code ec = read_some(h.get(), buffer.data(), buffer.size(), got)) return ec;
    if (got == 0 || !piece(std::string_view(buffer.data(), got))) return {};
  }
}


std::error_code output_write_error(const std::filesystem::path& path) {
  win::Handle h(CreateFileW(win::file_name(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                            SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!h) return win::last_error();
  win::FileInfo info;
  if (std::error_code ec = win::file_info(h.get(), info)) return ec;
  if (info.is_link()) return win::error_code_of(ERROR_CANT_ACCESS_FILE);
  return win::probe_write(h.get());
}

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path) {
  // Opened where it is (never through a link), then emptied: CREATE_ALWAYS would also reset
  // the attributes of a file that is there.
  HANDLE h = CreateFileW(win::file_name(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                         SHARE_ALL, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  win::Handle owned(h);
  win::FileInfo info;
  if (std::error_code ec = win::file_info(h, info)) return std::unexpected(ec);
  if (info.is_link() || info.is_directory()) {
    return std::unexpected(win::error_code_of(ERROR_CANT_ACCESS_FILE));
  }
  if (!SetEndOfFile(h)) return std::unexpected(win::last_error());
  return OutputFile(owned.release());
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, NO_NATIVE_HANDLE)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ != NO_NATIVE_HANDLE) CloseHandle(fd_);
    fd_ = std::exchange(other.fd_, NO_NATIVE_HANDLE);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ != NO_NATIVE_HANDLE) CloseHandle(fd_);
}

std::error_code OutputFile::write_all(const uint8_t* data, size_t size) {
  if (fd_ == NO_NATIVE_HANDLE) return std::make_error_code(std::errc::bad_file_descriptor);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(fd_, data, DWORD(std::min<size_t>(size, MAX_IO)), &written, nullptr)) {
      return win::last_error();
    }
    if (written == 0) return win::error_code_of(ERROR_WRITE_FAULT);
    data += written;
    size -= written;
  }
  return {};
}

std::error_code OutputFile::close() {
  if (fd_ == NO_NATIVE_HANDLE) return {};
  HANDLE h = std::exchange(fd_, NO_NATIVE_HANDLE);
  if (!CloseHandle(h)) return win::last_error();
  return {};
}

}  // namespace pxl::platform
