// Where the engine program (ImageMagick's `magick`) lives, how every run of it is prepared, the
// formats it can write, and the steps the installer needs: unpacking, finding it, testing it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace pxl {

// <engine base>/Pictrel/engine, created with its parents on every call (failures ignored).
std::filesystem::path engine_dir();
// PXL_MAGICK when set (taken without any check), else engine_dir()/magick.
std::filesystem::path engine_exe();
// True when engine_exe() names an existing regular file (links followed); never cached.
bool engine_ready();

// A command for the engine program with MAGICK_HOME and MAGICK_CONFIGURE_PATH set to its folder,
// nothing on standard input and both outputs captured. Callers append their arguments.
platform::ProcessSpec engine_command();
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

// Runs the engine with these arguments to its end (no time limit), capturing both outputs.
// The error is the system's text when the program cannot be started.
std::expected<platform::ProcessOutput, std::string> run_engine(
    const std::vector<std::string>& args);

// The upper-case names of the formats the engine can write; empty when the listing failed.
// A non-empty set is cached for the process.
std::set<std::string> engine_writable_formats();
// Forgets the cached writable set (after an install).
void reset_writable_formats_cache();
// The writable formats named in the output of "-list format".
std::set<std::string> parse_writable_formats(std::string_view listing);

// The path of the engine program (`magick` or `magick.exe`, ASCII case ignored) anywhere below
// `folder`, or nothing. Linked folders are not entered.
std::optional<std::filesystem::path> find_engine_exe(const std::filesystem::path& folder);

// Unpacks a ZIP or 7z archive into `destination` with the system's bsdtar. The value is true when
// unpacked, false when tar ended with a non-zero status; the error is the system's text when tar
// could not be started.
std::expected<bool, std::string> run_tar(const std::filesystem::path& archive,
                                         const std::filesystem::path& destination);

// True when the engine program starts and "-version" ends with exit status 0.
bool test_engine();

}  // namespace pxl
