// Launch plans for the Windows shell: files, folders and links are opened by ShellExecuteW and
// items shown selected by SHOpenFolderAndSelectItems, never through a command line that Explorer
// would parse again (its "/select," syntax splits at commas).
#include "platform/launch_plan.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace pxl::platform {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

// The shell takes backslashes only.
std::string with_backslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string parent_of(const std::string& path) {
  fs::path p = path_from_bytes(path);
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return path;
  return path_bytes(parent);
}

}  // namespace

std::string file_uri(std::string_view absolute_path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file:///";
  for (unsigned char c : absolute_path) {
    if (c == '\\') c = '/';
    if (unreserved(c) || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

LaunchPlan open_path_plan(const std::string& given, bool select, bool play, PathKind kind) {
  if (given.empty()) return {};
  const std::string path = with_backslashes(given);
  if (play && kind == PathKind::file) return {{SHELL_OPEN, path}, {}};
  if (select && kind != PathKind::missing && path_from_bytes(path).is_absolute()) {
    return {{SHELL_SELECT, path}, {SHELL_OPEN, parent_of(path)}};
  }
  if (kind == PathKind::file) return {{SHELL_OPEN, parent_of(path)}, {}};
  return {{SHELL_OPEN, path}, {}};
}

LaunchPlan open_url_plan(std::string_view url) {
  if (url.size() < 8 || !url.starts_with("https://")) return {};
  return {{SHELL_OPEN, std::string(url)}, {}};
}

PathKind path_kind(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path_from_bytes(path), ec);
  if (ec || !fs::exists(st)) return PathKind::missing;
  if (fs::is_regular_file(st)) return PathKind::file;
  if (fs::is_directory(st)) return PathKind::folder;
  return PathKind::other;
}

}  // namespace pxl::platform
