// Colour profiles: what a decoder found in the file, the conversion of decoded pixels to sRGB
// through Little CMS, and the CMYK-to-sRGB row conversion that CMYK decoders share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/image.hpp"

namespace pxl {

// What a file says about its colours. Empty means sRGB: either the file says nothing, which is
// read as sRGB, or it names sRGB in a way the decoder already recognised (PNG's sRGB chunk).
struct ColourProfile {
  std::vector<uint8_t> icc;  // an embedded ICC profile, as stored
  // A PNG's gAMA (the file gamma, such as 0.45455) and cHRM (white, red, green and blue as x, y
  // pairs), kept only when the file has neither iCCP nor sRGB and they do not describe sRGB.
  std::optional<double> gamma;
  std::optional<std::array<double, 8>> chromaticities;
  // The HDR transfer functions a coded colour description (CICP, as in HEIF's nclx) may name
  // instead of a gamma; reference white (203 cd/m2) becomes sRGB white, brighter light clips.
  enum class Transfer : uint8_t { standard, pq, hlg };
  Transfer transfer = Transfer::standard;

  bool empty() const {
    return icc.empty() && !gamma && !chromaticities && transfer == Transfer::standard;
  }
};

// The description of a coded colour space (ITU-T H.273 colour primaries and transfer
// characteristics, as HEIF's nclx and AV1 carry them). Empty for sRGB, for unspecified values and
// for values it does not know (read as sRGB). BT.709-family transfers count as sRGB's curve, as
// image viewers show them.
ColourProfile colour_from_cicp(int primaries, int transfer);

// Converts the pixels from `profile` to sRGB in place, in the image's own precision (8-bit,
// 16-bit or float), with the perceptual intent and black-point compensation. Nothing happens
// when the profile is empty, describes sRGB (judged by what it does, not by its name), is
// damaged, or does not fit the image's channels. Returns whether the pixels were converted.
// Cancelled work ends it with WorkCancelled.
bool convert_to_srgb(Image& img, const ColourProfile& profile);

// How a decoder holds one row of CMYK samples.
struct CmykLayout {
  bool inverted = false;  // Adobe's CMYK JPEGs store 255 minus the ink
  bool wide = false;      // 16-bit samples (native byte order), else 8-bit
  bool alpha = false;     // a fifth sample, straight alpha, carried over unchanged
};

// Turns CMYK rows into sRGB rows of the same depth (RGB, or RGBA with alpha) through the file's
// own profile, or through the standard CMYK profile compiled into the program (coated offset
// printing, FOGRA39) when the file has none or one that is damaged or not CMYK.
class CmykToSrgb {
 public:
  CmykToSrgb(std::span<const uint8_t> icc, CmykLayout layout);
  ~CmykToSrgb();
  CmykToSrgb(const CmykToSrgb&) = delete;
  CmykToSrgb& operator=(const CmykToSrgb&) = delete;

  PixelFormat output_format() const;
  // `pixels` CMYK(A) samples in, as many RGB(A) pixels out; the buffers must not overlap.
  void convert(const uint8_t* cmyk, uint8_t* out, uint32_t pixels) const;

 private:
  void* transform_ = nullptr;  // an lcms transform; null only if even the standard one failed
  CmykLayout layout_;
};

// The standard CMYK profile's bytes (for tests and tools that want to use the same one).
std::span<const uint8_t> standard_cmyk_profile();

}  // namespace pxl
