// Finding an ImageMagick that is installed on the system: `magick` (version 7) on PATH first,
// then version 6's `convert` and `identify` pair (Debian names them convert-im6.q16 and
// identify-im6.q16). A program counts only when its "-version" says ImageMagick.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxl {

enum class EngineDialect {
  im7,  // `magick`: our argument lists as they are
  im6,  // `convert` and `identify`: "identify ..." runs identify, everything else convert
};

enum class EngineOrigin {
  variable,  // PXL_MAGICK
  folder,    // the engine folder (a download)
  system,    // found on PATH
};

struct EngineProgram {
  EngineOrigin origin = EngineOrigin::folder;
  EngineDialect dialect = EngineDialect::im7;
  std::filesystem::path program;   // `magick`, or version 6's `convert`
  std::filesystem::path identify;  // version 6 only
  std::string version;             // "6.9.11-60"; empty when not known yet
  bool operator==(const EngineProgram&) const = default;
};

// What "-version" printed: ImageMagick and its version, or nothing for any other program
// (GraphicsMagick's `convert` included).
struct EngineBanner {
  std::string version;  // "7.1.1-15"
  int major = 0;
};
std::optional<EngineBanner> parse_version_banner(std::string_view output);

// The banner of `program`, asked once per file (device, inode, size and modification time): a
// program that does not answer within a few seconds, fails or is not ImageMagick gives nothing.
std::optional<EngineBanner> program_banner(const std::filesystem::path& program);

// The absolute folders of a PATH value, in order (empty and relative entries are skipped).
std::vector<std::filesystem::path> path_folders(std::string_view search_path);

// The system's ImageMagick along `search_path` (PATH's syntax): version 7 first, then version 6.
std::optional<EngineProgram> find_system_engine(std::string_view search_path);

}  // namespace pxl
