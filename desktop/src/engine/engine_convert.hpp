// The engine branch of a conversion: builds the engine's command line for one file, runs it while
// watching the job's cancel flag, and turns its outcome into "imagemagick" or a user text.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/conversion_request.hpp"

namespace pxl {

// Sources drawn as vectors (rasterised at 192 dpi on a transparent background) and layered
// sources (only the flattened composite is read).
inline constexpr std::array<std::string_view, 4> VECTOR_INPUT_EXTENSIONS{"svg", "svgz", "wmf",
                                                                         "emf"};
inline constexpr std::array<std::string_view, 2> LAYERED_INPUT_EXTENSIONS{"psd", "psb"};

// Entered with the request and the text of the failed built-in attempt (empty when there was
// none). Gives "imagemagick" or a failure text ("cancelled", "engine", ...). Blocks until the
// engine has ended; the job's cancel flag is looked at every 300 ms.
ConvertResult convert_with_engine(const ConvertRequest& request,
                                  const std::string& builtin_failure);

// The engine's arguments for one conversion, reading the source under `input_name` (its
// EngineInput name for all frames).
std::vector<std::string> engine_convert_args(const ConvertRequest& request,
                                             const std::string& input_name);

// Distributions' ImageMagick forbids some formats (Debian's: PDF, PostScript, EPS) in its
// security policy; the engine says so on standard error.
inline constexpr const char* ENGINE_POLICY_REFUSED =
    "The ImageMagick on this computer is not allowed to open or write this format (its security "
    "policy forbids it).";
bool engine_policy_refused(std::string_view captured_stderr);

// The user text for a failed engine run, chosen from what it wrote to standard error.
std::string engine_failure_text(std::string_view captured_stderr);

}  // namespace pxl
