// Windows folder lookup: APPDATA, LOCALAPPDATA and USERPROFILE as the environment gives them,
// else the known-folder API (a process started without a full environment still finds them).
#include "platform/folders.hpp"

#include "platform/win/wide.hpp"

#include <shlobj.h>

#include <string>

#include "platform/env.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace pxl::platform {
namespace {

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* found = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && found != nullptr && *found != L'\0') out = fs::path(found);
  CoTaskMemFree(found);
  return out;
}

std::optional<fs::path> env_folder(const char* name) {
  if (auto v = env_raw(name)) return path_from_bytes(*v);
  return std::nullopt;
}

}  // namespace

fs::path data_base() {
  if (auto v = env_folder("APPDATA")) return *v;
  if (auto k = known_folder(FOLDERID_RoamingAppData)) return *k;
  return ".";
}

fs::path engine_base() {
  if (auto v = env_folder("LOCALAPPDATA")) return *v;
  if (auto k = known_folder(FOLDERID_LocalAppData)) return *k;
  return data_base() / "Pictrel";
}

fs::path pictures_folder() {
  if (auto v = env_folder("USERPROFILE")) return *v / "Pictures";
  // The user's own Pictures folder, wherever they moved it.
  if (auto k = known_folder(FOLDERID_Pictures)) return *k;
  if (auto k = known_folder(FOLDERID_Profile)) return *k / "Pictures";
  return "Pictures";
}

fs::path private_temp_dir() {
  // The user's temporary folder is the user's alone (its access list says so); ours sits inside
  // it, made with an access list of its own that lets in this user only.
  std::wstring temp(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(DWORD(temp.size()), temp.data());
  if (n == 0 || n > temp.size()) return engine_base() / "Pictrel" / "tmp";
  temp.resize(n);
  fs::path base = fs::path(temp) / "Pictrel";
  std::error_code ec;
  if (!fs::is_directory(base, ec)) {
    win::create_private_directory(base);
    fs::create_directories(base, ec);
  }
  return base;
}

fs::path webview_profile_dir() { return engine_base() / "Pictrel" / "webview"; }

// Earlier versions never ran on Windows: there is nothing to move.
fs::path old_webview_profile_dir() { return {}; }

void move_old_webview_profile() {}

}  // namespace pxl::platform
