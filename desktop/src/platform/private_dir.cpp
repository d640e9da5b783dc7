// lstat, so a link put in place of the folder is never accepted.
#include "platform/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace pxl::platform {

bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace pxl::platform
