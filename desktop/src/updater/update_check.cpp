// Everything before the installer download is decided from the signed manifest, so a forged or
// damaged manifest costs one small request and shows nothing to the user.
#include "updater/update_check.hpp"

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/app_info.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/installation.hpp"
#include "platform/launch.hpp"
#include "platform/private_dir.hpp"
#include "platform/text.hpp"
#include "updater/ready_update.hpp"
#include "util/digest.hpp"
#include "util/json_file.hpp"
#include "util/release_key.hpp"
#include "util/service_addresses.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

// One check at a time: two checks never download or write the installer together.
std::mutex& check_mu() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static std::mutex m;
  return m;
}

// Anything unusable (not an object, key missing, not a string) becomes "". run_check relies on
// this: an empty version counts as 0 and is never newer, and an empty url fails the https test.
std::string text_field(const nlohmann::json& manifest, const char* key) {
  if (!manifest.is_object()) return {};
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The version names a file: it must not be able to leave the private folder or cut the name
// (nor, on Windows, name a drive or another folder).
bool usable_in_file_name(std::string_view version) {
  // A name with a folder part differs from its own last component: "2.0/x" has the file name "x"
  // and is refused. The ".." test is broad and also turns away "1..2".
  const fs::path as_name = platform::path_from_bytes(version);
  return as_name.filename() == as_name &&
         version.find("..") == std::string_view::npos &&
         version.find('\0') == std::string_view::npos;
}

uint64_t unix_seconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Writes the package into the private folder under its final name, readable by the user only.
// The bytes go to a temporary name first so a half-written file never carries the name.
bool save_installer(const fs::path& dir, const std::string& name, std::string_view bytes) {
  fs::path target = dir / platform::path_from_bytes(name);
  fs::path part = dir / platform::path_from_bytes(name + ".part");
  if (!platform::write_file_synced(part, bytes)) {
    std::error_code ec;
    fs::remove(part, ec);
    return false;
  }
  std::error_code ec;
  // Permissions are set before the rename, so the final name never appears with wider ones. Any
  // failure from here on removes the temporary file.
  fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  if (!ec) ec = platform::rename_replacing(part, target);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return false;
  }
  return true;
}

// Must run with check_mu held, as check_for_update does. Once an update is ready, later checks
// return at once and do not look for a still newer version.
UpdateOutcome run_check(AppState& app) {
  if (ready_update()) return UpdateOutcome::ready;

  // The time makes the address differ from second to second, so a cache that goes by the full
  // address cannot answer with an old manifest.
  std::string address = update_manifest_url() + "?t=" + std::to_string(unix_seconds());
  auto response = app.http->get_body(address);
  if (!response) return UpdateOutcome::error;
  auto parsed = parse_json(response->body);
  if (!parsed) return UpdateOutcome::error;
  const nlohmann::json& manifest = *parsed;

  std::string version = text_field(manifest, "version");
  std::string url = text_field(manifest, "url");
  // Lower case because sha256_hex produces lower-case digits and the comparison below is exact.
  // The signed text is built from this form too.
  std::string sha256 = ascii_lower(text_field(manifest, "sha256"));
  std::string sig = text_field(manifest, "sig");
  if (!is_newer_version(version, app::VERSION)) return UpdateOutcome::latest;
  if (!url.starts_with("https://")) return UpdateOutcome::error;
  if (!usable_in_file_name(version)) return UpdateOutcome::error;
  // The signature covers the version and the hash, not the url. The download is tied to it by the
  // hash comparison further down.
  if (!release_signature_valid(update_release_text(version, sha256), sig)) {
    return UpdateOutcome::error;
  }

  std::string notes = text_field(manifest, "notes");
  emit_event(*app.events, events::update_downloading(version));
  auto installer = app.http->get_body(url);
  if (!installer) return UpdateOutcome::error;
  // get_body hands back a body whatever the status, so an error page has to be turned away here.
  if (installer->head.status < 200 || installer->head.status > 299) return UpdateOutcome::error;
  // The bytes are compared while still in memory; nothing reaches the disk unless they match.
  if (sha256_hex(installer->body) != sha256) {
    emit_event(*app.events, events::update_error());
    return UpdateOutcome::error;
  }

  fs::path dir = platform::private_temp_dir();
  if (!platform::is_private_dir(dir)) return UpdateOutcome::error;
  std::string name = installer_file_name(version);
  if (!save_installer(dir, name, installer->body)) return UpdateOutcome::error;
  // Set only after the file has its final name, and before the event, so a listener that starts
  // the install at once finds the update.
  set_ready_update(ReadyUpdate{dir / platform::path_from_bytes(name), version});
  emit_event(*app.events, events::update_ready(version, notes));

  // The installer is started without waiting for it, and the program quits only if that start
  // succeeded. Otherwise the update simply stays ready.
  if (platform::env_is_set("PXL_AUTOUPDATE") && start_ready_installer()) {
    if (app.desktop) app.desktop->quit(0);
  }
  return UpdateOutcome::ready;
}

}  // namespace

std::string_view outcome_text(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::ready: return "ready";
    case UpdateOutcome::latest: return "latest";
    case UpdateOutcome::error: return "error";
    case UpdateOutcome::package: return "package";
  }
  return "error";
}

std::vector<uint64_t> parse_version(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  std::vector<uint64_t> parts;
  for (;;) {
    size_t dot = version.find('.');
    // At the last part `dot` is npos, and substr then takes all that is left.
    std::string_view part = version.substr(0, dot);
    uint64_t n = 0;
    const char* end = part.data() + part.size();
    auto [ptr, ec] = std::from_chars(part.data(), end, n);
    // from_chars stops at the first non-digit and may already have stored a number, so `n` is
    // reset: "v1.10.3-rc" gives {1, 10, 0}.
    if (part.empty() || ec != std::errc() || ptr != end) n = 0;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer_version(std::string_view candidate, std::string_view running) {
  // Vectors compare part by part as numbers, so 1.10 is newer than 1.9. With an equal beginning
  // the longer one is greater: "1.2.0" counts as newer than "1.2".
  return parse_version(running) < parse_version(candidate);
}

std::string installer_file_name(std::string_view version) {
  return platform::update_file_name(version);
}

UpdateOutcome check_for_update(AppState& app) {
  if (app.packaged) return UpdateOutcome::package;
  std::lock_guard lock(check_mu());
  return run_check(app);
}

std::expected<void, std::string> start_ready_installer() {
  auto update = ready_update();
  if (!update) return std::unexpected(std::string("No update is ready."));
  // The opener would start even for a file that is gone; the package must still be there.
  std::error_code ec;
  if (!fs::is_regular_file(update->installer, ec)) {
    // `ec` can be clear here, for example when the path is a folder; the fixed error then supplies
    // a text.
    return std::unexpected(platform::system_error_text(
        ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return platform::spawn_detached(platform::update_install_command(update->installer));
}

void run_update_loop(AppState app, std::chrono::milliseconds first,
                     std::chrono::milliseconds every, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is always false, so a spurious wake-up goes back to waiting; only the time
    // limit or a stop request ends it. The mutex guards no data and is there because the wait
    // needs a lock.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  if (!wait(first)) return;
  for (;;) {
    // The outcome is dropped: after a failure the next round tries again. The pause counts from
    // the end of a check, and a stop requested during a check takes effect once it returns.
    check_for_update(app);
    if (!wait(every)) return;
  }
}

}  // namespace pxl
