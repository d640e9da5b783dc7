// pictrel-cli: the converter from the terminal, on the same core as the window: the same
// settings, naming rules, engine fallback, history and events.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "convert/batch.hpp"
#include "engine/engine_program.hpp"
#include "convert/formats.hpp"
#include "convert/probe.hpp"
#include "history/history.hpp"
#include "app/app_info.hpp"
#include "platform/installation.hpp"
#include "platform/terminal.hpp"
#include "platform/text.hpp"
#include "util/json_file.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs the converter from the terminal: main picks a command, and its run function parses the
// arguments, does the work and returns the exit status. Bad arguments and help requests leave the
// parsers as exceptions, which main turns into status 2 and 0. For convert, the saved settings are
// patched with the options and a batch is started, whose events arrive at a CliSink. The main
// thread meanwhile wakes every 100 ms to redraw the progress line and look for an interrupt, until
// the sink has seen "batch_done". The sink's mutex guards the counters and the output they share.
constexpr const char* USAGE =
    "Usage:\n"
    "  pictrel-cli convert [--to FORMAT] [--quality N] [--percent P | --max PX]\n"
    "                      [--out DIR | --next-to-source] [--parallel N] [--json] PATH...\n"
    "  pictrel-cli probe [--json] [--thumbnails] PATH...\n"
    "  pictrel-cli formats [--json]\n"
    "  pictrel-cli COMMAND --help\n"
    "  pictrel-cli --help | --version\n"
    "\n"
    "Options not given come from Pictrel's saved settings. Folders are searched 8 levels deep\n"
    "for images (at most 2000 files). Outputs never replace existing files; every converted\n"
    "file is listed in Pictrel's history. Ctrl-C stops the batch. Failures are written to\n"
    "standard error.\n"
    "Exit status: 0 all converted, 1 a file failed or was cancelled (or a PATH names nothing,\n"
    "cannot be read or is not a regular file or folder), 2 usage error, 128 + the signal's\n"
    "number when stopped by one (130 after Ctrl-C, 143 after SIGTERM).\n";

constexpr const char* CONVERT_USAGE =
    "Usage: pictrel-cli convert [OPTION...] PATH...\n"
    "Converts the images at PATH (files, and folders searched 8 levels deep) into one format.\n"
    "\n"
    "  --to FORMAT        the output format (see 'pictrel-cli formats'); jpeg and tif also work\n"
    "  --quality N        quality of lossy formats, 1 to 100\n"
    "  --percent P        scale every image to P percent\n"
    "  --max PX           shrink images larger than PX on their longer side\n"
    "  --out DIR          write into DIR\n"
    "  --next-to-source   write beside each source file\n"
    "  --parallel N       convert N files at once, 1 to 8\n"
    "  --json             one JSON line per event on standard output, each naming its file's\n"
    "                     source path (\"path\")\n"
    "  -h, --help         show this help\n"
    "\n"
    "Options not given come from Pictrel's saved settings; nothing is saved. Outputs never\n"
    "replace existing files. Each converted file is printed on standard output, each failure\n"
    "on standard error. Ctrl-C stops the batch.\n"
    "Exit status: 0 all converted, 1 a file failed or was cancelled, 2 usage error, 128 + the\n"
    "signal's number when stopped by one (130 after Ctrl-C, 143 after SIGTERM).\n";

constexpr const char* PROBE_USAGE =
    "Usage: pictrel-cli probe [--json] [--thumbnails] PATH...\n"
    "Prints the size and dimensions of the images at PATH (files, and folders searched 8 levels\n"
    "deep), as the window's queue shows them.\n"
    "\n"
    "  --json             one JSON line per file on standard output, with its \"path\"\n"
    "  --thumbnails       include the 112 x 112 thumbnail (a PNG data URL) in the JSON lines\n"
    "  -h, --help         show this help\n"
    "\n"
    "Files that cannot be read are reported on standard error.\n"
    "Exit status: 0 every file read, 1 a file could not be read, 2 usage error, 130 after\n"
    "Ctrl-C.\n";

constexpr const char* FORMATS_USAGE =
    "Usage: pictrel-cli formats [--json]\n"
    "Lists the output formats and whether each can be written on this system now.\n"
    "\n"
    "  --json             the list as one JSON array\n"
    "  -h, --help         show this help\n";

// Asked for a command's own help: print it and stop.
struct HelpShown {};

bool is_help(const std::string& a) { return a == "--help" || a == "-h"; }

// Paths as given: the program's text for them, which names exactly those files.
std::vector<std::filesystem::path> as_paths(const std::vector<std::string>& texts) {
  std::vector<std::filesystem::path> paths;
  for (const auto& t : texts) paths.push_back(pxl::platform::path_from_bytes(t));
  return paths;
}

// Exit status after an interrupt: 128 + the signal's number, as shells report it.
int interrupted_status() {
  // Without a recorded signal number, 2 (SIGINT) is assumed, so the result is 130; SIGTERM, number
  // 15, gives 143.
  int sig = pxl::platform::interrupt_signal();
  return 128 + (sig > 0 ? sig : 2);
}

// Thrown for arguments that can't be used. The text is the whole message, program name included,
// because main prints it unchanged before returning 2.
struct UsageError {
  std::string text;
};

// Each unit starts at a power of 1024: 1023 gives "1023 bytes", 2048 gives "2 KB" and 1572864
// gives "1.5 MB". Rounding happens after the unit is chosen, so 1048575 is shown as "1024 KB".
std::string human_size(uint64_t bytes) {
  char buf[64];
  // A 110-byte file is not "0 KB".
  if (bytes < 1024) std::snprintf(buf, sizeof buf, "%llu byte%s", static_cast<unsigned long long>(bytes), bytes == 1 ? "" : "s");
  else if (bytes < 1048576) std::snprintf(buf, sizeof buf, "%.0f KB", bytes / 1024.0);
  else if (bytes < 1073741824) std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1048576.0);
  else std::snprintf(buf, sizeof buf, "%.2f GB", bytes / 1073741824.0);
  return buf;
}

// A path's wire text (events, probe items) as people read it.
std::string shown(const json& wire) {
  // Wire text is turned back into a path first and then into display text. A value that is not a
  // string gives an empty text instead of an exception.
  return wire.is_string() ? pxl::path_text(pxl::path_from_wire(wire.get<std::string>())) : "";
}

// A damaged data file was kept aside (settings at start, history when it is written).
void tell_damaged(const std::string& file, const std::string& kept) {
  // Standard error is used even with --json, so standard output keeps nothing but JSON lines.
  std::cerr << "pictrel-cli: " << file << " was damaged; what could be read of it is used, and "
            << "the damaged file was kept as " << kept << "\n"
            << std::flush;
}

// "engine" is a code word for the window; say it in words here.
std::string readable_error(const json& error) {
  // Any text other than the code word passes through unchanged. The advice differs because a
  // packaged installation gets the engine from the system's package manager.
  std::string text = error.get<std::string>();
  if (text != "engine") return text;
  if (pxl::platform::installed_by_package()) {
    return "this file needs ImageMagick: install the imagemagick package.";
  }
  return "this file needs the extra-formats engine, which is not installed.";
}

// Accepts digits only, so signs, spaces and decimals are refused. The limit of 19 digits keeps
// std::stoull from overflowing: the largest such number, 9999999999999999999, is below the 64-bit
// maximum of 18446744073709551615. Ranges are not checked here; convert leaves that to
// apply_settings_patch.
uint64_t parse_number(const std::string& option, const std::string& value) {
  if (value.empty() || value.size() > 19 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError{"pictrel-cli: " + option + " needs a whole number, not \"" + value + "\""};
  }
  return std::stoull(value);
}

// Prints events as they come and tells the main thread when the batch is over.
class CliSink : public pxl::EventSink {
 public:
  // json writes events as lines, plain writes one line per ended file, and terminal keeps a live
  // line and prints only failures above it.
  enum class Mode { json, plain, terminal };

  // `sources`: each item's source path by its id.
  CliSink(Mode mode, std::map<uint64_t, std::filesystem::path> sources, size_t total)
      : mode_(mode), sources_(std::move(sources)), total_(total), started_(Clock::now()) {}

  // May run on any thread, so the lock is held for the whole call: counters stay consistent and
  // messages from two jobs don't mix. Counting comes first and the finish signal last, so the main
  // thread can't see the end before the final event has been counted and printed.
  void push(const json& payload) override {
    std::lock_guard lock(mu_);
    std::string type = payload.value("type", "");
    // Events without an id get 0, which matches no job because run_convert numbers them from 1.
    uint64_t id = payload.value("id", uint64_t{0});
    if (type == "done") ++done_;
    if (type == "error") ++failed_;
    if (type == "cancelled") ++cancelled_;
    if (type == "damaged") {
      // Return to column one and erase the line, so the message does not continue the live
      // progress text.
      if (mode_ == Mode::terminal) std::cout << "\r\x1b[2K" << std::flush;
      tell_damaged(payload.value("file", ""), shown(payload.value("kept", "")));
    }
    if (mode_ == Mode::json) {
      // The payload is const and belongs to the caller, so the path is added to a copy.
      json line = payload;
      // Every line about a file says which file: its source path, as given.
      auto src = sources_.find(id);
      if (payload.contains("id") && src != sources_.end()) {
        line["path"] = pxl::path_wire_text(src->second);
      }
      std::cout << pxl::to_compact_json(line) << "\n" << std::flush;
    } else if (mode_ == Mode::plain) {
      const std::string src = pxl::path_text(sources_[id]);
      if (type == "done") {
        std::cout << "converted " << src << " -> " << shown(payload["out"]) << " ("
                  << human_size(payload["size"]) << ")\n" << std::flush;
      } else if (type == "error") {
        std::cerr << "failed    " << src << ": " << readable_error(payload["error"]) << "\n"
                  << std::flush;
      } else if (type == "cancelled") {
        std::cerr << "cancelled " << src << "\n" << std::flush;
      }
    } else if (type == "error") {
      // The live line is cleared first, so the failure does not land in the middle of it.
      std::cout << "\r\x1b[2K" << std::flush;
      std::cerr << "failed: " << pxl::path_text(sources_[id]) << ": "
                << readable_error(payload["error"]) << "\n"
                << std::flush;
    }
    // The flag is set under the mutex that wait_finished holds while testing it, so the wake-up
    // can't fall between its test and its wait.
    if (type == "batch_done") {
      finished_ = true;
      cv_.notify_all();
    }
  }

  // A given path that gave no file: said like a failed file, and counted as one.
  void skipped(const pxl::SkippedPath& s) {
    // Takes the same lock as push because it changes the same counter and writes to the same
    // streams.
    std::lock_guard lock(mu_);
    ++failed_;
    std::string path = pxl::path_text(s.path);
    if (mode_ == Mode::json) {
      // No job exists for this path, so the line has a "path" but no "id".
      json line = {{"type", "error"}, {"path", pxl::path_wire_text(s.path)}, {"error", s.reason}};
      std::cout << pxl::to_compact_json(line) << "\n" << std::flush;
    } else if (mode_ == Mode::plain) {
      std::cerr << "failed    " << path << ": " << s.reason << "\n" << std::flush;
    } else {
      std::cout << "\r\x1b[2K" << std::flush;
      std::cerr << "failed: " << path << ": " << s.reason << "\n" << std::flush;
    }
  }

  // Redraws the live line (terminal mode only).
  void progress() {
    std::lock_guard lock(mu_);
    if (mode_ != Mode::terminal) return;
    double secs = std::chrono::duration<double>(Clock::now() - started_).count();
    // The rate counts every ended file, not just the converted ones. With 3 done and 1 failed out
    // of 10 after 2 seconds, the line reads "3 / 10 converted  2.0 files/s  1 failed".
    size_t ended = done_ + failed_ + cancelled_;
    char line[160];
    std::snprintf(line, sizeof line, "\r\x1b[2K%zu / %zu converted  %.1f files/s  %zu failed", done_,
                  total_, secs > 0 ? ended / secs : 0.0, failed_);
    std::cout << line << std::flush;
  }

  // Returns true once the batch is over and false when the slice runs out first. The predicate is
  // tested before waiting, so a batch that ended before this call is noticed at once.
  bool wait_finished(std::chrono::milliseconds slice) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, slice, [&] { return finished_; });
  }

  void summary(bool interrupted) {
    std::lock_guard lock(mu_);
    // Standard output must stay one JSON object per line, so no summary is written in this mode.
    if (mode_ == Mode::json) return;
    if (mode_ == Mode::terminal) std::cout << "\r\x1b[2K";
    double secs = std::chrono::duration<double>(Clock::now() - started_).count();
    std::cout << done_ << " converted, " << failed_ << " failed, " << cancelled_ << " cancelled"
              << (interrupted ? " (stopped)" : "") << " in ";
    char t[32];
    std::snprintf(t, sizeof t, "%.1f s", secs);
    std::cout << t << ".\n" << std::flush;
  }

  // Skipped paths are not part of total_, but they raise failed_, so one bad PATH makes this false
  // even when every job succeeded.
  bool all_converted() {
    std::lock_guard lock(mu_);
    return failed_ == 0 && cancelled_ == 0 && done_ == total_;
  }

 private:
  Mode mode_;
  // Filled before the batch starts, with the same ids as the JobItems; this is how an event that
  // carries only an id gets its file name.
  std::map<uint64_t, std::filesystem::path> sources_;
  size_t total_;
  // Set when the sink is constructed, so the rate and the summary also include the time taken to
  // start the batch.
  Clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, as is finished_: push changes them while the main thread reads them.
  size_t done_ = 0, failed_ = 0, cancelled_ = 0;
  bool finished_ = false;
};

// Options are gathered into a settings patch and checked before any settings are loaded or files
// searched, so a usage error has no side effects.
int run_convert(const std::vector<std::string>& args) {
  json patch = json::object();
  std::optional<std::string> out_dir;
  bool next_to_source = false, as_json = false, percent = false, max = false;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument and moves i past it, so the loop does not read it again as an
    // option or path. It is taken whatever it looks like: "--out --json" names a folder called
    // "--json".
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{"pictrel-cli: " + a + " needs a value"};
      return args[++i];
    };
    if (is_help(a)) {
      std::cout << CONVERT_USAGE;
      throw HelpShown{};
    } else if (a == "--to") {
      // Lower-casing comes before the aliases, so "JPEG" becomes "jpeg" and then "jpg", the id
      // find_format is asked for.
      std::string f = pxl::ascii_lower(value());
      if (f == "jpeg") f = "jpg";
      if (f == "tif") f = "tiff";
      if (!pxl::find_format(f)) throw UsageError{"pictrel-cli: --to: unknown format \"" + f + "\" (see 'pictrel-cli formats')"};
      patch["format"] = f;
    } else if (a == "--quality") {
      patch["quality"] = parse_number(a, value());
    } else if (a == "--percent") {
      patch["resize"] = "percent";
      patch["resize_pct"] = parse_number(a, value());
      percent = true;
    } else if (a == "--max") {
      patch["resize"] = "max";
      patch["resize_max"] = parse_number(a, value());
      max = true;
    } else if (a == "--out") {
      out_dir = value();
      if (pxl::trim_ws(*out_dir).empty()) throw UsageError{"pictrel-cli: --out needs a folder"};
    } else if (a == "--next-to-source") {
      next_to_source = true;
    } else if (a == "--parallel") {
      patch["parallel"] = parse_number(a, value());
    } else if (a == "--json") {
      as_json = true;
    } else if (a.starts_with("--")) {
      // Only a double dash marks an unknown option. An argument such as "-photo.png" falls through
      // and is taken as a path.
      throw UsageError{"pictrel-cli: unknown option " + a};
    } else {
      paths.push_back(a);
    }
  }
  // Both options write patch["resize"], so without this check the later one would silently win. It
  // waits until all arguments are read, which makes their order irrelevant.
  if (percent && max) throw UsageError{"pictrel-cli: --percent and --max exclude each other"};
  if (out_dir && next_to_source) throw UsageError{"pictrel-cli: --out and --next-to-source exclude each other"};
  if (paths.empty()) throw UsageError{"pictrel-cli: convert needs at least one PATH"};

  std::optional<std::filesystem::path> kept;
  // kept is filled only when a damaged settings file was put aside, and the user is then told
  // where it is.
  pxl::Settings settings = pxl::load_settings(&kept);
  if (kept) tell_damaged("settings.json", pxl::path_text(*kept));
  if (out_dir) {
    // Its bytes, as the window sends it.
    patch["folder"] = pxl::path_wire_text(pxl::platform::path_from_bytes(*out_dir));
    patch["save_mode"] = "folder";
  }
  // With neither --out nor --next-to-source, the patch has no save_mode and the saved choice stays
  // in force.
  if (next_to_source) patch["save_mode"] = "same";
  // The same clamps as the window's settings; nothing is saved.
  pxl::apply_settings_patch(settings, patch, pxl::is_format_id);

  std::vector<pxl::SkippedPath> skipped;
  auto files = pxl::collect_files(as_paths(paths), nullptr, &skipped);
  std::vector<pxl::JobItem> items;
  std::map<uint64_t, std::filesystem::path> sources;
  for (size_t i = 0; i < files.size(); ++i) {
    // Ids start at 1 and sources uses the same ones: the first file is id 1, the second id 2.
    items.push_back({i + 1, files[i]});
    sources[i + 1] = files[i];
  }
  auto mode = as_json ? CliSink::Mode::json
              : pxl::platform::stdout_is_terminal() ? CliSink::Mode::terminal
                                                    : CliSink::Mode::plain;
  // Shared ownership, because both the history events and the AppState are given this sink.
  auto sink = std::make_shared<CliSink>(mode, sources, items.size());
  // A path that names nothing is a failure the user must see, not a silent success.
  for (const auto& s : skipped) sink->skipped(s);
  if (files.empty()) {
    std::cerr << "pictrel-cli: no images were found there.\n";
    return 1;
  }
  // Set before the batch starts, so a damaged history file found while results are recorded is
  // reported through the sink.
  pxl::set_history_events(sink);
  pxl::AppState app;
  app.settings = std::make_shared<pxl::SharedSettings>(settings);
  app.events = sink;
  app.packaged = pxl::platform::installed_by_package();

  // Installed before the jobs start, so a Ctrl-C during start-up is recorded and handled on the
  // first pass of the loop that waits.
  pxl::platform::install_interrupt_handler();
  auto started = pxl::start_batch(app, items);
  // When the batch did not start, no "batch_done" can be relied on, so this must return before the
  // wait below. The code word "engine" is spelled out with the name of the chosen format.
  if (!started) {
    if (started.error() == "engine" && app.packaged) {
      std::cerr << "pictrel-cli: " << pxl::find_format(settings.format)->name
                << " needs ImageMagick: install the imagemagick package.\n";
    } else if (started.error() == "engine") {
      std::cerr << "pictrel-cli: " << pxl::find_format(settings.format)->name
                << " needs the extra-formats engine, which is not installed (start Pictrel once, "
                   "or set PXL_MAGICK).\n";
    } else {
      std::cerr << "pictrel-cli: " << started.error() << "\n";
    }
    return 1;
  }
  bool stopped = false;
  // Cancelling does not end the loop: it goes on until "batch_done", so the cancelled events are
  // still counted and printed. The stopped flag makes sure the jobs are cancelled only once,
  // though interrupted() may stay true.
  while (!sink->wait_finished(std::chrono::milliseconds(100))) {
    if (!stopped && pxl::platform::interrupted()) {
      // As "Stop all": every job that has not ended is cancelled.
      std::vector<uint64_t> ids;
      for (auto& i : items) ids.push_back(i.id);
      pxl::cancel_jobs(ids);
      stopped = true;
    }
    sink->progress();
  }
  sink->summary(stopped);
  // The signal is looked at again because it may have arrived after the loop's last check; it
  // takes precedence over the result of the files.
  if (stopped || pxl::platform::interrupted()) return interrupted_status();
  return sink->all_converted() ? 0 : 1;
}

int run_probe(const std::vector<std::string>& args) {
  bool as_json = false, thumbs = false;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (is_help(a)) {
      std::cout << PROBE_USAGE;
      throw HelpShown{};
    }
    if (a == "--json") as_json = true;
    else if (a == "--thumbnails") thumbs = true;
    else if (a.starts_with("--")) throw UsageError{"pictrel-cli: unknown option " + a};
    else paths.push_back(a);
  }
  if (paths.empty()) throw UsageError{"pictrel-cli: probe needs at least one PATH"};
  // Ctrl-C stops the probe, even in the middle of a decode or an engine run.
  pxl::platform::install_interrupt_handler();
  // The aliasing constructor with an empty owner gives a shared_ptr that points at the
  // process-wide flag without owning it, so nothing is deleted when the last copy goes away. The
  // handler must be installed first, or Ctrl-C would not set the flag.
  const pxl::CancelFlag interrupt(std::shared_ptr<void>(), &pxl::platform::interrupt_flag());
  std::vector<pxl::SkippedPath> skipped;
  json items = pxl::probe_files(as_paths(paths), nullptr, interrupt, &skipped);
  // After an interrupt the list may be incomplete, so none of it is printed.
  if (pxl::platform::interrupted()) {
    std::cerr << "pictrel-cli: stopped.\n";
    return interrupted_status();
  }
  // Skipped paths have no entry among the items, so they are reported here and count towards the
  // exit status on their own.
  bool any_error = !skipped.empty();
  for (const auto& s : skipped) {
    if (as_json) {
      std::cout << pxl::to_compact_json(json{{"path", pxl::path_wire_text(s.path)}, {"error", s.reason}})
                << "\n";
    } else {
      std::cerr << pxl::path_text(s.path) << "  error: " << s.reason << "\n";
    }
  }
  for (auto& item : items) {
    if (!thumbs) item.erase("thumb");
    // Only "error" affects the status. A "pending" item, which needs the engine, is listed but
    // still allows exit status 0.
    any_error |= item.contains("error");
    if (as_json) {
      std::cout << pxl::to_compact_json(item) << "\n";
    } else if (item.contains("error")) {
      // Standard output is flushed before the error is written, so earlier lines keep their place
      // when both streams go to one terminal.
      std::cout << std::flush;
      std::cerr << shown(item["path"]) << "  error: " << item["error"].get<std::string>() << "\n"
                << std::flush;
    } else if (item.contains("pending")) {
      std::cout << shown(item["path"])
                << (pxl::platform::installed_by_package()
                        ? "  needs ImageMagick: install the imagemagick package\n"
                        : "  needs the extra-formats engine\n");
    } else {
      std::cout << shown(item["path"]) << "  " << item["w"] << " x " << item["h"]
                << "  " << human_size(item["size"]) << (item.value("alpha", false) ? "  alpha" : "")
                << "\n";
    }
  }
  return any_error ? 1 : 0;
}

// Takes no paths, so any argument besides --json and help is refused, with or without dashes.
int run_formats(const std::vector<std::string>& args) {
  bool as_json = false;
  for (const auto& a : args) {
    if (is_help(a)) {
      std::cout << FORMATS_USAGE;
      throw HelpShown{};
    }
    if (a == "--json") as_json = true;
    else throw UsageError{"pictrel-cli: unknown option " + a};
  }
  json list = pxl::format_list();
  if (as_json) {
    std::cout << pxl::to_compact_json(list) << "\n";
    return 0;
  }
  for (auto& f : list) {
    char line[160];
    // The widths are minimums that line up the columns; a longer text pushes the rest to the
    // right, and the buffer cuts a line after 159 characters.
    std::snprintf(line, sizeof line, "%-5s %-10s %-28s %s", f["id"].get<std::string>().c_str(),
                  f["name"].get<std::string>().c_str(), f["desc"].get<std::string>().c_str(),
                  f["ready"].get<bool>() ? "ready" : "needs the engine");
    std::cout << line << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = pxl::platform::program_arguments(argc, argv);
  // Done before anything is printed, so help, errors and file names all go out under the same
  // terminal setting.
  pxl::platform::use_utf8_terminal();
  try {
    // args holds no program name: its first element is the command, and the rest goes to the
    // command's own parser.
    if (args.empty()) throw UsageError{"pictrel-cli: a command is needed (convert, probe, formats)"};
    std::string cmd = args.front();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      std::cout << USAGE;
      return 0;
    }
    if (cmd == "--version" || cmd == "-V") {
      std::cout << "pictrel-cli " << pxl::app::VERSION << "\n";
      return 0;
    }
    if (cmd == "convert") return run_convert(rest);
    if (cmd == "probe") return run_probe(rest);
    if (cmd == "formats") return run_formats(rest);
    throw UsageError{"pictrel-cli: unknown command " + cmd};
  } catch (const UsageError& e) {
    std::cerr << e.text << "\n";
    return 2;
  } catch (const HelpShown&) {
    return 0;
  }
}
