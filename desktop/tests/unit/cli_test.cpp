// pictrel-cli as a user runs it: conversions with the naming rules, --json event lines, exit
// statuses, usage errors, Ctrl-C during a slow engine run, and the shared history.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#ifdef _WIN32
// The access lists that keep this user out of a folder (the Linux side uses chmod).
#include <aclapi.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "child_support.hpp"
#include "convert/convert.hpp"
#include "history/history.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using nlohmann::json;

std::string text(const fs::path& p) { return platform::path_bytes(p); }

// These tests run the command line program as a separate process and judge it by its exit status,
// its printed text and the files it leaves. run_cli goes through the shell and collects the
// output, and json_lines turns --json output into objects. The history functions are also called
// inside the test process, which sees the same history as the program. Exit status 0 means that
// all went well, 1 that some file failed or was cancelled, and 2 that the command line was wrong.
struct CliRun {
  int status = -1;
  std::string out;
};

// Standard output and standard error together, as "2>&1" gives them. `as_nobody`: as root on
// Linux, the program runs as the user nobody.
CliRun run_cli(const std::vector<std::string>& args, bool as_nobody = false) {
  test::ChildExit e = test::run_child(PXL_CLI_EXE, args, {.errors_with_output = true, .as_nobody = as_nobody});
  return {e.exited ? e.status : -1, e.out + e.err};
}

// Standard output and standard error apart.
struct SplitRun {
  int status = -1;
  std::string out;
  std::string err;
};

SplitRun run_cli_split(const std::vector<std::string>& args, const fs::path& program = fs::path(PXL_CLI_EXE)) {
  test::ChildExit e = test::run_child(program, args);
  return {e.exited ? e.status : -1, e.out, e.err};
}

// Parses each non-empty line by itself. A line that is not JSON makes parse throw and so fails the
// test, which also proves that nothing else was printed.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

class CliTest : public test::TempDirTest {
 protected:
  // Puts a fresh copy of the test picture into dir/in and returns its path. Overwriting lets a
  // test call this more than once.
  fs::path sample() {
    fs::path src = dir / "in" / "testcard_rgba.qoi";
    fs::create_directories(src.parent_path());
    fs::copy_file(test::data_dir() / "qoi" / "testcard_rgba.qoi", src,
                  fs::copy_options::overwrite_existing);
    return src;
  }
};

TEST_F(CliTest, ConvertsToEveryBuiltinFormatWithFreeNames) {
  fs::path src = sample();
  fs::path out = dir / "out";
  for (const char* f : {"jpg", "png", "webp", "gif", "ico", "bmp", "tiff", "tga", "qoi", "ppm", "hdr", "exr"}) {
    SCOPED_TRACE(f);
    CliRun r = run_cli({"convert", "--to", f, "--out", text(out), text(src)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(out / (std::string("testcard_rgba.") + f))) << r.out;
  }
  // A second run never replaces: the next free name.
  CliRun again = run_cli({"convert", "--to", "png", "--out", text(out), text(src)});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(fs::exists(out / "testcard_rgba (1).png"));
  for (auto& e : fs::directory_iterator(out)) EXPECT_NE(e.path().extension(), ".part");
  EXPECT_EQ(history_list().size(), 13u);
}

TEST_F(CliTest, JsonLinesAreTheEventPayloads) {
  fs::path src = sample();
  test::write_file(dir / "in" / "broken.png", "not an image");
  CliRun r = run_cli({"convert", "--json", "--to", "png", "--max", "100", "--next-to-source",
                   text(dir / "in")});
  EXPECT_EQ(r.status, 1);  // one file failed
  auto lines = json_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (json{{"type", "batch_done"}}));
  std::map<uint64_t, std::vector<std::string>> per_id;
  for (size_t i = 0; i + 1 < lines.size(); ++i) per_id[lines[i]["id"]].push_back(lines[i]["type"]);
  ASSERT_EQ(per_id.size(), 2u);
  std::set<std::vector<std::string>> seqs;
  for (auto& [id, types] : per_id) seqs.insert(types);
  const std::set<std::vector<std::string>> expected = {{"start", "done"}, {"start", "error"}};
  EXPECT_EQ(seqs, expected);
  EXPECT_TRUE(fs::exists(dir / "in" / "testcard_rgba.png"));
}

// Failures on standard error, results on standard output; every JSON line about a file names it.
TEST_F(CliTest, FailuresGoToStandardErrorAndJsonLinesNameTheirFile) {
  fs::path src = sample();
  fs::path broken = dir / "in" / "broken.png";
  test::write_file(broken, "not an image");
  fs::path out = dir / "out";
  SplitRun plain = run_cli_split({"convert", "--to", "png", "--out", text(out), text(src),
                                  text(broken)});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.out.find("converted " + text(src)), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("failed    "), std::string::npos) << plain.out;
  EXPECT_TRUE(plain.err.starts_with("failed    " + text(broken) + ": ")) << plain.err;

  SplitRun lines = run_cli_split({"convert", "--json", "--to", "png", "--out", text(out),
                                  text(src), text(broken)});
  EXPECT_EQ(lines.status, 1);
  std::set<std::string> named;
  for (const auto& line : json_lines(lines.out)) {
    if (line["type"] == "batch_done") continue;
    ASSERT_TRUE(line.contains("path")) << line.dump();
    named.insert(line["path"].get<std::string>());
    if (line["type"] == "error") {
      EXPECT_EQ(line["path"], text(broken));
    } else if (line["type"] == "done") {
      EXPECT_EQ(line["path"], text(src));
    }
  }
  EXPECT_EQ(named, (std::set<std::string>{text(src), text(broken)}));

  fs::path missing = dir / "in" / "missing.png";
  SplitRun probe = run_cli_split({"probe", text(src), text(missing)});
  EXPECT_EQ(probe.status, 1);
  EXPECT_TRUE(probe.out.starts_with(text(src) + "  256 x 256")) << probe.out;
  EXPECT_EQ(probe.err, text(missing) + "  error: There is no file or folder at this path.\n");
  // A file under 1 KB gives its size in bytes, not "0 KB".
  fs::path tiny = dir / "in" / "tiny.ppm";
  test::write_file(tiny, std::string("P6\n1 1\n255\n\0\0\0", 14));
  SplitRun small = run_cli_split({"probe", text(tiny)});
  EXPECT_EQ(small.out, text(tiny) + "  1 x 1  14 bytes\n");
}

TEST_F(CliTest, EachCommandHasItsOwnHelp) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
    const char* mentions;
  };
  for (const auto& c : std::vector<Case>{
           {{"convert", "--help"}, "Usage: pictrel-cli convert [OPTION...] PATH...", "--next-to-source"},
           {{"convert", "--to", "png", "-h"}, "Usage: pictrel-cli convert [OPTION...] PATH...", "--parallel"},
           {{"probe", "--help"}, "Usage: pictrel-cli probe [--json] [--thumbnails] PATH...", "--thumbnails"},
           {{"formats", "-h"}, "Usage: pictrel-cli formats [--json]", "--json"},
           {{"--help"}, "Usage:", "COMMAND --help"}}) {
    SplitRun r = run_cli_split(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_TRUE(r.out.starts_with(std::string(c.first_line) + "\n")) << r.out;
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(run_cli({"-V"}).out, "pictrel-cli 1.0.0\n");
}

// A copy of the program in a prefix, as a package installs it ("<prefix>/bin"), with a working
// engine in the engine folder as a download leaves it and no ImageMagick on PATH.
class PackagedCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    prefix = dir / "usr";
    copy = prefix / "bin" / test::program_file_name("pictrel-cli");
    fs::create_directories(prefix / "bin");
    std::error_code ec;
    fs::create_hard_link(PXL_CLI_EXE, copy, ec);
    if (ec) fs::copy_file(PXL_CLI_EXE, copy);
    env.unset("PXL_MAGICK");
    env.set("PATH", text(dir / "no-programs"));
    test::write_file(dir / "listing.txt", "   HEIC* HEIC  rw+  HEIF\n    PNG* PNG  rw-  PNG\n");
    test::install_fake_engine(dir / "localappdata" / "Pictrel" / "engine" / "magick",
                              {{"VERSION", "Version: ImageMagick 7.1.1-15 Q16 x86_64"},
                               {"STDOUT", text(dir / "listing.txt")}});
    test::write_file(dir / "in" / "logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  }
  static std::string heic_line(const std::string& listing) {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("heic ")) return line;
    }
    return std::string();
  }

  fs::path prefix;
  fs::path copy;
};

// Without the package's marker the download counts, wherever the program lies.
TEST_F(PackagedCliTest, ACopyWithoutThePackagesMarkerUsesTheDownloadedEngine) {
  for (const fs::path& program : {fs::path(PXL_CLI_EXE), copy}) {
    SplitRun own = run_cli_split({"formats"}, program);
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(heic_line(own.out).ends_with("ready")) << own.out;
  }
}

// With the marker the copy behaves as the package: the system's ImageMagick or none (never a
// download in the engine folder), and a file that needs it says which package to install.
TEST_F(PackagedCliTest, APackagedCopyUsesOnlyTheSystemsEngine) {
#ifdef _WIN32
  // installed_by_package is false there: nothing installs Pictrel as a system package.
  GTEST_SKIP() << "Windows has no system package of Pictrel nor a system ImageMagick: the engine "
                  "is always the program's own download there";
#endif
  test::write_file(prefix / "share" / "pictrel" / "installed-by-package", "");
  SplitRun formats = run_cli_split({"formats"}, copy);
  EXPECT_EQ(formats.status, 0) << formats.err;
  EXPECT_TRUE(heic_line(formats.out).ends_with("needs the engine")) << formats.out;
  SplitRun probe = run_cli_split({"probe", text(dir / "in" / "logo.svg")}, copy);
  EXPECT_EQ(probe.out, text(dir / "in" / "logo.svg") +
                           "  needs ImageMagick: install the imagemagick package\n");
  SplitRun convert = run_cli_split({"convert", "--to", "heic", "--out", text(dir / "out"),
                                    text(sample())},
                                   copy);
  EXPECT_EQ(convert.status, 1);
  EXPECT_EQ(convert.err, "pictrel-cli: HEIC needs ImageMagick: install the imagemagick package.\n");
}

TEST_F(CliTest, UsageErrorsExitTwoAndNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  // Each message must name the option or argument at fault. When --percent and --max are given
  // together, the one named is --max.
  for (const auto& c : std::vector<Case>{{{"convert", "--to", "bogus", "x"}, "--to"},
                                         {{"convert", "--quality", "-3", "x"}, "--quality"},
                                         {{"convert", "--percent", "50", "--max", "90", "x"}, "--max"},
                                         {{"convert", "--frobnicate", "x"}, "--frobnicate"},
                                         {{"convert"}, "PATH"},
                                         {{"explode"}, "explode"}}) {
    CliRun r = run_cli(c.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.named), std::string::npos) << r.out;
  }
  // Standard error is part of the compared text, so the version line must be all that is printed.
  EXPECT_EQ(run_cli({"--version"}).out, "pictrel-cli 1.0.0\n");
  EXPECT_EQ(run_cli({"--help"}).status, 0);
  CliRun formats = run_cli({"formats", "--json"});
  EXPECT_EQ(json::parse(formats.out).size(), 26u);
}

// The ids the fake engine writes to `file`: its own, then its sleeping child's (at most 30 s).
std::vector<std::string> engine_ids(const fs::path& file) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) {
    ids.clear();
    std::istringstream lines(test::read_file(file));
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
    if (ids.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ids;
}

TEST_F(CliTest, InterruptStopsASlowEngineRun) {
  // Ctrl-C and SIGTERM: the status is 128 + the signal's number, as shells report it. On Windows
  // Ctrl-Break stands for Ctrl-C (which cannot be sent to one process group); no program can
  // send another's console its close event, which the program takes as SIGTERM.
  struct Case {
    const char* name;
    bool (test::Child::*send)();
    int status;
  };
  std::vector<Case> cases = {{"interrupt", &test::Child::interrupt, 130}};
#ifndef _WIN32
  cases.push_back({"terminate", &test::Child::terminate, 143});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    const fs::path pids = dir / "pids";
    fs::remove(pids);
    fs::path engine = test::install_fake_engine(
        dir / "engine" / "magick", {{"QUICK_LISTS", "1"}, {"SLEEP", "30"}, {"PID", text(pids)}});
    env.set("PXL_MAGICK", text(engine));
    test::write_file(dir / "in" / "a.heic", "x");
    test::Child cli(PXL_CLI_EXE, {"convert", "--json", "--to", "jpg", "--out", text(dir / "out"),
                                  text(dir / "in" / "a.heic")});
    ASSERT_EQ(cli.error(), "");
    const std::string start = cli.line();  // "start": the engine is running
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(json::parse(start)["type"], "start");
    std::vector<std::unique_ptr<test::ProcessHold>> engine_family;
    for (const std::string& id : engine_ids(pids)) {
      engine_family.push_back(std::make_unique<test::ProcessHold>(std::stoi(id)));
    }
    ASSERT_EQ(engine_family.size(), 2u) << "the engine and its child";
    if (!(cli.*c.send)()) {
      if (test::running_under_wine()) GTEST_SKIP() << test::WINE_SENDS_NO_CONSOLE_EVENTS;
      FAIL() << "the " << c.name << " could not be sent";
    }
    test::ChildExit ended = cli.wait();
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, c.status);
    auto lines = json_lines(ended.out);
    ASSERT_EQ(lines.size(), 2u) << ended.out;
    EXPECT_EQ(lines[0]["type"], "cancelled");
    EXPECT_EQ(lines[0]["path"], text(dir / "in" / "a.heic"));
    EXPECT_EQ(lines[1]["type"], "batch_done");
    EXPECT_TRUE(fs::is_empty(dir / "out"));  // no ".part" left
    for (const auto& process : engine_family) EXPECT_TRUE(process->ended());
  }
}

// Two runs of the program side by side.
std::pair<CliRun, CliRun> run_two(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Each thread writes only its own result, and `ra` is read after join(), so no lock is needed.
  CliRun ra, rb;
  std::thread other([&] { ra = run_cli(a); });
  rb = run_cli(b);
  other.join();
  return {ra, rb};
}

TEST_F(CliTest, TwoProcessesKeepTheirOutputsAndHistoryApart) {
  // Two different pictures to one output name.
  fs::path a = dir / "a" / "photo.qoi", b = dir / "b" / "photo.qoi";
  test::write_file(a, test::read_file(test::data_dir() / "qoi" / "testcard.qoi"));
  test::write_file(b, test::read_file(test::data_dir() / "qoi" / "qoi_logo.qoi"));
  std::string out = text(dir / "out");
  auto [ra, rb] = run_two({"convert", "--to", "bmp", "--out", out, text(a)},
                          {"convert", "--to", "bmp", "--out", out, text(b)});
  EXPECT_EQ(ra.status, 0) << ra.out;
  EXPECT_EQ(rb.status, 0) << rb.out;
  std::set<std::string> names;
  std::set<std::string> pixels;
  for (auto& e : fs::directory_iterator(dir / "out")) {
    names.insert(text(e.path().filename()));
    auto img = open_image(e.path());
    ASSERT_TRUE(img) << e.path() << ": " << img.error();
    pixels.insert(std::string(img->data.begin(), img->data.end()));
  }
  EXPECT_EQ(names, (std::set<std::string>{"photo.bmp", "photo (1).bmp"}));
  std::set<std::string> sources;
  for (const fs::path& p : {a, b}) {
    auto img = open_image(p);
    ASSERT_TRUE(img);
    sources.insert(std::string(img->data.begin(), img->data.end()));
  }
  EXPECT_EQ(pixels, sources);  // both whole, neither mixed with the other

  // 300 conversions each into one history.
  for (int i = 0; i < 300; ++i) {
    for (const char* side : {"many_a", "many_b"}) {
      test::write_file(dir / side / ("f" + std::to_string(i) + ".qoi"),
                       test::read_file(test::data_dir() / "qoi" / "image-rs-basic-test.qoi"));
    }
  }
  history_clear();
  auto [ma, mb] = run_two({"convert", "--to", "bmp", "--parallel", "8", "--out", text(dir / "out_a"),
                           text(dir / "many_a")},
                          {"convert", "--to", "bmp", "--parallel", "8", "--out", text(dir / "out_b"),
                           text(dir / "many_b")});
  EXPECT_EQ(ma.status, 0) << ma.out.substr(0, 400);
  EXPECT_EQ(mb.status, 0) << mb.out.substr(0, 400);
  EXPECT_EQ(history_list().size(), 600u);
}

// Keeps the program out of a path: on Linux its mode (and, as root, whom no mode stops, the
// program runs as the user nobody); on Windows an entry of the path's access list that denies
// this user `rights`. Undone when the object goes.
class Lockout {
 public:
#ifdef _WIN32
  Lockout(const fs::path& path, unsigned long rights) : path_(path.native()) {
    ok_ = GetNamedSecurityInfoW(path_.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &old_, nullptr, &descriptor_) == ERROR_SUCCESS;
    HANDLE token = nullptr;
    std::vector<unsigned char> user(256);
    DWORD size = DWORD(user.size());
    ok_ = ok_ && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
          GetTokenInformation(token, TokenUser, user.data(), size, &size);
    if (token != nullptr) CloseHandle(token);
    if (!ok_) return;
    EXPLICIT_ACCESSW deny{};
    deny.grfAccessPermissions = rights;
    deny.grfAccessMode = DENY_ACCESS;
    deny.grfInheritance = NO_INHERITANCE;
    deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    deny.Trustee.TrusteeType = TRUSTEE_IS_USER;
    deny.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    PACL denied = nullptr;
    ok_ = SetEntriesInAclW(1, &deny, old_, &denied) == ERROR_SUCCESS &&
          SetNamedSecurityInfoW(path_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, denied, nullptr) == ERROR_SUCCESS;
    if (denied != nullptr) LocalFree(denied);
  }
  ~Lockout() {
    if (ok_) {
      SetNamedSecurityInfoW(path_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, old_, nullptr);
    }
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
#else
  Lockout(const fs::path& path, mode_t mode) : path_(path) { ok_ = ::chmod(path.c_str(), mode) == 0; }
  ~Lockout() { ::chmod(path_.c_str(), 0755); }
#endif
  Lockout(const Lockout&) = delete;
  Lockout& operator=(const Lockout&) = delete;
  bool ok() const { return ok_; }

 private:
#ifdef _WIN32
  std::wstring path_;
  PACL old_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
#else
  fs::path path_;
#endif
  bool ok_ = false;
};

// Under Wine, whose files are the Unix user's, no access list keeps this user out.
constexpr const char* WINE_HAS_NO_ACCESS_LISTS =
    "Wine turns access lists into Unix modes, which cannot deny one user alone and which root "
    "passes; Windows checks the list itself";

// As root on Linux the program runs as nobody, who must then search `readable` and write to
// `writable`.
bool program_runs_as_nobody(const std::vector<fs::path>& readable, const std::vector<fs::path>& writable = {}) {
#ifdef _WIN32
  (void)readable;
  (void)writable;
  return false;
#else
  if (::geteuid() != 0) return false;
  for (const fs::path& p : readable) ::chmod(p.c_str(), 0755);
  for (const fs::path& p : writable) ::chmod(p.c_str(), 0777);
  return true;
#endif
}

// Each case is given to convert and probe, as text and as JSON, beside a file that converts.
struct NoFileCase {
  const char* name;
  std::string path;
  std::string reason;
};

void expect_a_line_each(const std::vector<NoFileCase>& cases, const fs::path& src, const fs::path& out,
                        bool as_nobody) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun conv = run_cli({"convert", "--to", "png", "--out", text(out), text(src), c.path}, as_nobody);
    EXPECT_EQ(conv.status, 1) << conv.out;
    EXPECT_NE(conv.out.find("failed    " + c.path + ": " + c.reason + "\n"), std::string::npos) << conv.out;
    EXPECT_NE(conv.out.find("1 converted, 1 failed"), std::string::npos) << conv.out;

    CliRun conv_json =
        run_cli({"convert", "--json", "--to", "png", "--out", text(out), text(src), c.path}, as_nobody);
    EXPECT_EQ(conv_json.status, 1) << conv_json.out;
    auto lines = json_lines(conv_json.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], (json{{"type", "error"}, {"path", c.path}, {"error", c.reason}}));

    CliRun probe = run_cli({"probe", c.path}, as_nobody);
    EXPECT_EQ(probe.status, 1) << probe.out;
    EXPECT_EQ(probe.out, c.path + "  error: " + c.reason + "\n");
    CliRun probe_json = run_cli({"probe", "--json", text(src), c.path}, as_nobody);
    EXPECT_EQ(probe_json.status, 1) << probe_json.out;
    lines = json_lines(probe_json.out);
    ASSERT_EQ(lines.size(), 2u) << probe_json.out;
    EXPECT_EQ(lines[0], (json{{"path", c.path}, {"error", c.reason}}));
    EXPECT_EQ(lines[1]["w"], 256);
  }
}

const std::string NOT_REGULAR = "This is not a regular file (a pipe, socket or device); it was skipped.";

// A path that gives no file is never a silent success: each gets a line (an error object in
// JSON) and the exit status is 1, for convert and for probe alike.
TEST_F(CliTest, PathsThatGiveNoFileFailWithALine) {
  fs::path src = sample();
  fs::path out = dir / "out";
  fs::create_directories(out);
  std::vector<NoFileCase> cases = {
      {"nothing there", text(dir / "missing.png"), "There is no file or folder at this path."},
  };
  // Windows keeps its pipes and devices outside the file system (\\.\pipe\x, \\.\NUL): no
  // folder holds one, and its C runtime's stat calls NUL missing.
#ifndef _WIN32
  fs::path fifo = dir / "in" / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  cases.push_back({"a pipe", text(fifo), NOT_REGULAR});
  cases.push_back({"a device", "/dev/null", NOT_REGULAR});
#endif
  const bool as_nobody = program_runs_as_nobody({dir, dir / "in"}, {out});
  expect_a_line_each(cases, src, out, as_nobody);
  // Only missing paths: no conversion at all, still a line each.
  CliRun none = run_cli({"convert", "--out", text(out), text(dir / "a.png"), text(dir / "b.png")}, as_nobody);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("failed    " + text(dir / "b.png")), std::string::npos) << none.out;
}

// A folder or file the program may not read gets its line too, with the reason.
TEST_F(CliTest, PathsThatMayNotBeReadFailWithALine) {
  if (test::running_under_wine()) GTEST_SKIP() << WINE_HAS_NO_ACCESS_LISTS;
  fs::path src = sample();
  fs::path out = dir / "out";
  fs::create_directories(out);
  fs::path locked = dir / "locked";
  test::write_file(locked / "inside.png", "x");
  const bool as_nobody = program_runs_as_nobody({dir, dir / "in"}, {out});
#ifdef _WIN32
  // Windows lets everyone pass through folders it may not list: the file itself is closed.
  Lockout file_closed(locked / "inside.png", FILE_READ_DATA);
  ASSERT_TRUE(file_closed.ok());
  Lockout folder_closed(locked, FILE_LIST_DIRECTORY);
  const char* file_case = "a file that may not be read";
#else
  Lockout folder_closed(locked, 0);
  const char* file_case = "a file in a folder that cannot be searched";
#endif
  ASSERT_TRUE(folder_closed.ok());
  expect_a_line_each({{"a folder that cannot be listed", text(locked), "Can't read the folder (permission denied)."},
                      {file_case, text(locked / "inside.png"), "Can't read the file (permission denied)."}},
                     src, out, as_nobody);
}

// A name that no UTF-8 text spells (on Linux bytes that are not UTF-8, on Windows a UTF-16 unit
// that pairs with nothing) is that very file on the command line, not its U+FFFD look-alike.
TEST_F(CliTest, NamesThatAreNotUtf8AreTheFilesThemselves) {
#ifdef _WIN32
  const std::string odd = "\xED\xA0\x80";  // U+D800 alone, in the program's byte form of a path
#else
  const std::string odd = "\xE9";  // Latin-1's e acute
#endif
  auto ppm = [](int w, int h) {
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + std::string(size_t(w * h * 3), 'x');
  };
  const fs::path latin = dir / "in" / platform::path_from_bytes("caf" + odd + ".ppm");
  test::write_file(latin, ppm(3, 2));
  test::write_file(dir / "in" / platform::path_from_bytes("caf\xEF\xBF\xBD.ppm"), ppm(5, 4));
  if (!fs::exists(latin) && test::running_under_wine()) {
    GTEST_SKIP() << "Wine cannot make a file whose name holds an unpaired UTF-16 unit (its Unix "
                    "names are UTF-8, and CreateFileW answers that the path is not found); "
                    "Windows can";
  }
  ASSERT_TRUE(fs::exists(latin));
  ASSERT_EQ(std::distance(fs::directory_iterator(dir / "in"), fs::directory_iterator()), 2);
  // Into a folder whose name is not UTF-8 either.
  const fs::path out = dir / platform::path_from_bytes(odd + "t" + odd);
  CliRun r = run_cli({"convert", "--to", "png", "--out", text(out), text(latin)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(dir / platform::path_from_bytes("\xEF\xBF\xBDt\xEF\xBF\xBD")));
  std::vector<fs::path> outs;
  for (auto& e : fs::directory_iterator(out)) outs.push_back(e.path());
  ASSERT_EQ(outs.size(), 1u);
  auto img = open_image(outs[0]);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 3u);
  CliRun probe = run_cli({"probe", "--json", text(latin)});
  EXPECT_EQ(probe.status, 0) << probe.out;
  auto lines = json_lines(probe.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["w"], 3);
  EXPECT_EQ(path_from_wire(lines[0]["path"].get<std::string>()), latin);
}

// settings.json and history.json that are folders: read as absent, the conversion goes on.
TEST_F(CliTest, UnreadableDataFilesNeverHang) {
  fs::create_directories(dir / "appdata" / "Pictrel" / "settings.json");
  fs::create_directories(dir / "appdata" / "Pictrel" / "history.json");
  fs::path src = sample();
  CliRun ok = run_cli({"convert", "--json", "--to", "png", "--out", text(dir / "out"), text(src)});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(json_lines(ok.out).at(1)["type"], "done");
}

// An output folder that may not be searched (on Windows: written): the name search fails at once.
TEST_F(CliTest, AnUnsearchableOutputFolderFailsAtOnce) {
  if (test::running_under_wine()) GTEST_SKIP() << WINE_HAS_NO_ACCESS_LISTS;
  fs::path src = sample();
  fs::path locked = dir / "locked";
  fs::create_directories(locked);
#ifdef _WIN32
  Lockout closed(locked, FILE_ADD_FILE);
#else
  Lockout closed(locked, 0600);
#endif
  ASSERT_TRUE(closed.ok());
  const bool as_nobody = program_runs_as_nobody({dir, dir / "in"});
  CliRun r = run_cli({"convert", "--json", "--to", "png", "--out", text(locked), text(src)}, as_nobody);
  EXPECT_EQ(r.status, 1) << r.out;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["error"], "Can't write to the output folder (permission denied).");
  EXPECT_EQ(lines[1]["type"], "batch_done");
}

}  // namespace
}  // namespace pxl
