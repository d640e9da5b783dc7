// Radiance HDR codec: the RGBE decoder (flat, old and new run-length scanlines, every
// orientation) into RGB32F, and the encoder with new-style run-length scanlines.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"

namespace pxl {
namespace {

using bytes::fail;

// Converts between Radiance HDR files and RGB32F images. When decoding, the header text gives a
// Geometry, then scanlines are read in file order into one reused RGBE buffer, and each pixel is
// expanded to floats and stored where the Geometry puts it. Encoding goes the other way: each row
// becomes RGBE, and where the width allows it the four components are split apart and run-length
// coded one after another. Both directions work a scanline at a time and look at the cancel flag
// before each.
struct Geometry {
  uint32_t width = 0, height = 0;
  bool y_major = true;       // scanlines are rows (the usual "-Y h +X w")
  bool flip_rows = false;    // +Y: the first scanline is the bottom row
  bool flip_cols = false;    // -X: each scanline runs right to left
};

// Parses "-Y 85 +X 128" and the other seven orientations.
bool parse_resolution(std::string_view line, Geometry& g) {
  char s1, a1, s2, a2;
  unsigned long n1, n2;
  // sscanf needs a terminated string, and the view points into the middle of the file.
  std::string l(line);
  if (std::sscanf(l.c_str(), " %c%c %lu %c%c %lu", &s1, &a1, &n1, &s2, &a2, &n2) != 6) return false;
  if ((s1 != '-' && s1 != '+') || (s2 != '-' && s2 != '+')) return false;
  if (n1 == 0 || n2 == 0 || n1 > 0xFFFFFFFF || n2 > 0xFFFFFFFF) return false;
  if (a1 == 'Y' && a2 == 'X') {
    g.y_major = true;
    g.height = uint32_t(n1);
    g.width = uint32_t(n2);
    g.flip_rows = s1 == '+';
    g.flip_cols = s2 == '-';
  } else if (a1 == 'X' && a2 == 'Y') {
    // The axis named first is the one scanlines step along: "+X 128 -Y 85" means 128 scanlines,
    // each a column of 85 pixels.
    g.y_major = false;
    g.width = uint32_t(n1);
    g.height = uint32_t(n2);
    g.flip_cols = s1 == '-';
    g.flip_rows = s2 == '+';
  } else {
    return false;
  }
  return true;
}

// Reads one scanline of `len` RGBE pixels into `out` (len * 4 bytes).
std::expected<void, std::string> read_scanline(bytes::Reader& r, uint32_t len, uint8_t* out) {
  auto cut = [] { return fail("The HDR file is cut short."); };
  if (!r.has(4)) return cut();
  const uint8_t* p = r.here();
  // The marker keeps the top bit of the length clear, hence the 0x7FFF limit. When it does not
  // match, nothing has been consumed yet, so the flat loop below reads these same four bytes as
  // its first pixel.
  if (len >= 8 && len <= 0x7FFF && p[0] == 2 && p[1] == 2 && (p[2] & 0x80) == 0) {
    if (((uint32_t(p[2]) << 8) | p[3]) != len) return fail("The HDR file has a damaged scanline.");
    r.skip(4);
    // New run-length encoding: each of the four components on its own.
    for (int c = 0; c < 4; ++c) {
      uint32_t x = 0;
      while (x < len) {
        uint8_t count;
        if (!r.u8(count)) return cut();
        // Above 128 the count is a run (131 means three copies of the next byte); 1 to 128 is that
        // many literal bytes. Both are held to len - x, so a component can neither spill past the
        // scanline nor stop short of it.
        if (count > 128) {
          count -= 128;
          uint8_t v;
          if (count > len - x) return fail("The HDR file has a damaged scanline.");
          if (!r.u8(v)) return cut();
          for (unsigned i = 0; i < count; ++i) out[4 * (x + i) + c] = v;
          x += count;
        } else {
          if (count == 0 || count > len - x) return fail("The HDR file has a damaged scanline.");
          if (!r.has(count)) return cut();
          for (unsigned i = 0; i < count; ++i) out[4 * (x + i) + c] = r.here()[i];
          r.skip(count);
          x += count;
        }
      }
    }
    return {};
  }
  // Flat pixels, where (1, 1, 1, n) repeats the previous pixel (old run-length encoding).
  uint32_t x = 0;
  // Repeat markers in a row supply one count, low byte first: 44 then 1 repeats 44 + 256 = 300
  // times. An ordinary pixel resets the shift, and a fifth marker in a row is refused.
  unsigned shift = 0;
  while (x < len) {
    uint8_t px[4];
    if (!r.bytes(px, 4)) return cut();
    if (px[0] == 1 && px[1] == 1 && px[2] == 1) {
      // A repeat at the start has no previous pixel; runs do not carry over from the scanline
      // before.
      if (x == 0 || shift > 24) return fail("The HDR file has a damaged scanline.");
      uint64_t count = uint64_t(px[3]) << shift;
      if (count > len - x) return fail("The HDR file has a damaged scanline.");
      for (uint64_t i = 0; i < count; ++i) std::memcpy(out + 4 * (x + i), out + 4 * (x - 1), 4);
      x += uint32_t(count);
      shift += 8;
    } else {
      std::memcpy(out + 4 * x, px, 4);
      ++x;
      shift = 0;
    }
  }
  return {};
}

// 136 is the exponent bias of 128 plus 8 for the mantissa being in 256ths: v = 128, e = 129 gives
// 128 * 2^-7 = 1.0. Exponent 0 means black whatever the mantissa.
float rgbe_component(uint8_t v, uint8_t e) { return e ? std::ldexp(float(v), int(e) - 136) : 0.0f; }

}  // namespace

DecodeResult decode_hdr(std::span<const uint8_t> file, const DecodeOptions&) {
  if (file.size() < 2 || file[0] != '#' || file[1] != '?') return fail("This is not a Radiance HDR file.");
  // Header lines up to an empty line, then the resolution line.
  size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= file.size()) return false;
    size_t start = pos;
    while (pos < file.size() && file[pos] != '\n') ++pos;
    line = std::string_view(reinterpret_cast<const char*>(file.data()) + start, pos - start);
    if (pos < file.size()) ++pos;
    return true;
  };
  std::string_view line;
  // Steps over the "#?" line; it cannot fail, as the file has at least two bytes.
  next_line(line);
  bool xyze = false;
  for (;;) {
    if (!next_line(line)) return fail("The HDR header has no end.");
    if (line.empty()) break;
    if (line.starts_with("FORMAT=")) {
      std::string_view f = line.substr(7);
      while (!f.empty() && (f.back() == ' ' || f.back() == '\r')) f.remove_suffix(1);
      if (f == "32-bit_rle_xyze") xyze = true;
      else if (f != "32-bit_rle_rgbe") return fail("The HDR file uses an unknown pixel format.");
    }
  }
  if (xyze) return bytes::unsupported("Radiance HDR files in XYZE colours are not supported.");
  Geometry g;
  if (!next_line(line) || !parse_resolution(line, g)) return fail("The HDR file has an invalid size line.");
  // Checked before anything is sized from the header, the line buffer included.
  if (!image_size_ok(g.width, g.height, PixelFormat::rgb32f)) return fail(TOO_LARGE_TEXT);
  const uint32_t scanlines = g.y_major ? g.height : g.width;
  const uint32_t len = g.y_major ? g.width : g.height;
  // Every scanline takes at least one 4-byte pixel or header.
  if (file.size() - pos < uint64_t(scanlines) * 4) return fail("The HDR file is cut short.");

  auto made = make_image(g.width, g.height, PixelFormat::rgb32f);
  if (!made) return std::unexpected(made.error());
  Image& img = *made;
  bytes::Reader r(file);
  r.seek(pos);
  // Reuse leaves no stale pixels, because a successful read_scanline fills all len of them.
  std::vector<uint8_t> line_px(size_t(len) * 4);
  for (uint32_t s = 0; s < scanlines; ++s) {
    if (work_cancelled()) return fail(CANCELLED_TEXT);
    if (auto ok = read_scanline(r, len, line_px.data()); !ok) return std::unexpected(ok.error());
    for (uint32_t i = 0; i < len; ++i) {
      // i runs along the scanline and s across them; flips come after the swap, so they apply to
      // image axes. With "+Y 85", scanline 0 lands on row 84.
      uint32_t x = g.y_major ? i : s, y = g.y_major ? s : i;
      if (g.flip_cols) x = g.width - 1 - x;
      if (g.flip_rows) y = g.height - 1 - y;
      const uint8_t* p = &line_px[4 * size_t(i)];
      float rgb[3] = {rgbe_component(p[0], p[3]), rgbe_component(p[1], p[3]), rgbe_component(p[2], p[3])};
      std::memcpy(img.row(y) + size_t(x) * 12, rgb, 12);
    }
  }
  Decoded out;
  out.full_width = g.width;
  out.full_height = g.height;
  out.image = std::move(img);
  return out;
}

namespace {

void to_rgbe(const float* rgb, uint8_t* out) {
  float c[3];
  // Negative values, NaN and minus infinity become 0; plus infinity becomes 1e38, which still fits
  // the exponent byte.
  for (int i = 0; i < 3; ++i) c[i] = std::isfinite(rgb[i]) ? std::max(rgb[i], 0.0f) : (rgb[i] > 0 ? 1e38f : 0.0f);
  float v = std::max({c[0], c[1], c[2]});
  // Also keeps the division by v below away from zero.
  if (v < 1e-32f) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  int e;
  // frexp leaves a fraction from 0.5 up to 1, so the largest component scales to 128 or more. For
  // v = 1, e = 1 and m = 128, stored as 128 with exponent 129.
  float m = std::frexp(v, &e) * 256.0f / v;
  if (e + 128 > 255) {  // beyond what RGBE can hold: the largest value
    out[0] = out[1] = out[2] = 255;
    out[3] = 255;
    return;
  }
  for (int i = 0; i < 3; ++i) out[i] = uint8_t(std::min(255.0f, c[i] * m));
  out[3] = uint8_t(e + 128);
}

// One component of a new-style scanline: runs of 3+ equal bytes, literals otherwise.
void encode_component(const uint8_t* v, uint32_t n, bytes::OutBuffer& b) {
  uint32_t x = 0;
  while (x < n) {
    // Capped at 127 because the count byte is 128 + run.
    uint32_t run = 1;
    while (x + run < n && run < 127 && v[x + run] == v[x]) ++run;
    if (run >= 3) {
      b.u8(uint8_t(128 + run));
      b.u8(v[x]);
      x += run;
      continue;
    }
    // Literals stop where three equal bytes begin: 5 5 7 7 7 is written as 2 5 5, then 131 7. At
    // least one byte is taken, since a run of three at x was handled above, so a zero count is
    // never written.
    uint32_t lit = 0;
    while (x + lit < n && lit < 128) {
      if (x + lit + 2 < n && v[x + lit] == v[x + lit + 1] && v[x + lit] == v[x + lit + 2]) break;
      ++lit;
    }
    b.u8(uint8_t(lit));
    b.append(v + x, lit);
    x += lit;
  }
}

}  // namespace

// Takes RGB32F (other layouts are converted first; alpha is dropped: flatten before calling).
EncodeResult encode_hdr(const Image& src, Writer& out) {
  Image converted;
  if (src.format != PixelFormat::rgb32f) converted = convert_image(src, PixelFormat::rgb32f);
  const Image& img = src.format == PixelFormat::rgb32f ? src : converted;
  if (img.width == 0 || img.height == 0) return fail("The image has no pixels.");
  bytes::OutBuffer b;
  b.text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(img.height) + " +X " +
         std::to_string(img.width) + "\n");
  const uint32_t w = img.width;
  std::vector<uint8_t> rgbe(size_t(w) * 4), comp(w);
  // Must match the range read_scanline accepts for the marker. Other widths are written flat,
  // where to_rgbe cannot produce the (1, 1, 1) repeat marker: its largest byte is far above 1
  // unless the pixel is all zero.
  const bool rle = w >= 8 && w <= 0x7FFF;
  for (uint32_t y = 0; y < img.height; ++y) {
    if (work_cancelled()) return fail(CANCELLED_TEXT);
    const uint8_t* row = img.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      float rgb[3];
      std::memcpy(rgb, row + size_t(x) * 12, 12);
      to_rgbe(rgb, &rgbe[4 * size_t(x)]);
    }
    if (!rle) {
      b.append(rgbe.data(), rgbe.size());
    } else {
      b.u8(2); b.u8(2); b.u8(uint8_t(w >> 8)); b.u8(uint8_t(w));
      for (int c = 0; c < 4; ++c) {
        for (uint32_t x = 0; x < w; ++x) comp[x] = rgbe[4 * size_t(x) + c];
        encode_component(comp.data(), w, b);
      }
    }
    if (!b.flush(out, 1 << 16)) return fail(bytes::WRITE_FAILED);
  }
  if (!b.flush(out)) return fail(bytes::WRITE_FAILED);
  return {};
}

}  // namespace pxl
