// The engine branch: argument lists per target format, the run with cancel slices, and the
// mapping of the engine's complaints to user texts.
#include "engine/engine_convert.hpp"

#include <algorithm>
#include <chrono>

#include "codecs/codec.hpp"
#include "engine/engine_input.hpp"
#include "engine/engine_program.hpp"
#include "engine/engine_sandbox.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {

namespace {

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

bool reads_all_frames(const ConvertRequest& request) {
  return request.format->multi_frame &&
         !list_contains(LAYERED_INPUT_EXTENSIONS, file_extension_lower(request.source));
}

bool engine_keeps_alpha(const EngineProgram& engine, const OutputFormat& format) {
  if (engine.dialect != EngineDialect::im6) return true;
  return format.engine_name != "HEIC" && format.engine_name != "AVIF";
}

std::vector<std::string> engine_convert_args(const ConvertRequest& request,
                                             const std::string& input_name, bool keeps_alpha) {
  const OutputFormat& format = *request.format;
  std::string ext = file_extension_lower(request.source);
  const bool all_frames = reads_all_frames(request);

  std::vector<std::string> args;
  if (list_contains(VECTOR_INPUT_EXTENSIONS, ext)) {
    args.insert(args.end(), {"-density", "192", "-background", "none"});
  }
  args.push_back(all_frames ? input_name : engine_input_spec(platform::path_from_bytes(input_name)));
  args.push_back("-auto-orient");
  // Drawn at twice its size for smooth edges, then brought back to the size it gives itself (the
  // one the queue shows, at the renderer's 96 dpi).
  if (ext == "svg" || ext == "svgz") args.insert(args.end(), {"-resize", "50%"});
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
  if (format.no_alpha || !keeps_alpha) {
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
  // The prefix makes the engine write this format whatever the file name ends in (".part"). The
  // name is the file's own bytes; inside an open output folder it is relative to that folder,
  // where the engine runs.
  const std::filesystem::path& output =
      request.output_folder ? request.output_name : request.output;
  args.push_back(std::string(format.engine_name) + ":" +
                 escape_percent(platform::path_bytes(output)));
  return args;
}

bool engine_policy_refused(std::string_view captured_stderr) {
  return contains(ascii_lower(captured_stderr), "not allowed by the security policy");
}

namespace {

// The lines of the text, without their line breaks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// The name the engine quotes in a complaint (`name'), without a "CODER:" prefix or a "[...]"
// selection after it.
std::string quoted_name(std::string_view line) {
  const size_t open = line.find('`');
  if (open == std::string_view::npos) return {};
  std::string_view rest = line.substr(open + 1);
  size_t close = rest.rfind("' @ ");
  if (close == std::string_view::npos) close = rest.find('\'');
  std::string_view name = rest.substr(0, close);
  const size_t colon = name.find(':');
  if (colon != std::string_view::npos && colon > 0 && name.substr(0, colon).find('/') == std::string_view::npos) {
    name.remove_prefix(colon + 1);
  }
  if (name.ends_with(']')) {
    const size_t bracket = name.rfind('[');
    if (bracket != std::string_view::npos) name = name.substr(0, bracket);
  }
  return std::string(name);
}

bool names_input(const std::string& name, const EngineRunContext& context) {
  return std::find(context.inputs.begin(), context.inputs.end(), name) != context.inputs.end();
}

bool is_coder_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The security-policy refusals: the engine's own (the system forbids a format or a program the
// file needs) or the run's (the file reached for something besides itself).
std::optional<std::string> refusal_text(std::string_view text, const EngineRunContext& context) {
  bool any = false, reference = false;
  for (std::string_view line : lines_of(text)) {
    const std::string lower = ascii_lower(line);
    // Some builds refuse a coder named inside a file before the policy is asked, and a name
    // that leads nowhere is reported as a file that could not be opened.
    if (contains(lower, "explicitcodernotallowed")) reference = true;
    if (contains(lower, "unable to open file") || contains(lower, "unable to open image")) {
      const std::string name = quoted_name(line);
      reference |= !name.empty() && !names_input(name, context) && name != context.output &&
                   !context.output.empty();
    }
    if (!contains(lower, "not allowed by the security policy")) continue;
    any = true;
    const std::string name = quoted_name(line);
    if (name.starts_with('/') || name == "-") {
      reference |= !names_input(name, context) && name != context.output && name != "-";
    } else if (is_coder_name(name)) {
      reference |= !context.coders.empty() && !context.coders.contains(name);
    } else {
      reference |= !context.programs.contains(name);
    }
  }
  if (reference) return std::string(ENGINE_REFERENCE_REFUSED);
  if (any) return std::string(ENGINE_POLICY_REFUSED);
  return std::nullopt;
}

// Permission complaints: about the file read, or about where the output goes.
std::optional<std::string> permission_text(std::string_view text, const EngineRunContext& context) {
  std::optional<std::string> found;
  for (std::string_view line : lines_of(text)) {
    const std::string lower = ascii_lower(line);
    const bool denied = contains(lower, "permission denied");
    const bool for_writing = contains(lower, "unable to open image") && contains(lower, "for writing");
    if (!denied && !for_writing) continue;
    if (denied && names_input(quoted_name(line), context)) return std::string(READ_PERMISSION_TEXT);
    found = WRITE_PERMISSION_TEXT;
  }
  return found;
}

std::string duration_text(std::chrono::seconds bound) {
  const auto s = bound.count();
  if (s >= 60 && s % 60 == 0) return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

std::string engine_timeout_text(bool converting, std::chrono::seconds bound) {
  return std::string("This file takes too long to ") + (converting ? "convert" : "read") +
         "; the engine was stopped after " + duration_text(bound) + ".";
}

std::string engine_failure_text(std::string_view captured_stderr, const EngineRunContext& context) {
  std::string text = utf8_lossy(captured_stderr);
  std::string lower = ascii_lower(text);
  if (contains(lower, "time limit exceeded")) return engine_timeout_text(true, CONVERSION_TIME);
  if (auto denied = permission_text(text, context)) return *denied;
  if (contains(lower, "no space left")) return DISK_FULL_TEXT;
  // The engine only says it could not write; the output file says why.
  const std::error_code w = context.write_error;
  if (platform::is_disk_full(w)) return DISK_FULL_TEXT;
  if (w == std::errc::permission_denied || w == std::errc::operation_not_permitted ||
      w == std::errc::read_only_file_system) {
    return WRITE_PERMISSION_TEXT;
  }
  if (contains(lower, "ghostscript") || contains(lower, "gswin")) {
    return "PDF / EPS / AI files need Ghostscript to be opened; they can't be read here.";
  }
  if (auto refused = refusal_text(text, context)) return *refused;
  if (contains(lower, "no decode delegate") || contains(lower, "improper image header") ||
      contains(lower, "insufficient image data")) {
    return "This file can't be read (damaged, or not an image).";
  }
  if (contains(lower, "width or height exceeds limit") ||
      contains(lower, "cache resources exhausted")) {
    return TOO_LARGE_TEXT;
  }
  // A write the output file itself does not refuse (see write_error): say so without naming the
  // temporary file.
  if (contains(lower, "unable to write") || contains(lower, "writeblob failed")) {
    return "The output file could not be written.";
  }
  // The last line with any content, from the text as captured (not the lower-cased copy). "No
  // images defined" only says that reading failed, naming the output; the line before says why.
  std::string_view last;
  bool nothing_read = false;
  for (std::string_view line : lines_of(text)) {
    std::string_view trimmed = trim_ws(line);
    if (trimmed.empty()) continue;
    if (contains(ascii_lower(trimmed), "no images defined")) {
      nothing_read = true;
      continue;
    }
    last = trimmed;
  }
  if (!last.empty()) {
    std::string cut = utf8_prefix_chars(last, FAILURE_LINE_CHARS);
    return "The conversion failed: " + std::string(trim_ws(cut));
  }
  if (nothing_read) return "This file can't be read (damaged, or not an image).";
  return "The conversion failed.";
}

std::optional<std::string> engine_read_failure_text(const platform::ProcessOutput& run,
                                                    const EngineRunContext& context,
                                                    std::chrono::seconds bound) {
  const std::string text = utf8_lossy(run.err);
  const std::string lower = ascii_lower(text);
  if (run.timed_out || contains(lower, "time limit exceeded")) return engine_timeout_text(false, bound);
  if (contains(lower, "permission denied")) return std::string(READ_PERMISSION_TEXT);
  return refusal_text(text, context);
}

namespace {

// The coders the engine's writer of a format uses: its own, and what it encodes inside.
std::set<std::string> output_coders(const OutputFormat& format) {
  std::set<std::string> coders{std::string(format.engine_name)};
  if (format.id == "pdf") coders.insert("JPEG");
  if (format.id == "ico" || format.id == "cur") coders.insert("PNG");
  return coders;
}

// Frames or pages beyond the engine's limit, counted without decoding where our own readers know
// the format (the engine would otherwise read thousands before it gives up).
bool too_many_frames(const fs::path& source, ImageKind kind) {
  if (kind != ImageKind::gif && kind != ImageKind::webp && kind != ImageKind::tiff) return false;
  auto bytes = platform::read_whole_file(source, MAX_IMAGE_BYTES);
  return bytes && count_frames(kind, *bytes, MAX_ENGINE_FRAMES) > MAX_ENGINE_FRAMES;
}

}  // namespace

ConvertResult convert_with_engine(const ConvertRequest& request,
                                  const std::string& builtin_failure) {
  const std::atomic<bool>* cancel = request.cancel ? request.cancel.get() : nullptr;
  if (cancel != nullptr && cancel->load()) return std::unexpected(std::string(CANCELLED_TEXT));
  auto engine = find_engine();
  if (!engine) {
    if (builtin_failure.empty()) return std::unexpected(std::string("engine"));
    return std::unexpected("This image can't be read: " +
                           utf8_prefix_chars(utf8_lossy(builtin_failure), 140));
  }

  auto input = EngineInput::make(request.source);
  if (!input) return std::unexpected("Could not start the engine: " + input.error());
  if (input->unreadable_by_permission()) return std::unexpected(std::string(READ_PERMISSION_TEXT));
  if (reads_all_frames(request) && input->kind() && too_many_frames(request.source, *input->kind())) {
    return std::unexpected(std::string(TOO_MANY_FRAMES_TEXT));
  }
  // Inside an open output folder the engine runs there and writes the temporary file by its
  // relative name, so a folder moved or replaced by a link meanwhile never gets it elsewhere.
  const platform::Folder* folder = request.output_folder.get();
  const fs::path& output_name = folder ? request.output_name : request.output;
  const fs::path full_output = folder ? folder->entry_path(request.output_name) : request.output;
  std::error_code ec;
  const fs::path real_output = fs::weakly_canonical(full_output, ec);
  EngineFileRun bounds;
  bounds.input = &*input;
  bounds.output = {output_name, full_output, ec ? full_output : real_output};
  // The engine checks the name as written on its command line, "%%" and all.
  const std::string output_bytes = platform::path_bytes(output_name);
  const std::string escaped = escape_percent(output_bytes);
  if (escaped != output_bytes) bounds.output.push_back(platform::path_from_bytes(escaped));
  bounds.write_coders = output_coders(*request.format);
  bounds.time = CONVERSION_TIME;
  bounds.cancel = cancel;
  bounds.stdout_mode = platform::Stream::null;
  bounds.working_folder = folder;
  // Standard error is drained while waiting, so a talkative engine never blocks on the pipe.
  auto run = run_engine_on_file(
      *engine,
      engine_convert_args(request, input->all_frames(), engine_keeps_alpha(*engine, *request.format)),
      bounds);
  if (!run) return std::unexpected("Could not start the engine: " + run.error());
  if (run->cancelled) return std::unexpected(std::string(CANCELLED_TEXT));
  if (run->timed_out) return std::unexpected(engine_timeout_text(true, CONVERSION_TIME));

  // The job creates the output file before the run, so success means bytes in it.
  if (run->success() && output_size(request).value_or(0) > 0) {
    return std::string("imagemagick");
  }
  EngineRunContext context;
  for (const auto& p : input->paths()) context.inputs.push_back(platform::path_bytes(p));
  context.output = output_bytes;
  context.coders = input->coders();
  context.coders.insert(bounds.write_coders.begin(), bounds.write_coders.end());
  context.programs = input->delegates();
  const std::string lower = ascii_lower(run->err);
  if (contains(lower, "unable to write") || contains(lower, "writeblob failed") ||
      contains(lower, "write error")) {
    context.write_error = folder ? folder->write_error(request.output_name)
                                 : platform::output_write_error(request.output);
  }
  return std::unexpected(engine_failure_text(run->err, context));
}

}  // namespace pxl
