// Windows implementation over the wide file calls. Folder works through one open directory
// handle: its entries are opened relative to it with NtCreateFile (the Win32 calls take whole
// paths only) and renamed inside it with FileRenameInformation, so a folder renamed or replaced
// meanwhile never receives a file meant for the one opened.
#include "platform/files.hpp"

#include "platform/win/wide.hpp"

#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/folder.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace pxl::platform {
namespace {

// Every open in this file passes this value. Leaving out the delete flag would make a rename or
// deletion elsewhere fail with a sharing violation while one of our handles is open.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A file index is unique only within its volume, so the two are kept together. remove_if_same and
// still_at_path compare the pair to tell a file or folder from a later one of the same name.
FileId id_of(const win::FileInfo& info) { return {info.volume, info.index}; }

// 100 ns units since 1601 as nanoseconds since 1970.
int64_t unix_ns(int64_t filetime) { return (filetime - 116444736000000000LL) * 100; }

// Sets exists to true, so call it only with information that was really read; file_stamp returns a
// default-built stamp when the read fails.
FileStamp stamp_of(const win::FileInfo& info) {
  FileStamp f;
  f.exists = true;
  f.id = id_of(info);
  f.size = info.size;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. A
  // joined value of 116444736010000000 gives 10000000 * 100 = 1000000000 ns, one second into 1970.
  f.modified_ns =
      unix_ns((int64_t(info.modified.dwHighDateTime) << 32) | info.modified.dwLowDateTime);
  f.changed_ns = unix_ns(info.changed);
  return f;
}

// Callers test the handle first, and those that report the reason read win::last_error() before
// making another system call, which could overwrite it.
win::Handle open_path(const fs::path& path, DWORD access, DWORD disposition, DWORD flags) {
  return win::Handle(CreateFileW(win::file_name(path).c_str(), access, SHARE_ALL, nullptr,
                                 disposition, flags, nullptr));
}

// Opens what is at `path` itself (a link is not followed) for reading its attributes.
win::Handle open_entry(const fs::path& path, DWORD access = FILE_READ_ATTRIBUTES) {
  // CreateFileW opens a folder only with backup semantics; without that flag a folder at the path
  // would be refused as access denied.
  return open_path(path, access, OPEN_EXISTING,
                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
}

// Meant for handles opened without following links: there a link shows up as itself, so it is
// turned down even when it leads to a regular file.
bool is_plain_file(const win::FileInfo& info) { return !info.is_directory() && !info.is_link(); }

// Deletes through the open handle instead of by path, so what goes is the very file the caller
// examined. The handle needs DELETE access, and the name disappears once the last handle to the
// file closes.
std::error_code mark_deleted(HANDLE h) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info)) {
    return win::last_error();
  }
  return {};
}

// Does nothing when the information cannot be read (file_info returns a non-empty error) or when
// the handle is on a folder or link. A failure to truncate is not reported either.
void truncate_open(HANDLE h) {
  win::FileInfo info;
  if (win::file_info(h, info) || !is_plain_file(info)) return;
  // Zeroed, so the new end of file is 0. This form sets the length outright, whatever the handle's
  // current position is.
  FILE_END_OF_FILE_INFO end{};
  SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
}

// Errors of CreateHardLinkW meaning "not here" (another volume, FAT, a network share without
// links) rather than a fault of the names.
bool link_unsupported(DWORD err) {
  // Too many links belongs here because the file has reached its file system's limit on names,
  // which a real copy does not run into. copy_no_replace and link_file go on to their fallbacks
  // only for these codes.
  return err == ERROR_NOT_SAME_DEVICE || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_NOT_SUPPORTED || err == ERROR_TOO_MANY_LINKS;
}

// The Windows error code that stands for a C library errno value, 0 when none does.
DWORD windows_code_for_errno(int e) {
  // 0 is the Windows code for success, so it cannot be mistaken for a translated error;
  // system_error_text takes it as "no match".
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EPERM: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOTDIR: return ERROR_DIRECTORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY: return ERROR_BUSY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EIO: return ERROR_IO_DEVICE;
    case EISDIR: return 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
    default: return 0;
  }
}

// ---- Entries relative to an open folder (the native calls Folder needs). ----

struct Relative {
  // 0 exactly when the open succeeded and handle is set; open_relative folds the other success
  // codes into 0, so callers need only compare with 0.
  NTSTATUS status = 0;
  win::Handle handle;
  DWORD error() const { return status == 0 ? 0 : RtlNtStatusToDosError(status); }
};

// A name inside the folder as the native calls take it: backslashes only.
std::wstring relative_name(const fs::path& name) {
  // The Win32 calls turn forward slashes into backslashes themselves, but the native calls take
  // the name literally. A name such as a/b must therefore become a\b here.
  std::wstring n = name.native();
  std::replace(n.begin(), n.end(), L'/', L'\\');
  return n;
}

// Every open of an entry by Folder comes through here. The name is resolved from the handle dir
// and not from a path, so it must be relative, and it still reaches the same folder after that
// folder has been renamed.
Relative open_relative(HANDLE dir, const fs::path& name, ACCESS_MASK access, ULONG disposition,
                       ULONG options) {
  std::wstring n = relative_name(name);
  UNICODE_STRING us;
  // The structure only points into n, which must stay alive and unchanged until NtCreateFile
  // returns.
  us.Buffer = n.data();
  // The length is in bytes, so 10 characters give 20. The cap is the largest even number the
  // 16-bit field holds; without it 40000 characters (80000 bytes) would wrap round to 14464.
  us.Length = USHORT(std::min<size_t>(n.size() * sizeof(wchar_t), 0xFFFE));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  // Passing dir as the root is what makes the name relative. Case is ignored so that names match
  // as they do in the Win32 calls.
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  Relative r;
  // SYNCHRONIZE and the synchronous option belong together: the option is refused without that
  // access. Without the option the handle would be asynchronous, and the plain WriteFile calls of
  // OutputFile, which pass no OVERLAPPED, would not work on it.
  r.status = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                          SHARE_ALL, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                          0);
  if (NT_SUCCESS(r.status)) {
    r.status = 0;
    r.handle.reset(h);
  }
  return r;
}

// An entry itself (never what a link leads to), for looking at it.
Relative open_relative_entry(HANDLE dir, const fs::path& name, ACCESS_MASK access) {
  // Attribute access is added to whatever the caller asks for, so win::file_info works on the
  // handle even when access is 0. FILE_OPEN never creates the entry.
  return open_relative(dir, name, access | FILE_READ_ATTRIBUTES, FILE_OPEN,
                       FILE_OPEN_REPARSE_POINT);
}

// An existing regular entry (not a folder, not a link) for `access`; the error otherwise.
std::expected<win::Handle, std::error_code> open_relative_file(HANDLE dir, const fs::path& name,
                                                               ACCESS_MASK access) {
  // The system itself refuses a folder here. A link still opens, as the link itself, and is turned
  // down by the check on its information below.
  Relative r = open_relative(dir, name, access | FILE_READ_ATTRIBUTES, FILE_OPEN,
                             FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
  if (r.status != 0) return std::unexpected(win::error_code_of(r.error()));
  win::FileInfo info;
  if (std::error_code ec = win::file_info(r.handle.get(), info)) return std::unexpected(ec);
  if (!is_plain_file(info)) return std::unexpected(win::error_code_of(ERROR_CANT_ACCESS_FILE));
  // The handle is a member of r, which a return does not move by itself; the explicit move passes
  // on ownership.
  return std::move(r.handle);
}

// Renames the open file to `to` inside the folder `dir`, never replacing what is there.
DWORD rename_open_file(HANDLE file, HANDLE dir, const fs::path& to) {
  std::wstring n = relative_name(to);
  // The name follows the structure in the same block, so the block is sized for both. The
  // structure already has room for one character, which leaves a little spare; FileNameLength, not
  // the block size, says where the name ends.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + n.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  // The new name is resolved from this handle, so the file stays in the open folder even if
  // another folder now sits at its old path.
  info->RootDirectory = dir;
  info->FileNameLength = ULONG(n.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, n.data(), n.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtSetInformationFile(file, &io, info, ULONG(buffer.size()),
                                         FileRenameInformation);
  // Translated to a Windows code, 0 for success, which is the form the callback given to
  // with_sharing_retries has to return.
  return NT_SUCCESS(status) ? 0 : RtlNtStatusToDosError(status);
}

// The random part is 10 characters from an alphabet of 62, so a clash is rare but possible; the
// callers create the file exclusively and try again on one. The name is as long as prefix and
// suffix plus 10.
std::string new_name(std::string_view prefix, std::string_view suffix) {
  std::string name(prefix);
  name += random_letters(10);
  name += suffix;
  return name;
}

}  // namespace

// True only when the data was written, flushed to the device and the handle closed without error.
// On false the file may already be emptied or hold only part of the data.
bool write_file_synced(const fs::path& path, std::string_view data) {
  win::Handle h = open_path(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return false;
  win::FileInfo info;
  if (win::file_info(h.get(), info) || !is_plain_file(info)) return false;
  // The position is still 0 just after the open, so this cuts the file to nothing. It comes after
  // the check above, so a link or folder is never touched.
  if (!SetEndOfFile(h.get())) return false;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD written = 0;
    // The length parameter has 32 bits, so large data goes in pieces of at most 1 GiB: 2.5 GiB
    // takes three full writes. A successful write of 0 bytes counts as failure, since the loop
    // would otherwise never end.
    if (!WriteFile(h.get(), p, DWORD(std::min<size_t>(left, 1u << 30)), &written, nullptr) ||
        written == 0) {
      return false;
    }
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(h.get())) return false;
  // Releasing the handle first prevents a second close by its destructor, and lets an error from
  // the close itself count as a failed write.
  return CloseHandle(h.release()) != 0;
}

// Writes the text exactly as given, so the caller supplies the line end. The file is created when
// missing.
bool append_to_file(const fs::path& path, std::string_view line) {
  // Append access alone: every write lands whole at the end of the file. Wine emulates it as a
  // seek to the end and a write, so two threads' lines can overlap there; one append at a time
  // in this process keeps them whole everywhere.
  static std::mutex appending;
  std::lock_guard lock(appending);
  win::Handle h = open_path(path, FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!h) return false;
  DWORD written = 0;
  // A short write is reported and not continued: a second write could land after a line appended
  // by another process.
  return WriteFile(h.get(), line.data(), DWORD(line.size()), &written, nullptr) &&
         written == line.size();
}

std::string system_error_text(int code) {
  wchar_t* buffer = nullptr;
  // With the allocate flag the system stores a pointer to its own buffer, hence the cast, and
  // LocalFree must release it. Ignoring inserts is needed because some messages hold placeholders
  // such as %1 for which no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, DWORD(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = win::narrow(std::wstring_view(buffer, n));
    LocalFree(buffer);
    // System messages end in a line break, which would split the text from the number added below.
    // On an English system code 5 becomes "Access is denied. (os error 5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

// The category decides what the number means. A generic EEXIST is 17, but Windows code 17 means
// "not the same device", so it is first translated to ERROR_FILE_EXISTS and shown as os error 80.
std::string system_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return system_error_text(ec.value());
  if (ec.category() == std::generic_category()) {
    if (DWORD code = windows_code_for_errno(ec.value())) return system_error_text(int(code));
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  // In other categories the value is not a system error number, so none is shown.
  return ec.message();
}

bool is_disk_full(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device) return true;  // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL
  // The codes below are Windows numbers and would mean something else in another category.
  if (ec.category() != std::system_category()) return false;
  // ERROR_DISK_QUOTA_EXCEEDED (1295; not named in mingw's headers) and ERROR_NOT_ENOUGH_QUOTA.
  return ec.value() == 1295 || ec.value() == ERROR_NOT_ENOUGH_QUOTA;
}

// Works for folders too, thanks to backup semantics. A missing path and one that cannot be opened
// give the same default-built stamp.
FileStamp file_stamp(const fs::path& path) {
  // Links followed, as stat does.
  win::Handle h = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  win::FileInfo info;
  if (!h || win::file_info(h.get(), info)) return {};
  return stamp_of(info);
}

// The file is left empty and closed. The returned identity lets the caller later remove exactly
// this file with remove_if_same, even if the name has been reused.
std::expected<FileId, std::error_code> create_new_file(const fs::path& path) {
  // CREATE_NEW fails on anything at the path, a link (dangling or not) included.
  win::Handle h = open_path(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return std::unexpected(win::last_error());
  win::FileInfo info;
  if (std::error_code ec = win::file_info(h.get(), info)) {
    mark_deleted(h.get());
    return std::unexpected(ec);
  }
  return id_of(info);
}

std::expected<NewFile, std::error_code> create_unique_file(const fs::path& folder,
                                                           std::string_view prefix,
                                                           std::string_view suffix) {
  constexpr int TRIES = 16;
  for (int i = 0; i < TRIES; ++i) {
    fs::path path = folder / path_from_bytes(new_name(prefix, suffix));
    auto made = create_new_file(path);
    if (made) return NewFile{path, *made};
    // Only a taken name is worth another try; a missing folder or refused access would fail the
    // same way with any name.
    if (made.error() != std::errc::file_exists) return std::unexpected(made.error());
  }
  return std::unexpected(win::error_code_of(ERROR_FILE_EXISTS));
}

// Check and deletion use one handle, so a file that takes over the name in between is not deleted.
// A missing, different or non-plain entry is left alone without an error.
void remove_if_same(const fs::path& path, FileId id) {
  win::Handle h = open_entry(path, FILE_READ_ATTRIBUTES | DELETE);
  win::FileInfo info;
  if (!h || win::file_info(h.get(), info) || !is_plain_file(info) || id_of(info) != id) return;
  mark_deleted(h.get());
}

void truncate_file(const fs::path& path) {
  // On a folder this write bit means "add a file", so the open can succeed there; the check in
  // truncate_open is what stops it. A link is opened as itself and also left alone.
  win::Handle h = open_entry(path, FILE_READ_ATTRIBUTES | FILE_WRITE_DATA);
  if (h) truncate_open(h.get());
}

// An empty error means that the name is taken. A link counts even when its target is gone, since
// the attributes read are those of the link.
std::error_code lstat_error(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(win::file_name(path).c_str(), GetFileExInfoStandard, &data)) return {};
  return win::last_error();
}

EntryKind entry_kind(const fs::path& path) {
  // The attributes of the entry itself: GetFileAttributesW does not follow a reparse point.
  const DWORD attributes = GetFileAttributesW(win::file_name(path).c_str());
  // Any failure gives this answer, a refused one included; lstat_error tells the reason.
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::missing;
  // Tested before the folder bit, because a link to a folder carries both attributes.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::other;
  return EntryKind::file;
}

// The answer is between 1 and 255 UTF-16 units: 255 stands in when the folder cannot be opened or
// the volume reports 0 or more than 255.
size_t file_name_max(const fs::path& folder) {
  win::Handle h = open_path(folder, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  DWORD longest = 0;
  if (!h || !GetVolumeInformationByHandleW(h.get(), nullptr, 0, nullptr, &longest, nullptr,
                                           nullptr, 0) ||
      longest == 0 || longest > 255) {
    return 255;
  }
  return longest;
}

std::string random_letters(size_t count) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(count, '\0');
  if (count > 0) {
    // A null algorithm handle is accepted only together with this flag, which selects the system's
    // own generator.
    BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), ULONG(count),
                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  }
  std::string out(count, 'x');
  // The cast matters where char is signed: a byte above 127 would otherwise give a negative index.
  // A byte of 200 gives 200 % 62 = 14, the letter O.
  for (size_t i = 0; i < count; ++i) out[i] = ALPHABET[uint8_t(bytes[i]) % 62];
  return out;
}

// Copying is not allowed in the flags, so a move to another volume fails instead of turning into a
// slow copy that others could see half done.
std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
  const std::wstring a = win::file_name(from), b = win::file_name(to);
  // The callback returns 0 or the Windows error, read at once after the failed call. The converted
  // names are made outside it, so repeated attempts reuse them.
  DWORD err = win::with_sharing_retries([&]() -> DWORD {
    return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
  });
  return err == 0 ? std::error_code() : win::error_code_of(err);
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  const std::wstring a = win::file_name(from), b = win::file_name(to);
  // Flags of 0 permit neither replacing nor copying to another volume; both cases come back as
  // errors.
  DWORD err = win::with_sharing_retries(
      [&]() -> DWORD { return MoveFileExW(a.c_str(), b.c_str(), 0) ? 0 : GetLastError(); });
  // Windows says "already exists" for a file and for a folder alike.
  if (err == ERROR_ALREADY_EXISTS) err = ERROR_FILE_EXISTS;
  return err == 0 ? std::error_code() : win::error_code_of(err);
}

// When the hard link succeeds, both names lead to the same file, so a later change made in place
// through one shows under the other. Only the fallback makes separate data. Neither way replaces
// anything at the new name.
std::error_code copy_no_replace(const fs::path& from, const fs::path& to) {
  const std::wstring a = win::file_name(from), b = win::file_name(to);
  if (CreateHardLinkW(b.c_str(), a.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  // Other errors are final: a missing source or a taken name would defeat the copy as well. The
  // taken name is reported under the same code as in rename_no_replace.
  if (!link_unsupported(err)) return win::error_code_of(err == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : err);
  if (CopyFileExW(a.c_str(), b.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
    return {};
  }
  err = GetLastError();
  return win::error_code_of(err == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : err);
}

// Judges by extension and existence alone: tool.EXE passes, tool.bat does not. Links are followed,
// so the stamp describes the program a link leads to.
std::optional<FileStamp> runnable_file(const fs::path& program) {
  std::wstring ext = program.extension().native();
  for (auto& c : ext) c = wchar_t(towlower(c));
  if (ext != L".exe" && ext != L".com") return std::nullopt;
  win::Handle h = open_path(program, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  win::FileInfo info;
  if (!h || win::file_info(h.get(), info) || info.is_directory()) return std::nullopt;
  return stamp_of(info);
}

// Tries the cheapest way first: a hard link, then a symbolic link, then a full copy. Each fails
// when the new name is taken, so nothing is replaced.
std::error_code link_file(const fs::path& target, const fs::path& link) {
  const std::wstring t = win::file_name(target), l = win::file_name(link);
  if (CreateHardLinkW(l.c_str(), t.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  if (!link_unsupported(err)) return win::error_code_of(err);
  // The flag lets an ordinary user make the link where the system is set to allow it. The reason
  // for a failure here is dropped, because the copy below may still work.
  if (CreateSymbolicLinkW(l.c_str(), t.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return {};
  }
  if (CopyFileExW(t.c_str(), l.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
    return {};
  }
  return win::last_error();
}

// The lock is on the file's bytes and not on its opening: everyone may open it, and a second
// holder waits in LockFileEx until the first lets go. If the open or the lock fails, construction
// still completes and held_ does not become true.
FolderLock::FolderLock(const fs::path& folder) {
  HANDLE h = CreateFileW(win::file_name(folder / FOLDER_LOCK_FILE).c_str(),
                         GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = h;
  // A zeroed structure means offset 0, and the two MAXDWORD values span the whole 64-bit range.
  // Bytes past the end may be locked, so an empty file serves.
  OVERLAPPED whole{};
  held_ = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

// The lock file stays on disk. Deleting it could leave one process holding the old file's lock
// while another locks a new file of the same name.
FolderLock::~FolderLock() {
  if (handle_ == nullptr) return;
  if (held_) {
    OVERLAPPED whole{};
    UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &whole);
  }
  CloseHandle(handle_);
}

// ---- Folder: everything relative to one open directory handle. ----

std::expected<Folder, std::error_code> Folder::open(const fs::path& path) {
  // Shared for deleting too, so the user can still rename or delete the folder while a batch
  // writes into it: still_at_path then tells, as on Linux.
  win::Handle h = open_path(path, FILE_READ_ATTRIBUTES | FILE_TRAVERSE | FILE_LIST_DIRECTORY,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return std::unexpected(win::last_error());
  win::FileInfo info;
  if (std::error_code ec = win::file_info(h.get(), info)) return std::unexpected(ec);
  // Needed because the same open also succeeds on an ordinary file.
  if (!info.is_directory()) return std::unexpected(win::error_code_of(ERROR_DIRECTORY));
  // The Folder takes over the handle and closes it in its destructor. The identity recorded here
  // is what still_at_path compares later.
  return Folder(h.release(), path, id_of(info));
}

// The source is left without a handle, so its destructor closes nothing and the handle is closed
// once.
Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, NO_NATIVE_HANDLE)),
      path_(std::move(other.path_)),
      id_(other.id_) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  // Without this test a self-move would close the handle and then keep its stale value.
  if (this != &other) {
    if (fd_ != NO_NATIVE_HANDLE) CloseHandle(fd_);
    fd_ = std::exchange(other.fd_, NO_NATIVE_HANDLE);
    path_ = std::move(other.path_);
    id_ = other.id_;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ != NO_NATIVE_HANDLE) CloseHandle(fd_);
}

// Opens the remembered path afresh and compares identities. If the folder was renamed and a new
// one put in its place, this gives false while fd_ still leads to the original. It is also false
// when the path cannot be opened.
bool Folder::still_at_path() const {
  win::Handle h = open_path(path_, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  win::FileInfo info;
  if (!h || win::file_info(h.get(), info)) return false;
  return id_of(info) == id_;
}

std::error_code Folder::lstat_error(const fs::path& name) const {
  // Extra access of 0 is enough, since the helper adds attribute access. A link is found as
  // itself, so a dangling one still counts as present.
  Relative r = open_relative_entry(fd_, name, 0);
  // A file being deleted still holds its name until its last handle goes.
  if (r.status == 0 || r.status == NTSTATUS(0xC0000056) /* STATUS_DELETE_PENDING */) return {};
  return win::error_code_of(r.error());
}

size_t Folder::file_name_max() const {
  DWORD longest = 0;
  if (!GetVolumeInformationByHandleW(fd_, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) ||
      longest == 0 || longest > 255) {
    return 255;
  }
  return longest;
}

std::expected<NewFile, std::error_code> Folder::create_unique_file(std::string_view prefix,
                                                                   std::string_view suffix) const {
  constexpr int TRIES = 16;
  for (int i = 0; i < TRIES; ++i) {
    const fs::path name = path_from_bytes(new_name(prefix, suffix));
    // FILE_CREATE fails on any entry of that name, which makes the choice of name and the creation
    // one step. DELETE access is there for mark_deleted below.
    Relative r = open_relative(fd_, name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE,
                               FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (r.status != 0) {
      DWORD err = r.error();
      // Only a clash leads to a new name, up to 16 times; another error ends the search at once.
      if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) continue;
      return std::unexpected(win::error_code_of(err));
    }
    win::FileInfo info;
    if (std::error_code ec = win::file_info(r.handle.get(), info)) {
      mark_deleted(r.handle.get());
      return std::unexpected(ec);
    }
    // The path is built from the one given to open, so it is out of date if the folder has been
    // renamed since; the file itself is in the open folder either way.
    return NewFile{path_ / name, id_of(info)};
  }
  return std::unexpected(win::error_code_of(ERROR_FILE_EXISTS));
}

// The entry must already exist as a plain file; nothing is created. It is emptied only after that
// check, and the handle then belongs to the OutputFile.
std::expected<OutputFile, std::error_code> Folder::open_for_writing(const fs::path& name) const {
  auto file = open_relative_file(fd_, name, FILE_GENERIC_WRITE);
  if (!file) return std::unexpected(file.error());
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(file->get(), FileEndOfFileInfo, &end, sizeof end)) {
    return std::unexpected(win::last_error());
  }
  return OutputFile(file->release());
}

void Folder::truncate_file(const fs::path& name) const {
  auto file = open_relative_file(fd_, name, FILE_WRITE_DATA);
  if (file) truncate_open(file->get());
}

// Gives no size for a missing entry, a folder or a link, so a result of 0 means a plain file that
// is empty.
std::optional<uint64_t> Folder::file_size(const fs::path& name) const {
  Relative r = open_relative_entry(fd_, name, 0);
  win::FileInfo info;
  if (r.status != 0 || win::file_info(r.handle.get(), info) || !is_plain_file(info)) {
    return std::nullopt;
  }
  return info.size;
}

std::error_code Folder::rename_no_replace(const fs::path& from, const fs::path& to) const {
  DWORD err = win::with_sharing_retries([&]() -> DWORD {
    // The source is opened again on each attempt and closed before the next, so no handle is held
    // between attempts. Renaming needs DELETE access, and a link is renamed itself, not its
    // target.
    Relative r = open_relative_entry(fd_, from, DELETE);
    if (r.status != 0) return r.error();
    return rename_open_file(r.handle.get(), fd_, to);
  });
  if (err == ERROR_ALREADY_EXISTS) err = ERROR_FILE_EXISTS;
  return err == 0 ? std::error_code() : win::error_code_of(err);
}

// A missing entry, folder or link gives its own error from the open; only a plain file opened for
// writing goes on to the probe.
std::error_code Folder::write_error(const fs::path& name) const {
  auto file = open_relative_file(fd_, name, FILE_GENERIC_WRITE);
  if (!file) return file.error();
  return win::probe_write(file->get());
}

void Folder::remove_if_same(const fs::path& name, FileId id) const {
  // One handle serves for both the check and the deletion, as in the path version, but the name is
  // looked up in the open folder. The helper adds the attribute access that file_info needs.
  Relative r = open_relative_entry(fd_, name, DELETE);
  win::FileInfo info;
  if (r.status != 0 || win::file_info(r.handle.get(), info) || !is_plain_file(info) ||
      id_of(info) != id) {
    return;
  }
  mark_deleted(r.handle.get());
}

}  // namespace pxl::platform
