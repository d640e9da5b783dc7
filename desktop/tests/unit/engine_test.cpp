// The engine program: location, the prepared command, the writable-format listing, the
// installer's helpers, and the engine branch of a conversion (arguments, outcome texts, cancel),
// first against a fake engine script, then against the system's real ImageMagick.
#include "engine/engine_convert.hpp"
#include "engine/engine_program.hpp"
#include "engine/engine_sandbox.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "convert/convert.hpp"
#include "convert/formats.hpp"
#include "convert/probe.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/process_names.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using test::FAKE_ENGINE;

// Splits with std::getline, so the newline that ends the last line adds no empty entry: "a\nb\n"
// gives two lines and an empty text gives none. A blank line in the middle stays as an empty
// string, and a carriage return is left on its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Drives the fake engine through environment variables and files in the test's temporary folder: a
// test sets what the program shall print, write or exit with, calls the code under test, then
// reads back the arguments the program recorded.
class EngineTest : public test::TempDirTest {
 protected:
  // The set of writable formats is remembered across calls, so one learnt from an earlier test's
  // engine would otherwise answer for the engine this test sets up.
  void SetUp() override {
    TempDirTest::SetUp();
    reset_writable_formats_cache();
  }
  // Forgets what a fake listing taught the cache, so that a later test outside this fixture does
  // not see made-up formats.
  void TearDown() override {
    reset_writable_formats_cache();
    TempDirTest::TearDown();
  }

  // The fake engine, recording its arguments into args_file.
  void use_fake_engine() {
    // A program named by PXL_MAGICK comes before the engine folder and the system's engine, so an
    // ImageMagick installed on the machine cannot run in place of the fake one.
    env.set("PXL_MAGICK", FAKE_ENGINE.string());
    env.set("FAKE_MAGICK_ARGS", args_file().string());
  }
  fs::path args_file() const { return dir / "args.txt"; }
  // One recorded argument per line, from the latest run, since a new run replaces the file. An
  // argument that held a real line break would come back as two entries. Tests that must know
  // whether the engine ran at all delete the file first and look for it afterwards.
  std::vector<std::string> recorded_args() const { return lines_of(test::read_file(args_file())); }
  // The bytes travel through a file, with the variable naming just its path, so CR LF ends and
  // bytes that are not UTF-8 reach the caller as written. A second call replaces the text for the
  // runs that follow.
  void fake_stdout(std::string_view bytes) {
    test::write_file(dir / "stdout.bin", bytes);
    env.set("FAKE_MAGICK_STDOUT", (dir / "stdout.bin").string());
  }
  void fake_stderr(std::string_view bytes) {
    test::write_file(dir / "stderr.bin", bytes);
    env.set("FAKE_MAGICK_STDERR", (dir / "stderr.bin").string());
  }

  // Builds a request without creating the source; just the output's folder is made. "photo.heic"
  // with "jpg" gives out/photo.jpg.part, a name whose ending does not tell the format, which is
  // why the expected arguments carry a prefix such as "JPEG:". Quality 82 is the number that turns
  // up in those lists.
  ConvertRequest request(const fs::path& source, std::string_view format_id) {
    ConvertRequest r;
    r.source = source;
    r.output = dir / "out" / (file_stem(source) + "." + std::string(format_id) + ".part");
    fs::create_directories(r.output.parent_path());
    r.format = find_format(format_id);
    r.quality = 82;
    // Shared and atomic, because the cancel test sets it from its own thread while the conversion
    // runs on another.
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
};

// ---- location and command ------------------------------------------------------------------

TEST_F(EngineTest, EngineLivesInTheEngineFolderUnlessPxlMagickNamesIt) {
  // Replaces the folders searched for a system engine, so that an ImageMagick installed on this
  // machine cannot make the engine ready here.
  search_engines_on({dir / "empty-path"});
  EXPECT_EQ(engine_exe(),
            dir / "localappdata" / "Pictrel" / "engine" / test::program_file_name("magick"));
  EXPECT_FALSE(engine_ready());
  EXPECT_TRUE(engine_description().is_null());
  // Looking for an engine leaves nothing behind; only an install makes the folder.
  EXPECT_FALSE(fs::exists(dir / "localappdata" / "Pictrel"));
  // A file with nothing but an interpreter line is enough to count as ready: the check finds a
  // program at its place and does not try it out. test_engine is the call that runs it.
  test::write_file(engine_exe(), "#!/bin/sh\n");
  EXPECT_TRUE(engine_ready());
  EXPECT_EQ(find_engine()->origin, EngineOrigin::folder);

  // The engine folder's file from the step above is still there, so a fallback from the missing
  // named program to that folder would make engine_ready true and fail the check below.
  env.set("PXL_MAGICK", (dir / "missing" / "magick").string());
  EXPECT_EQ(engine_exe(), dir / "missing" / "magick");
  EXPECT_FALSE(engine_ready());
  env.set("PXL_MAGICK", FAKE_ENGINE.string());
  EXPECT_TRUE(engine_ready());
  EXPECT_EQ(find_engine()->origin, EngineOrigin::variable);
}

// The fake engine writes four variables, one per line and in a fixed order, to the file named by
// FAKE_MAGICK_ENV. An engine named by PXL_MAGICK gets its own folder as home and configuration
// path, while a system engine is left with what the environment holds.
TEST_F(EngineTest, EngineRunsGetTheirFolderAsHomeAndAThreadLimit) {
  use_fake_engine();
  env.set("FAKE_MAGICK_ENV", (dir / "env.txt").string());
  auto run = run_engine({"-version"});
  ASSERT_TRUE(run.has_value()) << run.error();
  auto lines = lines_of(test::read_file(dir / "env.txt"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "MAGICK_HOME=" + FAKE_ENGINE.parent_path().string());
  EXPECT_EQ(lines[1], "MAGICK_CONFIGURE_PATH=" + FAKE_ENGINE.parent_path().string());
  // This is the one engine run alive at the time, so its share is the full processor count.
  EXPECT_EQ(lines[2], "MAGICK_THREAD_LIMIT=" + std::to_string(platform::processor_count()));
  EXPECT_EQ(lines[3], "MAGICK_TEMPORARY_PATH=<unset>");  // a listing reads no file

  // The system's ImageMagick keeps its own configuration (the environment's, if any).
  env.unset("MAGICK_HOME");
  // A system engine inherits these two variables, so values set on the developer's machine would
  // show up in place of "<unset>" below.
  env.unset("MAGICK_CONFIGURE_PATH");
  fs::path bin = dir / "bin";
  test::install_fake_engine(bin / "magick", {{"VERSION", "Version: ImageMagick 7.1.1-15 Q16"}});
  // The PXL_MAGICK set by use_fake_engine must no longer count after this call, since a named
  // program comes before any found on a search path. The checks below hold just when the system
  // engine in bin is the one that runs.
  search_engines_on({bin});
  if (!platform::SEARCHES_SYSTEM_ENGINE) {
    // Windows has no system ImageMagick: a magick.exe on PATH is never run.
    fs::remove(dir / "env.txt");
    // The file was removed just before, so its absence afterwards shows that no engine ran, not
    // merely that the call reported an error.
    EXPECT_FALSE(run_engine({"-list", "format"}).has_value());
    EXPECT_FALSE(fs::exists(dir / "env.txt"));
    return;
  }
  ASSERT_TRUE(run_engine({"-list", "format"}).has_value());
  // Again exactly four lines: the second run replaced the file of the first and did not add to it.
  lines = lines_of(test::read_file(dir / "env.txt"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "MAGICK_HOME=<unset>");
  EXPECT_EQ(lines[1], "MAGICK_CONFIGURE_PATH=<unset>");
}

// A share counts itself among the living ones when it is made and stops counting when destroyed;
// its limit is the processors divided by that count, but at least 1. With 8 processors the first
// gets 8, the second 4 and the third 2 (8 / 3 rounded down). The test needs no other share alive
// when it starts.
TEST(EngineThreadShare, RunningChildrenShareTheProcessors) {
  unsigned cores = platform::processor_count();
  EngineThreadShare first;
  EXPECT_EQ(first.thread_limit(), cores);
  {
    EngineThreadShare second;
    EngineThreadShare third;
    // The third share already exists here, yet the second still reports half the processors: a
    // limit is settled when the share is made and does not shrink as others join.
    EXPECT_EQ(second.thread_limit(), std::max(1u, cores / 2));
    EXPECT_EQ(third.thread_limit(), std::max(1u, cores / 3));
  }
  // Two shares have ended with the block above, so this one is the second again and gets half, not
  // a quarter.
  EngineThreadShare again;
  EXPECT_EQ(again.thread_limit(), std::max(1u, cores / 2));
}

// A run has two kinds of failure. A program that started and ended badly still gives a value, with
// both streams and its exit code, for the caller to judge; an error is returned when the program
// could not be started.
TEST_F(EngineTest, RunEngineCapturesBothStreamsAndReportsStartFailures) {
  use_fake_engine();
  fake_stdout("1024 768\n");
  fake_stderr("warning\n");
  env.set("FAKE_MAGICK_EXIT", "1");
  // The format holds a backslash and an "n" as two characters, which ImageMagick itself turns into
  // a line end. A real line break here would be split by recorded_args into two entries.
  auto run = run_engine({"identify", "-ping", "-format", "%w %h\\n", "/x/a b.png[0]"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "1024 768\n");
  EXPECT_EQ(run->err, "warning\n");
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"identify", "-ping", "-format", "%w %h\\n",
                                                       "/x/a b.png[0]"}));

  env.set("PXL_MAGICK", (dir / "missing").string());
  auto missing = run_engine({"-version"});
  ASSERT_FALSE(missing.has_value());
  // Builds the expected text from the error code with the platform's own function, so the check
  // holds in whatever words the system uses for a missing file.
  EXPECT_EQ(missing.error(),
            platform::system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
}

// "[0]" is ImageMagick's selector for the first frame. The string made here is readable UTF-8 and
// does not keep odd bytes, so for such names it is not a way back to the file.
TEST(EngineInputSpec, AppendsFirstFrameSelector) {
  EXPECT_EQ(engine_input_spec("/pics/anim.gif"), "/pics/anim.gif[0]");
  // A byte that is not UTF-8 (on Windows, where names cannot hold one, U+FFFD itself), and a
  // surrogate's three bytes (on Windows a lone surrogate): U+FFFD for each byte, as people read it.
  EXPECT_EQ(engine_input_spec(platform::path_from_bytes("/pics/bad\xff.png")),
            "/pics/bad\xEF\xBF\xBD.png[0]");
  // ED B0 80 would decode to U+DC00, half of a surrogate pair, which UTF-8 does not allow. None of
  // the three bytes is accepted, hence three replacement characters of three bytes each.
  EXPECT_EQ(engine_input_spec(platform::path_from_bytes("/pics/bad\xED\xB0\x80.png")),
            "/pics/bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.png[0]");
}

TEST_F(EngineTest, TestEngineNeedsAStartAndExitStatusZero) {
  // It tests the program that was installed or named, never one found elsewhere.
  use_fake_engine();
  EXPECT_TRUE(test_engine());
  // The trial run is a bare "-version", without the resource limits that come before the arguments
  // of a conversion.
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-version"}));
  // A program that starts but exits with 3 fails the trial just as one that cannot start does, as
  // the missing path below shows.
  env.set("FAKE_MAGICK_EXIT", "3");
  EXPECT_FALSE(test_engine());
  env.set("PXL_MAGICK", (dir / "missing").string());
  EXPECT_FALSE(test_engine());
}

// ---- writable formats ----------------------------------------------------------------------

TEST(WritableFormats, ListingLinesAreParsed) {
  struct Case {
    std::string listing;
    std::set<std::string> expected;
  };
  // A line counts when it has a name, a module and a mode of exactly three characters with "w" in
  // the middle. Stars after the name are dropped and the name is put in upper case: "Jxl* JXL rw-"
  // gives "JXL". "rw+x" has four characters and "TGA TGA" has no mode, so both fall out, as does
  // the heading, whose third word is "Mode". "-w-" counts although the format cannot be read, and
  // the last line needs neither a description nor a line end.
  const Case cases[] = {
      {"     PNG* PNG       rw-   Portable Network Graphics\n", {"PNG"}},
      {"      3FR  DNG       r--   Hasselblad CFV/H3D39II\n", {}},
      {"   Format  Module    Mode  Description\n"
       "-------------------------------------------------------------------------------\n",
       {}},
      {"     heic  HEIC      rw+   Apple High efficiency Image Format\n"
       "     Jxl*  JXL       rw-   JPEG XL\n",
       {"HEIC", "JXL"}},
      // CR LF line ends, several stars, a mode of the wrong length, too few fields.
      {"  WEBP** WEBP rw+ WebP\r\n  GIF GIF rw+x long mode\r\n  TGA TGA\r\n  BMP BMP -w- x\r\n",
       {"WEBP", "BMP"}},
      {"  *** X rw- only stars\n  TIFF TIFF rw+", {"TIFF"}},
      {"  PNG\xff PNG rw- invalid bytes\n", {"PNG\xEF\xBF\xBD"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_writable_formats(c.listing), c.expected) << c.listing;
  }
}

// Follows one cache through four states: an empty answer that is asked for again, a full answer
// that is kept, a changed engine that goes unnoticed, and a reset that makes the engine answer
// anew.
TEST_F(EngineTest, WritableSetIsCachedOnlyWhenNotEmpty) {
  use_fake_engine();
  fake_stdout(
      "   Format  Module    Mode  Description\n"
      "--------------------------------------\n"
      "      3FR  DNG       r--   Hasselblad\n");
  // The single format listed has mode "r--", so the run succeeds and the set is still empty.
  EXPECT_TRUE(engine_writable_formats().empty());
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-list", "format"}));
  // With the file gone, its return after the next call proves that the engine was run again.
  fs::remove(args_file());
  fake_stdout(
      "     PNG* PNG       rw-   Portable Network Graphics\n"
      "     heic HEIC      rw+   HEIC\n");
  EXPECT_EQ(engine_writable_formats(), (std::set<std::string>{"HEIC", "PNG"}));
  EXPECT_TRUE(fs::exists(args_file()));  // the empty answer was not cached

  fs::remove(args_file());
  fake_stdout("     GIF GIF rw+ GIF\n");
  // The fake engine would now answer with GIF; getting the old pair shows that no new listing was
  // read.
  EXPECT_EQ(engine_writable_formats(), (std::set<std::string>{"HEIC", "PNG"}));
  EXPECT_FALSE(fs::exists(args_file()));  // answered from memory

  reset_writable_formats_cache();
  EXPECT_EQ(engine_writable_formats(), (std::set<std::string>{"GIF"}));
  EXPECT_TRUE(fs::exists(args_file()));
}

// A failed start gives an empty set and not an error, so callers treat an engine that cannot run
// like one that writes nothing.
TEST_F(EngineTest, WritableSetIsEmptyWhenTheEngineCannotStart) {
  env.set("PXL_MAGICK", (dir / "missing").string());
  EXPECT_TRUE(engine_writable_formats().empty());
}

TEST_F(EngineTest, FormatListDropsFormatsTheEngineCannotWrite) {
  use_fake_engine();
  // PNG is built in already and adds no entry, HEIC needs the engine and is added, and AVIF is
  // missing from the listing and must stay out: 12 + 1 = 13.
  fake_stdout("     PNG* PNG       rw-   x\n     HEIC HEIC      rw+   x\n");
  auto list = format_list();
  std::vector<std::string> ids;
  for (auto& f : list) ids.push_back(f["id"]);
  // The 12 built-in formats plus HEIC, all ready.
  EXPECT_EQ(ids.size(), 13u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "heic"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "avif"), ids.end());
  for (auto& f : list) EXPECT_TRUE(f["ready"]);
}

// ---- find_engine_exe and run_tar -----------------------------------------------------------

TEST_F(EngineTest, FindEngineExeSearchesAtAnyDepthIgnoringCase) {
  // The result keeps the file's own spelling, upper case included, so that it can be opened on a
  // file system that tells case apart.
  fs::path root = dir / "unpack";
  test::write_file(root / "readme.txt", "x");
  test::write_file(root / "ImageMagick-7" / "bin" / "MAGICK.EXE", "x");
  EXPECT_EQ(find_engine_exe(root), root / "ImageMagick-7" / "bin" / "MAGICK.EXE");

  fs::path linux_tree = dir / "linux";
  test::write_file(linux_tree / "a" / "b" / "magick", "x");
  // Lies higher in the tree than the real program and begins with the same word, so a search that
  // compared just the start of the name, or ignored the extension, could return it.
  test::write_file(linux_tree / "a" / "magick.txt", "x");
  EXPECT_EQ(find_engine_exe(linux_tree), linux_tree / "a" / "b" / "magick");

  fs::path empty = dir / "empty";
  // "convert" is a program name of version 6 and is not taken for the engine in an unpacked
  // download.
  test::write_file(empty / "sub" / "convert", "x");
  EXPECT_EQ(find_engine_exe(empty), std::nullopt);
  // A folder that does not exist gives nothing, like one without the program, and must not throw.
  EXPECT_EQ(find_engine_exe(dir / "no such folder"), std::nullopt);
  // A link that loops back up must not send the search round for ever, nor lead to a program
  // outside the tree.
  std::string no_links;
  // Where links cannot be made the test ends here as skipped; the checks above have run by then.
  if (!test::make_symlink(empty, empty / "sub" / "loop", no_links, true)) GTEST_SKIP() << no_links;
  EXPECT_EQ(find_engine_exe(empty), std::nullopt);
  // This link leads to a folder that does hold bin/MAGICK.EXE, so finding nothing shows that the
  // search does not go through links.
  ASSERT_TRUE(test::make_symlink(root / "ImageMagick-7", empty / "linked", no_links, true));
  EXPECT_EQ(find_engine_exe(empty), std::nullopt);
}

// run_tar answers on two levels: an error when tar could not be started, otherwise a bool that
// tells whether it unpacked the archive. A broken archive is therefore a value of false, not an
// error.
TEST_F(EngineTest, RunTarUnpacksZipAndSevenZipAndReportsFailures) {
  fs::path src = dir / "src";
  test::write_file(src / "bin" / "magick", "payload");
  for (const char* name : {"engine.zip", "engine.7z"}) {
    fs::path archive = dir / name;
    // Packed by the system's own tar (bsdtar; on Windows System32's tar.exe), which makes both.
    platform::ProcessSpec pack;
    pack.program = platform::tar_program();
    // "-a" lets tar choose the archive format from the file's ending, so one command makes both
    // kinds. "-C" enters src first, so the stored names begin with "bin" and unpack straight below
    // the target folder.
    pack.args = {"-a", "-cf", platform::path_bytes(archive), "-C", platform::path_bytes(src), "bin"};
    auto made = platform::run_process(pack);
    ASSERT_TRUE(made && made->success()) << name << ": " << (made ? made->err : made.error());
    fs::path dest = dir / (std::string("dest-") + name);
    fs::create_directories(dest);
    auto result = run_tar(archive, dest);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(*result) << name;
    EXPECT_EQ(test::read_file(dest / "bin" / "magick"), "payload");
  }

  test::write_file(dir / "broken.zip", "this is no archive");
  fs::create_directories(dir / "dest-broken");
  auto broken = run_tar(dir / "broken.zip", dir / "dest-broken");
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(*broken);

  // No tar program anywhere: on PATH, nor (on Windows) in SystemRoot's System32.
  env.set("PATH", platform::path_bytes(dir / "no-programs"));
  env.set("SystemRoot", platform::path_bytes(dir / "no-windows"));
  // Uses the archive that unpacked correctly above, so the one thing that can fail now is finding
  // tar. The search folders are replaced this late because packing needed the system's tar.
  auto not_started = run_tar(dir / "engine.zip", dir / "dest-broken");
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error(),
            platform::system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
}

// ---- the conversion's arguments ------------------------------------------------------------

TEST_F(EngineTest, ConversionArgumentListsAreExact) {
  use_fake_engine();
  // Makes the fake engine write the output file. Without it each conversion would count as failed,
  // even with exit status 0.
  env.set("FAKE_MAGICK_WRITE", "1");
  struct Case {
    std::string source;
    std::string format;
    ResizeRule resize;
    std::vector<std::string> args;  // "IN" and "OUT" stand for the full paths
  };
  using K = ResizeRule::Kind;
  // None of these sources exists, so the names alone decide. "IN[0]" takes the first frame; a
  // plain "IN" keeps the frames or pages of sources such as GIF, TIFF and PDF for targets that can
  // hold several, while PSD and PSB give one picture even then. Targets without transparency are
  // put on white. SVG is drawn at density 192 and halved with "-resize 50%", while EMF gets the
  // density but no halving. Icons and cursors get a limit of 256 after the user's own resize, and
  // ">" means that a smaller picture is not enlarged.
  const Case cases[] = {
      {"photo.heic",
       "jpg",
       {},
       {"IN[0]", "-auto-orient", "-background", "white", "-alpha", "remove", "-alpha", "off",
        "-sampling-factor", "4:2:0", "-quality", "82", "JPEG:OUT"}},
      {"anim.gif", "webp", {}, {"IN", "-auto-orient", "-coalesce", "-quality", "82", "WEBP:OUT"}},
      {"anim.webp",
       "gif",
       {K::max, 800},
       {"IN", "-auto-orient", "-coalesce", "-resize", "800x800>", "-layers", "Optimize",
        "GIF:OUT"}},
      {"logo.svg",
       "png",
       {},
       {"-density", "192", "-background", "none", "MSVG:IN[0]", "-auto-orient", "-resize", "50%",
        "PNG:OUT"}},
      {"art.psd", "tiff", {}, {"IN[0]", "-auto-orient", "TIFF:OUT"}},
      {"scan.pdf",
       "pdf",
       {K::percent, 50},
       {"IN", "-auto-orient", "-resize", "50%", "-background", "white", "-alpha", "remove",
        "-alpha", "off", "-compress", "jpeg", "-quality", "82", "PDF:OUT"}},
      {"photo.heic", "ico", {}, {"IN[0]", "-auto-orient", "-resize", "256x256>", "ICO:OUT"}},
      {"photo.jpg",
       "wbmp",
       {},
       {"IN[0]", "-auto-orient", "-background", "white", "-alpha", "remove", "-alpha", "off",
        "-colorspace", "gray", "-dither", "FloydSteinberg", "-monochrome", "WBMP:OUT"}},
      // The remaining conditions: upper-case vector extension, cur, xpm, a single-frame gif
      // target, tiff without -coalesce, a layered source to a multi-frame target.
      {"Drawing.SVGZ",
       "xpm",
       {},
       {"-density", "192", "-background", "none", "MSVG:IN[0]", "-auto-orient", "-resize", "50%",
        "-colors", "256", "XPM:OUT"}},
      {"pointer.png",
       "cur",
       {K::max, 16},
       {"IN[0]", "-auto-orient", "-resize", "16x16>", "-resize", "256x256>", "CUR:OUT"}},
      {"pages.tif",
       "tiff",
       {K::percent, 400},
       {"IN", "-auto-orient", "-resize", "400%", "TIFF:OUT"}},
      {"layers.psb", "gif", {}, {"IN[0]", "-auto-orient", "GIF:OUT"}},
      {"raw.cr2", "avif", {}, {"IN[0]", "-auto-orient", "-quality", "82", "AVIF:OUT"}},
      {"map.emf",
       "eps",
       {},
       {"-density", "192", "-background", "none", "IN[0]", "-auto-orient", "-background", "white",
        "-alpha", "remove", "-alpha", "off", "EPS:OUT"}},
  };
  // Every run that reads a file starts with the engine's resource limits; SVG is named for the
  // engine's own renderer.
  const std::vector<std::string> limits = engine_limit_args(CONVERSION_TIME);
  for (const auto& c : cases) {
    ConvertRequest r = request(dir / "in" / c.source, c.format);
    r.resize = c.resize;
    std::vector<std::string> expected;
    const std::string path = (dir / "in" / c.source).string();
    std::string input_name = path;
    // Puts the real paths in place of the short words. "IN[0]" loses two characters and keeps
    // "[0]"; "MSVG:IN[0]" loses seven and gets its prefix back; "JPEG:OUT" is cut at position 5,
    // so the prefix stays. "OUT" must end the argument, so the same letters inside a folder name
    // do no harm. The MSVG prefix also goes into input_name for the direct call below.
    for (std::string a : c.args) {
      if (a.starts_with("MSVG:IN")) input_name = "MSVG:" + path;
      if (a.starts_with("IN")) a = path + a.substr(2);
      if (a.starts_with("MSVG:IN")) a = "MSVG:" + path + a.substr(7);
      auto out = a.find("OUT");
      if (out != std::string::npos && a.ends_with("OUT")) a = a.substr(0, out) + r.output.string();
      expected.push_back(a);
    }
    auto result = convert_with_engine(r, "");
    EXPECT_EQ(result, ConvertResult("imagemagick")) << c.source << " to " << c.format;
    std::vector<std::string> recorded = recorded_args();
    // The iterators below step limits.size() entries into the list, which is undefined when it is
    // shorter, so a short list has to stop the test here.
    ASSERT_GE(recorded.size(), limits.size());
    EXPECT_EQ(std::vector<std::string>(recorded.begin(), recorded.begin() + limits.size()), limits);
    EXPECT_EQ(std::vector<std::string>(recorded.begin() + limits.size(), recorded.end()), expected)
        << c.source << " to " << c.format;
    // Asked directly, the function returns the list without the limits, so they are put in front
    // by the code that runs the engine. A change to either part shows up in a different check.
    EXPECT_EQ(engine_convert_args(r, input_name), expected);
  }
}

TEST_F(EngineTest, PathsCannotChangeWhatTheEngineDoes) {
  use_fake_engine();
  env.set("FAKE_MAGICK_WRITE", "1");
  // A relative source could read as an option or a pipe; it is made absolute.
  ConvertRequest r = request("-rf.png", "jpg");
  EXPECT_EQ(convert_with_engine(r, ""), ConvertResult("imagemagick"));
  // The entry right after the limits is the input. As an absolute path it begins with the folder
  // and not with "-", so the engine cannot take it for an option.
  EXPECT_EQ(recorded_args()[engine_limit_args(CONVERSION_TIME).size()],
            (fs::current_path() / "-rf.png").string() + "[0]");
  // A "%" in the output name is escaped so that it is not read as a frame-number template.
  r.output = "/out/100%done.jpg.part";
  // The output is the last argument. "100%done" must become "100%%done", because ImageMagick would
  // read "%d" in an output name as the frame number and write to another file.
  EXPECT_EQ(engine_convert_args(r, "/in/x.png").back(), "JPEG:/out/100%%done.jpg.part");
}

// ---- the conversion's outcome --------------------------------------------------------------

TEST_F(EngineTest, StandardErrorIsMappedToUserTexts) {
  use_fake_engine();
  env.set("FAKE_MAGICK_EXIT", "1");
  const std::string long_line(400, 'x');
  struct Case {
    std::string err;
    std::string text;
  };
  // The order of lines matters in a few cases. The policy message stands in the first of two
  // lines, so looking at the last one alone would miss it. "bad data in block 7" is followed by a
  // carriage return and an empty line, which must be skipped. Of the 400 characters in long_line
  // 160 remain, not counting the words put before them.
  const Case cases[] = {
      {"convert: unable to open file `/x/out.part': Permission Denied @ error/blob.c/OpenBlob",
       "Can't write to the output folder (permission denied)."},
      {"magick: Unable To Open Image `/x/a.jpg.part' For Writing: read-only",
       "Can't write to the output folder (permission denied)."},
      {"magick: unable to open image `/x/a.png': for writing elsewhere\n",
       "Can't write to the output folder (permission denied)."},
      {"write error: No space left on device", "The disk is full."},
      {"magick: FailedToExecuteCommand `\"gswin64c.exe\" -q ...'",
       "PDF / EPS / AI files need Ghostscript to be opened; they can't be read here."},
      {"delegate library support not built-in (GhostScript)",
       "PDF / EPS / AI files need Ghostscript to be opened; they can't be read here."},
      {"convert-im6.q16: attempt to perform an operation not allowed by the security policy `PDF' "
       "@ error/constitute.c/IsCoderAuthorized/421.\nconvert-im6.q16: no images defined `x'\n",
       ENGINE_POLICY_REFUSED},
      {"magick: NO DECODE DELEGATE for this image format `XYZ'",
       "This file can't be read (damaged, or not an image)."},
      {"convert: improper image header `x.png'",
       "This file can't be read (damaged, or not an image)."},
      {"Insufficient Image Data in file", "This file can't be read (damaged, or not an image)."},
      {"width or height exceeds limit `big.png'", "This image is too large to convert."},
      {"magick: cache resources exhausted", "This image is too large to convert."},
      {"magick: something odd\nmagick: bad data in block 7\r\n\r\n",
       "The conversion failed: magick: bad data in block 7"},
      {"first\n   last line with blanks   \n \t \n",
       "The conversion failed: last line with blanks"},
      {"first\n" + long_line + "\n", "The conversion failed: " + std::string(160, 'x')},
      {"bad byte \xff here\n", "The conversion failed: bad byte \xEF\xBF\xBD here"},
      {"", "The conversion failed."},
      {"\r\n  \n\t", "The conversion failed."},
  };
  for (const auto& c : cases) {
    fake_stderr(c.err);
    ConvertRequest r = request(dir / "photo.heic", "jpg");
    EXPECT_EQ(convert_with_engine(r, ""), std::unexpected(c.text)) << c.err;
    // The mapping is also checked without a run, so a failure here points at the text rules and
    // not at how the error stream is captured.
    EXPECT_EQ(engine_failure_text(c.err), c.text);
  }
}

// Success takes both an exit status of 0 and a regular file at the output path. The steps below
// take away one of them at a time.
TEST_F(EngineTest, SuccessNeedsExitZeroAndARegularOutputFile) {
  use_fake_engine();
  ConvertRequest r = request(dir / "photo.heic", "png");
  // The fake engine ends with 0 but writes nothing and prints nothing, so there is no detail to
  // add to the sentence.
  EXPECT_EQ(convert_with_engine(r, ""), std::unexpected(std::string("The conversion failed.")));

  env.set("FAKE_MAGICK_WRITE", "1");
  // Now the file is written but the status is not 0: a file that may be incomplete must not pass
  // as a result.
  env.set("FAKE_MAGICK_EXIT", "2");
  fake_stderr("magick: warning only\n");
  EXPECT_EQ(convert_with_engine(r, ""),
            std::unexpected(std::string("The conversion failed: magick: warning only")));

  env.set("FAKE_MAGICK_EXIT", "0");
  // The warning is still printed on the error stream in this run. With status 0 and a file in
  // place it does not count as a failure.
  EXPECT_EQ(convert_with_engine(r, ""), ConvertResult("imagemagick"));

  // A folder where the output should be is not a written file.
  fs::remove(r.output);
  fs::create_directories(r.output);
  // The fake engine must leave the folder alone and print nothing, so that the folder itself is
  // the sole reason for the failure.
  env.unset("FAKE_MAGICK_WRITE");
  env.unset("FAKE_MAGICK_STDERR");
  EXPECT_EQ(convert_with_engine(r, ""), std::unexpected(std::string("The conversion failed.")));
}

// The second argument of convert_with_engine is what the built-in decoder said before. With no
// engine to ask, that text becomes the answer, or the bare word "engine" when there is none.
TEST_F(EngineTest, WithoutTheEngineTheBuiltinFailureDecides) {
  ConvertRequest r = request(dir / "photo.heic", "png");
  EXPECT_EQ(convert_with_engine(r, ""), std::unexpected(std::string("engine")));
  // 9 + 200 = 209 characters, of which 140 are kept: "decoder: " and 131 times "e". The sentence
  // in front is not part of that count.
  std::string long_failure = "decoder: " + std::string(200, 'e');
  EXPECT_EQ(convert_with_engine(r, long_failure),
            std::unexpected("This image can't be read: " + long_failure.substr(0, 140)));
  r.cancel->store(true);
  // A failure text is given here too, so this also shows that a cancelled request reports the
  // cancel first, and the user is not shown an error after stopping.
  EXPECT_EQ(convert_with_engine(r, "x"), std::unexpected(std::string("cancelled")));
}

TEST_F(EngineTest, AnEngineThatCannotStartSaysWhy) {
  if (test::ON_WINDOWS) {
    // Windows starts any .exe it is given; one that holds no program is refused as such.
    fs::path exe = dir / "engine" / "magick.exe";
    test::write_file(exe, "not a program\n");
    env.set("PXL_MAGICK", platform::path_bytes(exe));
    ConvertRequest r = request(dir / "photo.heic", "png");
    EXPECT_EQ(convert_with_engine(r, ""),
              std::unexpected("Could not start the engine: " +
                              platform::system_error_text(193)));  // ERROR_BAD_EXE_FORMAT
    return;
  }
  fs::path exe = dir / "engine" / "magick";
  test::write_file(exe, "#!/bin/sh\nexit 0\n");
  // The file exists but may not be executed, so the failure comes from starting it. The user then
  // sees the system's reason and not the "engine" answer given when there is no engine.
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  env.set("PXL_MAGICK", exe.string());
  ConvertRequest r = request(dir / "photo.heic", "png");
  EXPECT_EQ(
      convert_with_engine(r, ""),
      std::unexpected(std::string("Could not start the engine: Permission denied (os error 13)")));
}

// The user's cancel ends the engine and what it started (a delegate, as ImageMagick starts
// Ghostscript), and the branch returns once the engine has been reaped.
TEST_F(EngineTest, CancelStopsALongRunAndLeavesNoProcess) {
  use_fake_engine();
  fs::path pids = dir / "pids";
  env.set("FAKE_MAGICK_PID", platform::path_bytes(pids));
  // Seconds of sleep, far more than the test is ready to wait, so a return can be put down to the
  // cancel and not to the engine finishing by itself.
  env.set("FAKE_MAGICK_SLEEP", "600");
  ConvertRequest r = request(dir / "scan.pdf", "pdf");
  // Needs a thread of its own, because convert_with_engine does not return before the engine has
  // ended. The lambda uses r by reference, so r must stay alive and in place until pending.get()
  // returns.
  auto pending = std::async(std::launch::async, [&] { return convert_with_engine(r, ""); });
  // Waits up to 3000 x 10 ms = 30 s for the engine to write its process ids. Cancelling earlier
  // could end the run before the engine had started its child, and the test would prove nothing
  // about it.
  for (int i = 0; i < 3000 && !fs::exists(pids); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pids));
  auto ids = lines_of(test::read_file(pids));
  ASSERT_EQ(ids.size(), 2u);
  // Both processes are taken hold of while they still run; the line after makes sure that the
  // child was alive before the cancel, as its end would otherwise mean nothing.
  test::ProcessHold engine(std::stoi(ids[0])), its_child(std::stoi(ids[1]));
  ASSERT_FALSE(its_child.ended());
  const auto cancelled_at = std::chrono::steady_clock::now();
  r.cancel->store(true);
  EXPECT_EQ(pending.get(), std::unexpected(std::string("cancelled")));
  const auto returned_at = std::chrono::steady_clock::now();
  // The engine has been reaped by the time the branch returns: not even a zombie remains.
  EXPECT_TRUE(engine.ended());
  EXPECT_FALSE(platform::process_exists(std::stoi(ids[0])));
  // The child is not this process's own, so the conversion cannot reap it and it may end a little
  // later than the engine. It gets up to 1000 x 10 ms = 10 s.
  for (int i = 0; i < 1000 && !its_child.ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(its_child.ended());
  auto ms = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - cancelled_at).count();
  };
  // The times are printed for the reader and not checked, so a slow machine does not fail the
  // test.
  std::cout << "[ figures  ] the conversion returned " << ms(returned_at)
            << " ms after the cancel; the engine's child had ended "
            << ms(std::chrono::steady_clock::now()) << " ms after it\n";
}

// ---- routing -------------------------------------------------------------------------------

TEST_F(EngineTest, AnimatedGifToWebpGoesToTheEngineOnlyWhenItIsInstalled) {
  fs::path gif = test::data_dir() / "gif" / "libvips-cogs.gif";
  const OutputFormat& webp = *find_format("webp");
  // Without an engine the built-in writer takes even an animated GIF; the same question is asked
  // again below once an engine is there.
  EXPECT_TRUE(uses_builtin(webp, gif));
  ConvertRequest r = request(gif, "webp");
  // Just the recording file is named, not the program. Had the conversion run the fake engine
  // after all, the file would exist and give it away.
  env.set("FAKE_MAGICK_ARGS", args_file().string());
  convert_file(r);
  EXPECT_FALSE(fs::exists(args_file()));  // no engine: it was never run

  use_fake_engine();
  env.set("FAKE_MAGICK_WRITE", "1");
  EXPECT_FALSE(uses_builtin(webp, gif));
  // The route depends on the target as well: PNG stays with the built-in code although the same
  // source and engine are at hand.
  EXPECT_TRUE(uses_builtin(*find_format("png"), gif));
  EXPECT_EQ(convert_file(r), ConvertResult("imagemagick"));
  // The input is named as the GIF its first bytes say it is.
  std::vector<std::string> expected = engine_limit_args(CONVERSION_TIME);
  // There is no "[0]" after the name, so the frames all reach "-coalesce", which fills each one up
  // to a full picture. The "GIF:" prefix is missing from the exact lists further up because the
  // sources there do not exist and have no first bytes to look at.
  for (std::string a : {"GIF:" + gif.string(), std::string("-auto-orient"), std::string("-coalesce"),
                        std::string("-quality"), std::string("82"), "WEBP:" + r.output.string()}) {
    expected.push_back(a);
  }
  EXPECT_EQ(recorded_args(), expected);
}

// ---- the real engine -----------------------------------------------------------------------

// The system's ImageMagick as the program finds it (Debian 12: version 6 through the mapping).
class RealEngineTest : public EngineTest {
 protected:
  // A skip or a failed ASSERT in here keeps the test's body from running, so the tests below can
  // rely on a system engine being there.
  void SetUp() override {
    EngineTest::SetUp();
    env.unset("PXL_MAGICK");
    // Private input links go to this test's own runtime folder.
    env.set("XDG_RUNTIME_DIR", (dir / "run").string());
    auto engine = find_engine();
    if (!engine) {
      // Windows has no system ImageMagick to find: there the engine is always the download.
      GTEST_SKIP() << (platform::SEARCHES_SYSTEM_ENGINE
                           ? "ImageMagick is not installed (scripts/packages.txt)"
                           : "Windows has no system ImageMagick (the engine is the program's own "
                             "download there), and no ImageMagick for Windows is installed here");
    }
    // An engine found in the engine folder would pass the test above for any engine, but these
    // tests are about the system's program and its policy.
    ASSERT_EQ(engine->origin, EngineOrigin::system);
  }
  // Makes an image with the engine itself.
  void make(const std::vector<std::string>& args) {
    // ASSERT needs a function that returns void and leaves only this helper; the calling test goes
    // on and then fails on the missing image.
    auto run = run_engine(args);
    ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
  }
  // "format width height" per frame or page, as the engine reads the file; `magick` names the
  // format of a file whose name does not end in it.
  std::vector<std::string> frames(const fs::path& file, const std::string& magick = "") {
    std::string input = magick.empty() ? file.string() : magick + ":" + file.string();
    // ImageMagick applies the format once per frame, so the number of lines is the number of
    // frames or pages. A failed run is reported with EXPECT, as this function returns a value and
    // cannot use ASSERT.
    auto run = run_engine({"identify", "-format", "%m %w %h\\n", input});
    EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error());
    return run ? lines_of(run->out) : std::vector<std::string>{};
  }
};

TEST_F(RealEngineTest, WritableSetComesFromTheEngine) {
  auto writable = engine_writable_formats();
  EXPECT_TRUE(writable.contains("PNG"));
  EXPECT_TRUE(writable.contains("PCX"));
  EXPECT_TRUE(writable.contains("SGI"));
  auto run = run_engine({"-version"});
  ASSERT_TRUE(run.has_value());
  EXPECT_NE(run->out.find("ImageMagick"), std::string::npos);
  // What the Settings page shows.
  auto described = engine_description();
  EXPECT_EQ(described["name"], "ImageMagick");
  EXPECT_EQ(described["source"], "system");
  // Finding, running and describing a system engine must not create the folder meant for a
  // download.
  EXPECT_FALSE(fs::exists(engine_dir()));
  EXPECT_EQ(described["path"], find_engine()->program.string());
  EXPECT_EQ(described["version"], find_engine()->version);
  EXPECT_FALSE(described["version"].get<std::string>().empty());
}

// What the system's engine is offered for is what it really does: a format it refuses (Debian's
// policy forbids PDF) is neither written nor named among what it reads.
TEST_F(RealEngineTest, OffersOnlyWhatTheEngineReadsAndWrites) {
  fs::path png = dir / "in" / "picture.png";
  fs::create_directories(png.parent_path());
  make({"-size", "16x16", "xc:teal", "PNG:" + png.string()});
  // Whether PDF works is found out by trying it, not taken from the policy's text. The same test
  // therefore holds on systems that allow PDF and on those that forbid it, as long as each list
  // agrees with this one attempt.
  auto writes_pdf = run_engine({png.string(), "PDF:" + (dir / "in" / "out.pdf").string()});
  ASSERT_TRUE(writes_pdf.has_value());
  const bool pdf_works = writes_pdf->success();
  auto readable = engine_readable_formats();
  EXPECT_TRUE(readable.contains("PNG"));
  EXPECT_TRUE(readable.contains("PSD"));
  EXPECT_EQ(readable.contains("PDF"), pdf_works);
  EXPECT_EQ(engine_writable_formats().contains("PDF"), pdf_works);
  std::vector<std::string> ids;
  for (auto& f : format_list()) ids.push_back(f["id"]);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "pdf") != ids.end(), pdf_works);

  auto described = engine_description();
  ASSERT_TRUE(described["reads"].is_array());
  // The count covers the full readable set. The list beside it is searched for single names, one
  // of which, "RAW", stands for camera files and depends on more than the format listing.
  EXPECT_EQ(described["read_count"], readable.size());
  std::vector<std::string> reads = described["reads"];
  EXPECT_NE(std::find(reads.begin(), reads.end(), "PSD"), reads.end());
  EXPECT_EQ(std::find(reads.begin(), reads.end(), "PDF") != reads.end(), pdf_works);
  // Camera RAW is named only when a RAW reader is there (Debian's ImageMagick has none built in
  // and hands RAW files to ufraw-batch).
  bool raw_reader = test::run_capture("command -v ufraw-batch").has_value();
  for (const auto& line : lines_of(run_engine({"-list", "configure"})->out)) {
    // The added blank lets "raw" match when it is the last word of the line, and the blanks on
    // both sides keep it from matching inside a longer word.
    if (line.starts_with("DELEGATES") && (line + " ").find(" raw ") != std::string::npos) {
      raw_reader = true;
    }
  }
  EXPECT_EQ(std::find(reads.begin(), reads.end(), "RAW") != reads.end(), raw_reader);
}

// A transparent PNG written as HEIC or AVIF: kept transparent where the engine writes alpha,
// otherwise put on white as for JPG, never on black.
TEST_F(RealEngineTest, TransparencyIsNeverTurnedBlack) {
  fs::path png = dir / "in" / "half.png";
  fs::create_directories(png.parent_path());
  // Left half opaque red, right half fully transparent (black underneath, as editors store it).
  make({"-size", "32x32", "xc:none", "-fill", "red", "-draw", "rectangle 0,0 15,31",
        "PNG32:" + png.string()});
  for (const char* format : {"avif", "heic"}) {
    // Which of the two formats can be written depends on how this ImageMagick was built, so one
    // that is not offered is passed over and does not fail the test.
    if (!engine_writable_formats().contains(ascii_upper(format))) continue;
    ConvertRequest r = request(png, format);
    ASSERT_EQ(convert_with_engine(r, ""), ConvertResult("imagemagick")) << format;
    auto decoded = open_image(r.output);
    ASSERT_TRUE(decoded.has_value()) << format;
    Image rgba = convert_image(*decoded, PixelFormat::rgba8);
    // Pixels 28 and 4 of row 16, at four bytes each. The halves meet at column 16, so both points
    // lie 12 columns away from the edge, where lossy coding could mix the colours.
    const uint8_t* clear = rgba.row(16) + 28 * 4;
    const uint8_t* red = rgba.row(16) + 4 * 4;
    EXPECT_GT(red[0], 200) << format;
    EXPECT_LT(red[1], 60) << format;
    // The colour under a transparent pixel is not seen, so it is not compared. The alpha limit of
    // 20 rather than 0 leaves room for lossy coding.
    if (clear[3] < 20) continue;  // alpha kept: the transparent half stays transparent
    // Flattened: white, within the lossy coder's error.
    EXPECT_EQ(engine_keeps_alpha(*find_engine(), *r.format), false) << format;
    for (int c = 0; c < 3; ++c) EXPECT_GT(clear[c], 230) << format << " channel " << c;
  }
}

TEST(EngineAlpha, OnlyVersionSixDropsHeicAndAvifTransparency) {
  EngineProgram im6{EngineOrigin::system, EngineDialect::im6, "/usr/bin/convert", "/usr/bin/identify", ""};
  EngineProgram im7{EngineOrigin::system, EngineDialect::im7, "/usr/bin/magick", {}, ""};
  // Goes through the whole table of output formats, so a format added later is held to the same
  // rule: with version 6 it keeps transparency unless it is HEIC or AVIF.
  for (const auto& f : OUTPUT_FORMATS) {
    bool heif = f.id == "heic" || f.id == "avif";
    EXPECT_EQ(engine_keeps_alpha(im6, f), !heif) << f.id;
    EXPECT_TRUE(engine_keeps_alpha(im7, f)) << f.id;
  }
  // Without alpha the arguments flatten onto white, as for JPG.
  ConvertRequest r;
  r.source = "/in/a.png";
  r.output = "/out/a.avif.part";
  r.format = find_format("avif");
  r.quality = 80;
  const std::vector<std::string> flatten{"-background", "white", "-alpha", "remove", "-alpha", "off"};
  // Looks for the six arguments side by side and in this order. "-background white" has to come
  // before "-alpha remove", which fills the transparent parts with that colour.
  auto has_flatten = [&](const std::vector<std::string>& args) {
    return std::search(args.begin(), args.end(), flatten.begin(), flatten.end()) != args.end();
  };
  // The third argument tells whether the engine keeps transparency. The exact lists above leave it
  // out and expect AVIF without flattening, so leaving it out means true.
  EXPECT_FALSE(has_flatten(engine_convert_args(r, "/in/a.png", true)));
  EXPECT_TRUE(has_flatten(engine_convert_args(r, "/in/a.png", false)));
}

TEST_F(RealEngineTest, EngineOnlySourceConvertsToJpg) {
  fs::path pcx = dir / "in" / "picture.pcx";
  fs::create_directories(pcx.parent_path());
  make({"-size", "40x30", "gradient:red-blue", "PCX:" + pcx.string()});
  ConvertRequest r = request(pcx, "jpg");
  // The target is one the built-in code can write; it is the PCX source that sends the conversion
  // to the engine.
  EXPECT_FALSE(uses_builtin(*r.format, pcx));
  EXPECT_EQ(convert_file(r), ConvertResult("imagemagick"));
  EXPECT_EQ(frames(r.output), (std::vector<std::string>{"JPEG 40 30"}));
}

TEST_F(RealEngineTest, EngineOnlyTargetsAreWritten) {
  fs::path png = dir / "in" / "picture.png";
  fs::create_directories(png.parent_path());
  make({"-size", "64x48", "gradient:yellow-green", "PNG:" + png.string()});
  struct Case {
    const char* format;
    const char* magick;
  };
  for (auto [format, magick] : {Case{"pcx", "PCX"}, Case{"sgi", "SGI"}, Case{"wbmp", "WBMP"},
                                Case{"xpm", "XPM"}, Case{"jp2", "JP2"}, Case{"psd", "PSD"},
                                Case{"dds", "DDS"}, Case{"heic", "HEIC"}, Case{"avif", "AVIF"}}) {
    if (!engine_writable_formats().contains(magick)) continue;
    ConvertRequest r = request(png, format);
    ASSERT_EQ(convert_with_engine(r, ""), ConvertResult("imagemagick")) << format;
    // The output ends in ".part", so the format is named outright for the reading program.
    auto read = frames(r.output, magick);
    ASSERT_FALSE(read.empty()) << format;
    // The blank before 64 keeps a width such as 164 from passing. Only the first line is compared,
    // since a format such as PSD may report more than one image.
    EXPECT_TRUE(read[0].ends_with(" 64 48")) << format << ": " << read[0];
  }
}

// Drawn at double density for smooth edges, it comes out at the size it gives itself (the size
// the queue shows), on transparency.
TEST_F(RealEngineTest, SvgKeepsItsOwnSizeAndItsTransparency) {
  fs::path svg = dir / "in" / "logo.svg";
  test::write_file(svg,
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"50\" height=\"20\">"
                   "<circle cx=\"10\" cy=\"10\" r=\"8\" fill=\"red\"/></svg>");
  ConvertRequest r = request(svg, "png");
  EXPECT_EQ(convert_file(r), ConvertResult("imagemagick"));
  // At double density the drawing is 100 x 40 pixels, and the halving brings it back to the 50 x
  // 20 written in the file.
  EXPECT_EQ(frames(r.output), (std::vector<std::string>{"PNG 50 20"}));
  // A corner outside the circle stays transparent; the circle is red.
  auto alpha = run_engine(
      {"identify", "-format", "%[fx:p{49,0}.a] %[fx:p{10,10}.r]", "PNG:" + r.output.string()});
  ASSERT_TRUE(alpha.has_value());
  // The first number is the alpha at (49,0), far outside the circle of radius 8 around (10,10),
  // and the second is the red at its centre.
  EXPECT_EQ(alpha->out, "0 1");
}

TEST_F(RealEngineTest, MultiPageSourcesKeepPagesOnlyForMultiFrameTargets) {
  fs::path tiff = dir / "in" / "pages.tif";
  fs::create_directories(tiff.parent_path());
  make({"-size", "30x20", "xc:red", "xc:green", "xc:blue", "TIFF:" + tiff.string()});
  ASSERT_EQ(frames(tiff).size(), 3u);

  ConvertRequest to_tiff = request(tiff, "tiff");
  EXPECT_EQ(convert_with_engine(to_tiff, ""), ConvertResult("imagemagick"));
  EXPECT_EQ(frames(to_tiff.output).size(), 3u);

  ConvertRequest to_jpg = request(tiff, "jpg");
  EXPECT_EQ(convert_with_engine(to_jpg, ""), ConvertResult("imagemagick"));
  // One line for a source of three pages: the first page is converted, and no numbered files stand
  // in for the others.
  EXPECT_EQ(frames(to_jpg.output), (std::vector<std::string>{"JPEG 30 20"}));
}

TEST_F(RealEngineTest, MultiPageTiffToPdfKeepsItsPages) {
  // Debian's ImageMagick policy forbids the PDF coder; the format then is not offered at all.
  if (!engine_writable_formats().contains("PDF")) {
    GTEST_SKIP() << "this ImageMagick may not write PDF (security policy)";
  }
  fs::path tiff = dir / "in" / "pages.tif";
  fs::create_directories(tiff.parent_path());
  make({"-size", "30x20", "xc:red", "xc:green", "xc:blue", "TIFF:" + tiff.string()});
  ConvertRequest to_pdf = request(tiff, "pdf");
  EXPECT_EQ(convert_with_engine(to_pdf, ""), ConvertResult("imagemagick"));
  std::string pdf = test::read_file(to_pdf.output);
  size_t pages = 0;
  // The line end in the search text keeps "/Type /Pages", the parent of the page list, from being
  // counted. Moving on by one after a hit is enough to avoid finding the same place again.
  for (size_t at = 0; (at = pdf.find("/Type /Page\n", at)) != std::string::npos; ++at) ++pages;
  EXPECT_EQ(pages, 3u);
}

TEST_F(RealEngineTest, PercentSignsInTheOutputNameAreKept) {
  fs::path gif = test::data_dir() / "gif" / "libvips-cogs.gif";
  ConvertRequest r = request(gif, "webp");
  r.output = dir / "out" / "cogs%d.webp.part";
  // This is the name that "cogs%d.webp.part" would turn into for frame 0. If the "%" were not
  // escaped, the engine would write over this file and the text check at the end would fail.
  fs::path decoy = dir / "out" / "cogs0.webp.part";
  test::write_file(decoy, "another file");
  EXPECT_EQ(convert_with_engine(r, ""), ConvertResult("imagemagick"));
  EXPECT_EQ(frames(r.output, "WEBP").size(), 5u);
  EXPECT_EQ(test::read_file(decoy), "another file");
}

TEST_F(RealEngineTest, AnimationKeepsItsFramesToWebp) {
  fs::path gif = test::data_dir() / "gif" / "libvips-cogs.gif";
  ConvertRequest r = request(gif, "webp");
  // Goes through convert_file, so the choice of the engine for an animated GIF is tested along
  // with the five frames.
  EXPECT_EQ(convert_file(r), ConvertResult("imagemagick"));
  EXPECT_EQ(frames(r.output).size(), 5u);
}

TEST_F(RealEngineTest, DamagedAndMisnamedFilesGetTheEnginesVerdict) {
  const std::string verdict = "This file can't be read (damaged, or not an image).";
  fs::path damaged = dir / "in" / "broken.pcx";
  // The start of a header followed by zeros: enough for a file of that name to exist, but with no
  // picture in it that the engine could read.
  test::write_file(damaged, std::string("\x0a\x05\x01\x08", 4) + std::string(40, '\0'));
  EXPECT_EQ(convert_with_engine(request(damaged, "jpg"), ""), std::unexpected(verdict));

  // A text file named .png fails in the built-in decoder first, then in the engine.
  fs::path text = dir / "in" / "notes.png";
  test::write_file(text, "just some words, not a picture\n");
  // The choice is made by the name, so the built-in decoder gets the file first. The answer
  // expected below is the engine's, which shows that its verdict replaces the first failure.
  EXPECT_TRUE(uses_builtin(*find_format("bmp"), text));
  EXPECT_EQ(convert_file(request(text, "bmp")), std::unexpected(verdict));
}

TEST_F(RealEngineTest, ReadyWithoutAnyDownloadAndEngineOnlySourcesConvert) {
  // Starts from the program's own state, as the window would get it, to show that a system engine
  // alone makes it ready, with nothing downloaded.
  auto app = make_app_state(std::make_shared<test::RecordingSink>(), nullptr);
  ASSERT_TRUE(app.has_value());
  nlohmann::json state = get_state(*app);
  EXPECT_EQ(state["engine_ready"], true);
  EXPECT_EQ(state["engine"]["source"], "system");

  fs::path in = dir / "in";
  fs::create_directories(in);
  make({"-size", "40x30", "gradient:red-blue", "PCX:" + (in / "picture.pcx").string()});
  make({"-size", "24x20", "xc:orange", "PSD:" + (in / "photo.psd").string()});
  test::write_file(in / "logo.svg",
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"50\" height=\"20\">"
                   "<rect width=\"50\" height=\"20\" fill=\"red\"/></svg>");
  // One source of each kind that needs the engine: a bitmap, a layered file and a drawing. Their
  // sizes differ, so a result left from an earlier round could not pass for the next.
  for (auto [source, read] : {std::pair{"picture.pcx", "PNG 40 30"},
                              {"photo.psd", "PNG 24 20"},
                              {"logo.svg", "PNG 50 20"}}) {
    ConvertRequest r = request(in / source, "png");
    EXPECT_EQ(convert_file(r), ConvertResult("imagemagick")) << source;
    EXPECT_EQ(frames(r.output), (std::vector<std::string>{read})) << source;
  }
}

TEST_F(RealEngineTest, FormatsThePolicyForbidsSaySo) {
  // The opposite condition to the one in MultiPageTiffToPdfKeepsItsPages: on a given system one of
  // the two tests runs and the other is skipped.
  if (engine_writable_formats().contains("PDF")) {
    GTEST_SKIP() << "this ImageMagick's security policy allows PDF";
  }
  fs::path pdf = dir / "in" / "scan.pdf";
  test::write_file(pdf, "%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
  auto probed = probe_image(pdf);
  ASSERT_FALSE(probed.has_value());
  // Probing and converting must give the same sentence, so the user learns that the policy is the
  // reason and does not take the file for damaged.
  EXPECT_EQ(probed.error(), ENGINE_POLICY_REFUSED);
  EXPECT_EQ(convert_with_engine(request(pdf, "png"), ""),
            std::unexpected(std::string(ENGINE_POLICY_REFUSED)));
}

TEST_F(RealEngineTest, NamesWithTemplatesAndSelectionsAreReadAsThemselves) {
  fs::path in = dir / "in";
  fs::create_directories(in);
  // Stands where a misread name would lead: "a%d.psd" expands to a0.psd for frame 0, and
  // "a[0].psd" taken as a pattern matches a0.psd too. For "b.psd[0]" the file b.psd plays that
  // part. A size of 20 x 10 in a result thus means that the wrong file was read.
  make({"-size", "20x10", "xc:red", "PSD:" + (in / "a0.psd").string()});
  make({"-size", "30x40", "xc:blue", "PSD:" + (in / "own.psd").string()});
  make({"-size", "20x10", "xc:red", "PSD:" + (in / "b.psd").string()});
  // Each odd name holds the 30 x 40 image; its decoys (what the name would select or expand to)
  // hold 20 x 10 ones.
  for (const char* name : {"a%d.psd", "b.psd[0]", "c*.psd", "a[0].psd"}) {
    fs::copy_file(in / "own.psd", in / name);
    auto probed = probe_image(in / name);
    ASSERT_TRUE(probed.has_value()) << name << ": " << probed.error();
    EXPECT_EQ((*probed)["w"], 30) << name;
    EXPECT_EQ((*probed)["h"], 40) << name;
    EXPECT_TRUE((*probed)["thumb"].is_string()) << name;

    ConvertRequest r = request(in / name, "png");
    // A plain output name, so that nothing but the input's odd name is tested in this round.
    r.output = dir / "out" / "converted.png.part";
    ASSERT_EQ(convert_file(r), ConvertResult("imagemagick")) << name;
    EXPECT_EQ(frames(r.output, "PNG"), (std::vector<std::string>{"PNG 30 40"})) << name;
    fs::remove(r.output);
    // Removed before the next round, so that one odd name cannot be matched by the pattern in
    // another.
    fs::remove(in / name);
  }
  // No private link is left behind.
  std::error_code ec;
  // With an error code the iterator does not throw when the folder cannot be opened; it equals the
  // end and the loop is passed over, which fits, as no folder means no link left in it.
  for (const auto& e : fs::directory_iterator(platform::private_temp_dir(), ec)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("engine-input-")) << e.path();
  }
}

}  // namespace
}  // namespace pxl
