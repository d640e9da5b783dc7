// The built-in converter end to end on real files: every built-in target read back by the
// system's ImageMagick, EXIF-rotated photos coming out upright, and refused or full outputs.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "codecs/codec.hpp"
#include "convert/convert.hpp"
#include "convert/formats.hpp"
#include "platform/file_io.hpp"
#include "reference_tools.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

const fs::path TESTDATA = test::data_dir();

bool have_identify() { return test::tool_output("identify", {"-version"}).has_value(); }

Image decode_file(const fs::path& p) {
  auto bytes = platform::read_whole_file(p);
  EXPECT_TRUE(bytes) << p;
  auto kind = sniff_signature(*bytes);
  EXPECT_TRUE(kind) << p;
  auto d = decode_image(*kind, *bytes, {});
  EXPECT_TRUE(d) << p << ": " << (d ? "" : d.error());
  return d ? std::move(d->image) : Image{};
}

double mean_abs_diff_rgb(const Image& a, const Image& b) {
  Image ra = convert_image(a, PixelFormat::rgb8), rb = convert_image(b, PixelFormat::rgb8);
  double sum = 0;
  for (size_t i = 0; i < ra.data.size(); ++i) sum += std::abs(int(ra.data[i]) - int(rb.data[i]));
  return sum / double(ra.data.size());
}

class ConverterFilesTest : public test::TempDirTest {
 protected:
  ConvertRequest request(const fs::path& source, const char* id, const fs::path& output) {
    ConvertRequest r;
    r.source = source;
    r.output = output;
    r.format = find_format(id);
    r.quality = 90;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
};

TEST_F(ConverterFilesTest, EveryBuiltInTargetIsReadableBySomeoneElse) {
  PXL_NEEDS_TOOLS("identify");
  if (!have_identify()) GTEST_SKIP() << "ImageMagick's identify is not installed";
  // 32 x 32 RGBA with partial transparency; max 16 also exercises the resize.
  const fs::path source = TESTDATA / "png/pngsuite-basn6a08.png";
  struct Case {
    const char* id;
    const char* im_format;  // identify's name for it
    bool alpha;
  };
  const Case cases[] = {
      {"jpg", "JPEG", false}, {"png", "PNG", true},  {"webp", "WEBP", true},
      {"gif", "GIF", true},   {"ico", "ICO", true},  {"bmp", "BMP", true},
      {"tiff", "TIFF", true}, {"tga", "TGA", true},  {"ppm", "PPM", false},
      {"hdr", "HDR", false},  {"exr", "EXR", true},  {"qoi", nullptr, true},
  };
  for (const auto& c : cases) {
    fs::path out = dir / (std::string("out.") + c.id);
    ConvertRequest req = request(source, c.id, out);
    req.resize = {ResizeRule::Kind::max, 16};
    auto r = convert_file(req);
    ASSERT_TRUE(r) << c.id << ": " << r.error();
    EXPECT_EQ(*r, "built-in");
    if (c.im_format) {
      auto run = test::run_tool("identify", {"-format", "%m %w %h %A\\n", out}, test::ToolErrors::merge);
      std::string info = run ? run->out : run.error();
      std::string first = info.substr(0, info.find('\n'));
      EXPECT_EQ(first.substr(0, first.find(' ')), c.im_format) << c.id << ": " << info;
      EXPECT_NE(first.find(" 16 16 "), std::string::npos) << c.id << ": " << info;
      if (std::string(c.id) == "jpg" || std::string(c.id) == "ppm") {
        EXPECT_NE(first.find("False"), std::string::npos) << c.id << ": " << info;
      }
      if (std::string(c.id) == "png" || std::string(c.id) == "bmp" || std::string(c.id) == "tga") {
        EXPECT_EQ(first.find("False"), std::string::npos) << c.id << ": " << info;
      }
    } else {
      Image img = decode_file(out);  // no reader for QOI in ImageMagick 6: our own decoder
      EXPECT_EQ(img.width, 16u);
      EXPECT_EQ(img.height, 16u);
      EXPECT_TRUE(img.has_alpha());
    }
  }
}

TEST_F(ConverterFilesTest, RotatedPhotosComeOutUpright) {
  for (int tag = 2; tag <= 8; ++tag) {
    std::string name = "pillow-hopper_orientation_" + std::to_string(tag) + ".jpg";
    fs::path out = dir / ("upright" + std::to_string(tag) + ".png");
    auto r = convert_file(request(TESTDATA / "orientation" / name, "png", out));
    ASSERT_TRUE(r) << name << ": " << r.error();
    Image got = decode_file(out);
    Image ref = decode_file(TESTDATA / "orientation" / (name + ".upright.ref.jpg"));
    ASSERT_EQ(got.width, ref.width) << name;
    ASSERT_EQ(got.height, ref.height) << name;
    // Both are lossy decodes of the same picture; a wrong turn differs by far more.
    EXPECT_LT(mean_abs_diff_rgb(got, ref), 6.0) << name;
  }
  // A non-square photo stored 1200 x 1800 with tag 6, shrunk like a user would.
  fs::path out = dir / "landscape.jpg";
  ConvertRequest req = request(TESTDATA / "orientation/recurser-Landscape_6.jpg", "jpg", out);
  req.resize = {ResizeRule::Kind::max, 900};
  ASSERT_TRUE(convert_file(req));
  Image img = decode_file(out);
  EXPECT_EQ(img.width, 900u);
  EXPECT_EQ(img.height, 600u);
}

TEST_F(ConverterFilesTest, ContentDecidesOverTheName) {
  fs::path source = dir / "photo.png";  // really a JPEG
  fs::copy_file(TESTDATA / "orientation/pillow-hopper_orientation_3.jpg", source);
  auto img = open_image(source);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 128u);
}

TEST_F(ConverterFilesTest, RefusedOrFullOutputsAreReportedWithoutTheEngine) {
  const fs::path source = TESTDATA / "png/pngsuite-basn6a08.png";
  // A full disk: the output is /dev/full itself (a failed attempt empties its output, never
  // deletes it).
  if (fs::exists("/dev/full")) {
    auto r = convert_file(request(source, "bmp", "/dev/full"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The disk is full.");
    EXPECT_TRUE(fs::exists("/dev/full"));
  }
  // An output path that is a link is never written through (where this user may make links).
  test::write_file(dir / "victim", "keep");
  std::string no_links;
  if (test::make_symlink(dir / "victim", dir / "link.part", no_links)) {
    EXPECT_FALSE(convert_file(request(source, "bmp", dir / "link.part")));
    EXPECT_EQ(test::read_file(dir / "victim"), "keep");
  }
  // A folder that refuses writing, even to root.
  fs::path locked = dir / "locked";
  fs::create_directories(locked);
  if (std::system(("chattr +i '" + locked.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not available here" << (no_links.empty() ? "" : "; ") << no_links;
  }
  auto r = convert_file(request(source, "png", locked / "out.png.part"));
  std::system(("chattr -i '" + locked.string() + "'").c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Can't write to the output folder (permission denied).");
  if (!no_links.empty()) GTEST_SKIP() << no_links;
}

}  // namespace
}  // namespace pxl
