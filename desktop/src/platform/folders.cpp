// Linux folder lookup following the XDG base directory rules.
#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/env.hpp"

namespace fs = std::filesystem;

namespace pxl::platform {
namespace {

// An empty HOME counts as unset, so callers move on to their next choice instead of building a
// path relative to the working directory.
std::optional<fs::path> home() {
  auto h = env_raw("HOME");
  if (h && !h->empty()) return fs::path(*h);
  return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg(const char* name) {
  auto v = env_raw(name);
  if (v && !v->empty() && v->front() == '/') return fs::path(*v);
  return std::nullopt;
}

fs::path xdg_config_home() {
  if (auto x = xdg("XDG_CONFIG_HOME")) return *x;
  if (auto h = home()) return *h / ".config";
  return ".";
}

// Reads XDG_PICTURES_DIR from user-dirs.dirs ("$HOME/Pictures" style values).
std::optional<fs::path> xdg_pictures() {
  std::ifstream in(xdg_config_home() / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_PICTURES_DIR=";
  while (std::getline(in, line)) {
    // The first line that starts with the key decides: each path below returns, so later entries
    // are not read.
    if (!line.starts_with(key)) continue;
    std::string v = line.substr(key.size());
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME")) {
      auto h = home();
      if (!h) return std::nullopt;
      // Drops the five characters of "$HOME": with HOME=/home/u, "$HOME/Pictures" becomes
      // "/home/u/Pictures".
      v = h->string() + v.substr(5);
    }
    // Giving nothing here lets pictures_folder fall back to Pictures under the home folder.
    if (v.empty() || v.front() != '/') return std::nullopt;
    // A pictures folder equal to the home folder means "not configured".
    if (auto h = home(); h && fs::path(v).lexically_normal() == h->lexically_normal()) {
      return std::nullopt;
    }
    return fs::path(v);
  }
  return std::nullopt;
}

}  // namespace

fs::path data_base() {
  // Taken as it stands, without the absolute-path check that xdg() applies.
  if (auto v = env_raw("APPDATA")) return fs::path(*v);
  return xdg_config_home();
}

fs::path engine_base() {
  if (auto v = env_raw("LOCALAPPDATA")) return fs::path(*v);
  if (auto x = xdg("XDG_DATA_HOME")) return *x;
  if (auto h = home()) return *h / ".local" / "share";
  return data_base() / "Pictrel";
}

fs::path pictures_folder() {
  if (auto v = env_raw("USERPROFILE")) return fs::path(*v) / "Pictures";
  if (auto p = xdg_pictures()) return *p;
  if (auto h = home()) return *h / "Pictures";
  return "Pictures";
}

fs::path private_temp_dir() {
  fs::path base;
  if (auto r = xdg("XDG_RUNTIME_DIR")) {
    base = *r / "pictrel";
  } else if (auto x = xdg("XDG_CACHE_HOME")) {
    base = *x / "pictrel" / "tmp";
  } else if (auto h = home()) {
    base = *h / ".cache" / "pictrel" / "tmp";
  } else {
    base = engine_base() / "Pictrel" / "tmp";
  }
  std::error_code ec;
  // New folders get their mode from the umask, so the chmod has to come after this; it sets the
  // mode of the last folder alone, not of its parents. The path is returned even when creation
  // fails.
  fs::create_directories(base, ec);
  ::chmod(base.c_str(), 0700);
  return base;
}

fs::path webview_profile_dir() {
  if (auto x = xdg("XDG_CACHE_HOME")) return *x / "pictrel" / "webview";
  if (auto h = home()) return *h / ".cache" / "pictrel" / "webview";
  return data_base() / "Pictrel" / "webview";
}

fs::path old_webview_profile_dir() {
  if (auto x = xdg("XDG_DATA_HOME")) return *x / "pictrel" / "webview";
  if (auto h = home()) return *h / ".local" / "share" / "pictrel" / "webview";
  return {};
}

void move_old_webview_profile() {
  fs::path old = old_webview_profile_dir();
  std::error_code ec;
  // symlink_status does not follow links, so a link at the old place is left alone. With no old
  // folder this does nothing, which makes repeated calls harmless.
  if (old.empty() || !fs::is_directory(fs::symlink_status(old, ec))) return;
  fs::path now = webview_profile_dir();
  // A profile already at the new place wins; the old one is then deleted, not merged.
  if (!fs::exists(now, ec)) {
    fs::create_directories(now.parent_path(), ec);
    // This can fail when the two places lie on different file systems; the old profile is then
    // dropped below.
    fs::rename(old, now, ec);
  }
  // Whatever could not move is a cache and a copy of the theme choice: not worth two places.
  fs::remove_all(old, ec);
  fs::remove(old.parent_path(), ec);  // only when empty
}

}  // namespace pxl::platform
