// The user's folders: where the data folder, the engine folder and the default output folder
// live. APPDATA, LOCALAPPDATA and USERPROFILE win when set; otherwise the XDG locations.
#pragma once

#include <filesystem>

namespace pxl::platform {

// Base of the data folder: APPDATA; else XDG_CONFIG_HOME; else ~/.config; else ".".
std::filesystem::path data_base();
// Base of the engine folder: LOCALAPPDATA; else XDG_DATA_HOME; else ~/.local/share; else the
// data folder.
std::filesystem::path engine_base();
// The user's pictures folder: USERPROFILE/Pictures; else the XDG pictures folder (user-dirs.dirs);
// else ~/Pictures; else the relative "Pictures".
std::filesystem::path pictures_folder();
// A private per-user folder (mode 0700) for downloads that are run later; created on demand.
std::filesystem::path private_temp_dir();
// Per-user folder of the web view's own profile (its cache and local storage): a cache, so under
// XDG_CACHE_HOME (~/.cache/pictrel/webview).
std::filesystem::path webview_profile_dir();
// Where earlier versions kept it (~/.local/share/pictrel/webview); empty when there is no home.
std::filesystem::path old_webview_profile_dir();
// Moves an earlier version's profile to its place (or drops it), leaving no empty folder behind.
void move_old_webview_profile();

}  // namespace pxl::platform
