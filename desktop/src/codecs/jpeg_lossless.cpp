// Lossless JPEG decoder: markers, Huffman tables, and the predictive decoding of each scan, row
// by row with only the previous row kept, straight into the image.
#include "codecs/jpeg_lossless.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "codecs/byte_io.hpp"
#include "codecs/exif.hpp"

namespace pxl {
namespace {

using bytes::be16;
using bytes::fail;
using bytes::unsupported;

constexpr const char* DAMAGED = "The lossless JPEG data is damaged.";

// 0xC4, 0xC8 and 0xCC lie inside the frame header range but mean other things (0xC4 defines
// Huffman tables), so they must not count as frames.
bool is_frame_marker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// A canonical Huffman table: code lengths 1-16 with their symbols.
struct Huffman {
  bool defined = false;
  int32_t max_code[18] = {};  // largest code of each length, -1 when none
  // Lets decode() turn a code into an index with one addition. With two codes of length 2 (00, 01)
  // and one of length 3 (100), offset[3] is 2 - 4 = -2, so code 4 gives symbol 2.
  int32_t offset[17] = {};    // index of the first symbol of each length minus its first code
  std::vector<uint8_t> symbols;

  // Codes of one length are consecutive, and the first code of the next length is the next free
  // code doubled. The caller must pass as many values as the counts add up to.
  bool build(const uint8_t counts[16], std::span<const uint8_t> values) {
    symbols.assign(values.begin(), values.end());
    int32_t code = 0;
    size_t k = 0;
    for (int len = 1; len <= 16; ++len) {
      offset[len] = int32_t(k) - code;
      code += counts[len - 1];
      k += counts[len - 1];
      max_code[len] = counts[len - 1] ? code - 1 : -1;
      if (code > (1 << len)) return false;  // more codes than the length allows
      code <<= 1;
    }
    max_code[17] = INT32_MAX;
    defined = true;
    return true;
  }
};

// Entropy-coded bits; stops at a marker and then reads zeros, so a damaged stream cannot run past
// its end.
class BitReader {
 public:
  BitReader(std::span<const uint8_t> d, size_t pos) : d_(d), pos_(pos) {}

  unsigned bit() {
    // The highest unread bit comes first; count_ says how many low bits of acc_ are still unread.
    if (count_ == 0) fill();
    --count_;
    return (acc_ >> count_) & 1;
  }
  unsigned bits(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // The symbol of the next Huffman code, or -1 for a code no table has.
  int decode(const Huffman& h) {
    int32_t code = int32_t(bit());
    int len = 1;
    // A code longer than the current length is larger than that length's largest code, so bits are
    // added until it fits. The -1 of an unused length is below every code, which makes the loop
    // pass over it.
    while (len <= 16 && code > h.max_code[len]) {
      code = (code << 1) | int32_t(bit());
      ++len;
    }
    if (len > 16) return -1;
    const int32_t i = h.offset[len] + code;
    if (i < 0 || size_t(i) >= h.symbols.size()) return -1;
    return h.symbols[size_t(i)];
  }
  // Drops the rest of the byte and expects a restart marker (any of the eight is taken).
  bool restart() {
    // Leftover bits are only padding up to the byte boundary. fill() may already have stepped over
    // the marker while reading ahead; in that case pos_ is behind it and no search is needed.
    count_ = 0;
    acc_ = 0;
    if (at_marker_ && marker_ >= 0xD0 && marker_ <= 0xD7) {
      at_marker_ = false;
      return true;
    }
    // Some writers pad before the marker: look for it.
    while (pos_ + 1 < d_.size()) {
      if (d_[pos_] == 0xFF && d_[pos_ + 1] >= 0xD0 && d_[pos_ + 1] <= 0xD7) {
        pos_ += 2;
        at_marker_ = false;
        return true;
      }
      // Any other real marker ends the search, so it cannot run into the next segment. FF 00 is a
      // data byte and FF FF is fill, so both are passed over.
      if (d_[pos_] == 0xFF && d_[pos_ + 1] != 0 && d_[pos_ + 1] != 0xFF) return false;
      ++pos_;
    }
    return false;
  }
  // Set once a whole byte was asked for beyond the marker or the end of the data. The zero byte
  // handed out on first meeting a marker does not count, and restart() does not clear the flag.
  bool ran_dry() const { return dry_; }
  // Where the segment after the scan starts (at its marker).
  size_t end() const { return at_marker_ ? pos_ - 2 : pos_; }

 private:
  void fill() {
    uint8_t b = 0;
    if (!at_marker_ && pos_ < d_.size()) {
      b = d_[pos_++];
      // An FF in the coded data is followed by a stuffed 00, which is dropped while the FF is
      // kept. Any other byte after it makes a marker, and from then on no more input is taken
      // until restart() clears at_marker_.
      if (b == 0xFF) {
        while (pos_ < d_.size() && d_[pos_] == 0xFF) ++pos_;  // fill bytes
        if (pos_ < d_.size() && d_[pos_] == 0) {
          ++pos_;
        } else {
          marker_ = pos_ < d_.size() ? d_[pos_] : 0;
          pos_ = std::min(pos_ + 1, d_.size());
          at_marker_ = true;
          b = 0;
        }
      }
    } else {
      dry_ = true;
    }
    acc_ = (acc_ << 8) | b;
    count_ = 8;
  }

  std::span<const uint8_t> d_;
  size_t pos_;
  uint32_t acc_ = 0;
  unsigned count_ = 0;
  bool at_marker_ = false;
  uint8_t marker_ = 0;
  bool dry_ = false;
};

struct Component {
  uint8_t id = 0;
};

struct Frame {
  unsigned precision = 0;
  uint32_t width = 0, height = 0;
  std::vector<Component> components;
};

void store_sample(Image& img, uint32_t x, uint32_t y, unsigned c, unsigned value, unsigned precision) {
  const unsigned ch = channels(img.format);
  if (bytes_per_sample(img.format) == 1) {
    img.row(y)[size_t(x) * ch + c] = uint8_t(value);
    return;
  }
  const uint32_t max = (1u << precision) - 1;
  // Scales to the full 16-bit range with rounding: at 12 bits max is 4095, so 4095 becomes 65535
  // and 2048 becomes 32776. The sample is stored in native byte order.
  const uint16_t v = uint16_t(precision == 16 ? value : (uint64_t(value) * 65535 + max / 2) / max);
  std::memcpy(img.row(y) + (size_t(x) * ch + c) * 2, &v, 2);
}

// One scan: its components (indices into the frame), the predictor and the point transform.
std::expected<void, std::string> decode_scan(std::span<const uint8_t> d, size_t& pos, const Frame& f,
                                             const std::vector<unsigned>& comps,
                                             const std::vector<const Huffman*>& tables, unsigned predictor,
                                             unsigned pt, unsigned restart_interval, Image& img) {
  const size_t n = comps.size();
  const uint32_t w = f.width, h = f.height;
  // Reconstructed samples (before the point transform) of the previous and the current row.
  std::vector<uint16_t> prev(size_t(w) * n), cur(size_t(w) * n);
  BitReader in(d, pos);
  // Counts pixels: without subsampling, one coded unit is one sample of each of the scan's
  // components.
  uint64_t mcus = 0;
  bool first_row = true;
  // The prediction where there is no neighbour is the middle of the range left after the point
  // transform: 2048 for 12 bits, or 32 for 8 bits with pt 2. The caller has checked pt <
  // precision, so the shift is never negative.
  const int32_t initial = 1 << (f.precision - pt - 1);
  for (uint32_t y = 0; y < h; ++y) {
    if (work_cancelled()) return fail(CANCELLED_TEXT);
    for (uint32_t x = 0; x < w; ++x) {
      bool fresh = false;  // the first sample after the start or a restart
      // Checked before a pixel is decoded rather than after, so no marker is expected in front of
      // the first pixel or behind the last one.
      if (restart_interval && mcus && mcus % restart_interval == 0) {
        if (!in.restart()) return fail(DAMAGED);
        // The rest of this row is predicted from the left only, as in the first row of the scan,
        // because the rows above belong to the earlier interval.
        first_row = true;
        fresh = true;
      }
      if (mcus == 0) fresh = true;
      for (size_t i = 0; i < n; ++i) {
        // The symbol is the number of extra bits that hold the difference, not the difference
        // itself.
        const int t = in.decode(*tables[i]);
        if (t < 0 || t > 16) return fail(DAMAGED);
        int32_t diff = 0;
        // Category 16 stands for exactly 32768 and has no extra bits to read.
        if (t == 16) {
          diff = 32768;
        } else if (t > 0) {
          diff = int32_t(in.bits(unsigned(t)));
          // The lower half of the values stands for negative differences: with t = 3, raw 4 to 7
          // stay as they are and raw 0 to 3 become -7 to -4.
          if (diff < (1 << (t - 1))) diff -= (1 << t) - 1;
        }
        const size_t at = size_t(x) * n + i;
        int32_t p;
        if (fresh) {
          p = initial;
        } else if (first_row) {
          p = x > 0 ? cur[at - n] : prev[at];  // a restart mid-row continues from above
        } else if (x == 0) {
          // The first column has no left neighbour, so the sample above is used whatever the
          // predictor.
          p = prev[at];
        } else {
          // Left, above, and above left. They are held signed because the differences below can be
          // negative.
          const int32_t ra = cur[at - n], rb = prev[at], rc = prev[at - n];
          switch (predictor) {
            case 1: p = ra; break;
            case 2: p = rb; break;
            case 3: p = rc; break;
            case 4: p = ra + rb - rc; break;
            case 5: p = ra + ((rb - rc) >> 1); break;
            case 6: p = rb + ((ra - rc) >> 1); break;
            // Predictor 7; the caller has already refused anything outside 1 to 7.
            default: p = (ra + rb) >> 1; break;
          }
        }
        // Sums wrap modulo 65536, as the format defines: 40000 + 32768 gives 7232.
        cur[at] = uint16_t((p + diff) & 0xFFFF);
        // Only the stored value is shifted by the point transform. cur keeps the unshifted sample,
        // because later predictions are made from it.
        store_sample(img, x, y, comps[i], (unsigned(cur[at]) << pt) & 0xFFFF, f.precision);
      }
      ++mcus;
    }
    // Missing data reads as zeros, which may still decode as valid codes, so running out is
    // checked after each row.
    if (in.ran_dry()) return fail("The lossless JPEG file is cut short.");
    first_row = false;
    // The finished row becomes the one above; the older buffer is fully overwritten by the next
    // row.
    std::swap(prev, cur);
  }
  pos = in.end();
  return {};
}

}  // namespace

// Hops from segment to segment by their lengths without decoding anything. It starts behind the
// two-byte start marker, which it does not check.
uint8_t jpeg_frame_marker(std::span<const uint8_t> d) {
  size_t pos = 2;
  while (pos + 4 <= d.size()) {
    if (d[pos] != 0xFF) return 0;
    const uint8_t m = d[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (is_frame_marker(m)) return m;
    if (m == 0xDA || m == 0xD9) return 0;
    // These markers stand alone, with no length field behind them.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      pos += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 puts
    // the next one at 20. Even a length of 0 moves on by 2, so the loop ends.
    pos += 2 + be16(&d[pos + 2]);
  }
  return 0;
}

// Tables, frame and restart interval gather in one loop over the segments, and each scan uses what
// has been set by then. Scans write their components into the same image. Data that stops without
// an end marker is accepted if a scan was decoded.
DecodeResult decode_jpeg_lossless(std::span<const uint8_t> d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return fail("This is not a JPEG file.");
  std::array<Huffman, 4> tables;
  Frame frame;
  Decoded out;
  unsigned restart_interval = 0;
  bool have_frame = false;
  size_t scans = 0;
  size_t pos = 2;
  for (;;) {
    while (pos < d.size() && d[pos] != 0xFF) ++pos;  // stray bytes between segments
    while (pos + 1 < d.size() && d[pos + 1] == 0xFF) ++pos;
    if (pos + 2 > d.size()) break;
    const uint8_t m = d[pos + 1];
    pos += 2;
    if (m == 0xD9) break;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
    if (pos + 2 > d.size()) return fail("The lossless JPEG file is cut short.");
    const size_t len = be16(&d[pos]);
    // The length includes its own two bytes, so a value below 2 would make len - 2 wrap around.
    if (len < 2 || pos + len > d.size()) return fail("The lossless JPEG file is cut short.");
    std::span<const uint8_t> seg = d.subspan(pos + 2, len - 2);
    // Moved on before the segment is handled, so for a scan header pos is already at the first
    // coded byte, where decode_scan starts reading.
    pos += len;

    if (m == 0xC4) {
      size_t i = 0;
      while (i < seg.size()) {
        // One segment may hold several tables, each with a byte for class and slot, 16 counts, and
        // then the symbols.
        if (seg.size() - i < 17) return fail(DAMAGED);
        const uint8_t tc = seg[i] >> 4, th = seg[i] & 15;
        const uint8_t* counts = &seg[i + 1];
        size_t total = 0;
        for (int k = 0; k < 16; ++k) total += counts[k];
        if (th > 3 || total > 256 || seg.size() - i - 17 < total) return fail(DAMAGED);
        // Lossless scans use the first class of tables only; others are skipped.
        if (tc == 0 && !tables[th].build(counts, seg.subspan(i + 17, total))) return fail(DAMAGED);
        i += 17 + total;
      }
    } else if (m == 0xC3) {
      // A second frame header is refused: the image already exists, and the components would be
      // appended to the first frame's.
      if (have_frame || seg.size() < 6) return fail(DAMAGED);
      frame.precision = seg[0];
      frame.height = be16(&seg[1]);
      frame.width = be16(&seg[3]);
      const unsigned nf = seg[5];
      if (frame.precision < 2 || frame.precision > 16) return fail("The lossless JPEG sample precision is invalid.");
      if (frame.width == 0) return fail("The lossless JPEG image has no pixels.");
      if (frame.height == 0) return unsupported("Lossless JPEG files that give their height at the end are not supported.");
      if (nf < 1 || nf > 4) return unsupported("Lossless JPEG files with this many components are not supported.");
      if (seg.size() < 6 + 3 * nf) return fail(DAMAGED);
      for (unsigned c = 0; c < nf; ++c) {
        // 0x11 is one sample each way; decode_scan relies on it by reading one sample per
        // component for each pixel.
        if (seg[6 + 3 * c + 1] != 0x11) return unsupported("Subsampled lossless JPEG files are not supported.");
        frame.components.push_back({seg[6 + 3 * c]});
      }
      static constexpr PixelFormat formats[2][4] = {
          {PixelFormat::gray8, PixelFormat::gray_alpha8, PixelFormat::rgb8, PixelFormat::rgba8},
          {PixelFormat::gray16, PixelFormat::gray_alpha16, PixelFormat::rgb16, PixelFormat::rgba16}};
      auto img = make_image(frame.width, frame.height, formats[frame.precision > 8][nf - 1]);
      if (!img) return std::unexpected(img.error());
      out.image = std::move(*img);
      out.full_width = frame.width;
      out.full_height = frame.height;
      have_frame = true;
    } else if (is_frame_marker(m)) {
      return unsupported("This JPEG process is not supported.");
    } else if (m == 0xDD) {
      if (seg.size() < 2) return fail(DAMAGED);
      // An interval of 0 turns restarts off.
      restart_interval = be16(seg.data());
    } else if (m == 0xE1) {
      if (seg.size() >= 6 && std::memcmp(seg.data(), "Exif\0\0", 6) == 0) out.orientation = exif_orientation(seg);
    } else if (m == 0xDA) {
      if (!have_frame) return fail(DAMAGED);
      if (seg.empty()) return fail(DAMAGED);
      // Each component is coded in one scan; more scans only make the picture cost again.
      if (scans == frame.components.size()) return fail("The lossless JPEG file has more scans than components.");
      const unsigned ns = seg[0];
      if (ns < 1 || ns > frame.components.size() || seg.size() < 1 + 2 * ns + 3) return fail(DAMAGED);
      std::vector<unsigned> comps;
      std::vector<const Huffman*> used;
      for (unsigned s = 0; s < ns; ++s) {
        const uint8_t id = seg[1 + 2 * s], td = seg[2 + 2 * s] >> 4;
        unsigned index = 0;
        while (index < frame.components.size() && frame.components[index].id != id) ++index;
        // The table must be defined by now. The pointers kept in used stay valid because the array
        // of tables never moves.
        if (index == frame.components.size() || td > 3 || !tables[td].defined) return fail(DAMAGED);
        comps.push_back(index);
        used.push_back(&tables[td]);
      }
      // Lossless scans reuse header fields of the other JPEG processes: the predictor sits right
      // after the component list, and the point transform is the low half of the last byte.
      const unsigned predictor = seg[1 + 2 * ns], pt = seg[3 + 2 * ns] & 15;
      if (predictor < 1 || predictor > 7 || pt >= frame.precision) return fail(DAMAGED);
      auto scan = decode_scan(d, pos, frame, comps, used, predictor, pt, restart_interval, out.image);
      if (!scan) return std::unexpected(scan.error());
      ++scans;
    }
  }
  if (scans == 0) return fail("The lossless JPEG file holds no image data.");
  return out;
}

}  // namespace pxl
