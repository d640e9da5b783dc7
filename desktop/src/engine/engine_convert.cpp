// The engine branch: argument lists per target format, the run with cancel slices, and the
// mapping of the engine's complaints to user texts.
#include "engine/engine_convert.hpp"

#include <chrono>

#include "engine/engine_input.hpp"
#include "engine/engine_program.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {

namespace {

constexpr std::chrono::milliseconds CANCEL_SLICE{300};
constexpr size_t FAILURE_LINE_CHARS = 160;

// The engine reads "%d", "%o", "%x" in an output name as a frame-number template and would
// write somewhere else (possibly over another file); "%%" stands for a plain "%".
std::string escape_percent(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> engine_convert_args(const ConvertRequest& request,
                                             const std::string& input_name) {
  const OutputFormat& format = *request.format;
  std::string ext = file_extension_lower(request.source);
  bool all_frames = format.multi_frame && !list_contains(LAYERED_INPUT_EXTENSIONS, ext);

  std::vector<std::string> args;
  if (list_contains(VECTOR_INPUT_EXTENSIONS, ext)) {
    args.insert(args.end(), {"-density", "192", "-background", "none"});
  }
  args.push_back(all_frames ? input_name : engine_input_spec(input_name));
  args.push_back("-auto-orient");
  if (all_frames && format.id != "pdf" && format.id != "tiff") args.push_back("-coalesce");
  switch (request.resize.kind) {
    case ResizeRule::Kind::percent:
      args.insert(args.end(), {"-resize", std::to_string(request.resize.value) + "%"});
      break;
    case ResizeRule::Kind::max: {
      std::string m = std::to_string(request.resize.value);
      args.insert(args.end(), {"-resize", m + "x" + m + ">"});
      break;
    }
    case ResizeRule::Kind::none:
      break;
  }
  if (format.no_alpha) {
    args.insert(args.end(), {"-background", "white", "-alpha", "remove", "-alpha", "off"});
  }
  if (format.id == "wbmp") {
    args.insert(args.end(), {"-colorspace", "gray", "-dither", "FloydSteinberg", "-monochrome"});
  } else if (format.id == "ico" || format.id == "cur") {
    args.insert(args.end(), {"-resize", "256x256>"});
  } else if (format.id == "xpm") {
    args.insert(args.end(), {"-colors", "256"});
  } else if (format.id == "jpg") {
    args.insert(args.end(), {"-sampling-factor", "4:2:0"});
  } else if (format.id == "pdf") {
    args.insert(args.end(), {"-compress", "jpeg"});
  } else if (format.id == "gif" && all_frames) {
    args.insert(args.end(), {"-layers", "Optimize"});
  }
  if (format.lossy) args.insert(args.end(), {"-quality", std::to_string(request.quality)});
  // The prefix makes the engine write this format whatever the file name ends in (".part").
  args.push_back(std::string(format.engine_name) + ":" + escape_percent(path_text(request.output)));
  return args;
}

bool engine_policy_refused(std::string_view captured_stderr) {
  return contains(ascii_lower(captured_stderr), "not allowed by the security policy");
}

std::string engine_failure_text(std::string_view captured_stderr) {
  std::string text = utf8_lossy(captured_stderr);
  std::string lower = ascii_lower(text);
  if (contains(lower, "permission denied") ||
      (contains(lower, "unable to open image") && contains(lower, "for writing"))) {
    return "Can't write to the output folder (permission denied).";
  }
  if (contains(lower, "no space left")) return "The disk is full.";
  if (contains(lower, "ghostscript") || contains(lower, "gswin")) {
    return "PDF / EPS / AI files need Ghostscript to be opened; they can't be read here.";
  }
  if (engine_policy_refused(text)) return ENGINE_POLICY_REFUSED;
  if (contains(lower, "no decode delegate") || contains(lower, "improper image header") ||
      contains(lower, "insufficient image data")) {
    return "This file can't be read (damaged, or not an image).";
  }
  if (contains(lower, "width or height exceeds limit") ||
      contains(lower, "cache resources exhausted")) {
    return "This image is too large to convert.";
  }
  // The last line with any content, from the text as captured (not the lower-cased copy).
  std::string_view last;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = trim_ws(line);
    if (!trimmed.empty()) last = trimmed;
  }
  if (!last.empty()) {
    std::string cut = utf8_prefix_chars(last, FAILURE_LINE_CHARS);
    return "The conversion failed: " + std::string(trim_ws(cut));
  }
  return "The conversion failed.";
}

ConvertResult convert_with_engine(const ConvertRequest& request,
                                  const std::string& builtin_failure) {
  const std::atomic<bool>* cancel = request.cancel ? request.cancel.get() : nullptr;
  if (cancel != nullptr && cancel->load()) return std::unexpected(std::string("cancelled"));
  auto engine = find_engine();
  if (!engine) {
    if (builtin_failure.empty()) return std::unexpected(std::string("engine"));
    return std::unexpected("This image can't be read: " +
                           utf8_prefix_chars(utf8_lossy(builtin_failure), 140));
  }

  auto input = EngineInput::make(request.source);
  if (!input) return std::unexpected("Could not start the engine: " + input.error());
  platform::ProcessSpec cmd =
      engine_command(*engine, engine_convert_args(request, input->all_frames()));
  cmd.stdout_mode = platform::Stream::null;
  cmd.stderr_mode = platform::Stream::capture;
  EngineThreadShare share;
  share.apply(cmd);

  auto child = platform::ChildProcess::start(cmd);
  if (!child) return std::unexpected("Could not start the engine: " + child.error());
  // Standard error is drained while waiting, so a talkative engine never blocks on the pipe.
  auto run = child->wait(cancel, CANCEL_SLICE);
  if (!run) return std::unexpected(run.error());
  if (run->cancelled) return std::unexpected(std::string("cancelled"));

  // The job creates the output file before the run, so success means bytes in it.
  std::error_code ec;
  bool written = fs::is_regular_file(request.output, ec) && fs::file_size(request.output, ec) > 0;
  if (run->success() && written && !ec) {
    return std::string("imagemagick");
  }
  return std::unexpected(engine_failure_text(run->err));
}

}  // namespace pxl
