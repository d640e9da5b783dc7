// What one engine run that reads a file may do. ImageMagick follows whatever a file names: an SVG
// draws any picture on the disk into its output, other coders read text files, scripts or other
// processes' memory. Every such run therefore gets a private folder with a policy of our own (found
// through MAGICK_CONFIGURE_PATH): no delegate programs but those the input's format needs, no
// indirect "@" reads, only the coders the run needs, and no path but the input, the output and the
// run's own temporary folder. Resource limits bound its memory, disk, size, frames and time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace pxl {

// Wall-time bounds of the three runs; the engine's own time limit is a little shorter, so it
// stops by itself with its message before it is killed.
inline constexpr std::chrono::seconds IDENTIFY_TIME{20};
inline constexpr std::chrono::seconds THUMBNAIL_TIME{30};
inline constexpr std::chrono::seconds CONVERSION_TIME{600};

// Frames or pages the engine reads from one file at most (a refusal beyond).
inline constexpr uint64_t MAX_ENGINE_FRAMES = 5000;

// The "-limit" arguments of a run bounded by `time`: memory, map, disk, area, width, height,
// frames and time. They only ever lower what the engine's own policy allows.
std::vector<std::string> engine_limit_args(std::chrono::seconds time);

// What one run may touch.
struct SandboxRules {
  std::vector<std::filesystem::path> read;   // the input, under every name the engine meets it
  std::vector<std::filesystem::path> write;  // the output ("-" for standard output)
  std::set<std::string> read_coders;         // upper case
  std::set<std::string> write_coders;
  std::set<std::string> delegates;           // programs the input's format is read with
};

// The policy file for these rules, the run's temporary folder readable and writable.
std::string engine_policy_xml(const SandboxRules& rules, const std::filesystem::path& temp_dir);

// A path as an ImageMagick policy pattern: the engine reads "*", "?", "[", "]", "{", "}" and "\"
// as glob characters and has no escape, so each stands for itself through "?".
std::string policy_path_pattern(std::string_view path);

// The private folder of one run: policy.xml, and tmp/ for the engine's temporary files. Removed
// with everything in it when the object goes.
class EngineSandbox {
 public:
  // The error is the system's text when the folder cannot be made.
  static std::expected<EngineSandbox, std::string> make(const SandboxRules& rules);
  EngineSandbox(EngineSandbox&& other) noexcept;
  EngineSandbox& operator=(EngineSandbox&& other) noexcept;
  EngineSandbox(const EngineSandbox&) = delete;
  EngineSandbox& operator=(const EngineSandbox&) = delete;
  ~EngineSandbox();

  // Points the engine at the policy (before the configuration folder it already has, if any) and
  // at the temporary folder, and runs it there.
  void apply(platform::ProcessSpec& command) const;
  const std::filesystem::path& folder() const { return dir_; }

 private:
  EngineSandbox() = default;
  std::filesystem::path dir_;
};

// The coders a file of unknown content may be read with: the image formats ImageMagick reads from
// files, none of the coders that read other files, scripts, text or the screen.
const std::set<std::string>& engine_file_coders();

}  // namespace pxl
