// ICO/CUR codec: the decoder picks the largest, deepest entry (BMP with AND mask, or PNG through
// the PNG decoder), falling back to a few others when it is damaged; the encoder writes one
// entry (32-bit BMP with mask, or PNG at 256 pixels).
#include <algorithm>
#include <cstring>

#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"
#include "codecs/dib.hpp"

namespace pxl {
namespace {

using bytes::be32;
using bytes::fail;
using bytes::le16;
using bytes::le32;

constexpr uint8_t PNG_SIG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Distinct entries decoded at most before the file is given up.
constexpr size_t MAX_ICO_ATTEMPTS = 3;

struct Entry {
  std::span<const uint8_t> data;
  bool png = false;
  uint64_t area = 0;
  unsigned depth = 0;
  size_t order = 0;
};

// Size and depth from the entry itself: directories are often wrong about both.
bool describe(Entry& e) {
  const auto& d = e.data;
  if (d.size() >= 8 && std::memcmp(d.data(), PNG_SIG, 8) == 0) {
    e.png = true;
    if (d.size() < 29) return false;
    uint64_t w = be32(d.data() + 16), h = be32(d.data() + 20);
    unsigned bit_depth = d[24], color_type = d[25];
    static constexpr unsigned channels_of[7] = {1, 0, 3, 1, 2, 0, 4};
    unsigned ch = color_type < 7 ? channels_of[color_type] : 0;
    if (color_type == 3) ch = 1;
    e.area = w * h;
    e.depth = bit_depth * ch;
    return e.area > 0;
  }
  if (d.size() < 16) return false;
  uint32_t hs = le32(d.data());
  if (hs < 12) return false;
  int64_t w, h;
  unsigned bpp;
  if (hs == 12) {
    w = le16(d.data() + 4);
    h = le16(d.data() + 6);
    bpp = le16(d.data() + 10);
  } else {
    w = int32_t(le32(d.data() + 4));
    h = int32_t(le32(d.data() + 8));
    bpp = le16(d.data() + 14);
  }
  if (w <= 0 || h == 0) return false;
  e.area = uint64_t(w) * uint64_t(h < 0 ? -h : h) / 2;
  e.depth = bpp;
  return true;
}

}  // namespace

DecodeResult decode_ico(std::span<const uint8_t> file, const DecodeOptions& opt) {
  if (file.size() < 6 || le16(file.data()) != 0) return fail("This is not an icon file.");
  const uint16_t type = le16(file.data() + 2), count = le16(file.data() + 4);
  if ((type != 1 && type != 2) || count == 0) return fail("This is not an icon file.");
  if (file.size() < 6 + uint64_t(count) * 16) return fail("The icon file is cut short.");

  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* d = file.data() + 6 + i * 16;
    const uint64_t size = le32(d + 8), offset = le32(d + 12);
    if (offset < 6 + uint64_t(count) * 16 || offset > file.size() || size > file.size() - offset) continue;
    Entry e;
    e.data = file.subspan(size_t(offset), size_t(size));
    e.order = i;
    if (describe(e)) entries.push_back(e);
  }
  if (entries.empty()) return fail("The icon file has no readable image.");
  // Largest first, then deepest, then the earlier entry.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.area != b.area) return a.area > b.area;
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.order < b.order;
  });

  // A damaged entry gives way to the next best one, but only a few distinct ones are tried, all
  // within one allowance for the file: a directory of thousands of entries pointing at one huge
  // damaged picture must not decode it thousands of times. The best one's error is reported.
  std::string first_error;
  std::vector<std::span<const uint8_t>> tried;
  uint64_t budget = MAX_IMAGE_BYTES;
  for (const Entry& e : entries) {
    if (tried.size() == MAX_ICO_ATTEMPTS) break;
    bool again = std::any_of(tried.begin(), tried.end(), [&](std::span<const uint8_t> t) {
      return t.data() == e.data.data() && t.size() == e.data.size();
    });
    if (again) continue;
    // Counted as RGBA 8-bit, the layout of icon entries; PNG entries may be wider still.
    const uint64_t cost = e.area * 4;
    if (!tried.empty() && cost > budget) continue;
    tried.push_back(e.data);
    budget -= std::min(budget, cost);
    DecodeResult r = e.png ? decode_png(e.data, opt) : dib::decode(e.data, 0, true);
    if (r || r.error() == CANCELLED_TEXT) return r;
    if (first_error.empty()) first_error = r.error();
  }
  return fail(first_error);
}

// Takes an RGBA8 image of at most 256 x 256 (other layouts are converted first).
EncodeResult encode_ico(const Image& src, Writer& out) {
  Image converted;
  if (src.format != PixelFormat::rgba8) converted = convert_image(src, PixelFormat::rgba8);
  const Image& img = src.format == PixelFormat::rgba8 ? src : converted;
  if (img.width == 0 || img.height == 0) return fail("The image has no pixels.");
  if (img.width > 256 || img.height > 256) return fail("An icon can be at most 256 by 256 pixels.");
  const uint32_t w = img.width, h = img.height;

  std::vector<uint8_t> body;
  if (w == 256 || h == 256) {
    // Readers expect the largest size PNG-compressed.
    MemoryWriter png;
    if (auto r = encode_png(img, png); !r) return r;
    body = std::move(png.bytes);
  } else {
    const uint32_t and_stride = (w + 31) / 32 * 4;
    const uint32_t xor_size = w * h * 4, and_size = and_stride * h;
    bytes::OutBuffer b;
    b.le32(40);
    b.le32(w);
    b.le32(h * 2);  // colour and mask
    b.le16(1);
    b.le16(32);
    b.le32(0);  // BI_RGB
    b.le32(xor_size + and_size);
    for (int i = 0; i < 4; ++i) b.le32(0);
    for (uint32_t r = 0; r < h; ++r) {
      const uint8_t* s = img.row(h - 1 - r);
      for (uint32_t x = 0; x < w; ++x, s += 4) {
        b.u8(s[2]); b.u8(s[1]); b.u8(s[0]); b.u8(s[3]);
      }
    }
    // The AND mask marks the fully transparent pixels for readers that ignore alpha.
    for (uint32_t r = 0; r < h; ++r) {
      const uint8_t* s = img.row(h - 1 - r);
      std::vector<uint8_t> mask(and_stride, 0);
      for (uint32_t x = 0; x < w; ++x) {
        if (s[4 * x + 3] == 0) mask[x / 8] |= uint8_t(0x80 >> (x % 8));
      }
      b.append(mask.data(), mask.size());
    }
    body = std::move(b.buf);
  }

  bytes::OutBuffer dir;
  dir.le16(0);
  dir.le16(1);  // icon
  dir.le16(1);  // one image
  dir.u8(uint8_t(w == 256 ? 0 : w));
  dir.u8(uint8_t(h == 256 ? 0 : h));
  dir.u8(0);  // no palette
  dir.u8(0);
  dir.le16(1);   // planes
  dir.le16(32);  // bits per pixel
  dir.le32(uint32_t(body.size()));
  dir.le32(22);
  if (!dir.flush(out) || !out.write(body.data(), body.size())) return fail(bytes::WRITE_FAILED);
  return {};
}

}  // namespace pxl
