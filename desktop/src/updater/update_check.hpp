// The update check: reads the signed manifest, downloads and verifies the installer, holds it as
// the ready update; the install starts that installer. Also the background loop that checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace pxl {

// `package`: the package manager updates this program, so nothing was checked or downloaded.
enum class UpdateOutcome { ready, latest, error, package };

// "ready", "latest", "error" or "package".
std::string_view outcome_text(UpdateOutcome outcome);

// Leading "v"s dropped, split at ".", each part a decimal u64 (0 when empty, not a number or
// too large).
std::vector<uint64_t> parse_version(std::string_view version);
// True when `candidate` is newer than `running`; a version that is the beginning of the other
// is the older one.
bool is_newer_version(std::string_view candidate, std::string_view running);

// The update package's file name for a version: "pictrel_<version>_<architecture>.deb" (the
// name the maker's server gives it too).
std::string installer_file_name(std::string_view version);

// Runs one check; checks started at the same time run one after the other, so the second
// finds the first one's ready update instead of downloading again. A packaged program
// (app.packaged) checks nothing: `package`.
UpdateOutcome check_for_update(AppState& app);

// Hands the ready package to the desktop's package installer (the program that opens .deb files)
// and does not wait for it. Ending the program is the caller's step. Fails with "No update is
// ready." or the system's text (the package is gone, the opener cannot start).
std::expected<void, std::string> start_ready_installer();

// Checks after `first`, then every `every`, until `stop` is requested.
void run_update_loop(AppState app, std::chrono::milliseconds first, std::chrono::milliseconds every,
                     std::stop_token stop);

}  // namespace pxl
