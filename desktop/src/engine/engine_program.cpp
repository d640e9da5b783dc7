// Engine location and search, the prepared engine command, the writable-format cache and the
// installer's helpers (tar, search, start test).
#include "engine/engine_program.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/engine_dialect.hpp"
#include "engine/engine_input.hpp"
#include "engine/engine_sandbox.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/installation.hpp"
#include "platform/process.hpp"
#include "platform/process_names.hpp"
#include "platform/text.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {

namespace {

struct EngineFormats {
  std::set<std::string> read;
  std::set<std::string> write;
};
struct FormatsCache {
  fs::path program;
  EngineFormats formats;
};
std::mutex writable_mutex;
std::optional<FormatsCache> writable_cache;

// The formats people look for first, in the order the page names them: (the name shown, the
// name the engine lists). Camera RAW files go through the DNG coder.
constexpr std::pair<const char*, const char*> NOTABLE_READS[] = {
    {"HEIC", "HEIC"}, {"AVIF", "AVIF"},     {"RAW", "DNG"},       {"PSD", "PSD"}, {"SVG", "SVG"},
    {"PDF", "PDF"},   {"JPEG XL", "JXL"},   {"JPEG 2000", "JP2"}, {"XCF", "XCF"},
};

std::atomic<unsigned> running_engine_children{0};

// The engine named or downloaded, taken as ImageMagick 7 (the command lines the engine folder's
// download and PXL_MAGICK's program are made for).
EngineProgram configured_engine() {
  EngineOrigin origin =
      platform::env_is_set("PXL_MAGICK") ? EngineOrigin::variable : EngineOrigin::folder;
  return EngineProgram{origin, EngineDialect::im7, engine_exe(), {}, {}};
}

std::string origin_text(EngineOrigin origin) {
  switch (origin) {
    case EngineOrigin::variable:
      return "PXL_MAGICK";
    case EngineOrigin::folder:
      return "download";
    case EngineOrigin::system:
      return "system";
  }
  return "system";
}

}  // namespace

fs::path engine_dir() {
  return platform::engine_base() / "Pictrel" / "engine";
}

fs::path engine_exe() {
  if (auto v = platform::env_raw("PXL_MAGICK")) return platform::path_from_bytes(*v);
  return engine_dir() / platform::ENGINE_PROGRAM_NAME;
}

std::optional<EngineProgram> find_engine() {
  EngineProgram configured = configured_engine();
  std::error_code ec;
  // A packaged program uses the system's ImageMagick only: a download left by an earlier,
  // unpackaged copy is not what the package manager vouches for.
  bool folder_counts = configured.origin == EngineOrigin::variable || !platform::installed_by_package();
  if (folder_counts && fs::is_regular_file(configured.program, ec)) return configured;
  // A named program that is missing is a mistake to see, not one to cover with another engine.
  if (configured.origin == EngineOrigin::variable) return std::nullopt;
  return find_system_engine(platform::env_raw("PATH").value_or(""));
}

bool engine_ready() {
  return find_engine().has_value();
}

platform::ProcessSpec engine_command(const EngineProgram& engine,
                                     const std::vector<std::string>& args) {
  DialectCommand mapped = map_engine_command(engine, args);
  platform::ProcessSpec cmd;
  fs::path exe = mapped.program;
  // A bare name would be looked up on PATH; run the very file that was found.
  if (!exe.has_parent_path()) exe = fs::path(".") / exe;
  cmd.program = exe;
  cmd.args = std::move(mapped.args);
  fs::path folder = exe.parent_path();
  // The system's ImageMagick reads its configuration from where its package put it.
  if (engine.origin != EngineOrigin::system && !folder.empty()) {
    cmd.env.emplace_back("MAGICK_HOME", platform::path_bytes(folder));
    cmd.env.emplace_back("MAGICK_CONFIGURE_PATH", platform::path_bytes(folder));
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

namespace {

std::expected<platform::ProcessOutput, std::string> run_engine_program(
    const EngineProgram& engine, const std::vector<std::string>& args) {
  platform::ProcessSpec cmd = engine_command(engine, args);
  EngineThreadShare share;
  share.apply(cmd);
  return platform::run_process(cmd);
}

}  // namespace

std::expected<platform::ProcessOutput, std::string> run_engine(
    const std::vector<std::string>& args) {
  return run_engine_program(find_engine().value_or(configured_engine()), args);
}

std::expected<platform::ProcessOutput, std::string> run_engine_on_file(
    const EngineProgram& engine, const std::vector<std::string>& args, const EngineFileRun& run) {
  SandboxRules rules;
  rules.read = run.input->paths();
  rules.read_coders = run.input->coders();
  rules.delegates = run.input->delegates();
  rules.write = run.output;
  rules.write_coders = run.write_coders;
  auto sandbox = EngineSandbox::make(rules);
  if (!sandbox) return std::unexpected(sandbox.error());
  // Settings come before what they apply to: the limits first (the identify program's own
  // arguments follow its name).
  const std::vector<std::string> limits = engine_limit_args(run.time);
  std::vector<std::string> bounded;
  auto rest = args.begin();
  if (rest != args.end() && *rest == "identify") bounded.push_back(*rest++);
  bounded.insert(bounded.end(), limits.begin(), limits.end());
  bounded.insert(bounded.end(), rest, args.end());
  platform::ProcessSpec cmd = engine_command(engine, bounded);
  cmd.stdout_mode = run.stdout_mode;
  sandbox->apply(cmd);
  cmd.working_folder = run.working_folder;
  EngineThreadShare share;
  share.apply(cmd);
  auto child = platform::ChildProcess::start(cmd);
  if (!child) return std::unexpected(child.error());
  // Short slices: a cancel (Ctrl-C in the command line included) ends the run within a tenth of
  // a second.
  return child->wait(run.cancel, std::chrono::milliseconds(100),
                     std::chrono::steady_clock::now() + run.time);
}

nlohmann::json engine_description() {
  auto engine = find_engine();
  if (!engine) return nullptr;
  std::string version = engine->version;
  if (version.empty()) {
    if (auto banner = program_banner(engine->program)) version = banner->version;
  }
  std::set<std::string> readable = engine_readable_formats();
  return {{"name", "ImageMagick"},
          {"version", version},
          {"path", path_text(engine->program)},
          {"source", origin_text(engine->origin)},
          {"reads", notable_reads(readable)},
          {"read_count", readable.size()}};
}

std::set<std::string> parse_writable_formats(std::string_view listing) {
  return writable_formats(listing, {});
}

namespace {

// Whether a program of this name is on PATH.
bool on_search_path(const std::string& name) {
  if (name.empty() || platform::path_from_bytes(name).has_parent_path()) return false;
  for (const fs::path& folder : path_folders(platform::env_raw("PATH").value_or(""))) {
    std::error_code ec;
    if (fs::is_regular_file(folder / platform::path_from_bytes(name), ec)) return true;
  }
  return false;
}

// Camera RAW files: an engine without LibRaw built in hands them to its "dng:decode" program
// (Debian's: ufraw-batch), and lists them as readable whether that program is there or not.
bool raw_reader_present(const EngineProgram& engine) {
  auto configure = run_engine_program(engine, {"-list", "configure"});
  if (configure && configured_delegate(configure->out, "raw")) return true;
  auto delegates = run_engine_program(engine, {"-list", "delegate"});
  if (!delegates) return false;
  return on_search_path(delegate_program(delegates->out, "dng:decode"));
}

// What the engine in use reads and writes, as its listing and (for the system's engines) its
// security policy say; cached for that program once the listing named any writable format.
EngineFormats engine_formats() {
  EngineProgram engine = find_engine().value_or(configured_engine());
  {
    std::lock_guard lock(writable_mutex);
    if (writable_cache && writable_cache->program == engine.program) return writable_cache->formats;
  }
  auto run = run_engine_program(engine, {"-list", "format"});
  if (!run) return {};
  std::vector<PolicyRule> policy;
  if (engine.origin == EngineOrigin::system) {
    auto listed = run_engine_program(engine, {"-list", "policy"});
    if (listed) policy = parse_write_policy(listed->out);
  }
  EngineFormats formats{readable_formats(run->out, policy), writable_formats(run->out, policy)};
  // Distributions build their ImageMagick without LibRaw; a download or a named program is
  // taken at its word, as for the policy.
  std::vector<std::string> raw_formats;
  for (const auto& f : parse_format_listing(run->out)) {
    if (f.module == "DNG" && formats.read.contains(f.name)) raw_formats.push_back(f.name);
  }
  if (engine.origin == EngineOrigin::system && !raw_formats.empty() && !raw_reader_present(engine)) {
    for (const auto& name : raw_formats) formats.read.erase(name);
  }
  if (!formats.write.empty()) {
    std::lock_guard lock(writable_mutex);
    writable_cache = FormatsCache{engine.program, formats};
  }
  return formats;
}

}  // namespace

std::set<std::string> engine_writable_formats() {
  return engine_formats().write;
}

std::set<std::string> engine_readable_formats() {
  return engine_formats().read;
}

nlohmann::json notable_reads(const std::set<std::string>& readable) {
  nlohmann::json names = nlohmann::json::array();
  for (auto [shown, listed] : NOTABLE_READS) {
    if (readable.contains(listed)) names.push_back(shown);
  }
  return names;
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
    // A linked folder is not entered: an archive may hold a link that loops back up.
    const platform::EntryKind kind = platform::entry_kind(entry.path());
    if (kind == platform::EntryKind::missing) continue;
    if (kind == platform::EntryKind::folder) {
      if (auto found = find_engine_exe(entry.path())) return found;
      continue;
    }
    std::string name = ascii_lower(file_name_text(entry.path()));
    if (name == "magick" || name == "magick.exe") return entry.path();
  }
  return std::nullopt;
}

std::expected<bool, std::string> run_tar(const fs::path& archive, const fs::path& destination) {
  platform::ProcessSpec cmd;
  cmd.program = platform::tar_program();
  cmd.args = {"-xf", platform::path_bytes(archive), "-C", platform::path_bytes(destination)};
  cmd.stdin_mode = platform::Stream::inherit;
  cmd.stdout_mode = platform::Stream::inherit;
  cmd.stderr_mode = platform::Stream::inherit;
  auto run = platform::run_process(cmd);
  if (!run) return std::unexpected(run.error());
  return run->success();
}

bool test_engine() {
  auto run = run_engine_program(configured_engine(), {"-version"});
  return run && run->success();
}

}  // namespace pxl
