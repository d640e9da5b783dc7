// Hostile inputs that cost far more than their size: an icon whose directory points thousands of
// times at one damaged picture, folders that link to themselves, files that are huge or declare
// huge pictures, an OpenEXR header field larger than its file, and a picture whose derived
// buffers would break the decode allowance. Each must end quickly, in bounded memory, with a
// plain failure where there is one.
#include <gtest/gtest.h>

#include <png.h>

#ifdef _WIN32
// Symbolic links (the C++ library makes none there).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <climits>
#include <iostream>
#include <cstring>
#include <sstream>

#include "codecs/codec.hpp"
#include "convert/convert.hpp"
#include "convert/probe.hpp"
#include "child_support.hpp"
#include "platform/memory.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

using nlohmann::json;

class BombsTest : public test::TempDirTest {};

void put_le16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
void put_le32(std::string& s, uint32_t v) {
  put_le16(s, v & 0xFFFF);
  put_le16(s, v >> 16);
}
void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
}

uint32_t crc32_of(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(BombsTest, IconPointingThousandsOfTimesAtOneDamagedPictureDecodesItOnce) {
  // An 8000 x 8000 PNG whose last bytes are missing: it fails only at its end.
  auto img = make_image(8000, 8000, PixelFormat::gray8);
  ASSERT_TRUE(img);
  MemoryWriter png;
  ASSERT_TRUE(encode_png(*img, png));
  std::string picture(png.bytes.begin(), png.bytes.end() - 30);
  // 65535 directory entries, every one pointing at it.
  std::string ico;
  put_le16(ico, 0);
  put_le16(ico, 1);
  put_le16(ico, 65535);
  const uint32_t offset = 6 + 65535 * 16;
  for (int i = 0; i < 65535; ++i) {
    ico += std::string("\0\0\0\0", 4);
    put_le16(ico, 1);
    put_le16(ico, 32);
    put_le32(ico, uint32_t(picture.size()));
    put_le32(ico, offset);
  }
  ico += picture;
  auto r = decode_ico(bytes_of(ico), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("PNG"), std::string::npos) << r.error();
}

// A symbolic link to a folder. The C++ library of mingw-w64 makes none on Windows (it answers
// "not supported"), so there the system's own call makes it, as a user without the right to make
// links would be allowed in Developer Mode.
std::error_code folder_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
#ifdef _WIN32
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    ec.assign(int(GetLastError()), std::system_category());
  }
#else
  fs::create_directory_symlink(target, link, ec);
#endif
  return ec;
}

TEST_F(BombsTest, FoldersLinkingToThemselvesAreWalkedOnce) {
  fs::path root = dir / "wine";
  test::write_file(root / "photo.png", "x");
  std::error_code link_error = folder_link(".", root / "z0");
#ifdef _WIN32
  // Windows lets only some users make symbolic links.
  if (link_error.value() == ERROR_PRIVILEGE_NOT_HELD) {
    GTEST_SKIP() << "this user may not create symbolic links (Windows gives that right with the "
                    "SeCreateSymbolicLinkPrivilege or Developer Mode)";
  }
#endif
  ASSERT_FALSE(link_error) << link_error.message();
  if (!fs::exists(root / "z0") && test::running_under_wine()) {
    GTEST_SKIP() << "Wine's CreateSymbolicLinkW makes no link (it answers success and does nothing)";
  }
  for (int i = 1; i < 6; ++i) ASSERT_FALSE(folder_link(".", root / ("z" + std::to_string(i))));
  fs::create_directories(root / "drive_c");
  ASSERT_FALSE(folder_link("..", root / "drive_c" / "up"));
  auto files = collect_files({root});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], root / "photo.png");
  // The same folder given again under a linked name adds nothing new.
  EXPECT_EQ(collect_files({root, root / "z0"}).size(), 1u);
}

TEST_F(BombsTest, FilesLargerThanTheAllowanceAreRefusedUnread) {
  fs::path big = dir / "big.tif";
  test::write_file(big, "II*\0");
  fs::resize_file(big, 3ull << 30);  // sparse: nothing of it is on the disk
  auto r = open_image(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TOO_LARGE_TEXT);
  auto items = probe_files({big.string()});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["pending"], true);  // the engine may read it; the built-in reader will not
}

// A real small file of the format with its picture size patched to `w` x `h` at `at` (big-endian
// 16-bit height then width for JPEG; big-endian 32-bit width then height for PNG).
std::string patched_jpeg(const fs::path& file, uint16_t w, uint16_t h) {
  std::string s = test::read_file(file);
  for (size_t i = 2; i + 9 < s.size(); ++i) {
    if (uint8_t(s[i]) == 0xFF && (uint8_t(s[i + 1]) == 0xC0 || uint8_t(s[i + 1]) == 0xC2)) {
      s[i + 5] = char(h >> 8), s[i + 6] = char(h & 0xFF);
      s[i + 7] = char(w >> 8), s[i + 8] = char(w & 0xFF);
      return s;
    }
  }
  return s;
}

std::string patched_png(const fs::path& file, uint32_t w, uint32_t h) {
  std::string s = test::read_file(file);
  put_be32(s, 16, w);
  put_be32(s, 20, h);
  put_be32(s, 29, crc32_of(std::string_view(s).substr(12, 17)));
  return s;
}

TEST_F(BombsTest, TinyFilesDeclaringHugePicturesAreRefusedBeforeAllocating) {
  // RLE8 bitmap of 11000 x 11000 whose stream ends at once.
  std::string bmp = "BM";
  put_le32(bmp, 64);
  put_le32(bmp, 0);
  put_le32(bmp, 14 + 40 + 8);
  put_le32(bmp, 40);
  put_le32(bmp, 11000);
  put_le32(bmp, 11000);
  put_le16(bmp, 1);
  put_le16(bmp, 8);
  put_le32(bmp, 1);  // RLE8
  for (int i = 0; i < 2; ++i) put_le32(bmp, 0);
  put_le32(bmp, 0);
  put_le32(bmp, 2);  // colours used
  put_le32(bmp, 0);
  put_le32(bmp, 0x00FFFFFF);
  put_le32(bmp, 0);
  bmp += std::string("\0\1", 2);  // end of bitmap
  // An 11000 x 11000 GIF screen around a single pixel.
  std::string gif = "GIF89a";
  put_le16(gif, 11000);
  put_le16(gif, 11000);
  gif += std::string("\x80\0\0", 3);
  gif += std::string("\0\0\0\xFF\xFF\xFF", 6);
  gif += ',';
  for (int i = 0; i < 2; ++i) put_le16(gif, 0);
  for (int i = 0; i < 2; ++i) put_le16(gif, 1);
  gif += std::string("\0\x02\x02\x44\x01\0;", 7);

  struct Case {
    const char* name;
    ImageKind kind;
    std::string bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"bmp", ImageKind::bmp, bmp, "The BMP file's compressed data is too short for its size."},
      {"gif", ImageKind::gif, gif, "The GIF file is too short for the size of its picture."},
      {"jpeg", ImageKind::jpeg,
       patched_jpeg(test::data_dir() / "jpeg" / "jpeg-decoder-grayscale-square.jpg", 11000, 11000),
       "The JPEG file is too short for the size of its picture."},
      {"png", ImageKind::png, patched_png(test::data_dir() / "png" / "pngsuite-basn0g08.png", 20000, 20000),
       "The PNG file is too short for the size of its picture."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.bytes.size(), 5000u);
    auto r = decode_image(c.kind, bytes_of(c.bytes), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The files they were made from still decode.
  EXPECT_TRUE(decode_image(ImageKind::jpeg,
                           bytes_of(test::read_file(test::data_dir() / "jpeg" / "jpeg-decoder-grayscale-square.jpg")), {}));
}

TEST_F(BombsTest, OpenExrHeaderFieldLargerThanTheFileIsCaughtBeforeTheLibraryReadsIt) {
  std::string exr("\x76\x2f\x31\x01", 4);
  put_le32(exr, 2);
  exr += std::string("comments\0string\0", 16);
  put_le32(exr, 2063663123u);
  exr += std::string(5000, 'x');
  auto r = decode_exr(bytes_of(exr), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The OpenEXR file's header declares a field larger than the file.");
  // A header without its end, and real files (scan lines, multi-resolution tiles), for comparison.
  EXPECT_EQ(decode_exr(bytes_of(exr.substr(0, 14)), {}).error(), "The OpenEXR file's header is damaged.");
  for (const char* name : {"openexr-images-stripes.exr", "oiio-out-dwaa.exr", "oiio-rational-test.exr"}) {
    auto r = decode_exr(bytes_of(test::read_file(test::data_dir() / "exr" / name)), {});
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
  }
}

// A tiny tiled TIFF whose tiles claim gigabytes is refused before any tile buffer is made; both
// the 8-bit path and the path for other depths (here 12-bit) read tiles.
TEST_F(BombsTest, TiffTilesBeyondTheAllowanceAreRefusedUnallocated) {
  for (uint32_t bits : {8u, 12u}) {
    SCOPED_TRACE(bits);
    std::string tif("II*\0", 4);
    put_le32(tif, 8);
    const std::pair<uint16_t, uint32_t> tags[] = {
        {256, 16}, {257, 16}, {258, bits}, {259, 1}, {262, 1}, {277, 1}, {284, 1},
        {322, 65536}, {323, 65536}, {324, 200}, {325, 16}};
    put_le16(tif, std::size(tags));
    for (auto [tag, value] : tags) {
      put_le16(tif, tag);
      put_le16(tif, 4);  // LONG
      put_le32(tif, 1);
      put_le32(tif, value);
    }
    put_le32(tif, 0);
    tif.resize(216, '\x55');
    const long before = test::own_peak_kib();
    auto r = decode_image(ImageKind::tiff, bytes_of(tif), {});
    const long after = test::own_peak_kib();
    ASSERT_FALSE(r);
    EXPECT_LT(after - before, 256 * 1024) << "KiB more at the peak";
  }
}

// A text chunk declaring 1.4 GB in a tiny file: refused without the allocation before the
// image data, ignored after it (a damaged trailer does not spoil a complete image).
TEST_F(BombsTest, PngChunkLongerThanTheFileIsNeverAllocated) {
  const std::string png = test::read_file(test::data_dir() / "png" / "pngsuite-basn0g08.png");
  const size_t idat = png.find("IDAT") - 4;
  std::string chunk(4, '\0');
  put_be32(chunk, 0, 0x52000019u);
  chunk += "iTXtComment";
  for (bool before_image : {true, false}) {
    SCOPED_TRACE(before_image);
    const size_t at = before_image ? idat : png.size() - 12;  // before IDAT, or before IEND
    std::string file = png.substr(0, at) + chunk + png.substr(at);
    const long before = test::own_peak_kib();
    auto r = decode_image(ImageKind::png, bytes_of(file), {});
    const long after = test::own_peak_kib();
    if (before_image) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "The PNG file is damaged: a part of it runs past the end of the file.");
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_LT(after - before, 256 * 1024) << "KiB more at the peak";
  }
}

// The library reads fixed-size values and channel lists by their type, not by the declared size;
// a size that says more hides a field of its own (here one claiming 1.8 GB) inside the value.
TEST_F(BombsTest, OpenExrValueSizesMustBeWhatTheLibraryReads) {
  std::string hidden("x\0opaque\0", 9);
  put_le32(hidden, 1879048192u);
  auto header = [](std::string_view name, std::string_view type, const std::string& value) {
    std::string a = std::string(name) + '\0' + std::string(type) + '\0';
    put_le32(a, uint32_t(value.size()));
    return a + value;
  };
  std::string channel("Y\0", 2);
  put_le32(channel, 1);            // half
  channel += std::string(4, '\0');  // linear flag and padding
  put_le32(channel, 1);
  put_le32(channel, 1);
  const std::string box(16, '\0');
  struct Case {
    const char* name;
    std::string attribute;
  } cases[] = {
      {"box2i", header("dataWindow", "box2i", box + hidden)},
      {"chlist", header("channels", "chlist", channel + '\0' + hidden)},
      {"preview", header("preview", "preview", std::string("\xff\xff\x00\x00\xff\xff\x00\x00", 8) + hidden)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exr("\x76\x2f\x31\x01", 4);
    put_le32(exr, 2);
    exr += c.attribute + '\0' + std::string(100, '\0');
    auto r = decode_exr(bytes_of(exr), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The OpenEXR file's header is damaged.");
  }
}

// Runs pictrel-cli and gives its exit status and the most memory it held (KiB).
std::pair<int, long> cli_with_peak(const std::vector<std::string>& args, std::string& out) {
  test::ChildExit run = test::run_child(PXL_CLI_EXE, args);
  out += run.out;
  EXPECT_GT(run.peak_kib, 0) << "no peak was measured";
  std::cout << "[ figures  ] pictrel-cli " << args.front() << ": peak " << run.peak_kib / 1024 << " MiB\n";
  return {run.exited ? run.status : -1, run.peak_kib};
}

// A 23000 x 23000 grey PNG of about half a megabyte, written row by row.
void write_huge_grey_png(const fs::path& path) {
  std::ofstream file(path, std::ios::binary);
  ASSERT_TRUE(file);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::ofstream*>(png_get_io_ptr(p))->write(reinterpret_cast<const char*>(data),
                                                               std::streamsize(n));
      },
      nullptr);
  png_set_IHDR(png, info, 23000, 23000, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  std::vector<png_byte> row(23000, 0x80);
  for (int y = 0; y < 23000; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  file.close();
  ASSERT_TRUE(file);
}

TEST_F(BombsTest, DerivedBuffersOfAHugePictureStayWithinTheAllowance) {
  fs::path src = dir / "in" / "grey.png";
  fs::create_directories(src.parent_path());
  write_huge_grey_png(src);
  // Sanitizer builds keep shadow memory and freed blocks: their peak says nothing here.
#ifdef PXL_ADDRESS_SANITIZER
  const long limit_kib = LONG_MAX;
#else
  const long limit_kib = 1100L * 1024;  // 1.1 GiB
#endif
  std::string out;
  auto [probe_status, probe_peak] =
      cli_with_peak({"probe", "--json", "--thumbnails", platform::path_bytes(src)}, out);
  EXPECT_EQ(probe_status, 0) << out;
  json item = json::parse(out);
  EXPECT_EQ(item["w"], 23000);
  EXPECT_TRUE(item["thumb"].is_string());
  EXPECT_LT(probe_peak, limit_kib);
  // As PNG the decoded grey layout goes to the encoder as it is; as OpenEXR it would become
  // 8 GB of float samples and is refused.
  for (const char* format : {"png", "exr"}) {
    SCOPED_TRACE(format);
    out.clear();
    auto [status, peak] = cli_with_peak(
        {"convert", "--json", "--to", format, "--out", platform::path_bytes(dir / "out"),
         platform::path_bytes(src)},
        out);
    EXPECT_LT(peak, limit_kib);
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // "start"
    std::getline(lines, line);
    auto done = json::parse(line);
    if (std::string(format) == "png") {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(done["type"], "done") << out;
    } else {
      EXPECT_EQ(status, 1) << out;
      EXPECT_EQ(done["error"], std::string("This image can't be read: ") + TOO_LARGE_TEXT) << out;
    }
  }
}

// A 107-byte OS/2 bitmap (Huffman-coded, so a few bytes make many pixels) of 50,331,649 x 3:
// its thumbnail is a 449,000 : 1 shrink, whose kernel once needed a weight table and a widened
// row far larger than the picture (2.4 GB and tens of seconds for one probe).
TEST_F(BombsTest, ThumbnailOfAnExtremelyWidePictureCostsLittleMoreThanThePicture) {
  const std::string hex =
      "424d7800000000000000520000004000000001000003fdffffff0000010003000000000000000000f9000000"
      "00000000000000000000000000000000000054686520504e4720660000000041000052000000400000002610"
      "000003000000010001000300000000d5003240";
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  ASSERT_EQ(bytes.size(), 107u);
  const fs::path src = dir / "wide.bmp";
  test::write_file(src, bytes);
#ifdef PXL_ADDRESS_SANITIZER
  const long limit_kib = LONG_MAX;
#else
  const long limit_kib = 800L * 1024;  // the 453 MB picture and room to work
#endif
  std::string out;
  auto [status, peak] = cli_with_peak({"probe", "--json", "--thumbnails", platform::path_bytes(src)}, out);
  EXPECT_EQ(status, 0) << out;
  json item = json::parse(out);
  EXPECT_EQ(item["w"], 50331649);
  EXPECT_EQ(item["h"], 3);
  EXPECT_TRUE(item["thumb"].is_string()) << out;
  EXPECT_LT(peak, limit_kib);
}

}  // namespace
}  // namespace pxl
