// An output folder opened once and then used through its handle: entries are looked at,
// created, renamed and removed inside the folder it was when it was opened, wherever it is moved
// afterwards, and a link put at its path later is never followed. It can also tell whether its
// path still leads to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/files.hpp"

namespace pxl::platform {

class Folder {
 public:
  // Opens the folder that `path` leads to now (links on the way are followed this once).
  static std::expected<Folder, std::error_code> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The path it was opened by, and an entry's full path under it: texts, never opened again.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path entry_path(const std::filesystem::path& name) const { return path_ / name; }
  // Which folder it is.
  FileId id() const { return id_; }
  // False once the folder was moved, renamed or deleted, or its path leads elsewhere now.
  bool still_at_path() const;

  // What lstat says about an entry: no error when something is there, ENOENT when nothing is.
  std::error_code lstat_error(const std::filesystem::path& name) const;
  // The longest entry name, in bytes, the folder's file system takes (at most 255).
  size_t file_name_max() const;
  // A new, empty regular file named `prefix` + random letters + `suffix` (see create_unique_file).
  std::expected<NewFile, std::error_code> create_unique_file(std::string_view prefix,
                                                             std::string_view suffix) const;
  // An existing regular entry opened for writing and emptied; never through a link.
  std::expected<OutputFile, std::error_code> open_for_writing(
      const std::filesystem::path& name) const;
  // Empties a regular entry (not through a link); errors are ignored.
  void truncate_file(const std::filesystem::path& name) const;
  // The size of a regular entry (not through a link); nothing when it is not one.
  std::optional<uint64_t> file_size(const std::filesystem::path& name) const;
  // rename_no_replace between two entries of this folder.
  std::error_code rename_no_replace(const std::filesystem::path& from,
                                    const std::filesystem::path& to) const;
  // output_write_error for an entry.
  std::error_code write_error(const std::filesystem::path& name) const;
  // Deletes an entry only while it still is the file `id`.
  void remove_if_same(const std::filesystem::path& name, FileId id) const;

  // The operating system's handle, for starting a child process inside the folder.
  NativeHandle native_handle() const { return fd_; }

 private:
  Folder(NativeHandle fd, std::filesystem::path path, FileId id)
      : fd_(fd), path_(std::move(path)), id_(id) {}

  NativeHandle fd_ = NO_NATIVE_HANDLE;
  std::filesystem::path path_;
  FileId id_;
};

}  // namespace pxl::platform
