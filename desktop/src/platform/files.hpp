// File operations whose safety depends on the operating system: durable whole-file writes,
// appends that never interleave, files created only where nothing is, renames that never
// replace an existing file, and advisory locks shared with other processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pxl::platform {

// Creates or truncates `path`, writes `data`, flushes it to the disk. False on any failure.
bool write_file_synced(const std::filesystem::path& path, std::string_view data);
// Opens `path` for appending (creating it), writes `line` with one write call, closes it.
bool append_to_file(const std::filesystem::path& path, std::string_view line);
// The system's text for an error number followed by " (os error N)": an errno value on Linux, a
// Windows error code on Windows.
std::string system_error_text(int code);
// The same for an error code of the system or generic category (on Windows an errno value of
// the C library is told by its Windows error code where one corresponds); any other category
// gives its own message.
std::string system_error_text(const std::error_code& ec);
// True for "no space left" and "quota exceeded" (ENOSPC, EDQUOT; on Windows ERROR_DISK_FULL,
// ERROR_HANDLE_DISK_FULL and the quota errors).
bool is_disk_full(const std::error_code& ec);

// Which file a path named when we looked: device and inode.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Enough of a file's state to tell that it changed: identity, size and times. `exists` is false
// (and the rest zero) when nothing can be looked at there.
struct FileStamp {
  bool exists = false;
  FileId id;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

// Creates `path` as a new, empty regular file: never through a link and never over anything
// already there (the error is EEXIST then, a dangling link included).
std::expected<FileId, std::error_code> create_new_file(const std::filesystem::path& path);
// Creates a new file named `prefix` + random letters + `suffix` beside nothing else of that name
// (a few tries); gives the path and the identity of the file made.
struct NewFile {
  std::filesystem::path path;
  FileId id;
};
std::expected<NewFile, std::error_code> create_unique_file(const std::filesystem::path& folder,
                                                           std::string_view prefix,
                                                           std::string_view suffix);
// Deletes `path` only while it still is the file `id` (never a link or file put in its place).
void remove_if_same(const std::filesystem::path& path, FileId id);
// Empties `path` when it is a regular file (not through a link); errors are ignored.
void truncate_file(const std::filesystem::path& path);
// What lstat says about `path`: no error when something is there, ENOENT when nothing is, any
// other error as it came.
std::error_code lstat_error(const std::filesystem::path& path);
// What is at `path` itself, a link not followed (std::filesystem::symlink_status sees no links
// on Windows, where mingw-w64's C++ library follows them): a symbolic link, and on Windows any
// reparse point (a junction too), is `link`; `missing` when nothing can be looked at there.
enum class EntryKind { missing, file, folder, link, other };
EntryKind entry_kind(const std::filesystem::path& path);
// The longest file name, in bytes, that the file system of `folder` takes (at most 255).
size_t file_name_max(const std::filesystem::path& folder);
// Letters and digits from the system's random source.
std::string random_letters(size_t count);

// Renames `from` to `to`, replacing a file at `to` (a folder there is an error). On Windows, a
// moment's sharing violation (a virus scanner or an indexer looking at either file) is waited out.
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Renames `from` to `to` only when nothing exists at `to`; the error is EEXIST otherwise.
// Where the file system has neither the no-replace rename nor hard links (network and FUSE
// folders), it checks that nothing is at `to` and renames plainly.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
// Makes `to` hold what `from` holds, never over anything at `to` (EEXIST then): a second link
// to the same file where the file system has them, else a copy (removed again when it fails).
std::error_code copy_no_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to);

#ifndef _WIN32
// The two system calls rename_no_replace tries first, replaceable by tests; each returns 0 or
// sets errno. (Windows has one call that never replaces, and no fallbacks to choose between.)
struct NoReplaceCalls {
  std::function<int(const char* from, const char* to)> rename_noreplace;
  std::function<int(const char* from, const char* to)> link;
};
std::error_code rename_no_replace_with(const std::filesystem::path& from,
                                       const std::filesystem::path& to,
                                       const NoReplaceCalls& calls);
#endif

// The stamp of `program` when it names a regular file (links followed) that this user may run:
// with execute permission on Linux, an .exe or .com file on Windows. Nothing otherwise.
std::optional<FileStamp> runnable_file(const std::filesystem::path& program);

// Makes `link` a new name under which the file `target` can be opened: a symbolic link on Linux.
// On Windows, where symbolic links need a privilege, a hard link when both lie on one volume,
// else a symbolic link where the system allows one, else a copy. Never over anything at `link`.
std::error_code link_file(const std::filesystem::path& target, const std::filesystem::path& link);

// An exclusive advisory lock on a folder, shared by every process that takes it; held until the
// object goes. Not held when the folder cannot be opened or locked (held() false). Linux locks
// the folder itself (flock); Windows, which cannot lock a folder, locks the whole of a file
// kept in it for the purpose ("pictrel.lock", hidden, never deleted) with LockFileEx.
// The file a FolderLock keeps in its folder; empty where the folder itself is locked.
#ifdef _WIN32
inline constexpr const char* FOLDER_LOCK_FILE = "pictrel.lock";
#else
inline constexpr const char* FOLDER_LOCK_FILE = "";
#endif

class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
};

}  // namespace pxl::platform
