// Bounded built-in work: one decode-memory budget for everything decoding at once (a file waits
// for memory, holders never wait on each other forever, a wait can be cancelled, a file larger
// than the budget alone is too large), the cancel flag reaching every decoder and encoder even in
// the middle of a file, and the limit on JPEG scans. Hostile files are made here, at test time.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "child_support.hpp"
#include "codecs/codec.hpp"
#include "codecs/work_limits.hpp"
#include "convert/convert.hpp"
#include "convert/formats.hpp"
#include "convert/probe.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

using namespace std::chrono_literals;

void put_le16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
void put_le32(std::string& s, uint32_t v) {
  put_le16(s, v & 0xFFFF);
  put_le16(s, v >> 16);
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A white CCITT G4 page of side x side pixels in about side / 8 bytes: against a white line
// above, each white row is a single vertical-mode bit.
std::string g4_tiff(uint32_t side) {
  std::string data((side + 7) / 8, '\xFF');
  if (side % 8) data.back() = char(0xFF << (8 - side % 8));
  data += std::string("\x00\x10\x01", 3);  // end of facsimile block
  const std::pair<uint16_t, uint32_t> tags[] = {{256, side}, {257, side}, {258, 1}, {259, 4}, {262, 0},
                                                {273, 0},    {277, 1},    {278, side}, {279, uint32_t(data.size())}};
  std::string tif("II*\0", 4);
  put_le32(tif, 8);
  put_le16(tif, std::size(tags));
  const uint32_t data_at = 8 + 2 + std::size(tags) * 12 + 4;
  for (auto [tag, value] : tags) {
    put_le16(tif, tag);
    put_le16(tif, 4);  // LONG
    put_le32(tif, 1);
    put_le32(tif, tag == 273 ? data_at : value);
  }
  put_le32(tif, 0);
  return tif + data;
}

// A flat grey progressive JPEG of side x side whose last scan (a refinement of a few bytes of
// end-of-band runs) is repeated until the file has `scans` scans: each one passes over every block.
std::string jpeg_with_scans(uint32_t side, int scans) {
  std::vector<uint8_t> row(side, 128);
  auto file = test::libjpeg_file(
      side, side, 1, JCS_GRAYSCALE, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); },
      [&](uint32_t) { return row.data(); });
  std::string jpg(file.begin(), file.end());
  int have = 0;
  for (size_t at = 0; (at = jpg.find("\xFF\xDA", at)) != std::string::npos; at += 2) ++have;
  const size_t last = jpg.rfind("\xFF\xDA"), end = jpg.rfind("\xFF\xD9");
  const std::string scan = jpg.substr(last, end - last);
  std::string out = jpg.substr(0, end);
  for (int i = have; i < scans; ++i) out += scan;
  return out + "\xFF\xD9";
}

// Waits (at most a minute) until `ready` holds; false when it never did.
template <class Fn>
bool eventually(Fn ready) {
  for (int i = 0; i < 60000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class BudgetTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    saved_ = set_decode_memory_budget(100ull << 20);
  }
  void TearDown() override {
    set_decode_memory_budget(saved_);
    TempDirTest::TearDown();
  }
  static CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

 private:
  uint64_t saved_ = 0;
};

TEST_F(BudgetTest, APictureLargerThanTheWholeBudgetIsTooLarge) {
  // 120 MB of grey: within one image's allowance, beyond the whole budget.
  auto big = make_image(12000, 10000, PixelFormat::gray8);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), TOO_LARGE_TEXT);
  EXPECT_THROW(charge_decode_memory(101ull << 20), ImageTooLarge);
  EXPECT_TRUE(make_image(8000, 8000, PixelFormat::gray8));
  EXPECT_EQ(decode_memory_in_use(), 0u);

  const fs::path page = dir / "page.tif";
  test::write_file(page, g4_tiff(12000));
  auto opened = open_image(page);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), TOO_LARGE_TEXT);
}

TEST_F(BudgetTest, AFileWaitsForWhatOthersHoldAndGoesOnWhenItIsFreed) {
  WorkScope mine(flag());
  auto held = make_image(8000, 10000, PixelFormat::gray8);  // 80 MB of 100
  ASSERT_TRUE(held);
  auto other = std::async(std::launch::async, [] {
    WorkScope scope(flag());
    return make_image(4000, 10000, PixelFormat::gray8).has_value();  // 40 MB more
  });
  EXPECT_EQ(other.wait_for(300ms), std::future_status::timeout) << "it did not wait";
  held = Image{};
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(other.get());
}

TEST_F(BudgetTest, HoldersThatAllNeedMoreDoNotWaitForEachOther) {
  // Each holds 40 MB and then asks for 40 more: 160 MB of 100. Waiting until another gives
  // something back would never end; the oldest goes ahead, gives all back, and the other follows.
  std::atomic<int> holding{0};
  auto work = [&] {
    WorkScope scope(flag());
    auto first = make_image(4000, 10000, PixelFormat::gray8);
    if (!first) return false;
    ++holding;
    while (holding < 2) std::this_thread::sleep_for(1ms);
    auto second = make_image(4000, 10000, PixelFormat::gray8);
    return second.has_value();
  };
  auto a = std::async(std::launch::async, work), b = std::async(std::launch::async, work);
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(decode_memory_in_use(), 0u);
}

TEST_F(BudgetTest, AWaitForMemoryEndsWhenItsWorkIsCancelled) {
  auto held = make_image(8000, 10000, PixelFormat::gray8);  // outside any scope: never waits
  ASSERT_TRUE(held);
  CancelFlag cancel = flag();
  auto waiting = std::async(std::launch::async, [cancel] {
    WorkScope scope(cancel);
    return make_image(4000, 10000, PixelFormat::gray8);
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  cancel->store(true);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CANCELLED_TEXT);

  WorkScope scope(cancel);
  EXPECT_THROW(charge_decode_memory(40ull << 20), WorkCancelled);
}

TEST_F(BudgetTest, ProbesOfLargePicturesTakeTurns) {
  // Four 64 MB pages probed at once within 100 MB: never two pictures at the same time.
  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back((dir / ("page" + std::to_string(i) + ".tif")).string());
    test::write_file(paths.back(), g4_tiff(8000));
  }
  std::atomic<bool> done{false};
  uint64_t peak = 0;
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, decode_memory_in_use());
      std::this_thread::sleep_for(200us);
    }
  });
  nlohmann::json items = probe_files(paths);
  done = true;
  watch.join();
  ASSERT_EQ(items.size(), 4u);
  for (const auto& item : items) {
    EXPECT_EQ(item.value("w", 0), 8000) << item.dump();
    EXPECT_TRUE(item["thumb"].is_string());
  }
  EXPECT_LT(peak, 128'000'000u);
  EXPECT_GE(peak, 64'000'000u);
}

// ---- the cancel flag -----------------------------------------------------------------------

// Every test image each decoder reads, decoded once more with its work cancelled.
TEST(CancelFlag, EveryDecoderStopsWhenItsWorkIsCancelled) {
  const std::pair<const char*, ImageKind> folders[] = {
      {"jpeg", ImageKind::jpeg}, {"png", ImageKind::png},   {"apng", ImageKind::png},
      {"gif", ImageKind::gif},   {"webp", ImageKind::webp}, {"bmp", ImageKind::bmp},
      {"ico", ImageKind::ico},   {"tiff", ImageKind::tiff}, {"tga", ImageKind::tga},
      {"pnm", ImageKind::pnm},   {"qoi", ImageKind::qoi},   {"hdr", ImageKind::hdr},
      {"exr", ImageKind::exr},   {"dds", ImageKind::dds},   {"farbfeld", ImageKind::farbfeld}};
  CancelFlag cancelled = std::make_shared<std::atomic<bool>>(true);
  std::map<ImageKind, int> stopped;
  for (auto [folder, kind] : folders) {
    for (const auto& e : fs::directory_iterator(test::repo_data_dir() / folder)) {
      const std::string name = e.path().filename().string();
      if (name.find(".ref.") != std::string::npos) continue;
      const std::string bytes = test::read_file(e.path());
      if (!decode_image(kind, bytes_of(bytes), {})) continue;
      WorkScope scope(cancelled);
      auto r = decode_image(kind, bytes_of(bytes), {});
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error(), CANCELLED_TEXT) << name;
      ++stopped[kind];
    }
  }
  EXPECT_EQ(stopped.size(), 14u);
  EXPECT_EQ(decode_memory_in_use(), 0u);
}

TEST(CancelFlag, EveryEncoderStopsWhenItsWorkIsCancelled) {
  auto img = make_image(64, 48, PixelFormat::rgba8);
  ASSERT_TRUE(img);
  // Each in the layout its encoder takes, so that the encoder's own checks are what stops it.
  Image rgb = convert_image(*img, PixelFormat::rgb8), rgbf = convert_image(*img, PixelFormat::rgb32f);
  Image rgbaf = convert_image(*img, PixelFormat::rgba32f);
  using Encode = std::function<EncodeResult(Writer&)>;
  const std::pair<const char*, Encode> encoders[] = {
      {"jpeg", [&](Writer& w) { return encode_jpeg(rgb, 90, w); }},
      {"png", [&](Writer& w) { return encode_png(*img, w); }},
      {"gif", [&](Writer& w) { return encode_gif(*img, w); }},
      {"webp", [&](Writer& w) { return encode_webp(*img, 90, w); }},
      {"webp lossless", [&](Writer& w) { return encode_webp(*img, 100, w); }},
      {"tiff", [&](Writer& w) { return encode_tiff(*img, w); }},
      {"exr", [&](Writer& w) { return encode_exr(rgbaf, w); }},
      {"bmp", [&](Writer& w) { return encode_bmp(*img, w); }},
      {"tga", [&](Writer& w) { return encode_tga(*img, w); }},
      {"qoi", [&](Writer& w) { return encode_qoi(*img, w); }},
      {"ppm", [&](Writer& w) { return encode_ppm(rgb, w); }},
      {"hdr", [&](Writer& w) { return encode_hdr(rgbf, w); }},
  };
  CancelFlag cancelled = std::make_shared<std::atomic<bool>>(true);
  for (const auto& [name, encode] : encoders) {
    MemoryWriter plain;
    ASSERT_TRUE(encode(plain)) << name;
    WorkScope scope(cancelled);
    MemoryWriter out;
    auto r = encode(out);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), CANCELLED_TEXT) << name;
  }
}

// Files that take seconds to decode, cancelled once their picture is allocated: the decode stops
// in the middle.
TEST(CancelFlag, ALongDecodeStopsInTheMiddle) {
  struct Case {
    const char* name;
    ImageKind kind;
    std::string bytes;
    uint64_t picture;  // bytes of the decoded picture
  };
  const Case cases[] = {
      {"fax page", ImageKind::tiff, g4_tiff(16000), 16000ull * 16000},
      {"500 scans", ImageKind::jpeg, jpeg_with_scans(2048, 500), 2048ull * 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = decode_memory_in_use();
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    auto decoding = std::async(std::launch::async, [&] {
      WorkScope scope(cancel);
      return decode_image(c.kind, bytes_of(c.bytes), {});
    });
    ASSERT_TRUE(eventually([&] { return decode_memory_in_use() >= before + c.picture; }));
    cancel->store(true);
    auto r = decoding.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CANCELLED_TEXT);
  }
}

// The job's flag reaches a built-in attempt: "cancelled", and the engine is not tried.
TEST_F(BudgetTest, ACancelledConversionStopsInTheMiddleOfItsDecode) {
  set_decode_memory_budget(DECODE_MEMORY_BUDGET);
  const fs::path ran = dir / "engine-ran.txt";
  const fs::path engine = test::install_fake_engine(dir / "engine-that-must-not-run",
                                                    {{"ARGS", platform::path_bytes(ran)}});
  env.set("PXL_MAGICK", platform::path_bytes(engine));
  ConvertRequest r;
  r.source = dir / "page.tif";
  test::write_file(r.source, g4_tiff(16000));
  r.output = dir / "page.png.part";
  r.format = find_format("png");
  r.cancel = flag();
  auto converting = std::async(std::launch::async, [&] { return convert_file(r); });
  ASSERT_TRUE(eventually([&] { return decode_memory_in_use() >= 16000ull * 16000; }));
  r.cancel->store(true);
  EXPECT_EQ(converting.get(), std::unexpected(std::string(CANCELLED_TEXT)));
  EXPECT_FALSE(fs::exists(ran));
}

// ---- work no real file needs ---------------------------------------------------------------

TEST(JpegScans, MoreThanFiveHundredScansAreRefusedWithASentence) {
  const std::string many = jpeg_with_scans(64, 501), allowed = jpeg_with_scans(64, 500);
  auto r = decode_image(ImageKind::jpeg, bytes_of(many), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The JPEG file has more than 500 scans; a real photo has a few dozen at most.");
  auto ok = decode_image(ImageKind::jpeg, bytes_of(allowed), {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->image.width, 64u);
}

// ---- the command line ----------------------------------------------------------------------

// An interrupt while a built-in decode runs: the CLI cancels it and ends (it used to finish the
// decode first, minutes for such a file). On Linux SIGTERM for a conversion and SIGINT for a
// probe; on Windows Ctrl-Break for both, since no program can send another's console its close
// event (the program's SIGTERM there).
TEST_F(BudgetTest, TheCommandLineStopsInTheMiddleOfADecode) {
  const fs::path src = dir / "in" / "scans.jpg";
  test::write_file(src, jpeg_with_scans(4096, 500));
  test::Child cli(PXL_CLI_EXE, {"convert", "--json", "--to", "png", "--out",
                                platform::path_bytes(dir / "out"), platform::path_bytes(src)});
  ASSERT_EQ(cli.error(), "");
  const std::string start = cli.line();
  ASSERT_NE(start.find("\"start\""), std::string::npos) << start;
  std::this_thread::sleep_for(100ms);  // into the decode
#ifdef _WIN32
  const bool sent = cli.interrupt();
  const int status = 130;
#else
  const bool sent = cli.terminate();
  const int status = 128 + SIGTERM;
#endif
  if (!sent && test::running_under_wine()) GTEST_SKIP() << test::WINE_SENDS_NO_CONSOLE_EVENTS;
  ASSERT_TRUE(sent);
  const std::string next = cli.line();
  EXPECT_NE(next.find("\"cancelled\""), std::string::npos) << next;
  test::ChildExit ended = cli.wait();
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.status, status);
}

TEST_F(BudgetTest, TheCommandLineProbeStopsInTheMiddleOfADecode) {
  const fs::path src = dir / "scans.jpg";
  test::write_file(src, jpeg_with_scans(4096, 500));
  test::Child cli(PXL_CLI_EXE, {"probe", "--json", platform::path_bytes(src)});
  ASSERT_EQ(cli.error(), "");
  std::this_thread::sleep_for(300ms);
  const bool sent = cli.interrupt();
  if (!sent && test::running_under_wine()) GTEST_SKIP() << test::WINE_SENDS_NO_CONSOLE_EVENTS;
  ASSERT_TRUE(sent);
  EXPECT_EQ(cli.line(), "");  // nothing probed
  test::ChildExit ended = cli.wait();
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.status, 130);
}

}  // namespace
}  // namespace pxl
