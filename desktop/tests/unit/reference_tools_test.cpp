// The reference tools' helper: file names and arguments reach the tool as they are (no shell's
// reading of quotes, blanks or other characters; under Wine, the host's name of the file), and the
// exit status and the two streams come back as asked.
#include <gtest/gtest.h>

#include <string>

#include "codecs/codec.hpp"
#include "reference_tools.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

class ReferenceTools : public test::TempDirTest {};

TEST_F(ReferenceTools, FileNamesAndArgumentsReachTheToolUnchanged) {
  PXL_NEEDS_TOOLS("/usr/bin/identify", "/usr/bin/convert");
  Image pic = *make_image(3, 2, PixelFormat::rgba8);
  for (size_t i = 0; i < pic.data.size(); ++i) pic.data[i] = uint8_t(i * 37 + 11);
  MemoryWriter png;
  ASSERT_TRUE(encode_png(pic, png));
  // Each would change the command a shell was given; none is refused in a Windows file name.
  for (const char* name : {"plain.png", "it's a name.png", "$(exit 3) `x` ;&.png", "\xC3\xBC \xE6\x97\xA5.png"}) {
    const fs::path file = dir / platform::path_from_bytes(name);
    test::write_file(file, std::string_view(reinterpret_cast<const char*>(png.bytes.data()), png.bytes.size()));
    EXPECT_EQ(test::tool_output("/usr/bin/identify", {"-format", "%w %h %m", {file, "PNG:", "[0]"}}), "3 2 PNG") << name;
    auto raw = test::tool_output("/usr/bin/convert", {{file, "", "[0]"}, "-depth", "8", "rgba:-"});
    ASSERT_TRUE(raw) << name;
    EXPECT_EQ(*raw, std::string(pic.data.begin(), pic.data.end())) << name;
  }
}

TEST_F(ReferenceTools, StatusAndStreamsComeBackAsAsked) {
  PXL_NEEDS_TOOLS("/usr/bin/identify");
  const fs::path missing = dir / "not-there.png";
  auto apart = test::run_tool("/usr/bin/identify", {missing}, test::ToolErrors::discard);
  ASSERT_TRUE(apart) << apart.error();
  EXPECT_NE(apart->status, 0);
  EXPECT_EQ(apart->out, "");
  EXPECT_EQ(apart->err, "");
  EXPECT_FALSE(test::tool_output("/usr/bin/identify", {missing}));

  auto merged = test::run_tool("/usr/bin/identify", {missing}, test::ToolErrors::merge);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_NE(merged->status, 0);
  EXPECT_NE(merged->out.find("not-there.png"), std::string::npos) << merged->out;

  auto fine = test::run_tool("/usr/bin/identify", {"-version"});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->status, 0);
  EXPECT_NE(fine->out.find("ImageMagick"), std::string::npos) << fine->out;
}

}  // namespace
}  // namespace pxl
