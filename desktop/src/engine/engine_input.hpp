// The name under which the engine reads one source file. ImageMagick gives meaning to parts of an
// input name ("%d" frame templates, "[...]" selections, glob characters, "format:" prefixes, a
// leading "-"), so a name that holds any of them reaches it as a link with a plain name in a
// private folder instead; every other name is passed as its absolute path.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

 private:
  EngineInput() = default;
  void remove_link();

  std::string name_;
  std::filesystem::path link_dir_;
};

// True when ImageMagick reads this absolute path (valid UTF-8) as nothing but a file name.
bool engine_reads_name_plainly(std::string_view absolute_path);

}  // namespace pxl
