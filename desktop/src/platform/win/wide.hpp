// Windows-only helpers of the platform layer: the program's UTF-8 text to and from the system's
// UTF-16 (unpaired surrogates kept, as path_bytes promises), the system's error codes as
// std::error_code, handles that close themselves, and names in the extended-length form.
#pragma once

// std::min and std::max, not the macros.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pxl::platform::win {

// UTF-16 (possibly ill-formed) as UTF-8, an unpaired surrogate as its three-byte form.
std::string narrow(std::wstring_view wide);
// UTF-8 (and surrogates' three-byte forms) as UTF-16; any other invalid byte becomes U+FFFD.
std::wstring widen(std::string_view bytes);

inline std::error_code error_code_of(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}
inline std::error_code last_error() { return error_code_of(GetLastError()); }

// A path as a name the wide file functions take whatever its length: absolute paths longer
// than MAX_PATH get the "\\?\" prefix (after the system's own normalisation, which that prefix
// turns off); anything else stays as it is.
std::wstring file_name(const std::filesystem::path& p);

// An owned handle (INVALID_HANDLE_VALUE and null both mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Everything GetFileInformationByHandle says, or the error.
struct FileInfo {
  DWORD attributes = 0;
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  FILETIME modified{};
  int64_t changed = 0;  // FILE_BASIC_INFO's ChangeTime (100 ns units since 1601)
  bool is_directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool is_link() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};
std::error_code file_info(HANDLE h, FileInfo& out);

// Retries `call` (which returns a Windows error code, 0 for success) while the file is briefly
// held by someone else (a virus scanner or an indexer opening it right after we wrote it): a
// sharing, lock or access violation, for a little over a second in all.
template <class Call>
DWORD with_sharing_retries(Call call) {
  DWORD err = call();
  for (DWORD wait_ms = 10; err != 0 && wait_ms <= 640; wait_ms *= 2) {
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION && err != ERROR_ACCESS_DENIED) {
      break;
    }
    Sleep(wait_ms);
    err = call();
  }
  return err;
}

// Appends one byte to the open file and takes it back: the error a write meets now (no space, a
// quota, a read-only medium), none when it can be written.
std::error_code probe_write(HANDLE h);

// The current user's security identifier as text ("S-1-5-21-..."), empty when unknown.
std::wstring current_user_sid();

// Creates `dir` with an access list that lets in this user only; false with the system's error
// (GetLastError) otherwise, ERROR_ALREADY_EXISTS when something is there.
bool create_private_directory(const std::filesystem::path& dir);

}  // namespace pxl::platform::win
