// Windows: the program's own file from its module; there is no package of ours here, so the
// engine and updates are always the program's own downloads.
#include "platform/installation.hpp"

#include "platform/win/wide.hpp"

#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace pxl::platform {

fs::path program_path() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return fs::path(name);
    }
    name.resize(name.size() * 2);
  }
}

bool installed_by_package_at(const fs::path& program) {
  if (program.empty() || !program.has_parent_path()) return false;
  std::error_code ec;
  return fs::is_regular_file(program.parent_path().parent_path() / PACKAGE_MARKER, ec);
}

bool installed_by_package() { return false; }

std::string update_file_name(std::string_view version) {
  return "Pictrel-setup-" + std::string(version) + ".exe";
}

std::vector<std::string> update_install_command(const fs::path& file) {
  return {path_bytes(file), "/S"};
}

}  // namespace pxl::platform
