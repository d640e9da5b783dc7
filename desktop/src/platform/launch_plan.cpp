// Launch plans for the Linux desktop: xdg-open for files, folders and links, and the
// org.freedesktop.FileManager1 D-Bus interface (through gdbus) to show an item selected.
#include "platform/launch_plan.hpp"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace pxl::platform {
namespace {

constexpr const char* OPENER = "xdg-open";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

// A path as one argument that no program reads as an option.
std::string as_argument(const std::string& path) {
  if (path.starts_with('-')) return "./" + path;
  return path;
}

std::string parent_of(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty() || parent == fs::path(path)) return path;
  return parent.string();
}

std::vector<std::string> open_with_default(const std::string& path) {
  return {OPENER, as_argument(path)};
}

}  // namespace

std::string file_uri(std::string_view absolute_path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

LaunchPlan open_path_plan(const std::string& path, bool select, bool play, PathKind kind) {
  if (path.empty()) return {};
  if (play && kind == PathKind::file) return {open_with_default(path), {}};
  if (select && kind != PathKind::missing && path.starts_with('/')) {
    // The array and the startup id are GVariant text; the URI is percent-encoded, so the
    // quotes around it cannot be closed from inside.
    return {{"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
             "--object-path", "/org/freedesktop/FileManager1", "--method",
             "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", "''"},
            open_with_default(parent_of(path))};
  }
  if (kind == PathKind::file) return {open_with_default(parent_of(path)), {}};
  return {open_with_default(path), {}};
}

LaunchPlan open_url_plan(std::string_view url) {
  if (url.size() < 8 || !url.starts_with("https://")) return {};
  return {{OPENER, std::string(url)}, {}};
}

PathKind path_kind(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return PathKind::missing;
  if (fs::is_regular_file(st)) return PathKind::file;
  if (fs::is_directory(st)) return PathKind::folder;
  return PathKind::other;
}

}  // namespace pxl::platform
