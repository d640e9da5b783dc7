// The name under which the engine reads one source file. ImageMagick gives meaning to parts of an
// input name ("%d" frame templates, "[...]" selections, glob characters, "format:" prefixes, a
// leading "-"), so a name that holds any of them reaches it as a link with a plain name in a
// private folder instead; every other name is passed as its absolute path. Where the file's
// first bytes say what it is, the name carries that coder ("PNG:/…"), so the engine reads it as
// nothing else; SVG is always read by the engine's own renderer, which the sandbox can hold.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "codecs/codec.hpp"

namespace pxl {

class EngineInput {
 public:
  // The error is the system's text when the private link cannot be made.
  static std::expected<EngineInput, std::string> make(const std::filesystem::path& source);

  EngineInput(EngineInput&& other) noexcept;
  EngineInput& operator=(EngineInput&& other) noexcept;
  EngineInput(const EngineInput&) = delete;
  EngineInput& operator=(const EngineInput&) = delete;
  // Removes the private link and its folder.
  ~EngineInput();

  // Every frame or page.
  const std::string& all_frames() const { return name_; }
  // The first frame or page only ("[0]" appended).
  std::string first_frame() const;
  // True when the name is a private link rather than the source's own path.
  bool linked() const { return !link_dir_.empty(); }

  // The paths the engine opens for it: the name it is given and where that leads.
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  // The coders reading it needs: the one its first bytes name (with what that coder reads
  // inside), else any of the engine's image file formats.
  const std::set<std::string>& coders() const { return coders_; }
  // The programs its format is read with (Ghostscript for PostScript and PDF, the raw
  // converters for camera raw); none for everything else.
  const std::set<std::string>& delegates() const { return delegates_; }
  // The format the built-in sniffing recognised, if any.
  std::optional<ImageKind> kind() const { return kind_; }
  // Why the file could not be opened for reading, if it could not (the engine's own words for
  // that are unreliable: ImageMagick 6 says "Invalid argument" for a file it may not read).
  std::error_code read_error() const { return read_error_; }
  bool unreadable_by_permission() const;

 private:
  EngineInput() = default;
  void describe(const std::filesystem::path& source);
  void remove_link();

  std::string name_;
  std::filesystem::path link_dir_;
  std::string coder_;
  std::vector<std::filesystem::path> paths_;
  std::set<std::string> coders_;
  std::set<std::string> delegates_;
  std::optional<ImageKind> kind_;
  std::error_code read_error_;
};

// The engine's coder for a file that starts with `head` and has extension `ext` (lower case), or
// nothing when only the engine's own detection can tell.
std::optional<std::string> engine_coder_for(std::span<const uint8_t> head, std::string_view ext);

// True when ImageMagick reads this absolute path (valid UTF-8) as nothing but a file name.
bool engine_reads_name_plainly(std::string_view absolute_path);

}  // namespace pxl
