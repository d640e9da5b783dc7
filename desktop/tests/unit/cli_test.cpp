// pictrel-cli as a user runs it: conversions with the naming rules, --json event lines, exit
// statuses, usage errors, Ctrl-C during a slow engine run, and the shared history.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "convert/convert.hpp"
#include "history/history.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using nlohmann::json;

struct CliRun {
  int status = -1;
  std::string out;
};

// Runs a shell command; its standard output goes to `out`. The exit status, -1 when it did not
// exit normally.
int shell_run(const std::string& cmd, std::string& out) {
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// `prefix` runs the program through another one (setpriv).
CliRun run_cli(const std::vector<std::string>& args, const std::string& prefix = "") {
  std::string cmd = prefix + PXL_CLI_EXE;
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  CliRun r;
  r.status = shell_run(cmd, r.out);
  return r;
}

// Standard output and standard error apart.
struct SplitRun {
  int status = -1;
  std::string out;
  std::string err;
};

SplitRun run_cli_split(const std::vector<std::string>& args, const fs::path& err_file,
                       const std::string& program = PXL_CLI_EXE) {
  std::string cmd = "'" + program + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>'" + err_file.string() + "'";
  SplitRun r;
  r.status = shell_run(cmd, r.out);
  r.err = test::read_file(err_file);
  return r;
}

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
    CliRun r = run_cli({"convert", "--to", f, "--out", out.string(), src.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(out / (std::string("testcard_rgba.") + f))) << r.out;
  }
  // A second run never replaces: the next free name.
  CliRun again = run_cli({"convert", "--to", "png", "--out", out.string(), src.string()});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(fs::exists(out / "testcard_rgba (1).png"));
  for (auto& e : fs::directory_iterator(out)) EXPECT_NE(e.path().extension(), ".part");
  EXPECT_EQ(history_list().size(), 13u);
}

TEST_F(CliTest, JsonLinesAreTheEventPayloads) {
  fs::path src = sample();
  test::write_file(dir / "in" / "broken.png", "not an image");
  CliRun r = run_cli({"convert", "--json", "--to", "png", "--max", "100", "--next-to-source",
                   (dir / "in").string()});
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
  SplitRun plain = run_cli_split({"convert", "--to", "png", "--out", out.string(), src.string(),
                                  broken.string()},
                                 dir / "err.txt");
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.out.find("converted " + src.string()), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("failed    "), std::string::npos) << plain.out;
  EXPECT_TRUE(plain.err.starts_with("failed    " + broken.string() + ": ")) << plain.err;

  SplitRun lines = run_cli_split({"convert", "--json", "--to", "png", "--out", out.string(),
                                  src.string(), broken.string()},
                                 dir / "err.txt");
  EXPECT_EQ(lines.status, 1);
  std::set<std::string> named;
  for (const auto& line : json_lines(lines.out)) {
    if (line["type"] == "batch_done") continue;
    ASSERT_TRUE(line.contains("path")) << line.dump();
    named.insert(line["path"].get<std::string>());
    if (line["type"] == "error") {
      EXPECT_EQ(line["path"], broken.string());
    } else if (line["type"] == "done") {
      EXPECT_EQ(line["path"], src.string());
    }
  }
  EXPECT_EQ(named, (std::set<std::string>{src.string(), broken.string()}));

  fs::path missing = dir / "in" / "missing.png";
  SplitRun probe = run_cli_split({"probe", src.string(), missing.string()}, dir / "err.txt");
  EXPECT_EQ(probe.status, 1);
  EXPECT_TRUE(probe.out.starts_with(src.string() + "  256 x 256")) << probe.out;
  EXPECT_EQ(probe.err, missing.string() + "  error: There is no file or folder at this path.\n");
  // A file under 1 KB gives its size in bytes, not "0 KB".
  fs::path tiny = dir / "in" / "tiny.ppm";
  test::write_file(tiny, std::string("P6\n1 1\n255\n\0\0\0", 14));
  SplitRun small = run_cli_split({"probe", tiny.string()}, dir / "err2.txt");
  EXPECT_EQ(small.out, tiny.string() + "  1 x 1  14 bytes\n");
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
    SplitRun r = run_cli_split(c.args, dir / "err.txt");
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_TRUE(r.out.starts_with(std::string(c.first_line) + "\n")) << r.out;
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(run_cli({"-V"}).out, "pictrel-cli 1.0.0\n");
}

// A copy of the program in a prefix that carries the package's marker behaves as the package:
// the system's ImageMagick or none (never a download in the engine folder), and a file that
// needs it says which package to install.
TEST_F(CliTest, APackagedCopyUsesOnlyTheSystemsEngine) {
  fs::path prefix = dir / "usr";
  fs::create_directories(prefix / "bin");
  std::error_code ec;
  fs::create_hard_link(PXL_CLI_EXE, prefix / "bin" / "pictrel-cli", ec);
  if (ec) fs::copy_file(PXL_CLI_EXE, prefix / "bin" / "pictrel-cli");
  const std::string packaged = (prefix / "bin" / "pictrel-cli").string();

  // A working engine in the engine folder, as a download leaves it; no ImageMagick on PATH.
  env.unset("PXL_MAGICK");
  env.set("PATH", (dir / "no-programs").string());
  test::write_file(dir / "listing.txt", "   HEIC* HEIC  rw+  HEIF\n    PNG* PNG  rw-  PNG\n");
  test::install_fake_engine(dir / "localappdata" / "Pictrel" / "engine" / "magick",
                            {{"VERSION", "Version: ImageMagick 7.1.1-15 Q16 x86_64"},
                             {"STDOUT", (dir / "listing.txt").string()}});
  test::write_file(dir / "in" / "logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  auto heic_line = [](const std::string& listing) {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("heic ")) return line;
    }
    return std::string();
  };
  // Without the marker the download counts.
  SplitRun own = run_cli_split({"formats"}, dir / "err.txt");
  EXPECT_TRUE(heic_line(own.out).ends_with("ready")) << own.out;

  test::write_file(prefix / "share" / "pictrel" / "installed-by-package", "");
  SplitRun formats = run_cli_split({"formats"}, dir / "err.txt", packaged);
  EXPECT_EQ(formats.status, 0) << formats.err;
  EXPECT_TRUE(heic_line(formats.out).ends_with("needs the engine")) << formats.out;
  SplitRun probe = run_cli_split({"probe", (dir / "in" / "logo.svg").string()}, dir / "err.txt", packaged);
  EXPECT_EQ(probe.out, (dir / "in" / "logo.svg").string() +
                           "  needs ImageMagick: install the imagemagick package\n");
  SplitRun convert = run_cli_split({"convert", "--to", "heic", "--out", (dir / "out").string(),
                                    sample().string()},
                                   dir / "err.txt", packaged);
  EXPECT_EQ(convert.status, 1);
  EXPECT_EQ(convert.err, "pictrel-cli: HEIC needs ImageMagick: install the imagemagick package.\n");
}

TEST_F(CliTest, UsageErrorsExitTwoAndNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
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
  EXPECT_EQ(run_cli({"--version"}).out, "pictrel-cli 1.0.0\n");
  EXPECT_EQ(run_cli({"--help"}).status, 0);
  CliRun formats = run_cli({"formats", "--json"});
  EXPECT_EQ(json::parse(formats.out).size(), 26u);
}

TEST_F(CliTest, InterruptStopsASlowEngineRun) {
  // Ctrl-C and SIGTERM: the status is 128 + the signal's number, as shells report it.
  for (auto [sig, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
  SCOPED_TRACE(sig);
  fs::remove_all(dir / "out");
  fs::path engine =
      test::install_fake_engine(dir / "engine" / "magick", {{"QUICK_LISTS", "1"}, {"SLEEP", "30"}});
  env.set("PXL_MAGICK", engine.string());
  test::write_file(dir / "in" / "a.heic", "x");
  std::string cmd = std::string(PXL_CLI_EXE) + " convert --json --to jpg --out '" +
                    (dir / "out").string() + "' '" + (dir / "in" / "a.heic").string() + "'";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[1024];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);  // "start": the engine is running
  EXPECT_EQ(json::parse(line)["type"], "start");
  ::kill(pid, sig);
  std::string rest;
  while (std::fgets(line, sizeof line, f)) rest += line;
  std::fclose(f);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), status);
  auto lines = json_lines(rest);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["type"], "cancelled");
  EXPECT_EQ(lines[0]["path"], (dir / "in" / "a.heic").string());
  EXPECT_EQ(lines[1]["type"], "batch_done");
  EXPECT_TRUE(fs::is_empty(dir / "out"));  // no ".part" left
  }
}

// Two runs of the program side by side.
std::pair<CliRun, CliRun> run_two(const std::vector<std::string>& a, const std::vector<std::string>& b) {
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
  std::string out = (dir / "out").string();
  auto [ra, rb] = run_two({"convert", "--to", "bmp", "--out", out, a.string()},
                          {"convert", "--to", "bmp", "--out", out, b.string()});
  EXPECT_EQ(ra.status, 0) << ra.out;
  EXPECT_EQ(rb.status, 0) << rb.out;
  std::set<std::string> names;
  std::set<std::string> pixels;
  for (auto& e : fs::directory_iterator(out)) {
    names.insert(e.path().filename().string());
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
  auto [ma, mb] = run_two({"convert", "--to", "bmp", "--parallel", "8", "--out", (dir / "out_a").string(),
                           (dir / "many_a").string()},
                          {"convert", "--to", "bmp", "--parallel", "8", "--out", (dir / "out_b").string(),
                           (dir / "many_b").string()});
  EXPECT_EQ(ma.status, 0) << ma.out.substr(0, 400);
  EXPECT_EQ(mb.status, 0) << mb.out.substr(0, 400);
  EXPECT_EQ(history_list().size(), 600u);
}

// A path that gives no file is never a silent success: each gets a line (an error object in
// JSON) and the exit status is 1, for convert and for probe alike.
TEST_F(CliTest, PathsThatGiveNoFileFailWithALine) {
  fs::path src = sample();
  fs::path out = dir / "out";
  fs::create_directories(out);
  fs::path fifo = dir / "in" / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::path locked = dir / "locked";
  test::write_file(locked / "inside.png", "x");
  ::chmod(locked.c_str(), 0);
  // Root reads every folder; the program runs as nobody instead.
  std::string prefix;
  if (::geteuid() == 0) {
    for (const fs::path& p : {dir, dir / "in"}) ::chmod(p.c_str(), 0755);
    ::chmod(out.c_str(), 0777);
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  const std::string not_regular = "This is not a regular file (a pipe, socket or device); it was skipped.";
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nothing there", (dir / "missing.png").string(), "There is no file or folder at this path."},
      {"a pipe", fifo.string(), not_regular},
      {"a device", "/dev/null", not_regular},
      {"a folder that cannot be listed", locked.string(), "Can't read the folder (permission denied)."},
      {"a file in a folder that cannot be searched", (locked / "inside.png").string(),
       "Can't read the file (permission denied)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun conv = run_cli({"convert", "--to", "png", "--out", out.string(), src.string(), c.path}, prefix);
    EXPECT_EQ(conv.status, 1) << conv.out;
    EXPECT_NE(conv.out.find("failed    " + c.path + ": " + c.reason + "\n"), std::string::npos) << conv.out;
    EXPECT_NE(conv.out.find("1 converted, 1 failed"), std::string::npos) << conv.out;

    CliRun conv_json = run_cli({"convert", "--json", "--to", "png", "--out", out.string(), src.string(), c.path}, prefix);
    EXPECT_EQ(conv_json.status, 1) << conv_json.out;
    auto lines = json_lines(conv_json.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], (json{{"type", "error"}, {"path", c.path}, {"error", c.reason}}));

    CliRun probe = run_cli({"probe", c.path}, prefix);
    EXPECT_EQ(probe.status, 1) << probe.out;
    EXPECT_EQ(probe.out, c.path + "  error: " + c.reason + "\n");
    CliRun probe_json = run_cli({"probe", "--json", src.string(), c.path}, prefix);
    EXPECT_EQ(probe_json.status, 1) << probe_json.out;
    lines = json_lines(probe_json.out);
    ASSERT_EQ(lines.size(), 2u) << probe_json.out;
    EXPECT_EQ(lines[0], (json{{"path", c.path}, {"error", c.reason}}));
    EXPECT_EQ(lines[1]["w"], 256);
  }
  // Only missing paths: no conversion at all, still a line each.
  CliRun none = run_cli({"convert", "--out", out.string(), (dir / "a.png").string(), (dir / "b.png").string()}, prefix);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("failed    " + (dir / "b.png").string()), std::string::npos) << none.out;
  ::chmod(locked.c_str(), 0755);
}

// A name that is not UTF-8 on the command line is that very file, not its U+FFFD look-alike.
TEST_F(CliTest, NamesThatAreNotUtf8AreTheFilesThemselves) {
  auto ppm = [](int w, int h) {
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + std::string(size_t(w * h * 3), 'x');
  };
  fs::path latin = dir / "in" / "caf\xE9.ppm";
  test::write_file(latin, ppm(3, 2));
  test::write_file(dir / "in" / "caf\xEF\xBF\xBD.ppm", ppm(5, 4));
  // Into a folder whose name is not UTF-8 either.
  const fs::path out = dir / "\xE9t\xE9";
  CliRun r = run_cli({"convert", "--to", "png", "--out", out.string(), latin.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(dir / "\xEF\xBF\xBDt\xEF\xBF\xBD"));
  std::vector<fs::path> outs;
  for (auto& e : fs::directory_iterator(out)) outs.push_back(e.path());
  ASSERT_EQ(outs.size(), 1u);
  auto img = open_image(outs[0]);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 3u);
  CliRun probe = run_cli({"probe", "--json", latin.string()});
  EXPECT_EQ(probe.status, 0) << probe.out;
  auto lines = json_lines(probe.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["w"], 3);
  EXPECT_EQ(path_from_wire(lines[0]["path"].get<std::string>()), latin);
}

TEST_F(CliTest, UnsearchableFolderOrUnreadableDataFilesNeverHang) {
  // settings.json and history.json that are folders: read as absent, the conversion goes on.
  fs::create_directories(dir / "appdata" / "Pictrel" / "settings.json");
  fs::create_directories(dir / "appdata" / "Pictrel" / "history.json");
  fs::path src = sample();
  CliRun ok = run_cli({"convert", "--json", "--to", "png", "--out", (dir / "out").string(), src.string()});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(json_lines(ok.out).at(1)["type"], "done");

  // An output folder that may not be searched: the name search fails at once.
  fs::path locked = dir / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0600);
  std::string prefix;
  if (::geteuid() == 0) {
    // Root searches every folder; the program runs as nobody instead.
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "in").c_str(), 0755);
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  CliRun r = run_cli({"convert", "--json", "--to", "png", "--out", locked.string(), src.string()}, prefix);
  EXPECT_EQ(r.status, 1) << r.out;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["error"], "Can't write to the output folder (permission denied).");
  EXPECT_EQ(lines[1]["type"], "batch_done");
}

}  // namespace
}  // namespace pxl
