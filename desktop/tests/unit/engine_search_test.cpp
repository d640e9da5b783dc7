// Which engine runs and how it is spoken to: the search order (PXL_MAGICK, the engine folder,
// the system's ImageMagick 7, then 6), the version 6 mapping and security policy, and input
// names the engine could misread, with stand-in programs (the real engine: engine_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include "convert/probe.hpp"
#include "engine/engine_dialect.hpp"
#include "engine/engine_input.hpp"
#include "engine/engine_program.hpp"
#include "engine/engine_sandbox.hpp"
#include "engine/engine_search.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

// Sample first lines that a search may meet: the two major versions that are accepted, and a
// look-alike whose programs can share the names convert and identify but must be turned down by
// its banner.
const std::string IM7_BANNER =
    "Version: ImageMagick 7.1.1-15 Q16-HDRI x86_64 21298 https://imagemagick.org";
const std::string IM6_BANNER =
    "Version: ImageMagick 6.9.11-60 Q16 x86_64 2021-01-25 https://imagemagick.org";
const std::string GM_BANNER =
    "GraphicsMagick 1.4 snapshot-20220314 Q16 http://www.GraphicsMagick.org/";

class EngineSearchTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Private links go to this test's own runtime folder.
    env.set("XDG_RUNTIME_DIR", platform::path_bytes(dir / "run"));
    reset_writable_formats_cache();
  }
  // Folders as one PATH-like list of this system.
  static std::string path_list(const std::vector<std::string>& folders) {
    std::string list;
    for (const auto& f : folders) {
      if (!list.empty()) list += platform::PATH_LIST_SEPARATOR;
      list += f;
    }
    return list;
  }
  void TearDown() override {
    reset_writable_formats_cache();
    TempDirTest::TearDown();
  }
  // A stand-in that answers "-version" with `banner` and records any other call's arguments in
  // <its path>.args.
  fs::path stand_in(const fs::path& path, const std::string& banner) {
    return test::install_fake_engine(path, {{"VERSION", banner}, {"ARGS", "{program}.args"}});
  }
  std::string recorded(const fs::path& program) {
    fs::path args = program;
    args += ".args";
    return test::read_file(args);
  }
};

TEST(EngineBanner, OnlyImageMagickCountsAndGivesItsVersion) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
    int major;
  };
  // The banner must open the output with ImageMagick's name and a version of at least 6: 5.5.7 is
  // refused although the name fits, and so is a correct line that comes second. The version is the
  // whole word, such as 7.1.1-15, while the major number is its first part, 7. The 0 in the
  // refused rows is never compared.
  const Case cases[] = {
      {IM7_BANNER + "\nCopyright: ...\n", "7.1.1-15", 7},
      {IM6_BANNER + "\n", "6.9.11-60", 6},
      {GM_BANNER + "\n", std::nullopt, 0},
      {"Version: ImageMagick 5.5.7 Q16\n", std::nullopt, 0},
      {"Version: ImageMagick x\n", std::nullopt, 0},
      {"something else\nVersion: ImageMagick 7.1.0-1\n", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto banner = parse_version_banner(c.output);
    ASSERT_EQ(banner.has_value(), c.version.has_value()) << c.output;
    if (banner) {
      EXPECT_EQ(banner->version, *c.version);
      EXPECT_EQ(banner->major, c.major);
    }
  }
}

TEST_F(EngineSearchTest, SystemSearchTakesVersion7ThenAVersion6Pair) {
  fs::path a = dir / "a", b = dir / "b", c = dir / "c";
  // a: GraphicsMagick's convert, a version 6 convert without identify, a version 6 `magick`.
  stand_in(a / "convert", GM_BANNER);
  stand_in(a / "identify", GM_BANNER);
  stand_in(a / "convert-im6.q16", IM6_BANNER);
  stand_in(a / "magick", IM6_BANNER);
  // b: Debian's version 6 names; c: version 7, later on PATH but preferred.
  stand_in(b / "convert-im6.q16", IM6_BANNER);
  stand_in(b / "identify-im6.q16", IM6_BANNER);
  stand_in(c / "magick", IM7_BANNER);
  const std::string a_text = platform::path_bytes(a), b_text = platform::path_bytes(b),
                    c_text = platform::path_bytes(c);

  if (!platform::SEARCHES_SYSTEM_ENGINE) {
    // Windows has no system ImageMagick to look for: PATH's magick.exe and convert.exe (the
    // system's disk converter) are never taken for the engine.
    EXPECT_EQ(find_system_engine(path_list({a_text, b_text, c_text})), std::nullopt);
    EXPECT_EQ(find_system_engine(c_text), std::nullopt);
    return;
  }
  auto both = find_system_engine(path_list({a_text, b_text, c_text}));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (EngineProgram{
                       EngineOrigin::system, EngineDialect::im7, c / "magick", {}, "7.1.1-15"}));

  auto six = find_system_engine(path_list({a_text, "", "relative/bin", b_text}));
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, (EngineProgram{EngineOrigin::system, EngineDialect::im6, b / "convert-im6.q16",
                                 b / "identify-im6.q16", "6.9.11-60"}));

  // A program that may not be run does not count.
  fs::permissions(c / "magick", fs::perms::owner_exec, fs::perm_options::remove);
  EXPECT_EQ(find_system_engine(c_text), std::nullopt);
  EXPECT_EQ(find_system_engine(a_text), std::nullopt);
  EXPECT_EQ(find_system_engine(""), std::nullopt);
}

TEST_F(EngineSearchTest, FirstFoundWinsAndAnUpgradeIsNoticed) {
  fs::path bin = dir / "bin";
  stand_in(bin / "convert", IM6_BANNER);
  stand_in(bin / "identify", IM6_BANNER);
  search_engines_on({bin});
  if (!platform::SEARCHES_SYSTEM_ENGINE) {
    // No system search on Windows: only the engine folder's program or PXL_MAGICK's runs.
    stand_in(bin / "magick", IM7_BANNER);
    EXPECT_FALSE(engine_ready());
    test::install_fake_engine(engine_dir() / "magick", {});
    EXPECT_EQ(find_engine()->origin, EngineOrigin::folder);
    EXPECT_EQ(find_engine()->program, engine_dir() / test::program_file_name("magick"));
    env.set("PXL_MAGICK", platform::path_bytes(dir / "named"));
    EXPECT_FALSE(engine_ready());
    return;
  }
  ASSERT_TRUE(engine_ready());
  EXPECT_EQ(find_engine()->dialect, EngineDialect::im6);
  EXPECT_EQ(engine_description(), (nlohmann::json{{"name", "ImageMagick"},
                                                  {"version", "6.9.11-60"},
                                                  {"path", (bin / "convert").string()},
                                                  {"source", "system"},
                                                  {"reads", nlohmann::json::array()},
                                                  {"read_count", 0}}));

  // The package manager replaces the program: its new version is asked, not remembered.
  fs::remove(bin / "convert");
  stand_in(bin / "convert", "Version: ImageMagick 6.9.12-98 Q16 x86_64");
  EXPECT_EQ(find_engine()->version, "6.9.12-98");

  // A stand-in version 7 first on PATH is used instead.
  fs::path first = dir / "first";
  stand_in(first / "magick", IM7_BANNER);
  search_engines_on({first, bin});
  EXPECT_EQ(find_engine()->program, first / "magick");

  // The engine folder's download comes before any system engine, PXL_MAGICK before everything.
  test::install_fake_engine(engine_dir() / "magick", {});
  EXPECT_EQ(find_engine()->origin, EngineOrigin::folder);
  env.set("PXL_MAGICK", (dir / "named").string());
  EXPECT_FALSE(engine_ready());  // a named program that is missing is not replaced by another
}

// Callers write one command line in version 7 form. For version 6 a leading "identify" is removed
// and picks the identify program; anything else, including -list and -version, goes to convert
// unchanged.
TEST_F(EngineSearchTest, Version6RunsTheSameCommandLinesThroughConvertAndIdentify) {
  // Nothing is started in this test, so neither path has to exist; only the choice of program and
  // arguments is compared.
  EngineProgram six{EngineOrigin::system, EngineDialect::im6, "/usr/bin/convert-im6.q16",
                    "/usr/bin/identify-im6.q16", "6.9.11-60"};
  EngineProgram seven{EngineOrigin::system, EngineDialect::im7, "/usr/bin/magick", {}, "7.1.1"};
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string program6;
    Args args6;
  };
  const Case cases[] = {
      {{"identify", "-ping", "-format", "%w %h\\n", "/p/a.heic[0]"},
       "/usr/bin/identify-im6.q16",
       {"-ping", "-format", "%w %h\\n", "/p/a.heic[0]"}},
      {{"/p/a.heic[0]", "-auto-orient", "-thumbnail", "112x112", "-strip", "PNG32:-"},
       "/usr/bin/convert-im6.q16",
       {"/p/a.heic[0]", "-auto-orient", "-thumbnail", "112x112", "-strip", "PNG32:-"}},
      {{"-density", "192", "-background", "none", "/p/l.svg[0]", "-auto-orient", "PNG:/o.part"},
       "/usr/bin/convert-im6.q16",
       {"-density", "192", "-background", "none", "/p/l.svg[0]", "-auto-orient", "PNG:/o.part"}},
      {{"-list", "format"}, "/usr/bin/convert-im6.q16", {"-list", "format"}},
      {{"-version"}, "/usr/bin/convert-im6.q16", {"-version"}},
  };
  for (const auto& c : cases) {
    auto mapped = map_engine_command(six, c.args);
    EXPECT_EQ(mapped.program, c.program6) << c.args[0];
    EXPECT_EQ(mapped.args, c.args6) << c.args[0];
    auto same = map_engine_command(seven, c.args);
    EXPECT_EQ(same.program, "/usr/bin/magick");
    EXPECT_EQ(same.args, c.args);
  }
  // The prepared command of a system engine carries no MAGICK_HOME of ours.
  auto cmd = engine_command(six, {"identify", "x"});
  EXPECT_EQ(cmd.program, "/usr/bin/identify-im6.q16");
  EXPECT_EQ(cmd.args, (Args{"x"}));
  EXPECT_TRUE(cmd.env.empty());
}

TEST(WritePolicy, FormatsThePolicyForbidsToWriteAreNotOffered) {
  // As Debian 12's ImageMagick 6 lists its policy.
  const std::string policy =
      "\nPath: /etc/ImageMagick-6/policy.xml\n"
      "  Policy: Resource\n    name: disk\n    value: 1GiB\n"
      "  Policy: Coder\n    rights: None \n    pattern: PS\n"
      "  Policy: Coder\n    rights: None \n    pattern: PDF\n"
      "  Policy: Path\n    rights: None \n    pattern: @*\n"
      "  Policy: Coder\n    rights: None \n    pattern: {GIF,X*}\n"
      "  Policy: Coder\n    rights: Read Write \n    pattern: XPM\n"
      "  Policy: Module\n    rights: Read \n    pattern: HEIC\n"
      "\nPath: [built-in]\n  Policy: Undefined\n    rights: None \n";
  const std::string listing =
      "   Format  Module    Mode  Description\n"
      "-------------------------------------------------\n"
      "      PDF  PDF       rw+   Portable Document Format\n"
      "      PNG* PNG       rw-   Portable Network Graphics\n"
      "      GIF* GIF       rw+   CompuServe graphics interchange format\n"
      "      XPM* XPM       rw-   X Windows system pixmap (color)\n"
      "      XBM* XBM       rw-   X Windows system bitmap (black and white)\n"
      "     AVIF* HEIC      rw+   AV1 Image File Format\n"
      "      3FR  DNG       r--   Hasselblad CFV/H3D39II\r\n";
  auto rules = parse_write_policy(policy);
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[2].pattern, "{GIF,X*}");
  EXPECT_TRUE(rules[3].may_write);
  EXPECT_TRUE(rules[4].module);
  // XPM: the later rule allows it again; AVIF: its module (HEIC) may only be read.
  EXPECT_EQ(writable_formats(listing, rules), (std::set<std::string>{"PNG", "XPM"}));
  EXPECT_EQ(writable_formats(listing, {}),
            (std::set<std::string>{"PDF", "PNG", "GIF", "XPM", "XBM", "AVIF"}));
  // Reading follows the same rules: "None" forbids it, "Read" (module HEIC) allows it.
  EXPECT_EQ(readable_formats(listing, rules), (std::set<std::string>{"PNG", "XPM", "AVIF", "3FR"}));
  EXPECT_EQ(readable_formats(listing, {}),
            (std::set<std::string>{"PDF", "PNG", "GIF", "XPM", "XBM", "AVIF", "3FR"}));

  for (auto [pattern, name, match] : {std::tuple{"*", "PNG", true},
                                      {"P?G", "PNG", true},
                                      {"P?G", "PG", false},
                                      {"{PS,EPS}", "EPS", true},
                                      {"{PS,EPS}", "EPSF", false},
                                      {"PS*", "PS2", true},
                                      {"PS", "PS2", false},
                                      {"", "", true}}) {
    EXPECT_EQ(policy_glob_match(pattern, name), match) << pattern << " " << name;
  }
}

TEST(RawReader, TheDelegateProgramOrABuiltInLibraryReadsCameraRaw) {
  // As Debian 12's ImageMagick 6 lists them.
  const std::string delegates =
      "Path: /etc/ImageMagick-6/delegates.xml\n\n"
      "Delegate                Command\n"
      "-------------------------------------------------------------------------------\n"
      "        cdr =>          \"uniconvertor' '%i' '%o.svg'; /bin/mv '%o.svg' '%o\"\n"
      " dng:decode =>          \"ufraw-batch' --silent --create-id=also --out-type=png "
      "--output='%u.png' '%i\"\n"
      "        eps<=>pdf       \"gs' -sstdout=%%stderr -dQUIET '-sOutputFile=%o' '-f%i\"\n";
  EXPECT_EQ(delegate_program(delegates, "dng:decode"), "ufraw-batch");
  EXPECT_EQ(delegate_program(delegates, "cdr"), "uniconvertor");
  EXPECT_EQ(delegate_program(delegates, "heic:decode"), "");
  const std::string im6 = "DELEGATES      bzlib djvu fftw heic jbig jpeg lcms png tiff webp zlib\n";
  const std::string im7 = "CONFIGURE ...\nDELEGATES      bzlib heic jpeg lcms png raw tiff zlib\n";
  EXPECT_FALSE(configured_delegate(im6, "raw"));
  EXPECT_TRUE(configured_delegate(im7, "raw"));
  EXPECT_FALSE(configured_delegate("CONFIGURE --with-raw\n", "raw"));
}

// An absolute name as this system spells it: "/" + rest on Linux, "C:\" + rest with backslashes
// on Windows.
std::string absolute_name(std::string rest) {
  if (test::ON_WINDOWS) {
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return "C:\\" + rest;
  }
  return "/" + rest;
}

TEST(EngineInputName, OnlyNamesTheEngineCouldMisreadGoThroughALink) {
  for (const char* plain : {"p/photo.heic", "p/My Photos (2)/\xC3\xA9t\xC3\xA9, 1+1=2 & co!.heic",
                            "p/a-b_c.d/#1 @home $5 ^x 'q'.cr2", "-write x.heic"}) {
    EXPECT_TRUE(engine_reads_name_plainly(absolute_name(plain))) << plain;
  }
  std::vector<std::string> odd;
  for (const char* name : {"p/a%d.heic", "p/b[1].heic", "p/c*.heic", "p/d?.png", "p/{e}.png",
                           "p/PNG:f.png", "p/~g.png", "p/j\nk.png", "p/bad\xff.png"}) {
    odd.push_back(absolute_name(name));
  }
  odd.push_back("relative.png");
  if (test::ON_WINDOWS) {
    odd.push_back("\\p\\rooted but no drive.png");
    odd.push_back("C:drive-relative.png");
  } else {
    odd.push_back("/p/h\\i.png");  // a backslash in a name (on Windows it separates names)
  }
  for (const auto& name : odd) EXPECT_FALSE(engine_reads_name_plainly(name)) << name;
}

TEST_F(EngineSearchTest, PrivateLinksPointAtTheSourceAndGoAwayAfterwards) {
  fs::path source = dir / "in" / "a%d.HEIC";
  test::write_file(source, "bytes");
  fs::path link;
  {
    auto input = EngineInput::make(source);
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_TRUE(input->linked());
    link = input->all_frames();
    EXPECT_EQ(link.filename(), "input.heic");
    EXPECT_EQ(input->first_frame(), link.string() + "[0]");
    // A name for the source itself: a symbolic link on Linux; on Windows, which makes those only
    // with a privilege, a hard link (the folders share a volume here).
    EXPECT_TRUE(fs::equivalent(link, source));
    if (!test::ON_WINDOWS) {
      EXPECT_EQ(fs::read_symlink(link), source);
    }
    EXPECT_EQ(test::read_file(link), "bytes");
    // Nobody else may look into the link's folder.
    EXPECT_TRUE(platform::is_private_dir(link.parent_path()));
    if (!test::ON_WINDOWS) {
      EXPECT_EQ(fs::status(link.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
  EXPECT_FALSE(fs::exists(link.parent_path()));
  EXPECT_EQ(test::read_file(source), "bytes");

  // An extension that is not plain is left off; a plain relative name becomes absolute.
  test::write_file(dir / "in" / "x[1].he%ic", "bytes");
  auto odd_ext = EngineInput::make(dir / "in" / "x[1].he%ic");
  ASSERT_TRUE(odd_ext.has_value());
  EXPECT_EQ(fs::path(odd_ext->all_frames()).filename(), "input");
  auto relative = EngineInput::make("-write x.heic");
  ASSERT_TRUE(relative.has_value());
  EXPECT_FALSE(relative->linked());
  EXPECT_EQ(relative->all_frames(), (fs::current_path() / "-write x.heic").string());
}

TEST_F(EngineSearchTest, ProbingGivesTheEngineAbsoluteNames) {
  fs::path engine = stand_in(dir / "bin" / "magick", IM7_BANNER);
  env.set("PXL_MAGICK", platform::path_bytes(engine));
  fs::path before = fs::current_path();
  fs::create_directories(dir / "work");
  fs::current_path(dir / "work");
  auto probed = probe_image("-write x.heic");
  fs::current_path(before);
  ASSERT_FALSE(probed.has_value());  // the stand-in prints no dimensions
  std::string limits;
  for (const auto& a : engine_limit_args(IDENTIFY_TIME)) limits += a + "\n";
  EXPECT_EQ(recorded(engine), "identify\n" + limits + "-ping\n-format\n%w %h\\n\n" +
                                  platform::path_bytes(dir / "work" / "-write x.heic") + "[0]\n");
}

}  // namespace
}  // namespace pxl
