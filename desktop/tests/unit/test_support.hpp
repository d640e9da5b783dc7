// Shared test helpers: a temporary folder per test with the user folders pointed into it, and
// an event sink that records payloads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/events.hpp"
#include "platform/env.hpp"
#include "platform/private_dir.hpp"
#include "platform/process_names.hpp"
#include "platform/text.hpp"

namespace pxl {

namespace fs = std::filesystem;
}

namespace pxl::test {

// Every address the back end may contact points at a closed port on 127.0.0.1 unless a test
// names its own server, so no test (nor a background task outliving one) reaches the internet.
inline const bool offline_addresses = [] {
  platform::env_set("PXL_DOWNLOAD_HOST", "http://127.0.0.1:9");
  platform::env_set("PXL_RELEASES_API", "http://127.0.0.1:9");
  return true;
}();


// Sets or unsets environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) platform::env_set(k.c_str(), *v);
      else platform::env_unset(k.c_str());
    }
  }
  void set(const std::string& k, const std::string& v) {
    remember(k);
    platform::env_set(k.c_str(), v);
  }
  void unset(const std::string& k) {
    remember(k);
    platform::env_unset(k.c_str());
  }

 private:
  void remember(const std::string& k) {
    if (saved_.contains(k)) return;
    saved_[k] = platform::env_raw(k.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The repository's own test images: always there.
inline fs::path repo_data_dir() { return fs::path(PXL_REPO_TESTDATA_DIR); }

// The larger corpus (same layout, a MANIFEST.tsv at its top): PXL_TESTDATA_DIR when set, else
// ../shared/testdata beside the repository; nothing when it is not there.
inline std::optional<fs::path> corpus_dir() {
  const char* env = std::getenv("PXL_TESTDATA_DIR");
  fs::path dir = env && *env ? fs::path(env) : fs::path(PXL_DEFAULT_TESTDATA_DIR);
  std::error_code ec;
  if (fs::is_regular_file(dir / "MANIFEST.tsv", ec)) return dir;
  return std::nullopt;
}

// Where the image tests read: the corpus when there is one, else the repository's selection
// (a subset of the corpus with the same paths).
// The bytes of a "data:<type>;base64,<data>" URL (the probe's thumbnails).
// A JPEG written by libjpeg itself, for layouts our encoder never writes (CMYK, colour at half
// width): `setup` changes the parameters after libjpeg's defaults, `row(y)` gives each row.
inline std::vector<uint8_t> libjpeg_file(uint32_t w, uint32_t h, int components, J_COLOR_SPACE space,
                                         const std::function<void(jpeg_compress_struct&)>& setup,
                                         const std::function<const uint8_t*(uint32_t)>& row) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  setup(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  for (uint32_t y = 0; y < h; ++y) {
    JSAMPROW p = const_cast<uint8_t*>(row(y));
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

inline std::vector<uint8_t> data_url_bytes(const std::string& url) {
  const std::string b64 = url.substr(url.find(',') + 1);
  std::vector<uint8_t> bytes(b64.size());
  size_t len = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  bytes.resize(len);
  return bytes;
}

inline fs::path data_dir() { return corpus_dir().value_or(repo_data_dir()); }

inline constexpr const char* NEEDS_CORPUS =
    "needs the larger test corpus: set PXL_TESTDATA_DIR to its folder (default ../shared/testdata)";

inline fs::path make_temp_dir() {
  auto made = platform::make_private_subdir(fs::temp_directory_path(), "pxl-test-");
  if (!made) throw std::runtime_error("no temporary folder: " + made.error());
  return *made;
}

// The fake engine program (tests/fake_engine, built for every system the tests run on) and the
// variables that tell it what to do.
inline const fs::path FAKE_ENGINE = fs::path(PXL_FAKE_ENGINE_EXE);
inline constexpr const char* FAKE_ENGINE_VARIABLES[] = {
    "FAKE_MAGICK_ARGS",   "FAKE_MAGICK_ENV",     "FAKE_MAGICK_PID",        "FAKE_MAGICK_STDOUT",
    "FAKE_MAGICK_STDERR", "FAKE_MAGICK_WRITE",   "FAKE_MAGICK_SLEEP",      "FAKE_MAGICK_EXIT",
    "FAKE_MAGICK_POLICY", "FAKE_MAGICK_VERSION", "FAKE_MAGICK_QUICK_LISTS", "FAKE_MAGICK_WRITE_TEXT"};

// The few checks that differ between the systems say which they are on.
inline constexpr bool ON_WINDOWS = fs::path::preferred_separator == '\\';

// The process tests' child (tests/test_child): its arguments are the steps it takes.
inline const fs::path TEST_CHILD = fs::path(PXL_TEST_CHILD_EXE);

// True when the tests run under Wine rather than Windows (its ntdll says so). A few behaviours
// of Windows that the program relies on are not in Wine: those tests say so and stop there.
bool running_under_wine();  // system_support.cpp

// A hold on a running process by its id (system_support.cpp): whether it has ended is asked of
// that very process, never of one that got its id later (Windows hands ids out again at once).
class ProcessHold {
 public:
  explicit ProcessHold(int pid);
  ~ProcessHold();
  ProcessHold(const ProcessHold&) = delete;
  ProcessHold& operator=(const ProcessHold&) = delete;
  bool ended() const;

 private:
  int pid_;
  void* handle_ = nullptr;
};
// Makes a symbolic link at `link` to `target` (a folder's link when `directory`). On Linux it
// always does (a failure throws, as fs::create_symlink's would). On Windows it may not: making
// links takes a privilege that only administrators and developer mode give, and Wine's
// CreateSymbolicLinkW says yes and makes nothing; then it returns false and `why_not` says which
// (system_support.cpp).
bool make_symlink(const fs::path& target, const fs::path& link, std::string& why_not,
                  bool directory = false);

inline constexpr const char* WINE_LOSES_MOVED_FOLDERS =
    "Wine loses a folder's handle once the folder is renamed or deleted (relative opens through it "
    "fail with STATUS_INVALID_HANDLE); Windows keeps it, and this is checked there";

// A program's file name as this system spells it ("magick", on Windows "magick.exe").
inline std::string program_file_name(const std::string& name) {
  return name + platform::PROGRAM_SUFFIX;
}

// A copy of the fake engine at `program` (".exe" added on Windows) that behaves as `settings`
// (its names without "FAKE_MAGICK_") say whenever the environment does not say otherwise; gives
// the program's path.
inline fs::path install_fake_engine(fs::path program,
                                    const std::vector<std::pair<std::string, std::string>>& settings) {
  program.replace_filename(program_file_name(platform::path_bytes(program.filename())));
  fs::create_directories(program.parent_path());
  fs::copy_file(FAKE_ENGINE, program, fs::copy_options::overwrite_existing);
  // Runnable by its owner only, as write_program leaves a script.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  if (settings.empty()) return program;
  std::string lines;
  for (const auto& [k, v] : settings) lines += k + "=" + v + "\n";
  fs::path file = program;
  file += ".fake.txt";
  std::ofstream(file, std::ios::binary) << lines;
  return program;
}

// A host without dialogs or programs to start.
class NoDesktop : public Desktop {
 public:
  std::vector<std::string> pick_files(bool) override { return {}; }
  std::optional<std::string> choose_folder(const std::string&) override { return std::nullopt; }
  void launch(const std::vector<std::string>&) override {}
  void quit(int) override {}
};

// A test with its own temporary folder and APPDATA, LOCALAPPDATA, USERPROFILE inside it;
// PXL_* and the fake engine's variables are cleared, and PXL_MAGICK names a missing program, so
// that no engine is found (not even the system's ImageMagick) until a test asks for one.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    env.set("APPDATA", platform::path_bytes(dir / "appdata"));
    env.set("LOCALAPPDATA", platform::path_bytes(dir / "localappdata"));
    env.set("USERPROFILE", platform::path_bytes(dir / "home"));
    for (const char* k : {"PXL_ADD", "PXL_AUTOCONVERT", "PXL_PAGE", "PXL_NO_ENGINE", "PXL_LOG",
                          "PXL_MAGICK", "PXL_UPDATE_URL", "PXL_AUTOUPDATE"}) {
      env.unset(k);
    }
    for (const char* k : FAKE_ENGINE_VARIABLES) env.unset(k);
    env.set("PXL_MAGICK", platform::path_bytes(dir / "no-engine" / "magick"));
  }

  // Lets the engine search run: PXL_MAGICK unset and PATH limited to `folders` (so the
  // system's ImageMagick is found only when a test names its folder).
  void search_engines_on(const std::vector<fs::path>& folders) {
    env.unset("PXL_MAGICK");
    std::string path;
    for (const auto& f : folders) {
      if (!path.empty()) path += platform::PATH_LIST_SEPARATOR;
      path += platform::path_bytes(f);
    }
    env.set("PATH", path);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  ScopedEnv env;
};

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A shell script that the owner may run.
inline void write_program(const fs::path& p, std::string_view script) {
  write_file(p, "#!/bin/sh\n" + std::string(script));
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

// Whole-buffer copy: test registration reads every testdata photo, and a character-by-character
// iterator made that take seconds in sanitizer builds.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Runs a shell command and returns its standard output, or nothing when it could not start or
// ended with a non-zero status (the test machine's ImageMagick and other outside readers).
inline std::optional<std::string> run_capture(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Runs one command of `table` as the page would and waits for its answer.
inline CommandResult call_command(CommandTable& table, AppState& app, const std::string& name,
                                  const nlohmann::json& args = nlohmann::json::object()) {
  std::promise<CommandResult> answer;
  auto got = answer.get_future();
  table.dispatch(app, name, args, [&](CommandResult r) { answer.set_value(std::move(r)); });
  return got.get();
}

// The CRC-32 of PNG chunks and ZIP files, for fixtures built byte by byte.
inline uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return c ^ 0xFFFFFFFFu;
}

// Records every pushed payload; wait_for blocks until a predicate over the list holds.
class RecordingSink : public EventSink {
 public:
  void push(const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(payload);
    cv_.notify_all();
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  // Waits until an event of `type` has arrived `count` times.
  bool wait_type(const std::string& type, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_for(
        [&](const std::vector<nlohmann::json>& ev) {
          size_t n = 0;
          for (auto& e : ev) n += e.value("type", "") == type;
          return n >= count;
        },
        timeout);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
};

}  // namespace pxl::test
