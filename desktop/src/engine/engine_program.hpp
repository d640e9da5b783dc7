// Which engine program (ImageMagick) runs and how: PXL_MAGICK, else the engine folder's download,
// else the system's ImageMagick 7, else its ImageMagick 6; every run prepared for the one found,
// the formats it can write, and the steps the installer needs: unpacking, finding, testing.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_search.hpp"
#include "platform/process.hpp"

namespace pxl {

// <engine base>/Pictrel/engine. Only an install creates it: a system engine leaves no folder.
std::filesystem::path engine_dir();
// The program the installer puts in place and tests: PXL_MAGICK when set (taken without any
// check), else engine_dir()/magick.
std::filesystem::path engine_exe();

// The engine in use, searched afresh on every call (the system search only stats files once
// each program's "-version" is known): PXL_MAGICK when set, and then nothing else even when it
// names no file; else the engine folder's program (not for a packaged program); else the
// system's ImageMagick 7, then 6.
std::optional<EngineProgram> find_engine();
// True when find_engine() finds one.
bool engine_ready();

// The command for one run of `engine` with ImageMagick 7 arguments (mapped onto version 6 when
// that is the engine): a downloaded or named engine gets its folder as MAGICK_HOME and
// MAGICK_CONFIGURE_PATH, the system's finds its own configuration; nothing on standard input,
// both outputs captured.
platform::ProcessSpec engine_command(const EngineProgram& engine,
                                     const std::vector<std::string>& args);
// The path as text (invalid bytes become U+FFFD) followed by "[0]": the first frame or page only.
std::string engine_input_spec(const std::filesystem::path& path);

// Counts the engine children running in this process, so that together they use about as many
// threads as the machine has processors (every engine run starts its own thread pool). Hold one
// for as long as the child runs.
class EngineThreadShare {
 public:
  EngineThreadShare();
  ~EngineThreadShare();
  EngineThreadShare(const EngineThreadShare&) = delete;
  EngineThreadShare& operator=(const EngineThreadShare&) = delete;
  // The thread limit given to this child: processors / running children, at least 1.
  unsigned thread_limit() const { return limit_; }
  // Adds MAGICK_THREAD_LIMIT to the command.
  void apply(platform::ProcessSpec& command) const;

 private:
  unsigned limit_;
};

// Runs the engine in use with these arguments to its end (no time limit), capturing both
// outputs; with none found, the configured program (whose start then fails). The error is the
// system's text when the program cannot be started. For the engine's own listings, and for
// making pictures from nothing (tests): a run that reads a file is run_engine_on_file.
std::expected<platform::ProcessOutput, std::string> run_engine(
    const std::vector<std::string>& args);

class EngineInput;

// One run of the engine on one file, bounded: the resource limits of engine_limit_args before
// its arguments (after "identify" for that program), a sandbox that lets it read the input only
// and write `output` only with `write_coders`, a kill after `time` (timed_out) or once `cancel`
// is set (cancelled, looked at every 100 ms).
struct EngineFileRun {
  const EngineInput* input = nullptr;
  std::vector<std::filesystem::path> output;  // "-" for standard output
  std::set<std::string> write_coders;
  std::chrono::seconds time{60};
  const std::atomic<bool>* cancel = nullptr;
  platform::Stream stdout_mode = platform::Stream::capture;
  // When set, the run works inside this open folder instead of the sandbox's (relative names on
  // the command line lead there; the policy still allows only the paths above).
  const platform::Folder* working_folder = nullptr;
};
std::expected<platform::ProcessOutput, std::string> run_engine_on_file(
    const EngineProgram& engine, const std::vector<std::string>& args, const EngineFileRun& run);

// What get_state and the "ready" event say about the engine in use: {name, version, path,
// source: "system" | "download" | "PXL_MAGICK", reads: the best-known formats it reads
// (notable_reads), read_count: how many formats it reads in all}; null when there is none.
nlohmann::json engine_description();

// The upper-case names of the formats the engine in use can write (for the system's engines,
// less those its security policy forbids to write); empty when the listing failed. A non-empty
// set is cached for the process and that engine.
std::set<std::string> engine_writable_formats();
// The upper-case names of the formats the engine in use can read (less those its security
// policy forbids to read); cached with the writable set.
std::set<std::string> engine_readable_formats();
// The shown names ("HEIC", "RAW", "JPEG XL", ...) of the best-known formats among `readable`, in
// a fixed order.
nlohmann::json notable_reads(const std::set<std::string>& readable);
// Forgets the cached writable set (after an install).
void reset_writable_formats_cache();
// The writable formats named in the output of "-list format".
std::set<std::string> parse_writable_formats(std::string_view listing);

// The path of the entry named `magick` or `magick.exe` (ASCII case ignored) anywhere below
// `folder`, or nothing. Linked folders are not entered; the entry itself may be anything.
std::optional<std::filesystem::path> find_engine_exe(const std::filesystem::path& folder);

// Unpacks a ZIP or 7z archive into `destination` with the system's bsdtar. The value is true when
// unpacked, false when tar ended with a non-zero status; the error is the system's text when tar
// could not be started.
std::expected<bool, std::string> run_tar(const std::filesystem::path& archive,
                                         const std::filesystem::path& destination);

// True when engine_exe() starts and "-version" ends with exit status 0.
bool test_engine();

}  // namespace pxl
