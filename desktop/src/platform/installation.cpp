// The package marker sits beside the installed program, so a copy of the program elsewhere (a
// build tree, a test's fake prefix) answers for its own prefix, not for /usr.
#include "platform/installation.hpp"

#include "platform/process_names.hpp"

namespace fs = std::filesystem;

namespace pxl::platform {

fs::path program_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

bool installed_by_package_at(const fs::path& program) {
  if (program.empty() || !program.has_parent_path()) return false;
  std::error_code ec;
  return fs::is_regular_file(program.parent_path().parent_path() / PACKAGE_MARKER, ec);
}

bool installed_by_package() {
  static const bool packaged = installed_by_package_at(program_path());
  return packaged;
}

std::string update_file_name(std::string_view version) {
  return "pictrel_" + std::string(version) + "_" + PACKAGE_ARCHITECTURE + ".deb";
}

std::vector<std::string> update_install_command(const fs::path& file) {
  return {PACKAGE_OPENER, file.string()};
}

}  // namespace pxl::platform
