// farbfeld decoder: the 16-bit big-endian RGBA format of suckless, read into RGBA16.
#include <cstring>

#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"

namespace pxl {

// Signature, dimensions and data length are all checked before the picture is allocated, then each
// sample is turned from big-endian into the machine's own byte order. A failed check or a cancel
// returns an error text and no image.
DecodeResult decode_farbfeld(std::span<const uint8_t> file, const DecodeOptions&) {
  using bytes::fail;
  if (file.size() < 16 || std::memcmp(file.data(), "farbfeld", 8) != 0) {
    return fail("This is not a farbfeld file.");
  }
  const uint32_t w = bytes::be32(file.data() + 8), h = bytes::be32(file.data() + 12);
  if (w == 0 || h == 0) return fail("The farbfeld image has no pixels.");
  if (!image_size_ok(w, h, PixelFormat::rgba16)) return fail(TOO_LARGE_TEXT);
  const uint64_t samples = uint64_t(w) * h * 4;
  // The 16-byte header is known to be there, so the subtraction can't wrap. A 2 x 1 image has 8
  // samples and needs 16 bytes here; extra bytes are ignored.
  if (file.size() - 16 < samples * 2) return fail("The farbfeld file is cut short.");
  auto made = make_image(w, h, PixelFormat::rgba16);
  if (!made) return std::unexpected(made.error());
  const uint8_t* s = file.data() + 16;
  uint8_t* o = made->data.data();
  for (uint64_t i = 0; i < samples; ++i) {
    if (i % CANCEL_CHECK_SAMPLES == 0 && work_cancelled()) return fail(CANCELLED_TEXT);
    uint16_t v = bytes::be16(s + 2 * i);
    std::memcpy(o + 2 * i, &v, 2);
  }
  Decoded out;
  out.full_width = w;
  out.full_height = h;
  out.image = std::move(*made);
  return out;
}

}  // namespace pxl
