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

inline constexpr const char* ENGINE_NOT_VERIFIED =
    "The engine download could not be checked, so it was not installed.";
inline constexpr const char* ENGINE_NOT_PLAIN =
    "The engine in the download is a link, not a program, so it was not installed.";

// The one text for a packaged program without the system's ImageMagick (the page's engine area,
// its format picker and its rows say the same).
inline constexpr const char* ENGINE_MISSING_TEXT =
    "HEIC, AVIF, PSD, SVG and RAW need ImageMagick: install the imagemagick package, then press "
    "Try again.";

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

// Installs the engine unless one is found (engine_ready); pushes "engine" events. The error is
// engine_install_failure(last source's text); the "error" event carries that text and the
// platform's hint on getting an engine another way. A packaged program (app.packaged) downloads
// nothing: without an engine it pushes "missing" and fails with ENGINE_MISSING_TEXT.
std::expected<void, std::string> ensure_engine(AppState& app);
// "The extra-formats engine could not be installed: <last error>." and the hint.
std::string engine_install_failure(const std::string& last_error);

// Whether a file of the unpacked archive is kept beside the program (the program itself, its
// shared libraries and its configuration files).
bool is_kept_engine_file(const std::string& name);

}  // namespace pxl
