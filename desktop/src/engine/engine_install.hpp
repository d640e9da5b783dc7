// Downloading and installing the engine program: the source list (the maker's server, then the
// engine project's latest release), the verified download with progress, unpacking, keeping the
// program's files and the start test, one install at a time.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"

namespace pxl {

inline constexpr const char* ENGINE_INSTALL_FAILED =
    "Could not download the extra-formats engine. Check your internet connection and try again.";
inline constexpr const char* ENGINE_NOT_VERIFIED =
    "The engine download could not be checked, so it was not installed.";

struct EngineSource {
  enum class Kind { maker, release };
  Kind kind = Kind::maker;
  std::string url;
  // Names the download file only ("zip", "AppImage").
  std::string extension;
  // The release listing's digest of the asset (lower-case hex); empty when it gave none.
  std::string sha256;
};

// The maker's server, then the latest release's asset when the lookup finds one.
std::vector<EngineSource> engine_sources(const HttpClient& http);

// Installs the engine unless it is there; pushes "engine" events. The error is
// ENGINE_INSTALL_FAILED; the event carries the last source's own text.
std::expected<void, std::string> ensure_engine(AppState& app);

// Whether a file of the unpacked archive is kept beside the program (the program itself, its
// shared libraries and its configuration files).
bool is_kept_engine_file(const std::string& name);

}  // namespace pxl
