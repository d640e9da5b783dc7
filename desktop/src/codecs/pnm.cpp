// Netpbm codec: the decoder for PBM, PGM, PPM (plain and raw, P1-P6) and PAM (P7), and the
// binary PPM (P6) encoder.
#include <cstring>
#include <string>
#include <string_view>

#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"

namespace pxl {
namespace {

using bytes::fail;

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// A cursor over the text parts of a netpbm file (headers and plain rasters).
class Text {
 public:
  // The span is borrowed, so the file bytes must outlive the cursor. `pos` may lie at or past the
  // end: each read tests pos_ against the size first.
  explicit Text(std::span<const uint8_t> d, size_t pos = 0) : d_(d), pos_(pos) {}
  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }
  bool at_end() const { return pos_ >= d_.size(); }

  // Skips white space and comments (from '#' to the end of the line).
  void skip_space() {
    // A comment stops in front of its line break, which the next turn then takes as white space,
    // so runs of blank lines and comments are passed in any mix.
    while (pos_ < d_.size()) {
      if (is_space(d_[pos_])) {
        ++pos_;
      } else if (d_[pos_] == '#') {
        while (pos_ < d_.size() && d_[pos_] != '\n' && d_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }
  // Reads an unsigned decimal number after optional white space; false when there is none or
  // it exceeds `max`.
  bool number(uint64_t& v, uint64_t max) {
    // On failure the cursor stays where it stopped and `v` is not usable. With max 65535, "65536"
    // goes 6, 65, 655, 6553, 65536 and fails on the last digit.
    skip_space();
    if (pos_ >= d_.size() || !is_digit(d_[pos_])) return false;
    v = 0;
    while (pos_ < d_.size() && is_digit(d_[pos_])) {
      // Cannot overflow: `v` is at most `max` before each step, and callers pass no more than
      // 0xFFFFFFFF, so ten times that plus 9 still fits in 64 bits.
      v = v * 10 + (d_[pos_] - '0');
      if (v > max) return false;
      ++pos_;
    }
    return true;
  }
  // One plain PBM sample: '0' or '1', spaces optional between them.
  bool bit(uint8_t& v) {
    // Takes one character per call, so "0110" yields four samples where number() would read a
    // single value.
    skip_space();
    if (pos_ >= d_.size() || (d_[pos_] != '0' && d_[pos_] != '1')) return false;
    v = d_[pos_++] - '0';
    return true;
  }
  // A word of a PAM header line.
  std::string_view word() {
    while (pos_ < d_.size() && (d_[pos_] == ' ' || d_[pos_] == '\t')) ++pos_;
    // The view points into the file's bytes and is not a copy. It is empty at a line break or at
    // the end, so a field without a value does not swallow the next line.
    size_t start = pos_;
    while (pos_ < d_.size() && !is_space(d_[pos_])) ++pos_;
    return {reinterpret_cast<const char*>(d_.data()) + start, pos_ - start};
  }
  // White space only: PAM comments are whole lines and are skipped by the caller.
  void skip_white() {
    while (pos_ < d_.size() && is_space(d_[pos_])) ++pos_;
  }
  bool peek(uint8_t c) const { return pos_ < d_.size() && d_[pos_] == c; }
  void skip_line() {
    while (pos_ < d_.size() && d_[pos_] != '\n') ++pos_;
    // The line break is consumed too, leaving the cursor on the first byte of the next line or,
    // after ENDHDR, of the raster.
    if (pos_ < d_.size()) ++pos_;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_;
};

// Filled by the header readers, which guarantee nonzero sides, a depth of 1 to 4 and a maxval of 1
// to 65535. decode_pnm indexes and divides on the strength of that.
struct Layout {
  uint64_t width = 0, height = 0, depth = 0, maxval = 0;
  bool plain = false;  // ASCII samples
  bool bitmap = false;  // PBM: 1 bit, 1 = black
  size_t data = 0;      // offset of the raster
};

// Maps 0..maxval onto 0..target, rounding to nearest; maxval must not be 0. With maxval 100 and
// target 255, 50 gives (12750 + 50) / 100 = 128.
uint32_t scale(uint32_t v, uint32_t maxval, uint32_t target) {
  // Plain and raw samples may exceed the declared maximum; without the clamp the result could pass
  // `target` and wrap when stored in 8 or 16 bits.
  if (v > maxval) v = maxval;
  if (maxval == target) return v;
  return uint32_t((uint64_t(v) * target + maxval / 2) / maxval);
}

// Handles one header line per turn, with fields in any order; a repeated field overrides the
// earlier one. `plain` and `bitmap` stay false, so a PAM with maxval 1 goes through scale() and
// its 1 becomes white, the reverse of PBM.
std::expected<Layout, DecodeError> read_pam_header(std::span<const uint8_t> d) {
  Layout l;
  Text t(d, 2);
  bool have_w = false, have_h = false, have_d = false, have_m = false;
  for (;;) {
    t.skip_white();
    // Also what ends the loop when ENDHDR is absent.
    if (t.at_end()) return fail("The PAM header has no end.");
    if (t.peek('#')) {
      t.skip_line();
      continue;
    }
    std::string_view key = t.word();
    uint64_t v = 0;
    if (key == "ENDHDR") {
      // Only this line is skipped, not further white space: the first raster bytes may happen to
      // equal a space or '#'.
      t.skip_line();
      break;
    } else if (key == "WIDTH") {
      if (!t.number(v, 0xFFFFFFFF) || v == 0) return fail("The PAM header has an invalid width.");
      l.width = v; have_w = true;
    } else if (key == "HEIGHT") {
      if (!t.number(v, 0xFFFFFFFF) || v == 0) return fail("The PAM header has an invalid height.");
      l.height = v; have_h = true;
    } else if (key == "DEPTH") {
      if (!t.number(v, 0xFFFFFFFF) || v == 0) return fail("The PAM header has an invalid depth.");
      l.depth = v; have_d = true;
    } else if (key == "MAXVAL") {
      if (!t.number(v, 65535) || v == 0) return fail("The PAM header has an invalid maximum value.");
      l.maxval = v; have_m = true;
    } else if (key == "TUPLTYPE") {
      // Informative only: the depth says what the samples are, as other readers take it (a
      // writer naming RGB_ALPHA over three samples still wrote three).
      t.word();
    } else {
      return fail("The PAM header has an unknown field.");
    }
    t.skip_line();
  }
  if (!have_w || !have_h || !have_d || !have_m) return fail("The PAM header is incomplete.");
  if (l.depth > 4) return bytes::unsupported("PAM images with more than four channels are not supported.");
  l.data = t.pos();
  return l;
}

std::expected<Layout, DecodeError> read_header(std::span<const uint8_t> d) {
  // The size test comes first so that d[0] to d[2] can be read.
  if (d.size() < 3 || d[0] != 'P' || d[1] < '1' || d[1] > '7') return fail("This is not a PNM file.");
  const int kind = d[1] - '0';
  if (kind == 7) return read_pam_header(d);
  if (!is_space(d[2]) && d[2] != '#') return fail("This is not a PNM file.");
  Layout l;
  Text t(d, 2);
  if (!t.number(l.width, 0xFFFFFFFF) || l.width == 0) return fail("The PNM header has an invalid width.");
  if (!t.number(l.height, 0xFFFFFFFF) || l.height == 0) return fail("The PNM header has an invalid height.");
  l.bitmap = kind == 1 || kind == 4;
  l.plain = kind <= 3;
  l.depth = (kind == 3 || kind == 6) ? 3 : 1;
  l.maxval = 1;
  // PBM has no maximum in its header, so the short circuit must keep number() from running there:
  // it would consume the first pixels.
  if (!l.bitmap && (!t.number(l.maxval, 65535) || l.maxval == 0)) {
    return fail("The PNM header has an invalid maximum value.");
  }
  // Exactly one white-space character ends the header.
  if (t.at_end() || !is_space(d[t.pos()])) {
    // A plain raster can do without it, since bit() and number() skip white space and comments
    // themselves.
    if (!l.plain) return fail("The PNM file is cut short.");
  }
  // For a plain file that stops right after its header this is one past the file size; decode_pnm
  // allows for that.
  l.data = t.pos() + 1;
  return l;
}

}  // namespace

DecodeResult decode_pnm(std::span<const uint8_t> file, const DecodeOptions&) {
  auto header = read_header(file);
  if (!header) return std::unexpected(header.error());
  const Layout& l = *header;
  const bool wide = l.maxval > 255;
  static constexpr PixelFormat formats[2][4] = {
      {PixelFormat::gray8, PixelFormat::gray_alpha8, PixelFormat::rgb8, PixelFormat::rgba8},
      {PixelFormat::gray16, PixelFormat::gray_alpha16, PixelFormat::rgb16, PixelFormat::rgba16}};
  const PixelFormat fmt = formats[wide][l.depth - 1];
  // Comes before the products below: two sides near 2^32 multiplied by the depth would not fit in
  // 64 bits.
  if (!image_size_ok(l.width, l.height, fmt)) return fail(TOO_LARGE_TEXT);

  const uint64_t samples = l.width * l.height * l.depth;
  // The comparison avoids an unsigned wrap when the offset is past the end. Nothing left then
  // fails below, as an image has at least one sample.
  const size_t left = l.data <= file.size() ? file.size() - l.data : 0;
  if (l.plain) {
    // Every plain sample takes at least one character, and numbers need a separator.
    uint64_t min_chars = l.bitmap ? samples : samples * 2 - 1;
    if (left < min_chars) return fail("The PNM file is cut short.");
  } else {
    // Raw PBM rows are padded to whole bytes: 10 pixels take 2 bytes. Checking the length before
    // make_image means a short file claiming a huge size is refused without allocating its pixels.
    uint64_t need = l.bitmap ? (l.width + 7) / 8 * l.height : samples * (wide ? 2 : 1);
    if (left < need) return fail("The PNM file is cut short.");
  }

  auto made = make_image(uint32_t(l.width), uint32_t(l.height), fmt);
  if (!made) return std::unexpected(made.error());
  Image& img = *made;
  const uint32_t target = wide ? 65535 : 255;
  const uint32_t maxval = uint32_t(l.maxval);
  // `i` counts samples, not pixels, across the whole image. Wide values are written in the
  // machine's byte order, whatever order the file had.
  auto store = [&](uint64_t i, uint32_t v) {
    if (wide) {
      uint16_t s = uint16_t(v);
      std::memcpy(img.data.data() + 2 * i, &s, 2);
    } else {
      img.data[i] = uint8_t(v);
    }
  };

  if (l.bitmap) {
    if (l.plain) {
      // Steps back to where the header's last number ended, because a comment may start there
      // instead of white space.
      Text t(file, l.data - 1);
      for (uint64_t i = 0; i < samples; ++i) {
        if (i % CANCEL_CHECK_SAMPLES == 0 && work_cancelled()) return fail(CANCELLED_TEXT);
        uint8_t b;
        if (!t.bit(b)) return fail("The PBM file has invalid pixel data.");
        img.data[i] = b ? 0 : 255;
      }
    } else {
      const uint8_t* s = file.data() + l.data;
      const uint64_t stride = (l.width + 7) / 8;
      for (uint64_t y = 0; y < l.height; ++y) {
        if (work_cancelled()) return fail(CANCELLED_TEXT);
        uint8_t* o = img.row(uint32_t(y));
        // The leftmost pixel is the highest bit: x = 9 reads byte 1 shifted by 6. Padding bits at
        // the end of a row are never read.
        for (uint64_t x = 0; x < l.width; ++x) o[x] = ((s[y * stride + x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
      }
    }
  } else if (l.plain) {
    Text t(file, l.data - 1);
    for (uint64_t i = 0; i < samples; ++i) {
      if (i % CANCEL_CHECK_SAMPLES == 0 && work_cancelled()) return fail(CANCELLED_TEXT);
      uint64_t v;
      // The limit is 32 bits rather than maxval, so a 300 under maxval 255 is accepted and clamped
      // by scale().
      if (!t.number(v, 0xFFFFFFFF)) return fail("The PNM file has invalid pixel data.");
      store(i, scale(uint32_t(v), maxval, target));
    }
  } else {
    const uint8_t* s = file.data() + l.data;
    for (uint64_t i = 0; i < samples; ++i) {
      if (i % CANCEL_CHECK_SAMPLES == 0 && work_cancelled()) return fail(CANCELLED_TEXT);
      // Wide raw samples are two bytes, most significant first.
      uint32_t v = wide ? uint32_t(bytes::be16(s + 2 * i)) : s[i];
      store(i, scale(v, maxval, target));
    }
  }

  Decoded out;
  out.full_width = img.width;
  out.full_height = img.height;
  out.image = std::move(img);
  return out;
}

// Takes RGB8; other layouts are converted first (alpha is dropped: flatten before calling).
EncodeResult encode_ppm(const Image& src, Writer& out) {
  Image converted;
  if (src.format != PixelFormat::rgb8) converted = convert_image(src, PixelFormat::rgb8);
  // Refers to the source itself when it is already RGB8, so no pixels are copied.
  const Image& img = src.format == PixelFormat::rgb8 ? src : converted;
  if (img.width == 0 || img.height == 0) return fail("The image has no pixels.");
  std::string header = "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
  if (!out.write(header.data(), header.size())) return fail(bytes::WRITE_FAILED);
  for (uint32_t y = 0; y < img.height; ++y) {
    if (work_cancelled()) return fail(CANCELLED_TEXT);
    // Rows go out one by one, so a cancel or a failed write can leave a partial file in `out`.
    if (!out.write(img.row(y), img.row_bytes())) return fail(bytes::WRITE_FAILED);
  }
  return {};
}

}  // namespace pxl
