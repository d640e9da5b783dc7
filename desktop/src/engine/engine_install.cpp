// The downloaded engine is a program that is then run, so nothing is unpacked or kept unless its
// SHA-256 matches a digest we trust: one signed with the release key for the maker's archive, the
// release listing's own digest for the project's asset.
#include "engine/engine_install.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "engine/engine_program.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/process_names.hpp"
#include "platform/text.hpp"
#include "util/release_key.hpp"
#include "util/digest.hpp"
#include "util/json_file.hpp"
#include "util/service_addresses.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

constexpr std::chrono::seconds DOWNLOAD_LIMIT{1800};
constexpr double PROGRESS_INTERVAL = 0.2;
// Where an AppImage's unpacked tree lives in the engine folder.
constexpr const char* APPIMAGE_TREE = "appimage";
constexpr std::chrono::minutes APPIMAGE_EXTRACT_LIMIT{10};

// One install at a time, callers served in the order they arrived.
class FairLock {
 public:
  void lock() {
    std::unique_lock lock(mu_);
    uint64_t ticket = next_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard lock(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

FairLock& engine_lock() {
  static FairLock lock;
  return lock;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string status_text(const HttpHead& head) {
  std::string text = "HTTP " + std::to_string(head.status);
  if (!head.reason.empty()) text += " " + head.reason;
  return text;
}

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string json_text(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The digest the maker signed for its archive, from the small manifest beside it.
std::expected<std::string, std::string> signed_maker_digest(const HttpClient& http) {
  auto response = http.get_body(download_host() + "/pxl/engine/magick.json",
                                HttpOptions{DOWNLOAD_LIMIT});
  if (!response) return std::unexpected(response.error());
  if (response->head.status < 200 || response->head.status > 299) {
    return std::unexpected(status_text(response->head));
  }
  nlohmann::json manifest = parse_json(response->body).value_or(nullptr);
  std::string digest = ascii_lower(json_text(manifest, "sha256"));
  if (!is_sha256_hex(digest) ||
      !release_signature_valid(engine_release_text(digest), json_text(manifest, "sig"))) {
    return std::unexpected(std::string(ENGINE_NOT_VERIFIED));
  }
  return digest;
}

// Writes the body to the download file as it arrives, hashing it and sending progress.
class Download {
 public:
  Download(AppState& app, fs::path file) : app_(app), file_(std::move(file)) {}

  bool on_head(const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      error_ = status_text(head);
      return false;
    }
    expected_ = head.content_length.value_or(0);
    return open();
  }

  bool on_chunk(std::string_view chunk) {
    received_ += chunk.size();
    if (std::error_code ec =
            out_->write_all(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())) {
      error_ = platform::system_error_text(ec);
      return false;
    }
    hash_.update(chunk);
    double now = wall_seconds();
    if (now - last_event_ > PROGRESS_INTERVAL) {
      double pct = expected_ > 0 ? static_cast<double>(received_) * 100.0 /
                                       static_cast<double>(expected_)
                                 : 0.0;
      emit_logged_event(*app_.events, events::engine_progress(pct, received_, expected_));
      last_event_ = now;
    }
    return true;
  }

  // Closes the file; false (with the error set) when the last writes did not reach it.
  bool finish() {
    // An empty body: the file is still created, as for any other answer.
    if (!out_ && !open()) return false;
    if (std::error_code ec = out_->close()) {
      error_ = platform::system_error_text(ec);
      return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }
  uint64_t received() const { return received_; }
  uint64_t expected() const { return expected_; }
  std::string digest() { return hash_.finish_hex(); }

 private:
  bool open() {
    auto file = platform::OutputFile::create(file_);
    if (!file) {
      error_ = platform::system_error_text(file.error());
      return false;
    }
    out_.emplace(std::move(*file));
    return true;
  }

  AppState& app_;
  fs::path file_;
  std::optional<platform::OutputFile> out_;
  std::string error_;
  uint64_t expected_ = 0;
  uint64_t received_ = 0;
  double last_event_ = 0;
  Sha256 hash_;
};

std::string fs_error_text(const std::error_code& ec) {
  return platform::system_error_text(ec);
}

// Moves `from` to `to`, replacing; copies when the move fails.
std::expected<void, std::string> move_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(fs_error_text(ec));
  return {};
}

void make_runnable(const fs::path& program) {
  std::error_code ec;
  fs::permissions(program,
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec |
                      fs::perms::owner_read,
                  fs::perm_options::add, ec);
}

// True for a plain file that is not a link: links in a download could point anywhere (a shell, a
// user's own file) and are never kept, run or given permissions.
bool is_plain_file(const fs::path& path) {
  return platform::entry_kind(path) == platform::EntryKind::file;
}

// Starts with a fresh, empty unpack folder.
std::expected<void, std::string> fresh_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  ec.clear();
  fs::create_directory(folder, ec);
  if (ec) return std::unexpected(fs_error_text(ec));
  return {};
}

// Unpacks into `unpack` and moves the program's folder's kept files into the engine folder.
std::expected<void, std::string> unpack_and_keep(const fs::path& archive, const fs::path& unpack,
                                                 const fs::path& dir) {
  if (auto made = fresh_folder(unpack); !made) return made;

  std::expected<bool, std::string> unpacked;
  try {
    unpacked = run_tar(archive, unpack);
  } catch (const std::exception&) {
    unpacked = std::unexpected(std::string("The unpacking stopped unexpectedly."));
  }
  if (!unpacked) return std::unexpected(unpacked.error());
  if (!*unpacked) return std::unexpected(std::string("Could not unpack the engine."));

  auto exe = find_engine_exe(unpack);
  if (!exe) {
    return std::unexpected(std::string(platform::ENGINE_PROGRAM_NAME) +
                           " was not in the download");
  }
  if (!is_plain_file(*exe)) return std::unexpected(std::string(ENGINE_NOT_PLAIN));
  std::error_code ec;
  fs::directory_iterator it(exe->parent_path(), ec);
  if (ec) return std::unexpected(fs_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fs_error_text(ec));
    const fs::directory_entry& entry = *it;
    std::string name = platform::path_bytes(entry.path().filename());
    if (!is_kept_engine_file(name) || !is_plain_file(entry.path())) continue;
    fs::path target = dir / entry.path().filename();
    auto moved = move_or_copy(entry.path(), target);
    if (!moved) return moved;
  }
  return {};
}

// The unpacked tree is deleted whatever happened, so a failed attempt leaves no half tree.
std::expected<void, std::string> unpack_archive(const fs::path& archive, const fs::path& dir) {
  fs::path unpack = dir / "unpack";
  auto kept = unpack_and_keep(archive, unpack, dir);
  std::error_code ec;
  fs::remove_all(unpack, ec);
  return kept;
}

// An AppImage is a program with its libraries and configuration packed inside; run as it is it
// needs FUSE, which stock desktops lack. Its own runtime unpacks it without FUSE, once, into
// the engine folder; the program is then a link to the tree's entry point, so no run mounts
// anything. Runs the (verified) download itself.
std::expected<void, std::string> extract_appimage(const fs::path& image, const fs::path& dir) {
  fs::path unpack = dir / "unpack";
  if (auto made = fresh_folder(unpack); !made) return made;
  make_runnable(image);
  platform::ProcessSpec cmd;
  cmd.program = image;
  cmd.args = {"--appimage-extract"};
  cmd.working_dir = unpack;
  cmd.stdout_mode = platform::Stream::null;
  cmd.stderr_mode = platform::Stream::capture;
  auto run = platform::run_process(cmd, APPIMAGE_EXTRACT_LIMIT);
  if (!run) return std::unexpected(run.error());
  fs::path tree = unpack / "squashfs-root";
  fs::path entry = tree / "AppRun";
  std::error_code ec;
  if (!run->success() || !fs::is_directory(fs::symlink_status(tree, ec))) {
    return std::unexpected(std::string("Could not unpack the engine."));
  }
  // The entry point may be a link, but only to a file inside the tree.
  fs::path resolved = fs::weakly_canonical(entry, ec);
  fs::path root = fs::weakly_canonical(tree, ec);
  auto [end, rest] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (ec || end != root.end() || !fs::is_regular_file(resolved, ec)) {
    return std::unexpected(std::string(ENGINE_NOT_PLAIN));
  }
  fs::path installed = dir / APPIMAGE_TREE;
  fs::remove_all(installed, ec);
  ec.clear();
  fs::rename(tree, installed, ec);
  if (ec) return std::unexpected(fs_error_text(ec));
  fs::path program = dir / platform::ENGINE_PROGRAM_NAME;
  fs::remove(program, ec);
  ec.clear();
  fs::create_symlink(fs::path(APPIMAGE_TREE) / "AppRun", program, ec);
  if (ec) return std::unexpected(fs_error_text(ec));
  return {};
}

std::expected<void, std::string> install_appimage(const fs::path& image, const fs::path& dir) {
  auto extracted = extract_appimage(image, dir);
  std::error_code ec;
  fs::remove_all(dir / "unpack", ec);
  return extracted;
}

std::expected<void, std::string> attempt(AppState& app, const EngineSource& source,
                                         const fs::path& dir, const fs::path& file) {
  // What the archive must hash to, known before a single byte of it is fetched.
  std::string trusted_digest;
  if (source.kind == EngineSource::Kind::maker) {
    auto digest = signed_maker_digest(*app.http);
    if (!digest) return std::unexpected(digest.error());
    trusted_digest = *digest;
  } else {
    if (!is_sha256_hex(source.sha256)) return std::unexpected(std::string(ENGINE_NOT_VERIFIED));
    trusted_digest = source.sha256;
  }

  Download download(app, file);
  auto outcome = app.http->get(
      source.url, HttpOptions{DOWNLOAD_LIMIT},
      [&](const HttpHead& head) { return download.on_head(head); },
      [&](std::string_view chunk) { return download.on_chunk(chunk); });
  if (!download.error().empty()) return std::unexpected(download.error());
  if (!outcome) return std::unexpected(outcome.error());
  if (!download.finish()) return std::unexpected(download.error());
  if (download.expected() > 0 && download.received() != download.expected()) {
    return std::unexpected(std::string("The download was cut off."));
  }
  if (download.digest() != trusted_digest) return std::unexpected(std::string(ENGINE_NOT_VERIFIED));

  fs::path program = dir / platform::ENGINE_PROGRAM_NAME;
  if (source.kind == EngineSource::Kind::release && platform::ENGINE_RELEASE_IS_APPIMAGE) {
    auto installed = install_appimage(file, dir);
    if (!installed) return installed;
  } else {
    auto unpacked = unpack_archive(file, dir);
    if (!unpacked) return unpacked;
    make_runnable(program);
    // A tree left by an earlier AppImage install is no longer what runs.
    std::error_code ec;
    fs::remove_all(dir / APPIMAGE_TREE, ec);
  }

  bool works = false;
  try {
    works = test_engine();
  } catch (const std::exception&) {
    works = false;
  }
  if (!works) {
    std::error_code ec;
    fs::remove(program, ec);
    fs::remove_all(dir / APPIMAGE_TREE, ec);
    return std::unexpected(std::string("The engine does not run on this PC."));
  }
  return {};
}

}  // namespace

bool is_kept_engine_file(const std::string& name) {
  std::string lower = ascii_lower(name);
  if (lower == platform::ENGINE_PROGRAM_NAME) return true;
  // Shared libraries, versioned or not: libMagickCore-7.Q16HDRI.so.10, CORE_RL_MagickCore_.dll
  const std::string library = platform::SHARED_LIBRARY_SUFFIX;
  if (lower.ends_with(library) || lower.find(library + ".") != std::string::npos) return true;
  return lower.ends_with(".xml") || lower.ends_with(".icc") || lower.ends_with(".txt");
}

std::vector<EngineSource> engine_sources(const HttpClient& http) {
  std::vector<EngineSource> sources;
  sources.push_back(
      {EngineSource::Kind::maker, download_host() + "/pxl/engine/magick.zip", "zip", ""});

  auto listing = http.get_body(releases_api() + "/repos/ImageMagick/ImageMagick/releases/latest");
  if (!listing) return sources;
  nlohmann::json release = parse_json(listing->body).value_or(nullptr);
  if (!release.is_object()) return sources;
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return sources;
  for (const auto& asset : *assets) {
    if (!asset.is_object()) continue;
    auto name = asset.find("name");
    auto url = asset.find("browser_download_url");
    if (name == asset.end() || !name->is_string() || url == asset.end() || !url->is_string()) {
      continue;
    }
    if (!name->get<std::string>().ends_with(platform::ENGINE_RELEASE_ASSET_SUFFIX)) continue;
    std::string digest = json_text(asset, "digest");
    std::string sha256 = digest.starts_with("sha256:") ? ascii_lower(digest.substr(7)) : "";
    sources.push_back({EngineSource::Kind::release, url->get<std::string>(),
                       platform::ENGINE_RELEASE_EXTENSION, sha256});
    break;
  }
  return sources;
}

std::string engine_install_failure(const std::string& last_error) {
  std::string text = "The extra-formats engine could not be installed";
  if (last_error.empty()) {
    text += ".";
  } else {
    text += ": " + last_error;
    if (!text.ends_with('.')) text += ".";
  }
  return text + " " + platform::SYSTEM_ENGINE_HINT;
}

std::expected<void, std::string> ensure_engine(AppState& app) {
  std::lock_guard lock(engine_lock());
  // The search runs first every time, so an ImageMagick installed since the last try is used
  // without any download.
  if (engine_ready()) {
    emit_logged_event(*app.events, events::engine_ready(engine_description()));
    return {};
  }
  // The package manager supplies the engine of a packaged program: nothing is fetched, and the
  // page says which package to install.
  if (app.packaged) {
    emit_logged_event(*app.events, events::engine_missing(ENGINE_MISSING_TEXT));
    return std::unexpected(std::string(ENGINE_MISSING_TEXT));
  }
  emit_logged_event(*app.events, events::engine_download_started());
  fs::path dir = engine_dir();
  std::error_code made;
  fs::create_directories(dir, made);
  std::string last_error;
  for (const auto& source : engine_sources(*app.http)) {
    fs::path file = dir / platform::path_from_bytes("magick-download." + source.extension);
    auto done = attempt(app, source, dir, file);
    last_error = done ? std::string() : done.error();
    std::error_code ec;
    fs::remove(file, ec);
    if (done) break;
  }
  if (engine_ready() && last_error.empty()) {
    reset_writable_formats_cache();
    emit_logged_event(*app.events, events::engine_ready(engine_description()));
    return {};
  }
  emit_logged_event(*app.events, events::engine_error(last_error, platform::SYSTEM_ENGINE_HINT));
  return std::unexpected(engine_install_failure(last_error));
}

}  // namespace pxl
