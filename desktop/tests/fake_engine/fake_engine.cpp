// A stand-in engine for tests, built for Linux and Windows alike (a shell script cannot be run on
// Windows, and Wine cannot report a /bin/sh child's exit status). It records how it was called
// and plays back the outcome it is told. Each setting comes from the environment variable
// FAKE_MAGICK_<NAME>, else from the line "<NAME>=<value>" of the file "<this program>.fake.txt"
// beside it (so a test can copy the program under another name with a behaviour of its own):
//   ARGS          file that receives the arguments, one per line ("{program}" in the value
//                 stands for this program's path)
//   ENV           file that receives MAGICK_HOME, MAGICK_CONFIGURE_PATH, MAGICK_THREAD_LIMIT,
//                 MAGICK_TEMPORARY_PATH ("<unset>" for a missing one)
//   POLICY        file that receives the policy.xml of the first MAGICK_CONFIGURE_PATH folder
//   PID           file that receives this process's id, then that of its sleeping child
//   VERSION       a "-version" run prints this line and ends with status 0, doing nothing else
//   QUICK_LISTS   when 1, a run whose first argument is "-list" or "-version" ends at once
//                 with status 0 (after VERSION's line)
//   STDOUT        file copied to standard output
//   STDERR        file copied to standard error
//   SLEEP         seconds (a fraction allowed) to wait, in a child process, before going on
//   WRITE         when 1, the output named by the last argument (after "FORMAT:") is written
//   WRITE_TEXT    what is written there (default "written by the fake engine\n")
//   EXIT          exit status (0 when unset)
// Its code talks to the system directly: it stands for an outside program, whose child must be
// started the plain way (in the caller's process group or job), not the way Pictrel starts one.
#include "stand_in/stand_in_os.hpp"

#ifdef _WIN32
#include <shellapi.h>
#endif

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* SLEEP_CHILD = "--fake-engine-sleep-child";

using namespace stand_in;

#ifdef _WIN32

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

constexpr char LIST_SEPARATOR = ';';

#else

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

constexpr char LIST_SEPARATOR = ':';

#endif

Child sleeper = NO_CHILD;

std::optional<long long> start_sleeper(const std::string& seconds) {
  return start_copy({SLEEP_CHILD, seconds}, sleeper);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The settings file beside the program.
std::map<std::string, std::string> file_settings() {
  std::map<std::string, std::string> settings;
  fs::path file = program();
  file += ".fake.txt";
  std::istringstream lines(read_all(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

std::optional<std::string> setting(const std::string& name) {
  if (auto v = env("FAKE_MAGICK_" + name)) return v;
  static const std::map<std::string, std::string> from_file = file_settings();
  auto it = from_file.find(name);
  if (it == from_file.end()) return std::nullopt;
  std::string value = it->second;
  const std::string mark = "{program}";
  if (size_t at = value.find(mark); at != std::string::npos) {
    value.replace(at, mark.size(), as_text(program()));
  }
  return value;
}

bool set(const std::optional<std::string>& v) { return v && !v->empty(); }

void sleep_seconds(const std::string& text) {
  double secs = std::strtod(text.c_str(), nullptr);
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
}

}  // namespace

int main(int argc, char** argv) {
  binary_streams();
  std::vector<std::string> args = arguments(argc, argv);
  if (args.size() == 2 && args[0] == SLEEP_CHILD) {
    sleep_seconds(args[1]);
    return 0;
  }

  const std::string first = args.empty() ? "" : args[0];
  if (first == "-version") {
    if (auto version = setting("VERSION")) {
      std::fputs((*version + "\n").c_str(), stdout);
      return 0;
    }
  }
  if ((first == "-list" || first == "-version") && setting("QUICK_LISTS") == "1") {
    return 0;
  }

  if (auto file = setting("ARGS"); set(file)) {
    std::string text;
    for (const auto& a : args) text += a + "\n";
    write_all(as_path(*file), text);
  }
  if (auto file = setting("ENV"); set(file)) {
    std::string text;
    for (const char* name :
         {"MAGICK_HOME", "MAGICK_CONFIGURE_PATH", "MAGICK_THREAD_LIMIT", "MAGICK_TEMPORARY_PATH"}) {
      text += std::string(name) + "=" + env(name).value_or("<unset>") + "\n";
    }
    write_all(as_path(*file), text);
  }
  if (auto file = setting("POLICY"); set(file)) {
    std::string folders = env("MAGICK_CONFIGURE_PATH").value_or("");
    std::string first = folders.substr(0, folders.find(LIST_SEPARATOR));
    write_all(as_path(*file), read_all(as_path(first) / "policy.xml"));
  }
  if (auto file = setting("STDOUT"); set(file)) {
    std::string bytes = read_all(as_path(*file));
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }
  if (auto file = setting("STDERR"); set(file)) {
    std::string bytes = read_all(as_path(*file));
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }

  auto pid_file = setting("PID");
  if (auto secs = setting("SLEEP"); set(secs)) {
    auto child = start_sleeper(*secs);
    if (child && set(pid_file)) {
      // Whole or not at all: the test reads it as soon as it appears.
      fs::path target = as_path(*pid_file), part = target;
      part += ".tmp";
      write_all(part, std::to_string(process_id()) + "\n" + std::to_string(*child) + "\n");
      std::error_code ec;
      fs::rename(part, target, ec);
    }
    wait_for(sleeper);
  } else if (set(pid_file)) {
    write_all(as_path(*pid_file), std::to_string(process_id()) + "\n");
  }

  if (setting("WRITE") == "1" && !args.empty()) {
    const std::string& last = args.back();
    size_t colon = last.find(':');
    std::string out = colon == std::string::npos ? last : last.substr(colon + 1);
    write_all(as_path(out), setting("WRITE_TEXT").value_or("written by the fake engine\n"));
  }
  return std::atoi(setting("EXIT").value_or("0").c_str());
}
