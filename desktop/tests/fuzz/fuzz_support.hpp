// Checks shared by the own codecs' libFuzzer targets: a decoded image holds exactly its rows,
// and what an encoder writes from it reads back the same.
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/codec.hpp"

namespace pxl::fuzz {

inline void check_decoded(const DecodeResult& r) {
  if (!r) {
    if (r.error().empty()) __builtin_trap();  // every failure is a sentence
    return;
  }
  const Image& img = r->image;
  if (img.width == 0 || img.height == 0) __builtin_trap();
  if (img.data.size() != img.row_bytes() * img.height) __builtin_trap();
  if (img.data.size() > MAX_IMAGE_BYTES) __builtin_trap();
}

using EncodeFn = EncodeResult (*)(const Image&, Writer&);
using DecodeFn = DecodeResult (*)(std::span<const uint8_t>, const DecodeOptions&);

// Encodes `src` as `layout`, decodes it again and traps on any difference (colours only when
// every alpha is zero, which readers may take for an unused field). Small images only, to keep
// the fuzzer fast.
inline void check_round_trip(const DecodeResult& r, EncodeFn encode, DecodeFn decode, PixelFormat layout,
                             bool exact = true) {
  if (!r || uint64_t(r->image.width) * r->image.height > (1u << 16)) return;
  Image prepared = convert_image(r->image, layout);
  MemoryWriter out;
  auto enc = encode(prepared, out);
  if (!enc) return;  // a size the format cannot hold; the message is checked elsewhere
  auto back = decode(out.bytes, {});
  if (!back) __builtin_trap();
  if (back->image.width != prepared.width || back->image.height != prepared.height) __builtin_trap();
  if (!exact) return;
  Image a = convert_image(prepared, PixelFormat::rgba8), b = convert_image(back->image, PixelFormat::rgba8);
  bool alpha_used = false;
  for (size_t i = 3; i < a.data.size(); i += 4) alpha_used |= a.data[i] != 0;
  for (size_t i = 0; i < a.data.size(); ++i) {
    if (i % 4 == 3 && !alpha_used) continue;
    if (a.data[i] != b.data[i]) __builtin_trap();
  }
}

// The library-backed decoders: at full size and at the reduced size thumbnails ask for, a decoded
// image holds exactly its rows, and its colour profile, whatever the file put there, is applied
// or ignored without harm.
inline void check_decode_with_profile(DecodeFn decode, std::span<const uint8_t> bytes) {
  for (uint32_t hint : {0u, 112u}) {
    auto result = decode(bytes, hint ? DecodeOptions::at_least(hint) : DecodeOptions{});
    if (!result) continue;
    Image& img = result->image;
    const size_t size = img.row_bytes() * img.height;
    if (img.data.size() != size) __builtin_trap();
    convert_to_srgb(img, result->profile);
    if (img.data.size() != size) __builtin_trap();
  }
}

inline PixelFormat rgb_or_rgba(const DecodeResult& r) {
  return r && r->image.has_alpha() ? PixelFormat::rgba8 : PixelFormat::rgb8;
}

}  // namespace pxl::fuzz
