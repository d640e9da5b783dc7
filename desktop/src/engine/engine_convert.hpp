// The engine branch of a conversion: builds the engine's command line for one file, runs it while
// watching the job's cancel flag, and turns its outcome into "imagemagick" or a user text.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "app/conversion_request.hpp"
#include "engine/engine_search.hpp"
#include "platform/process.hpp"

namespace pxl {

// Sources drawn as vectors (rasterised at 192 dpi on a transparent background) and layered
// sources (only the flattened composite is read).
inline constexpr std::array<std::string_view, 4> VECTOR_INPUT_EXTENSIONS{"svg", "svgz", "wmf",
                                                                         "emf"};
inline constexpr std::array<std::string_view, 2> LAYERED_INPUT_EXTENSIONS{"psd", "psb"};

// Entered with the request and the text of the failed built-in attempt (empty when there was
// none). Gives "imagemagick" or a failure text ("cancelled", "engine", ...). Blocks until the
// engine has ended; the job's cancel flag is looked at every 100 ms.
ConvertResult convert_with_engine(const ConvertRequest& request,
                                  const std::string& builtin_failure);

// Whether the engine reads every frame or page of the source (a multi-frame target, a source
// that is not a layered document), or only the first.
bool reads_all_frames(const ConvertRequest& request);

// Whether `engine` writes the transparency of `format`. ImageMagick 6's HEIC and AVIF writer
// (Debian 12's) drops it, and what was transparent comes out black.
bool engine_keeps_alpha(const EngineProgram& engine, const OutputFormat& format);

// The engine's arguments for one conversion, reading the source under `input_name` (its
// EngineInput name for all frames). Without `keeps_alpha`, transparency is flattened onto white
// as for a format without it.
std::vector<std::string> engine_convert_args(const ConvertRequest& request,
                                             const std::string& input_name,
                                             bool keeps_alpha = true);

// Distributions' ImageMagick forbids some formats (Debian's: PDF, PostScript, EPS) in its
// security policy; the engine says so on standard error.
inline constexpr const char* ENGINE_POLICY_REFUSED =
    "The ImageMagick on this computer is not allowed to open or write this format (its security "
    "policy forbids it).";
bool engine_policy_refused(std::string_view captured_stderr);

// A file that made the engine reach for other files, coders or programs, which the run's own
// policy refuses.
inline constexpr const char* ENGINE_REFERENCE_REFUSED =
    "This file asks to read other files or to run other programs, which is not allowed (only the "
    "file itself is read).";
inline constexpr const char* TOO_MANY_FRAMES_TEXT =
    "This file has more than 5000 frames or pages, more than can be converted.";

// What the failure text of an engine run needs to know besides its standard error: the names of
// the file it read and of the file it wrote (the engine quotes them in its complaints), what the
// run was allowed, and, when it could not write, why the output itself refuses writing.
struct EngineRunContext {
  std::vector<std::string> inputs;
  std::string output;
  std::set<std::string> coders;     // read and written
  std::set<std::string> programs;   // delegates
  std::error_code write_error;
};

// The user text for a failed conversion, chosen from what the engine wrote to standard error.
std::string engine_failure_text(std::string_view captured_stderr,
                                const EngineRunContext& context = {});
// The user text for a file the engine could not read while probing (permissions, policies,
// time), or nothing when it is simply not an image it reads.
std::optional<std::string> engine_read_failure_text(const platform::ProcessOutput& run,
                                                    const EngineRunContext& context,
                                                    std::chrono::seconds bound);
// "This file takes too long to read / convert; the engine was stopped after …".
std::string engine_timeout_text(bool converting, std::chrono::seconds bound);

}  // namespace pxl
