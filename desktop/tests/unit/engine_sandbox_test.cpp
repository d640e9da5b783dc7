// Engine runs that read a file: each is bounded (resource limits, a wall-time bound, the cancel
// flag, probing included) and sandboxed (a policy of our own: only the input is read, only the
// output written, only the coders the run needs), and its failures name the cause, never the
// hidden temporary file. First against the fake engine, then against the system's ImageMagick
// with hostile files made here: their references to a private picture must never show it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "codecs/codec.hpp"
#include "convert/convert.hpp"
#include "convert/formats.hpp"
#include "convert/probe.hpp"
#include "engine/engine_convert.hpp"
#include "engine/engine_input.hpp"
#include "engine/engine_program.hpp"
#include "engine/engine_sandbox.hpp"
#include "platform/folders.hpp"
#include "child_support.hpp"
#include "platform/process.hpp"
#include "platform/process_names.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using namespace std::chrono_literals;

using test::FAKE_ENGINE;

// getline drops the newline and yields no empty entry after the last one, so the exact counts
// asserted below (four environment lines, two process ids) hold for files that end in a newline.
std::vector<std::string> lines_in(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string text(const fs::path& p) { return platform::path_bytes(p); }

// A path as the policy names it. The engine reads "\\" in a pattern as an escape, so on Windows
// each of the path's backslashes stands for itself as "?"; the tests' paths have no other glob
// character.
std::string pattern_of(const fs::path& p) {
  std::string t = text(p);
  for (char& c : t) {
    if (c == '\\') c = '?';
  }
  return t;
}

// Holds on the fake engine and its sleeping child once both have written their ids to `file`.
std::vector<std::unique_ptr<test::ProcessHold>> hold_engine(const fs::path& file) {
  std::vector<std::unique_ptr<test::ProcessHold>> holds;
  for (int i = 0; i < 30000; ++i) {
    std::vector<std::string> ids;
    std::istringstream lines(test::read_file(file));
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
    if (ids.size() >= 2) {
      for (const auto& id : ids) holds.push_back(std::make_unique<test::ProcessHold>(std::stoi(id)));
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return holds;
}

// A 4 x 3 PNG of one colour, made by our own encoder.
std::string png_of(uint8_t r, uint8_t g, uint8_t b) {
  auto img = make_image(4, 3, PixelFormat::rgb8);
  // The loop steps over pixels without looking at rows, which relies on rows following one another
  // without padding: 4 x 3 pixels of 3 bytes are 36 bytes, so twelve steps.
  for (size_t i = 0; i < img->data.size(); i += 3) {
    img->data[i] = r;
    img->data[i + 1] = g;
    img->data[i + 2] = b;
  }
  MemoryWriter out;
  EXPECT_TRUE(encode_png(*img, out));
  return std::string(out.bytes.begin(), out.bytes.end());
}

class SandboxTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The private folder of the engine's runs is this test's own: XDG_RUNTIME_DIR's on Linux,
    // the user's temporary folder's on Windows.
    env.set("XDG_RUNTIME_DIR", text(dir / "run"));
    env.set("TMP", text(dir / "run"));
    env.set("TEMP", text(dir / "run"));
    fs::create_directories(dir / "run");
    reset_writable_formats_cache();
  }
  void TearDown() override {
    reset_writable_formats_cache();
    TempDirTest::TearDown();
  }
  void use_fake_engine() {
    env.set("PXL_MAGICK", text(FAKE_ENGINE));
    env.set("FAKE_MAGICK_ARGS", text(dir / "args.txt"));
    env.set("FAKE_MAGICK_ENV", text(dir / "env.txt"));
    env.set("FAKE_MAGICK_POLICY", text(dir / "policy.xml"));
  }
  ConvertRequest request(const fs::path& source, std::string_view format_id) {
    ConvertRequest r;
    r.source = source;
    r.output = dir / "out" / (file_stem(source) + "." + std::string(format_id) + ".part");
    fs::create_directories(r.output.parent_path());
    test::write_file(r.output, "");
    r.format = find_format(format_id);
    r.quality = 82;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
  // No run leaves its private folder behind.
  void expect_no_run_folders() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(platform::private_temp_dir(), ec)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("engine-run-")) << e.path();
    }
  }
};

// ---- the fake engine: what every run is given -------------------------------------------

TEST_F(SandboxTest, EveryRunThatReadsAFileIsBoundedAndSandboxed) {
  use_fake_engine();
  // PNG bytes under a name the built-in decoders are not tried on (PSD): the engine reads it, as PNG.
  const fs::path png = dir / "in" / "photo.psd";
  test::write_file(png, png_of(1, 2, 3));
  struct Case {
    const char* name;
    std::chrono::seconds time;
    std::string first_arg;                 // "identify" or the limits' first
    std::vector<std::string> write_rules;  // patterns the policy lets it write
    std::string coders;                    // the coder rules
  };
  const Case cases[] = {
      {"identify", IDENTIFY_TIME, "identify", {}, R"(pattern="{PNG}")"},
      {"thumbnail", THUMBNAIL_TIME, "-limit", {"-"}, R"(rights="write" pattern="{PNG32}")"},
      {"conversion", CONVERSION_TIME, "-limit", {"OUT"}, R"(rights="write" pattern="{PCX}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertRequest r = request(png, "pcx");
    std::string name = c.name;
    if (name == "identify") {
      (void)probe_image(png);  // no dimensions on standard output: only the identify run
    } else if (name == "thumbnail") {
      test::write_file(dir / "stdout.bin", "30 40\n");
      env.set("FAKE_MAGICK_STDOUT", text(dir / "stdout.bin"));
      (void)probe_image(png);  // the thumbnail run comes last
      env.unset("FAKE_MAGICK_STDOUT");
    } else {
      env.set("FAKE_MAGICK_WRITE", "1");
      EXPECT_EQ(convert_with_engine(r, ""), ConvertResult("imagemagick"));
    }
    auto args = lines_in(dir / "args.txt");
    auto limits = engine_limit_args(c.time);
    ASSERT_GT(args.size(), limits.size());
    EXPECT_EQ(args[0], c.first_arg);
    const size_t at = c.first_arg == "identify" ? 1 : 0;
    EXPECT_EQ(std::vector<std::string>(args.begin() + at, args.begin() + at + limits.size()), limits);
    EXPECT_TRUE(std::find(args.begin(), args.end(), "list-length") != args.end());

    const std::string policy = test::read_file(dir / "policy.xml");
    EXPECT_TRUE(contains(policy, R"(<policy domain="delegate" rights="none" pattern="*"/>)")) << policy;
    EXPECT_TRUE(contains(policy, R"(<policy domain="coder" rights="none" pattern="*"/>)"));
    EXPECT_TRUE(contains(policy, R"(<policy domain="path" rights="none" pattern="*"/>)"));
    EXPECT_TRUE(contains(policy, R"(<policy domain="path" rights="none" pattern="@*"/>)"));
    EXPECT_TRUE(contains(policy, R"(rights="read" pattern=")" + pattern_of(png) + "\"")) << policy;
    EXPECT_TRUE(contains(policy, R"(<policy domain="coder" rights="read" pattern="{PNG}"/>)")) << policy;
    EXPECT_TRUE(contains(policy, c.coders)) << policy;
    for (std::string w : c.write_rules) {
      if (w == "OUT") w = pattern_of(r.output);
      EXPECT_TRUE(contains(policy, R"(rights="write" pattern=")" + w + "\"")) << policy;
    }
    if (c.write_rules.empty()) {
      EXPECT_FALSE(contains(policy, R"(domain="path" rights="write")")) << policy;
    }

    auto envs = lines_in(dir / "env.txt");
    ASSERT_EQ(envs.size(), 4u);
    const std::string run_dir = envs[3].substr(std::string("MAGICK_TEMPORARY_PATH=").size());
    EXPECT_TRUE(run_dir.starts_with(text(platform::private_temp_dir() / "engine-run-"))) << run_dir;
    // Our policy first, then the named engine's own folder.
    EXPECT_EQ(envs[1], "MAGICK_CONFIGURE_PATH=" + text(platform::path_from_bytes(run_dir).parent_path()) +
                           platform::PATH_LIST_SEPARATOR + text(FAKE_ENGINE.parent_path()));
    expect_no_run_folders();
  }
}

TEST(EnginePolicy, PathsWithGlobCharactersStandForThemselves) {
  EXPECT_EQ(policy_path_pattern("/p/a[1]*{x,y}?\\.png"), "/p/a?1???x,y???.png");
  SandboxRules rules;
  rules.read = {"/in/Tom & \"Jerry\" <1>.svg"};
  const std::string xml = engine_policy_xml(rules, "/run/tmp");
  EXPECT_TRUE(contains(xml, R"(pattern="/in/Tom &amp; &quot;Jerry&quot; &lt;1&gt;.svg")")) << xml;
  const std::string temp_rule =
      R"(<policy domain="path" rights="read|write" pattern=")" + pattern_of(fs::path("/run/tmp") / "") + "*\"/>";
  EXPECT_TRUE(contains(xml, temp_rule)) << xml;
}

TEST_F(SandboxTest, ARunThatOutlivesItsBoundIsKilled) {
  use_fake_engine();
  env.set("FAKE_MAGICK_SLEEP", "600");
  env.set("FAKE_MAGICK_PID", text(dir / "pids"));
  const fs::path heic = dir / "in" / "photo.psd";
  test::write_file(heic, "not really");
  auto input = EngineInput::make(heic);
  ASSERT_TRUE(input);
  EngineFileRun bounds;
  bounds.input = &*input;
  bounds.time = 1s;
  auto running = std::async(std::launch::async,
                            [&] { return run_engine_on_file(*find_engine(), {input->first_frame()}, bounds); });
  auto engine = hold_engine(dir / "pids");
  auto run = running.get();
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  ASSERT_EQ(engine.size(), 2u);
  for (const auto& process : engine) EXPECT_TRUE(process->ended());
  EXPECT_EQ(engine_timeout_text(false, IDENTIFY_TIME),
            "This file takes too long to read; the engine was stopped after 20 seconds.");
  EXPECT_EQ(engine_timeout_text(true, CONVERSION_TIME),
            "This file takes too long to convert; the engine was stopped after 10 minutes.");
  expect_no_run_folders();
}

TEST_F(SandboxTest, ProbingByTheEngineIsCancelled) {
  use_fake_engine();
  env.set("FAKE_MAGICK_SLEEP", "600");
  env.set("FAKE_MAGICK_PID", text(dir / "pids"));
  const fs::path heic = dir / "in" / "photo.psd";
  test::write_file(heic, "not really");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto probing = std::async(std::launch::async, [&] { return probe_image(heic, cancel); });
  auto engine = hold_engine(dir / "pids");
  ASSERT_EQ(engine.size(), 2u);
  cancel->store(true);
  ASSERT_EQ(probing.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(probing.get(), std::unexpected(std::string(CANCELLED_TEXT)));
  for (const auto& process : engine) EXPECT_TRUE(process->ended());
  expect_no_run_folders();
}

// ---- failure texts ----------------------------------------------------------------------

TEST(EngineFailureTexts, TheCauseIsNamedNeverTheTemporaryFile) {
  EngineRunContext ctx;
  ctx.inputs = {"/home/u/pics/locked.png"};
  ctx.output = "/home/u/out/.locked.png.Ut0OgxAyVL.part";
  // These are the coders and programs the run was granted, and they decide who refused. A refusal
  // of something listed, such as PDF or gs, can't come from our policy, so it is blamed on the
  // system's. One of something not listed, such as TEXT or inkscape, means the file asked for more
  // than it may have.
  ctx.coders = {"PNG", "MSVG", "MVG", "PDF"};
  ctx.programs = {"gs"};
  const std::string damaged = "This file can't be read (damaged, or not an image).";
  struct Case {
    std::string err;
    // The engine's message on a failed write does not say why, so the reason is handed over
    // separately; empty means unknown and gives the general sentence.
    std::error_code write_error;
    std::string text;
  };
  // Messages come in several wordings, and the rules show in the pairs. A permission error is
  // matched in any letter case, with or without a coder prefix or a "[0]" suffix, and the path in
  // it decides between source and output. A more telling line wins over the "no images defined"
  // that follows it; alone, that line means a damaged file. A read-only file system counts as a
  // missing write permission, a full one gets its own sentence.
  const Case cases[] = {
      {"convert-im6.q16: unable to open image `/home/u/pics/locked.png': Permission denied @ "
       "error/blob.c/OpenBlob/2924.\nconvert-im6.q16: no images defined `PNG:/home/u/out/"
       ".locked.png.Ut0OgxAyVL.part' @ error/convert.c/ConvertImageCommand/3234.\n",
       {}, READ_PERMISSION_TEXT},
      {"magick: unable to open image `PNG:/home/u/pics/locked.png[0]': PERMISSION DENIED\n", {}, READ_PERMISSION_TEXT},
      {"convert: unable to open image `/home/u/out/.locked.png.Ut0OgxAyVL.part': permission denied\n", {},
       WRITE_PERMISSION_TEXT},
      {"convert-im6.q16: no images defined `PNG:/home/u/out/.locked.png.Ut0OgxAyVL.part' @ "
       "error/convert.c/ConvertImageCommand/3234.\n",
       {}, damaged},
      {"convert-im6.q16: unable to write file `/home/u/out/.locked.png.Ut0OgxAyVL.part' @ "
       "error/constitute.c/WriteImage/1362.\n",
       std::make_error_code(std::errc::no_space_on_device), DISK_FULL_TEXT},
      {"convert-im6.q16: unable to write file `/home/u/out/.locked.png.Ut0OgxAyVL.part' @ x\n",
       std::make_error_code(std::errc::read_only_file_system), WRITE_PERMISSION_TEXT},
      {"convert-im6.q16: unable to write file `/home/u/out/.locked.png.Ut0OgxAyVL.part' @ x\n", {},
       "The output file could not be written."},
      {"convert-im6.q16: time limit exceeded `Operation canceled' @ fatal/cache.c/GetImagePixelCache/1932.\n", {},
       "This file takes too long to convert; the engine was stopped after 10 minutes."},
      {"convert-im6.q16: attempt to perform an operation not allowed by the security policy "
       "`/home/u/secret.png' @ error/blob.c/OpenBlob/2737.\nconvert-im6.q16: no images defined `x'\n",
       {}, ENGINE_REFERENCE_REFUSED},
      {"convert-im6.q16: attempt to perform an operation not allowed by the security policy `TEXT' @ "
       "error/constitute.c/IsCoderAuthorized/426.\n",
       {}, ENGINE_REFERENCE_REFUSED},
      {"convert-im6.q16: attempt to perform an operation not allowed by the security policy `inkscape' @ "
       "error/delegate.c/ExternalDelegateCommand/363.\n",
       {}, ENGINE_REFERENCE_REFUSED},
      {"convert-im6.q16: attempt to perform an operation not allowed by the security policy `PDF' @ "
       "error/constitute.c/IsCoderAuthorized/426.\n",
       {}, ENGINE_POLICY_REFUSED},
      {"convert-im6.q16: attempt to perform an operation not allowed by the security policy `gs' @ x\n", {},
       ENGINE_POLICY_REFUSED},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so one case's write error does not carry over into the next.
    EngineRunContext with = ctx;
    with.write_error = c.write_error;
    EXPECT_EQ(engine_failure_text(c.err, with), c.text) << c.err;
  }
}

// ---- the system's ImageMagick ------------------------------------------------------------

class RealSandboxTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    env.unset("PXL_MAGICK");
    auto engine = find_engine();
#ifdef _WIN32
    // Only a downloaded engine is found on Windows, and no Windows ImageMagick comes with the
    // test machine's packages.
    if (!engine) GTEST_SKIP() << "no ImageMagick for Windows in the engine folder";
#else
    if (!engine) GTEST_SKIP() << "ImageMagick is not installed (scripts/packages.txt)";
#endif
  }
  // The colours in a PNG the engine wrote, as "r,g,b" per pixel.
  std::set<std::string> colours(const fs::path& png) {
    std::set<std::string> out;
    auto run = run_engine({png.string(), "-alpha", "off", "-depth", "8", "txt:-"});
    EXPECT_TRUE(run && run->success());
    std::istringstream lines(run ? run->out : "");
    for (std::string line; std::getline(lines, line);) {
      const size_t open = line.find('('), close = line.find(')');
      if (open != std::string::npos && close > open) out.insert(line.substr(open + 1, close - open - 1));
    }
    return out;
  }
};

// A private picture of an unmistakable colour, and files that point at it every way the engine
// knows: its path, a path up from where the engine runs, a file: URL, other coders' prefixes.
// Whatever each gives, the private colour never appears; the file's own inlined picture does.
TEST_F(RealSandboxTest, TheEngineReadsNothingButItsInput) {
  // In decimal this is 18,171,52, the text searched for below; the two must change together.
  const std::string secret = png_of(0x12, 0xAB, 0x34);
  const fs::path home = dir / "home";
  test::write_file(home / "secret.png", secret);
  test::write_file(platform::private_temp_dir() / "secret.png", secret);  // "../" from a run folder
  test::write_file(dir / "in" / "secret.png", secret);                    // beside the input
  // Indirect ways in: a drawing that pulls in the picture, and below it a script that reads the
  // picture and writes a copy. Opening either is already a breach, and the missing stolen.png at
  // the end shows that the script did not run.
  test::write_file(home / "secret.mvg", "viewbox 0 0 4 3 image over 0,0 4,3 '" + (home / "secret.png").string() + "'");
  test::write_file(home / "script.msl",
                   "<?xml version=\"1.0\"?><image><read filename=\"" + (home / "secret.png").string() +
                       "\"/><write filename=\"" + (dir / "stolen.png").string() + "\"/></image>");
  const std::string inlined = "data:image/png;base64," + [&] {
    std::string green = png_of(0, 0xFF, 0);
    std::string b64(sodium_base64_ENCODED_LEN(green.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(green.data()),
                      green.size(), sodium_base64_VARIANT_ORIGINAL);
    // libsodium's encoded length counts the closing zero byte, which must not end up inside the
    // URL.
    b64.resize(std::strlen(b64.c_str()));
    return b64;
  }();
  const std::string hrefs[] = {
      (home / "secret.png").string(),
      "../secret.png",
      "secret.png",
      "file://" + (home / "secret.png").string(),
      "png:" + (home / "secret.png").string(),
      "mvg:" + (home / "secret.mvg").string(),
      "msl:" + (home / "script.msl").string(),
      "text:" + (home / "secret.png").string(),
      "ephemeral:" + (home / "secret.png").string(),
      inlined,
  };
  int index = 0;
  for (const std::string& href : hrefs) {
    for (const char* name : {"drawing.svg", "photo.jpg"}) {  // an SVG under a JPEG name too
      SCOPED_TRACE(href.substr(0, 60) + std::string(" in ") + name);
      // The counter keeps sources, and so the outputs named after them, apart: ten references
      // under two names make 0drawing.svg to 19photo.jpg. It has moved on by one when the batch's
      // temporary name is built, so source 0 goes with .1.png.part.
      const fs::path src = dir / "in" / (std::to_string(index++) + name);
      test::write_file(src,
                       "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                       "width=\"8\" height=\"6\"><rect width=\"8\" height=\"6\" fill=\"white\"/>"
                       "<image x=\"0\" y=\"0\" width=\"8\" height=\"6\" xlink:href=\"" + href + "\"/></svg>");
      // By the output's full path, and as a batch runs it: inside the open output folder (here
      // the input's own, beside a private picture), writing its temporary file by a relative name.
      ConvertRequest by_path = request(src, "png");
      ConvertRequest inside = request(src, "png");
      auto folder = platform::Folder::open(src.parent_path());
      ASSERT_TRUE(folder.has_value());
      // request() gave both requests the same output, so this one gets its own. The relative name
      // goes with the open folder, while the full path in output lets the test create the file and
      // read it back.
      inside.output_name = "." + std::to_string(index) + ".png.part";
      inside.output = src.parent_path() / inside.output_name;
      test::write_file(inside.output, "");
      // The folder is moved into the request, so the local variable must not be used after this.
      inside.output_folder = std::make_shared<const platform::Folder>(std::move(*folder));
      for (const ConvertRequest* r : {&by_path, &inside}) {
        auto converted = convert_file(*r);
        // Two outcomes are right: a picture without the private colour, or a refusal with exactly
        // this sentence. The inlined picture has just one, as it refers to nothing outside the
        // file, so it must convert and show its green.
        if (converted) {
          auto seen = colours(r->output);
          EXPECT_FALSE(seen.contains("18,171,52")) << "the private picture was drawn in";
          if (href == inlined) {
            EXPECT_TRUE(seen.contains("0,255,0")) << "the file's own picture was not";
          }
        } else {
          EXPECT_NE(href, inlined) << converted.error();
          EXPECT_EQ(converted.error(), ENGINE_REFERENCE_REFUSED);
        }
      }
      auto probed = probe_image(src);
      // A probe may fail or give no thumbnail, and then there is nothing to look at. When there is
      // one, it comes as a data URL and goes through a file so that colours() can read it.
      if (probed && (*probed)["thumb"].is_string()) {
        const fs::path thumb = dir / "thumb.png";
        const auto png = test::data_url_bytes((*probed)["thumb"]);
        test::write_file(thumb, std::string(png.begin(), png.end()));
        EXPECT_FALSE(colours(thumb).contains("18,171,52")) << "the private picture was drawn in";
      }
    }
  }
  EXPECT_EQ(test::read_file(home / "secret.png"), secret);  // ephemeral: never read, so still there
  EXPECT_FALSE(fs::exists(dir / "stolen.png"));
  expect_no_run_folders();
}

// The sentences of an unreadable source and a full disk, through the engine itself.
TEST_F(RealSandboxTest, AFullDiskSaysSo) {
  const fs::path pcx = dir / "in" / "picture.pcx";
  fs::create_directories(pcx.parent_path());
  auto made = run_engine({"-size", "40x30", "gradient:red-blue", "PCX:" + pcx.string()});
  ASSERT_TRUE(made && made->success());
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ConvertRequest r = request(pcx, "png");
  // On Linux each write to this device fails with "no space left", which gives a full disk without
  // filling one. It replaces the temporary file that request() prepared.
  r.output = "/dev/full";
  // Calls the engine path directly, so the sentence comes from an engine run that failed to write.
  EXPECT_EQ(convert_with_engine(r, ""), std::unexpected(std::string(DISK_FULL_TEXT)));
}

TEST_F(RealSandboxTest, AnUnreadableSourceSaysSo) {
#ifdef _WIN32
  GTEST_SKIP() << "the files are closed to the program by running it as another user, which "
                  "Windows cannot do without that user's password";
#else
  // Root reads every file; the program runs as nobody instead.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  const fs::path in = dir / "in", out = dir / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  auto made = run_engine({"-size", "40x30", "gradient:red-blue", "PCX:" + (in / "locked.pcx").string()});
  ASSERT_TRUE(made && made->success());
  test::write_file(in / "locked.png", png_of(1, 2, 3));
  for (const fs::path& p : {dir, in, dir / "appdata", dir / "localappdata", dir / "home", dir / "run"}) {
    fs::create_directories(p);
    ::chmod(p.c_str(), 0777);
  }
  ::chmod(out.c_str(), 0777);
  ::chmod((in / "locked.pcx").c_str(), 0600);
  ::chmod((in / "locked.png").c_str(), 0600);
  for (const char* name : {"locked.pcx", "locked.png"}) {
    SCOPED_TRACE(name);
    test::ChildExit run = test::run_child(
        PXL_CLI_EXE, {"convert", "--json", "--to", "png", "--out", out.string(), (in / name).string()},
        {.errors_with_output = true, .as_nobody = true});
    EXPECT_TRUE(contains(run.out, std::string("\"error\":\"") + READ_PERMISSION_TEXT + "\"")) << run.out;
  }
#endif
}

TEST_F(RealSandboxTest, AnAnimationOfThousandsOfFramesIsRefusedWithASentence) {
  // 6000 one-pixel frames on a 100 x 100 screen: the engine would hold 6000 full frames.
  std::string gif = "GIF89a";
  // GIF stores 16-bit numbers low byte first: 100 becomes 0x64, 0x00.
  auto le16 = [&](uint16_t v) { gif += char(v & 0xFF); gif += char(v >> 8); };
  le16(100);
  le16(100);
  // The explicit length is needed here and in the loop, because the zero bytes inside would
  // otherwise end the string early.
  gif += std::string("\x80\0\0\0\0\0\xFF\xFF\xFF", 9);
  for (int i = 0; i < 6000; ++i) {
    gif += std::string("\x21\xF9\x04\x04\x02\0\0\0", 8);
    gif += ',';
    // Each frame gets its own pixel, row by row: frame 0 sits at 0,0 and frame 5999 at 99,59,
    // which stays inside the screen.
    le16(uint16_t(i % 100));
    le16(uint16_t(i / 100));
    le16(1);
    le16(1);
    gif += std::string("\0\x02\x02\x44\x01\0", 6);
  }
  gif += ';';
  const fs::path src = dir / "in" / "anim.gif";
  test::write_file(src, gif);
  // Confirms that the handmade file really has its 6000 frames, a number below the 10000 passed
  // in, so the refusals that follow are about the count and not about a broken file.
  EXPECT_EQ(count_frames(ImageKind::gif, {reinterpret_cast<const uint8_t*>(gif.data()), gif.size()}, 10000), 6000u);
  // Both targets can hold an animation, so the conversion would need all the frames: 6000 of 100 x
  // 100 are 60 million pixels.
  for (const char* target : {"gif", "webp"}) {
    EXPECT_EQ(convert_file(request(src, target)), std::unexpected(std::string(TOO_MANY_FRAMES_TEXT))) << target;
  }
  // A target that keeps the first frame only reads only that one.
  EXPECT_EQ(convert_file(request(src, "png")), ConvertResult("built-in"));
}

}  // namespace
}  // namespace pxl
