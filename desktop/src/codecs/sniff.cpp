// Signature sniffing, extension lookup and decoder dispatch.
#include <cstring>

#include "codecs/codec.hpp"
#include "codecs/heif_brand.hpp"

namespace pxl {
namespace {

// Decides which image format a buffer holds and passes it to the matching decoder. The kind comes
// from the leading bytes or, separately, from a file extension; both lookups return nullopt when
// nothing matches, and TGA is reachable through the extension alone. The caller then gives the
// kind to decode_image or count_frames. decode_image is also where the size and cancel exceptions
// thrown inside decoders become ordinary error texts.
bool starts(std::span<const uint8_t> h, const char* sig, size_t n, size_t at = 0) {
  return h.size() >= at + n && std::memcmp(h.data() + at, sig, n) == 0;
}

}  // namespace

std::optional<ImageKind> sniff_signature(std::span<const uint8_t> h) {
  if (starts(h, "\xFF\xD8\xFF", 3)) return ImageKind::jpeg;
  if (starts(h, "\x89PNG\r\n\x1A\n", 8)) return ImageKind::png;
  if (starts(h, "GIF87a", 6) || starts(h, "GIF89a", 6)) return ImageKind::gif;
  if (starts(h, "RIFF", 4) && starts(h, "WEBP", 4, 8)) return ImageKind::webp;
  // Lengths are passed by hand because these signatures contain zero bytes, where strlen would
  // stop. The "+" forms are BigTIFF, in either byte order.
  if (starts(h, "II*\0", 4) || starts(h, "MM\0*", 4) || starts(h, "II+\0", 4) ||
      starts(h, "MM\0+", 4)) {
    return ImageKind::tiff;
  }
  if (starts(h, "\x76\x2F\x31\x01", 4)) return ImageKind::exr;
  if (starts(h, "qoif", 4)) return ImageKind::qoi;
  if (starts(h, "farbfeld", 8)) return ImageKind::farbfeld;
  if (starts(h, "DDS ", 4)) return ImageKind::dds;
  if (heif_brand(h)) return ImageKind::heif;
  if (starts(h, "#?RADIANCE", 10) || starts(h, "#?RGBE", 6)) return ImageKind::hdr;
  // Plain bitmaps and OS/2 bitmap arrays (an array entry's own header follows at 14); icons and
  // pointers ("CI", "IC"...) are not read. "BM" alone is weak evidence; require a plausible
  // header size too.
  if (starts(h, "BA", 2) && starts(h, "BM", 2, 14)) return ImageKind::bmp;
  if (starts(h, "BM", 2) && h.size() >= 18) {
    // The size test above covers h[17]. The top byte is cast first so that its shift by 24 stays
    // out of an int's sign bit.
    uint32_t hs = h[14] | (h[15] << 8) | (h[16] << 16) | (uint32_t(h[17]) << 24);
    if (hs == 12 || (hs >= 16 && hs <= 64 && hs % 4 == 0) || hs == 108 || hs == 124) {
      return ImageKind::bmp;
    }
  }
  // These four bytes are weak evidence, so the image count at offset 4 must be nonzero too;
  // otherwise the checks go on below.
  if (starts(h, "\0\0\1\0", 4) || starts(h, "\0\0\2\0", 4)) {
    if (h.size() >= 6 && (h[4] | h[5]) != 0) return ImageKind::ico;
  }
  // "P6" followed by a newline passes, while text such as "PNG" fails at the digit.
  if (h.size() >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7' &&
      (h[2] == ' ' || h[2] == '\t' || h[2] == '\n' || h[2] == '\r' || h[2] == '#')) {
    return ImageKind::pnm;
  }
  return std::nullopt;
}

// The comparison is exact: callers pass lower case without the dot, as "JPG" or ".jpg" gives
// nullopt.
std::optional<ImageKind> kind_from_extension(std::string_view e) {
  if (e == "jpg" || e == "jpeg" || e == "jpe" || e == "jfif") return ImageKind::jpeg;
  if (e == "png" || e == "apng") return ImageKind::png;
  if (e == "gif") return ImageKind::gif;
  if (e == "webp") return ImageKind::webp;
  if (e == "bmp" || e == "dib") return ImageKind::bmp;
  if (e == "ico" || e == "cur") return ImageKind::ico;
  if (e == "tif" || e == "tiff") return ImageKind::tiff;
  if (e == "tga") return ImageKind::tga;
  if (e == "pbm" || e == "pgm" || e == "ppm" || e == "pnm" || e == "pam") return ImageKind::pnm;
  if (e == "qoi") return ImageKind::qoi;
  if (e == "hdr") return ImageKind::hdr;
  if (e == "exr") return ImageKind::exr;
  if (e == "dds") return ImageKind::dds;
  if (e == "ff") return ImageKind::farbfeld;
  if (e == "heic" || e == "heif" || e == "hif" || e == "avif" || e == "heics" || e == "heifs" ||
      e == "avifs") {
    return ImageKind::heif;
  }
  return std::nullopt;
}

namespace {

DecodeResult decode_kind(ImageKind kind, std::span<const uint8_t> file, const DecodeOptions& opt) {
  switch (kind) {
    case ImageKind::jpeg: return decode_jpeg(file, opt);
    case ImageKind::png: return decode_png(file, opt);
    case ImageKind::gif: return decode_gif(file, opt);
    case ImageKind::webp: return decode_webp(file, opt);
    case ImageKind::bmp: return decode_bmp(file, opt);
    case ImageKind::ico: return decode_ico(file, opt);
    case ImageKind::tiff: return decode_tiff(file, opt);
    case ImageKind::tga: return decode_tga(file, opt);
    case ImageKind::pnm: return decode_pnm(file, opt);
    case ImageKind::qoi: return decode_qoi(file, opt);
    case ImageKind::hdr: return decode_hdr(file, opt);
    case ImageKind::exr: return decode_exr(file, opt);
    case ImageKind::dds: return decode_dds(file, opt);
    case ImageKind::farbfeld: return decode_farbfeld(file, opt);
    case ImageKind::heif: return decode_heif(file, opt);
  }
  return std::unexpected(std::string("unknown format"));
}

}  // namespace

// Kinds without a counter here report 1 without looking at the file; stop_after reaches the GIF
// and TIFF counters but not the WebP one.
uint64_t count_frames(ImageKind kind, std::span<const uint8_t> file, uint64_t stop_after) {
  switch (kind) {
    case ImageKind::gif: return count_gif_frames(file, stop_after);
    case ImageKind::webp: return count_webp_frames(file);
    case ImageKind::tiff: return count_tiff_pages(file, stop_after);
    default: return 1;
  }
}

DecodeResult decode_image(ImageKind kind, std::span<const uint8_t> file, const DecodeOptions& opt) {
  // Other exceptions, such as std::bad_alloc, pass through to the caller.
  try {
    return decode_kind(kind, file, opt);
  } catch (const ImageTooLarge&) {
    return std::unexpected(std::string(TOO_LARGE_TEXT));
  } catch (const WorkCancelled&) {
    return std::unexpected(std::string(CANCELLED_TEXT));
  }
}

}  // namespace pxl
