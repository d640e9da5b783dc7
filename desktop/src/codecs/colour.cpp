// Colour conversion through Little CMS. Every profile problem ends in "leave the pixels as they
// are" (or, for CMYK, "use the standard profile"): a profile never fails a conversion.
#include "codecs/colour.hpp"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

extern "C" {
// The standard CMYK profile, compiled in by the build (desktop/profiles).
extern const uint8_t pxl_cmyk_profile_begin[];
extern const uint8_t pxl_cmyk_profile_end[];
}

namespace pxl {
namespace {

struct ProfileClose {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformDelete {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
struct CurveFree {
  void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
using Profile = std::unique_ptr<void, ProfileClose>;
using Transform = std::unique_ptr<void, TransformDelete>;
using Curve = std::unique_ptr<cmsToneCurve, CurveFree>;

// The sRGB transfer function as an ICC parametric curve (type 4).
Curve srgb_curve() {
  const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return Curve(cmsBuildParametricToneCurve(nullptr, 4, p));
}

// sRGB itself, or for gray images a gray profile with sRGB's tone curve, so that gray stays gray.
Profile srgb_profile(bool gray) {
  if (!gray) return Profile(cmsCreate_sRGBProfile());
  Curve curve = srgb_curve();
  if (!curve) return nullptr;
  return Profile(cmsCreateGrayProfile(cmsD50_xyY(), curve.get()));
}

bool plausible_gamma(double g) { return std::isfinite(g) && g >= 0.05 && g <= 20.0; }

bool plausible_chromaticities(const std::array<double, 8>& c) {
  for (size_t i = 0; i < c.size(); ++i) {
    if (!std::isfinite(c[i]) || c[i] < 0.0 || c[i] > 1.0) return false;
    if (i % 2 == 1 && c[i] <= 0.0) return false;  // y divides
  }
  return true;
}

// SMPTE ST 2084 (PQ) to light, with reference white (203 of 10000 cd/m2) at 1.
double pq_to_linear(double v) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
               c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(std::clamp(v, 0.0, 1.0), 1.0 / m2);
  const double nits = 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
  return std::min(nits / 203.0, 1.0);
}

// ARIB STD-B67 (HLG) to light with the reference display's system gamma (1.2), reference white
// (signal 0.75) at 1.
double hlg_to_linear(double v) {
  const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
  auto scene = [&](double e) {
    e = std::clamp(e, 0.0, 1.0);
    return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
  };
  return std::min(std::pow(scene(v), 1.2) / std::pow(scene(0.75), 1.2), 1.0);
}

Curve tabulated_curve(double (*f)(double)) {
  constexpr int N = 4096;
  std::vector<cmsFloat32Number> table(N);
  for (int i = 0; i < N; ++i) table[i] = cmsFloat32Number(f(double(i) / (N - 1)));
  return Curve(cmsBuildTabulatedToneCurveFloat(nullptr, N, table.data()));
}

// A profile made from a description (PNG's gAMA and cHRM, or a coded colour space): what is
// missing is taken from sRGB.
Profile profile_from_description(const ColourProfile& p, bool gray) {
  Curve curve;
  if (p.transfer == ColourProfile::Transfer::pq) {
    curve = tabulated_curve(pq_to_linear);
  } else if (p.transfer == ColourProfile::Transfer::hlg) {
    curve = tabulated_curve(hlg_to_linear);
  } else if (p.gamma) {
    if (!plausible_gamma(*p.gamma)) return nullptr;
    curve.reset(cmsBuildGamma(nullptr, 1.0 / *p.gamma));
  } else {
    curve = srgb_curve();
  }
  if (!curve) return nullptr;
  if (gray) return Profile(cmsCreateGrayProfile(cmsD50_xyY(), curve.get()));
  std::array<double, 8> c = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  if (p.chromaticities) {
    if (!plausible_chromaticities(*p.chromaticities)) return nullptr;
    c = *p.chromaticities;
  }
  const cmsCIExyY white = {c[0], c[1], 1.0};
  const cmsCIExyYTRIPLE primaries = {{c[2], c[3], 1.0}, {c[4], c[5], 1.0}, {c[6], c[7], 1.0}};
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return Profile(cmsCreateRGBProfile(&white, &primaries, curves));
}

Profile open_source(const ColourProfile& p, bool gray) {
  if (!p.icc.empty()) {
    if (p.icc.size() > UINT32_MAX) return nullptr;
    return Profile(cmsOpenProfileFromMem(p.icc.data(), cmsUInt32Number(p.icc.size())));
  }
  return profile_from_description(p, gray);
}

// lcms's description of one of our layouts.
cmsUInt32Number lcms_type(PixelFormat f) {
  switch (f) {
    case PixelFormat::gray8: return TYPE_GRAY_8;
    case PixelFormat::gray_alpha8: return TYPE_GRAYA_8;
    case PixelFormat::rgb8: return TYPE_RGB_8;
    case PixelFormat::rgba8: return TYPE_RGBA_8;
    case PixelFormat::gray16: return TYPE_GRAY_16;
    case PixelFormat::gray_alpha16: return TYPE_GRAYA_16;
    case PixelFormat::rgb16: return TYPE_RGB_16;
    case PixelFormat::rgba16: return TYPE_RGBA_16;
    case PixelFormat::rgb32f: return TYPE_RGB_FLT;
    case PixelFormat::rgba32f: return TYPE_RGBA_FLT;
  }
  return 0;
}

// How far a profile may stray from sRGB and still count as sRGB: two 8-bit levels, below what
// the eye sees and about the spread among the sRGB profiles in circulation (the steep start of
// the sRGB curve turns tiny differences in a profile's primaries into a level or two).
constexpr double SRGB_TOLERANCE = 2.0 / 255.0;

// The primaries of lcms's own sRGB profile (XYZ, adapted to D50), one row each.
constexpr double SRGB_PRIMARIES[3][3] = {{0.4360412516, 0.2224845402, 0.0139201875},
                                         {0.3851129108, 0.7169050786, 0.0970672387},
                                         {0.1430458376, 0.0606103812, 0.7139125738}};

constexpr float TEST_LEVELS[] = {0.0f, 0.05f, 0.2f, 0.4f, 0.6f, 0.8f, 0.95f, 1.0f};

double srgb_encode(double linear) {
  const double v = std::clamp(linear, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// The inverse of a 3 x 3 matrix given as rows; false when it has none.
bool invert(const double m[3][3], double out[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  return true;
}

// A plain matrix-shaper profile (primaries and tone curves, no tables) is judged from its tags,
// in microseconds: each test colour goes through its curves and primaries and back through
// sRGB's. Nothing when the profile is not of that kind.
std::optional<bool> shaper_describes_srgb(void* profile, bool gray) {
  if (!cmsIsMatrixShaper(profile) || cmsIsCLUT(profile, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT)) {
    return std::nullopt;
  }
  if (gray) {
    auto* curve = static_cast<cmsToneCurve*>(cmsReadTag(profile, cmsSigGrayTRCTag));
    if (!curve) return std::nullopt;
    for (int i = 0; i <= 32; ++i) {
      const double x = i / 32.0;
      if (!(std::fabs(srgb_encode(cmsEvalToneCurveFloat(curve, float(x))) - x) <= SRGB_TOLERANCE)) return false;
    }
    return true;
  }
  const cmsTagSignature primary_tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  const cmsTagSignature curve_tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  cmsToneCurve* curves[3];
  double to_xyz[3][3];  // rows X, Y, Z; a column per primary
  for (int c = 0; c < 3; ++c) {
    auto* xyz = static_cast<cmsCIEXYZ*>(cmsReadTag(profile, primary_tags[c]));
    curves[c] = static_cast<cmsToneCurve*>(cmsReadTag(profile, curve_tags[c]));
    if (!xyz || !curves[c]) return std::nullopt;
    to_xyz[0][c] = xyz->X;
    to_xyz[1][c] = xyz->Y;
    to_xyz[2][c] = xyz->Z;
  }
  double srgb_to_xyz[3][3], from_xyz[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) srgb_to_xyz[r][c] = SRGB_PRIMARIES[c][r];
  }
  if (!invert(srgb_to_xyz, from_xyz)) return std::nullopt;
  for (float r : TEST_LEVELS) {
    for (float g : TEST_LEVELS) {
      for (float b : TEST_LEVELS) {
        const float in[3] = {r, g, b};
        double linear[3], xyz[3];
        for (int c = 0; c < 3; ++c) linear[c] = cmsEvalToneCurveFloat(curves[c], in[c]);
        for (int k = 0; k < 3; ++k) {
          xyz[k] = to_xyz[k][0] * linear[0] + to_xyz[k][1] * linear[1] + to_xyz[k][2] * linear[2];
        }
        for (int c = 0; c < 3; ++c) {
          const double back = from_xyz[c][0] * xyz[0] + from_xyz[c][1] * xyz[1] + from_xyz[c][2] * xyz[2];
          if (!(std::fabs(srgb_encode(back) - in[c]) <= SRGB_TOLERANCE)) return false;
        }
      }
    }
  }
  return true;
}

// Any other profile (tables) goes through a real transform, which costs a millisecond or two.
bool transform_describes_srgb(void* source, void* srgb, bool gray) {
  const cmsUInt32Number type = gray ? TYPE_GRAY_FLT : TYPE_RGB_FLT;
  Transform t(cmsCreateTransform(source, type, srgb, type, INTENT_RELATIVE_COLORIMETRIC,
                                 cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
  if (!t) return false;
  std::vector<float> in;
  if (gray) {
    for (int i = 0; i <= 32; ++i) in.push_back(float(i) / 32.0f);
  } else {
    for (float r : TEST_LEVELS) {
      for (float g : TEST_LEVELS) {
        for (float b : TEST_LEVELS) in.insert(in.end(), {r, g, b});
      }
    }
  }
  std::vector<float> out(in.size());
  cmsDoTransform(t.get(), in.data(), out.data(), cmsUInt32Number(in.size() / (gray ? 1 : 3)));
  for (size_t i = 0; i < in.size(); ++i) {
    if (!(std::fabs(out[i] - in[i]) <= SRGB_TOLERANCE)) return false;
  }
  return true;
}

}  // namespace

bool convert_to_srgb(Image& img, const ColourProfile& profile) {
  if (profile.empty() || img.data.empty()) return false;
  const bool gray = channels(img.format) <= 2;
  Profile source = open_source(profile, gray);
  if (!source) return false;
  // As a number: a damaged header may hold a value the enumeration does not name.
  const uint32_t space = cmsGetColorSpace(source.get());
  if (space != uint32_t(gray ? cmsSigGrayData : cmsSigRgbData)) return false;
  // Whether the profile describes sRGB is judged by what it does, not by its name: many different
  // files describe sRGB, and some name themselves otherwise.
  std::optional<bool> is_srgb = shaper_describes_srgb(source.get(), gray);
  if (is_srgb == true) return false;
  Profile srgb = srgb_profile(gray);
  if (!srgb) return false;
  if (!is_srgb && transform_describes_srgb(source.get(), srgb.get(), gray)) return false;
  const cmsUInt32Number type = lcms_type(img.format);
  // Default flags keep lcms's optimised paths (for 8-bit, precomputed tables in fixed point).
  Transform t(cmsCreateTransform(source.get(), type, srgb.get(), type, INTENT_PERCEPTUAL,
                                 cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_COPY_ALPHA));
  if (!t) return false;
  // In place (same layout in and out), in bands of rows so that a cancel is seen between them.
  constexpr uint32_t BAND = 64;
  for (uint32_t y = 0; y < img.height; y += BAND) {
    if (work_cancelled()) throw WorkCancelled();
    const uint32_t rows = std::min(BAND, img.height - y);
    cmsDoTransform(t.get(), img.row(y), img.row(y), cmsUInt32Number(uint64_t(img.width) * rows));
  }
  return true;
}

ColourProfile colour_from_cicp(int primaries, int transfer) {
  // White, red, green and blue as x, y pairs (H.273 table 2).
  constexpr double D65[2] = {0.3127, 0.3290};
  auto with_d65 = [&](double rx, double ry, double gx, double gy, double bx, double by) {
    return std::array<double, 8>{D65[0], D65[1], rx, ry, gx, gy, bx, by};
  };
  ColourProfile p;
  switch (primaries) {
    case 4: p.chromaticities = {0.310, 0.316, 0.67, 0.33, 0.21, 0.71, 0.14, 0.08}; break;   // BT.470 M
    case 5: p.chromaticities = with_d65(0.64, 0.33, 0.29, 0.60, 0.15, 0.06); break;         // BT.601 625
    case 6:
    case 7: p.chromaticities = with_d65(0.630, 0.340, 0.310, 0.595, 0.155, 0.070); break;   // BT.601 525
    case 8: p.chromaticities = {0.310, 0.316, 0.681, 0.319, 0.243, 0.692, 0.145, 0.049}; break;  // film
    case 9: p.chromaticities = with_d65(0.708, 0.292, 0.170, 0.797, 0.131, 0.046); break;   // BT.2020
    case 11: p.chromaticities = {0.314, 0.351, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060}; break;  // DCI-P3
    case 12: p.chromaticities = with_d65(0.680, 0.320, 0.265, 0.690, 0.150, 0.060); break;  // Display P3
    case 22: p.chromaticities = with_d65(0.630, 0.340, 0.295, 0.605, 0.155, 0.077); break;  // EBU 3213
    default: break;  // 1 (BT.709 = sRGB), 2 (unspecified) and unknown values
  }
  switch (transfer) {
    case 4: p.gamma = 1 / 2.2; break;
    case 5: p.gamma = 1 / 2.8; break;
    case 8: p.gamma = 1.0; break;
    case 16: p.transfer = ColourProfile::Transfer::pq; break;
    case 18: p.transfer = ColourProfile::Transfer::hlg; break;
    default: break;  // 13 (sRGB), the BT.709 family, unspecified and unknown values
  }
  return p;
}

std::span<const uint8_t> standard_cmyk_profile() {
  return {pxl_cmyk_profile_begin, size_t(pxl_cmyk_profile_end - pxl_cmyk_profile_begin)};
}

CmykToSrgb::CmykToSrgb(std::span<const uint8_t> icc, CmykLayout layout) : layout_(layout) {
  cmsUInt32Number in = layout.wide ? (layout.inverted ? TYPE_CMYK_16_REV : TYPE_CMYK_16)
                                   : (layout.inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8);
  if (layout.alpha) in |= EXTRA_SH(1);
  const PixelFormat out_format = output_format();
  Profile srgb = srgb_profile(false);
  if (!srgb) return;
  auto make = [&](std::span<const uint8_t> bytes) -> void* {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
    Profile source(cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size())));
    if (!source || uint32_t(cmsGetColorSpace(source.get())) != uint32_t(cmsSigCmykData)) return nullptr;
    return cmsCreateTransform(source.get(), in, srgb.get(), lcms_type(out_format), INTENT_PERCEPTUAL,
                              cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_COPY_ALPHA);
  };
  transform_ = make(icc);
  if (!transform_) transform_ = make(standard_cmyk_profile());
}

CmykToSrgb::~CmykToSrgb() {
  if (transform_) cmsDeleteTransform(transform_);
}

PixelFormat CmykToSrgb::output_format() const {
  if (layout_.wide) return layout_.alpha ? PixelFormat::rgba16 : PixelFormat::rgb16;
  return layout_.alpha ? PixelFormat::rgba8 : PixelFormat::rgb8;
}

namespace {

// The last resort when no profile could be used at all: ink multiplied out.
template <class T>
void naive_cmyk(const T* s, T* d, uint32_t pixels, bool inverted, bool alpha, uint32_t max) {
  const unsigned in_step = alpha ? 5 : 4, out_step = alpha ? 4 : 3;
  for (uint32_t x = 0; x < pixels; ++x, s += in_step, d += out_step) {
    uint32_t v[4];
    for (int c = 0; c < 4; ++c) v[c] = inverted ? s[c] : max - s[c];  // amount of paper left
    for (int c = 0; c < 3; ++c) d[c] = T((uint64_t(v[c]) * v[3] + max / 2) / max);
    if (alpha) d[3] = s[4];
  }
}

}  // namespace

void CmykToSrgb::convert(const uint8_t* cmyk, uint8_t* out, uint32_t pixels) const {
  if (transform_) {
    cmsDoTransform(transform_, cmyk, out, pixels);
    return;
  }
  if (layout_.wide) {
    naive_cmyk(reinterpret_cast<const uint16_t*>(cmyk), reinterpret_cast<uint16_t*>(out), pixels,
               layout_.inverted, layout_.alpha, 65535u);
  } else {
    naive_cmyk(cmyk, out, pixels, layout_.inverted, layout_.alpha, 255u);
  }
}

}  // namespace pxl
