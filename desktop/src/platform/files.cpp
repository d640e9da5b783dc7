// Linux implementation over POSIX calls; Folder works through one open descriptor (*at calls).
#include "platform/files.hpp"

#include "platform/folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <utility>

namespace pxl::platform {
namespace {

// Takes the number as an argument, so callers can save errno before cleanup calls overwrite it.
std::error_code errno_code(int err) {
  return {err, std::generic_category()};
}

// `mode` takes effect only together with O_CREAT, and the process's umask is applied to it.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// renameat2 answers these when the file system has no no-replace rename.
bool rename_flag_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// link answers these when the file system has no hard links (FAT and exFAT give EPERM).
bool link_unsupported(int err) {
  return err == EPERM || err == ENOSYS || err == EOPNOTSUPP;
}

int system_rename_noreplace(const char* from, const char* to) {
  return int(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

int system_link(const char* from, const char* to) {
  return ::link(from, to);
}

// The no-replace rename between names in the folder `dir` (or the working folder, AT_FDCWD).
std::error_code rename_no_replace_in(int dir, const std::filesystem::path& from,
                                     const std::filesystem::path& to, const NoReplaceCalls& calls) {
  // Three ways, from strongest to weakest. The next is tried only when the one before answers that
  // it is not supported here; other errors are returned at once.
  if (calls.rename_noreplace(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  // EEXIST is not among the unsupported codes, so a taken target name ends here and never reaches
  // the fallbacks.
  if (!rename_flag_unsupported(err)) return errno_code(err);
  // No renameat2 here: link + unlink never replaces either.
  if (calls.link(from.c_str(), to.c_str()) == 0) {
    ::unlinkat(dir, from.c_str(), 0);
    return {};
  }
  err = errno;
  if (!link_unsupported(err)) return errno_code(err);
  // Neither (network and FUSE folders): the best left is to look first, then rename. Only a
  // file appearing in the instant between the two can still be replaced.
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return errno_code(EEXIST);
  // ENOENT alone shows that the name is free. After another error, such as a denied folder,
  // nothing is known about the target, so no rename is tried.
  if (errno != ENOENT) return errno_code(errno);
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return errno_code(errno);
  return {};
}

}  // namespace

// True means that the write, the sync and the close all succeeded. The file is emptied on opening,
// so after false it may hold just a part of `data`.
bool write_file_synced(const std::filesystem::path& path, std::string_view data) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The sync comes before the close since it needs the descriptor; it is skipped after a failed
  // write, when the answer is already false.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool append_to_file(const std::filesystem::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write per line: O_APPEND makes each write land whole at the end of the file.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A short write counts as failure and is not continued, because another writer's line could land
  // between the two parts.
  return n == static_cast<ssize_t>(line.size());
}

std::string system_error_text(int code) {
  char buf[256];
  // This form of strerror_r returns the text, which need not be in `buf`, so the returned pointer
  // is used. Code 2 gives "No such file or directory (os error 2)".
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string system_error_text(const std::error_code& ec) {
  // In these two categories the value is an errno number here; the numbers of other categories
  // mean something else and would yield a wrong text.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return system_error_text(ec.value());
  }
  return ec.message();
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  FileStamp f;
  f.exists = true;
  f.id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  f.size = uint64_t(st.st_size);
  // Seconds and the nanosecond part become one number: 5 s and 7 ns give 5000000007. The widening
  // to 64 bits comes before the multiplication.
  f.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.changed_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return f;
}

}  // namespace

bool is_disk_full(const std::error_code& ec) {
  // An exhausted quota counts as a full disk too. It is compared by number because std::errc has
  // no name for EDQUOT.
  return ec == std::errc::no_space_on_device || ec == std::error_code(EDQUOT, std::generic_category());
}

// Follows links, so the stamp is that of the target. When stat fails for whatever reason the
// result is a default FileStamp.
FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

// Leaves an empty, closed file behind. The returned device and inode numbers let remove_if_same()
// later tell this file from another one put under the same name.
std::expected<FileId, std::error_code> create_new_file(const std::filesystem::path& path) {
  // O_EXCL with O_CREAT fails on anything at the path, a link included, and never follows it.
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_code(errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // Saved now, since close() and unlink() below may change errno.
  int err = errno;
  ::close(fd);
  // Without its identity the caller could not recognise the new file later, so it is not left
  // behind.
  if (rc != 0) {
    ::unlink(path.c_str());
    return std::unexpected(errno_code(err));
  }
  return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Joins prefix, ten random characters and suffix. Only a name that is already taken leads to
// another try; a missing folder or a full disk would fail the same way again. After 16 taken names
// the answer is EEXIST.
std::expected<NewFile, std::error_code> create_unique_file(const std::filesystem::path& folder,
                                                           std::string_view prefix,
                                                           std::string_view suffix) {
  constexpr int TRIES = 16;
  for (int i = 0; i < TRIES; ++i) {
    std::string name(prefix);
    name += random_letters(10);
    name += suffix;
    std::filesystem::path path = folder / name;
    auto made = create_new_file(path);
    if (made) return NewFile{path, *made};
    if (made.error() != std::errc::file_exists) return std::unexpected(made.error());
  }
  return std::unexpected(errno_code(EEXIST));
}

// Looks at the entry itself, not at a link's target. A missing name, a link, a folder or a file
// with another identity is left alone, and no failure is reported.
void remove_if_same(const std::filesystem::path& path, FileId id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)} != id) return;
  ::unlink(path.c_str());
}

void truncate_file(const std::filesystem::path& path) {
  // Non-blocking so that a pipe put at the path cannot hold us up.
  int fd = open_retrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // The type is checked on the open descriptor, so the answer holds for the very file that is cut.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd, 0);
  ::close(fd);
}

// Asks about the entry itself, so a link whose target is gone still counts as present.
std::error_code lstat_error(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};
  return errno_code(errno);
}

// A link is reported as a link, whatever it points to. Every lstat failure reads as missing, a
// folder that may not be searched included.
EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::missing;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  return EntryKind::other;
}

size_t file_name_max(const std::filesystem::path& folder) {
  long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both for an error and for no limit. Those and larger limits become 255,
  // while a smaller one such as 143 is passed on.
  if (n <= 0 || n > 255) return 255;
  return size_t(n);
}

std::string random_letters(size_t count) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(count, '\0');
  size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop fills up from
  // `got`.
  while (got < count) {
    ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += size_t(n);
  }
  if (got < count) {
    // No kernel random source: still unlikely to repeat, which is all a name needs here.
    std::random_device rd;
    std::mt19937_64 gen(rd() ^
                        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Bytes the kernel did deliver are kept; just the rest is filled in.
    for (size_t i = got; i < count; ++i) bytes[i] = char(gen());
  }
  std::string out(count, 'x');
  // The cast keeps the index from going negative where char is signed. Byte 200 gives 200 % 62 =
  // 14, the letter 'O'.
  for (size_t i = 0; i < count; ++i) out[i] = ALPHABET[uint8_t(bytes[i]) % 62];
  return out;
}

// Swaps the name in one step: others see the old file or the new one under `to`. Both paths must
// be on the same file system, otherwise rename fails with EXDEV.
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
  return {};
}

std::optional<FileStamp> runnable_file(const std::filesystem::path& program) {
  struct stat st {};
  // Follows links, so the stamp describes the program itself. The type check is needed because
  // folders can pass the X_OK test as well.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return stamp_of(st);
}

// Makes a symbolic link. `target` is stored as given and need not exist; a relative one is
// resolved from the folder of the link. An existing entry at `link` is an error.
std::error_code link_file(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return errno_code(errno);
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  static const NoReplaceCalls system_calls{system_rename_noreplace, system_link};
  return rename_no_replace_with(from, to, system_calls);
}

// Tries a hard link first, which never replaces. Both names then stand for one file, so a later
// write in place through one shows through the other. Only where links are unsupported are the
// bytes copied.
std::error_code copy_no_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  if (!link_unsupported(err)) return errno_code(err);
  int in = open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errno_code(errno);
  // O_EXCL keeps the promise of the name on this way too: an entry that has appeared at `to` makes
  // the open fail.
  int out = open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    err = errno;
    ::close(in);
    return errno_code(err);
  }
  std::error_code result;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN) result = errno_code(errno);
      break;
    }
    if (n == 0) break;
    // Repeats until the whole piece is written, as write may take less. The break inside leaves
    // just this loop; the check of `result` after it ends the copy.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = errno_code(errno);
        break;
      }
      done += w;
    }
    if (result) break;
  }
  // Errors of delayed writes can show up first in the sync or the close, so both count. The first
  // error is the one kept.
  if (!result && ::fsync(out) != 0) result = errno_code(errno);
  if (::close(out) != 0 && !result) result = errno_code(errno);
  ::close(in);
  // `to` was created by this call, so a failed copy takes its partial file away again.
  if (result) ::unlink(to.c_str());
  return result;
}

// The caller supplies the rename and link calls, so a pair that answers "not supported" leads down
// to the look-then-rename step.
std::error_code rename_no_replace_with(const std::filesystem::path& from,
                                       const std::filesystem::path& to,
                                       const NoReplaceCalls& calls) {
  return rename_no_replace_in(AT_FDCWD, from, to, calls);
}

// Waits until no one else holds the lock. It is advisory: it keeps out only those who also lock
// the folder. Each object opens the folder anew, so a second lock on it in the same thread would
// wait for the first forever.
FolderLock::FolderLock(const std::filesystem::path& folder) {
  fd_ = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // Stays false when the folder cannot be opened or locked; the constructor reports this in no
  // other way.
  held_ = rc == 0;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// ---- Folder: everything relative to one open descriptor. ----

std::expected<Folder, std::error_code> Folder::open(const std::filesystem::path& path) {
  // A handle for addressing only (no right to list the folder needed; rights are checked at
  // each use, as they would be by path).
  int fd = open_retrying(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  // The identity is kept along with the path, so that still_at_path() can compare them later.
  return Folder(fd, path, FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)});
}

Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), id_(other.id_) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // The self-assignment check above is what keeps this from closing the descriptor that is about
    // to be taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    id_ = other.id_;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor stays with the opened folder even when that is renamed, while the path may by
// then lead elsewhere. Comparing identities tells whether both still mean the same folder; a
// failed stat counts as no.
bool Folder::still_at_path() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)} == id_;
}

std::error_code Folder::lstat_error(const std::filesystem::path& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
  return errno_code(errno);
}

size_t Folder::file_name_max() const {
  long n = ::fpathconf(fd_, _PC_NAME_MAX);
  if (n <= 0 || n > 255) return 255;
  return size_t(n);
}

// Like the free function, but the file lands in the folder held open, wherever that is now. The
// returned path is joined from the path given to open(), so it leads to the file only while
// still_at_path() holds.
std::expected<NewFile, std::error_code> Folder::create_unique_file(std::string_view prefix,
                                                                   std::string_view suffix) const {
  constexpr int TRIES = 16;
  for (int i = 0; i < TRIES; ++i) {
    std::string name(prefix);
    name += random_letters(10);
    name += suffix;
    int fd;
    do {
      fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno_code(errno));
    }
    struct stat st {};
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      ::unlinkat(fd_, name.c_str(), 0);
      return std::unexpected(errno_code(err));
    }
    return NewFile{path_ / name, FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}};
  }
  return std::unexpected(errno_code(EEXIST));
}

std::expected<OutputFile, std::error_code> Folder::open_for_writing(
    const std::filesystem::path& name) const {
  int fd;
  do {
    // There is no O_CREAT, so the file must exist already, for instance from create_unique_file().
    // O_NONBLOCK makes a pipe without a reader fail instead of waiting.
    fd = ::openat(fd_, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_code(errno));
  struct stat st {};
  // Three outcomes: the errno of a failed fstat, 0 for a regular file, and EINVAL for anything
  // else, such as a device.
  int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  // Writes block as usual from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OutputFile(fd);
}

void Folder::truncate_file(const std::filesystem::path& name) const {
  int fd;
  do {
    fd = ::openat(fd_, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd, 0);
  ::close(fd);
}

// An empty file gives 0, while nothing is returned for a missing name, a link or a folder.
std::optional<uint64_t> Folder::file_size(const std::filesystem::path& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return uint64_t(st.st_size);
}

std::error_code Folder::rename_no_replace(const std::filesystem::path& from,
                                          const std::filesystem::path& to) const {
  // The calls must work in the same folder that is passed on below, since the fallback steps
  // resolve both names against `dir`.
  const int dir = fd_;
  const NoReplaceCalls calls{
      [dir](const char* a, const char* b) {
        return int(::syscall(SYS_renameat2, dir, a, dir, b, RENAME_NOREPLACE));
      },
      [dir](const char* a, const char* b) { return ::linkat(dir, a, dir, b, 0); }};
  return rename_no_replace_in(dir, from, to, calls);
}

std::error_code Folder::write_error(const std::filesystem::path& name) const {
  return output_write_error_at(fd_, name);
}

// The same check as the free function, with the name looked up and removed through the open
// descriptor, so a folder now found at the old path is not touched.
void Folder::remove_if_same(const std::filesystem::path& name, FileId id) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)} != id) return;
  ::unlinkat(fd_, name.c_str(), 0);
}

}  // namespace pxl::platform
