// The system search runs on every readiness check, so it only stats files; each program's
// "-version" is asked once and remembered by the file's identity, which changes when the package
// manager installs, upgrades or removes it.
#include "engine/engine_search.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_names.hpp"
#include "platform/text.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

constexpr std::chrono::seconds VERSION_LIMIT{10};

// Version 6 as distributions install it: the plain names, then Debian's and Ubuntu's suffixed
// ones (which stay when `convert` is taken by another package through the alternatives).
constexpr std::pair<const char*, const char*> IM6_PAIRS[] = {
    {"convert", "identify"},
    {"convert-im6.q16", "identify-im6.q16"},
    {"convert-im6.q16hdri", "identify-im6.q16hdri"},
    {"convert-im6", "identify-im6"},
};

using FileKey = std::tuple<uint64_t, uint64_t, uint64_t, int64_t>;

std::mutex banner_mutex;
std::map<FileKey, std::optional<EngineBanner>> banner_cache;

std::optional<FileKey> runnable_file_key(const fs::path& program) {
  auto stamp = platform::runnable_file(program);
  if (!stamp) return std::nullopt;
  return FileKey{stamp->id.device, stamp->id.inode, stamp->size, stamp->modified_ns};
}

std::optional<EngineBanner> ask_banner(const fs::path& program) {
  platform::ProcessSpec cmd;
  cmd.program = program;
  cmd.args = {"-version"};
  cmd.stdout_mode = platform::Stream::capture;
  cmd.stderr_mode = platform::Stream::null;
  auto run = platform::run_process(cmd, VERSION_LIMIT);
  if (!run || !run->success()) return std::nullopt;
  return parse_version_banner(run->out);
}

}  // namespace

std::vector<fs::path> path_folders(std::string_view search_path) {
  std::vector<fs::path> folders;
  // An empty entry means the current folder, which is no place to pick a program from; nor is
  // any other relative one.
  for (std::string_view item : split_nonempty(search_path, platform::PATH_LIST_SEPARATOR)) {
    fs::path folder = platform::path_from_bytes(item);
    if (folder.is_absolute()) folders.push_back(std::move(folder));
  }
  return folders;
}

std::optional<EngineBanner> parse_version_banner(std::string_view output) {
  constexpr std::string_view MARK = "ImageMagick ";
  size_t line_end = output.find('\n');
  std::string_view first = output.substr(0, line_end);
  size_t at = first.find(MARK);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = first.substr(at + MARK.size());
  std::string_view version = rest.substr(0, rest.find(' '));
  EngineBanner banner;
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), banner.major);
  if (ec != std::errc() || end == version.data() || banner.major < 6) return std::nullopt;
  banner.version = std::string(version);
  return banner;
}

std::optional<EngineBanner> program_banner(const fs::path& program) {
  auto key = runnable_file_key(program);
  if (!key) return std::nullopt;
  {
    std::lock_guard lock(banner_mutex);
    auto it = banner_cache.find(*key);
    if (it != banner_cache.end()) return it->second;
  }
  // Asked outside the lock: two callers may both ask once, which costs nothing but time.
  auto banner = ask_banner(program);
  std::lock_guard lock(banner_mutex);
  banner_cache[*key] = banner;
  return banner;
}

std::optional<EngineProgram> find_system_engine(std::string_view search_path) {
  if (!platform::SEARCHES_SYSTEM_ENGINE) return std::nullopt;
  auto folders = path_folders(search_path);
  for (const auto& folder : folders) {
    fs::path magick = folder / "magick";
    auto banner = program_banner(magick);
    if (banner && banner->major >= 7) {
      return EngineProgram{EngineOrigin::system, EngineDialect::im7, magick, {}, banner->version};
    }
  }
  for (const auto& folder : folders) {
    for (auto [convert_name, identify_name] : IM6_PAIRS) {
      fs::path convert = folder / convert_name;
      fs::path identify = folder / identify_name;
      if (!runnable_file_key(identify)) continue;
      auto banner = program_banner(convert);
      if (!banner) continue;
      return EngineProgram{EngineOrigin::system, EngineDialect::im6, convert, identify,
                           banner->version};
    }
  }
  return std::nullopt;
}

}  // namespace pxl
