// Engine location, the prepared engine command, the writable-format cache and the installer's
// helpers (tar, search, start test).
#include "engine/engine_program.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/process_names.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {

namespace {

std::mutex writable_mutex;
std::optional<std::set<std::string>> writable_cache;

std::atomic<unsigned> running_engine_children{0};

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

fs::path engine_dir() {
  fs::path dir = platform::engine_base() / "Pictrel" / "engine";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path engine_exe() {
  if (auto v = platform::env_raw("PXL_MAGICK")) return fs::path(*v);
  return engine_dir() / platform::ENGINE_PROGRAM_NAME;
}

bool engine_ready() {
  std::error_code ec;
  return fs::is_regular_file(engine_exe(), ec);
}

platform::ProcessSpec engine_command() {
  platform::ProcessSpec cmd;
  fs::path exe = engine_exe();
  // A bare name would be looked up on PATH; run the very file that engine_ready checked.
  if (exe.string().find('/') == std::string::npos) exe = fs::path(".") / exe;
  cmd.program = exe;
  fs::path folder = exe.parent_path();
  if (!folder.empty()) {
    cmd.env.emplace_back("MAGICK_HOME", folder.string());
    cmd.env.emplace_back("MAGICK_CONFIGURE_PATH", folder.string());
  }
  cmd.stdin_mode = platform::Stream::null;
  cmd.stdout_mode = platform::Stream::capture;
  cmd.stderr_mode = platform::Stream::capture;
  return cmd;
}

std::string engine_input_spec(const fs::path& path) {
  return path_text(path) + "[0]";
}

EngineThreadShare::EngineThreadShare() {
  unsigned running = running_engine_children.fetch_add(1) + 1;
  limit_ = std::max(1u, platform::processor_count() / running);
}

EngineThreadShare::~EngineThreadShare() {
  running_engine_children.fetch_sub(1);
}

void EngineThreadShare::apply(platform::ProcessSpec& command) const {
  command.env.emplace_back("MAGICK_THREAD_LIMIT", std::to_string(limit_));
}

std::expected<platform::ProcessOutput, std::string> run_engine(
    const std::vector<std::string>& args) {
  platform::ProcessSpec cmd = engine_command();
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  EngineThreadShare share;
  share.apply(cmd);
  return platform::run_process(cmd);
}

std::set<std::string> parse_writable_formats(std::string_view listing) {
  std::set<std::string> formats;
  std::string text = utf8_lossy(listing);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split_ws(line);
    if (fields.size() < 3 || fields[2].size() != 3 || fields[2][1] != 'w') continue;
    std::string_view name = fields[0];
    while (name.ends_with('*')) name.remove_suffix(1);
    // A name of stars alone names nothing.
    if (name.empty()) continue;
    formats.insert(ascii_upper(name));
  }
  return formats;
}

std::set<std::string> engine_writable_formats() {
  {
    std::lock_guard lock(writable_mutex);
    if (writable_cache) return *writable_cache;
  }
  auto run = run_engine({"-list", "format"});
  if (!run) return {};
  std::set<std::string> formats = parse_writable_formats(run->out);
  if (!formats.empty()) {
    std::lock_guard lock(writable_mutex);
    writable_cache = formats;
  }
  return formats;
}

void reset_writable_formats_cache() {
  std::lock_guard lock(writable_mutex);
  writable_cache.reset();
}

std::optional<fs::path> find_engine_exe(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    // A linked folder is not entered: an archive may hold a link that loops back up.
    fs::file_status st = entry.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (auto found = find_engine_exe(entry.path())) return found;
      continue;
    }
    std::string name = ascii_lower(file_name_text(entry.path()));
    if (name == "magick" || name == "magick.exe") return entry.path();
  }
  return std::nullopt;
}

std::expected<bool, std::string> run_tar(const fs::path& archive, const fs::path& destination) {
  // Windows has a tar.exe under SystemRoot; here bsdtar from PATH reads both ZIP and 7z.
  platform::ProcessSpec cmd;
  cmd.program = platform::TAR_PROGRAM;
  cmd.args = {"-xf", archive.string(), "-C", destination.string()};
  cmd.stdin_mode = platform::Stream::inherit;
  cmd.stdout_mode = platform::Stream::inherit;
  cmd.stderr_mode = platform::Stream::inherit;
  auto run = platform::run_process(cmd);
  if (!run) return std::unexpected(run.error());
  return run->success();
}

bool test_engine() {
  auto run = run_engine({"-version"});
  return run && run->success();
}

}  // namespace pxl
