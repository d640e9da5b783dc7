// The codec interface: signature sniffing, one decoder per source format (whole file in memory),
// and the encoders of the built-in output formats writing through a Writer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "codecs/colour.hpp"
#include "codecs/image.hpp"

namespace pxl {

enum class ImageKind {
  jpeg, png, gif, webp, bmp, ico, tiff, tga, pnm, qoi, hdr, exr, dds, farbfeld,
  heif,  // HEIC, AVIF and the rest of the HEIF family, recognised by their ftyp brands
};

// The format recognised from the leading bytes, if any.
std::optional<ImageKind> sniff_signature(std::span<const uint8_t> head);
// The format an extension (lower case, no dot) names, if any (tga, dds... have no signature).
std::optional<ImageKind> kind_from_extension(std::string_view ext);

struct DecodeOptions {
  // Shrink-on-load. When set, a decoder that can decode at a reduced scale (JPEG DCT scaling,
  // WebP's scaled decoding) calls it once with the stored size and the EXIF orientation, and
  // decodes at the smallest scale whose sides stay at least the size it answers (in stored
  // orientation). Decoders without a reduced decode ignore it. Decoded's full_width and
  // full_height always report the stored size.
  std::function<std::pair<uint32_t, uint32_t>(uint32_t width, uint32_t height, int orientation)>
      min_decoded_size;

  // A reduced decode whose sides stay at least `side` (or the stored size when smaller).
  static DecodeOptions at_least(uint32_t side) {
    DecodeOptions o;
    o.min_decoded_size = [side](uint32_t, uint32_t, int) { return std::pair(side, side); };
    return o;
  }
};

struct Decoded {
  Image image;
  int orientation = 1;        // EXIF orientation 1-8 as stored; not applied yet
  uint32_t full_width = 0;    // stored size, before any reduced-scale decode
  uint32_t full_height = 0;
  // The file's colour profile, not applied yet; CMYK sources come out already converted to
  // sRGB (an Image has no CMYK layout) with an empty profile.
  ColourProfile profile;
};

// A decoder's refusal: its sentence, and whether the file is a variant this decoder does not read
// (another reader may) rather than data it found broken.
struct DecodeError : std::string {
  DecodeError() = default;
  DecodeError(std::string text, bool unsupported_variant = false)
      : std::string(std::move(text)), unsupported(unsupported_variant) {}
  DecodeError(const char* text) : std::string(text) {}
  bool unsupported = false;
};

using DecodeResult = std::expected<Decoded, DecodeError>;

// Decoders: every header field is checked; errors are the decoder's own message. Between rows,
// scans and frames they look at work_cancelled() and stop with CANCELLED_TEXT. Their buffers are
// charged to the decode budget, whose refusals (ImageTooLarge, WorkCancelled) may come out as
// exceptions; decode_image turns those into TOO_LARGE_TEXT and CANCELLED_TEXT.
DecodeResult decode_jpeg(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_png(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_gif(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_webp(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_tiff(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_exr(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_bmp(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_ico(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_tga(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_pnm(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_qoi(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_hdr(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_dds(std::span<const uint8_t> file, const DecodeOptions& opt);
DecodeResult decode_farbfeld(std::span<const uint8_t> file, const DecodeOptions& opt);
// HEIF family: the primary image, upright and cropped by the file's own transforms (so
// `orientation` is always 1 and full_width/full_height are the upright size); a reduced decode
// takes an embedded thumbnail that is large enough.
DecodeResult decode_heif(std::span<const uint8_t> file, const DecodeOptions& opt);

DecodeResult decode_image(ImageKind kind, std::span<const uint8_t> file, const DecodeOptions& opt);

// How many frames (GIF, WebP) or pages (TIFF) the file holds, counted without decoding and only up
// to `stop_after` + 1; 1 for the other formats and for files too damaged to walk.
uint64_t count_frames(ImageKind kind, std::span<const uint8_t> file, uint64_t stop_after);
uint64_t count_gif_frames(std::span<const uint8_t> file, uint64_t stop_after);
uint64_t count_webp_frames(std::span<const uint8_t> file);
uint64_t count_tiff_pages(std::span<const uint8_t> file, uint64_t stop_after);

// Where encoders put their bytes. A failed write is remembered (errno) and every later write
// fails too; encoders stop at the first failure.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool write(const void* data, size_t size) = 0;
  bool write(std::span<const uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
};

// Collects bytes in memory (tests, thumbnails).
class MemoryWriter : public Writer {
 public:
  bool write(const void* data, size_t size) override {
    auto p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    return true;
  }
  std::vector<uint8_t> bytes;
};

using EncodeResult = std::expected<void, std::string>;

// Encoders take the image in the layout the converter prepared (see each one's comment in its
// file); they fail with their own message, with "write failed" when the Writer failed, or with
// CANCELLED_TEXT once work_cancelled() says so (a layout conversion of their own may end with
// WorkCancelled instead, as convert_image does).
EncodeResult encode_jpeg(const Image& rgb8, int quality, Writer& out);      // 4:4:4
EncodeResult encode_png(const Image& img, Writer& out);                     // any 8/16-bit layout
EncodeResult encode_gif(const Image& rgba8, Writer& out);                   // one frame, palette
EncodeResult encode_webp(const Image& rgb8_or_rgba8, int quality, Writer& out);
// The same, but the pixels are released as soon as libwebp holds its own copy, so a large photo
// is not kept twice while it is encoded.
EncodeResult encode_webp(Image&& rgb8_or_rgba8, int quality, Writer& out);
EncodeResult encode_tiff(const Image& img, Writer& out);                    // 8/16-bit, gray/RGB(A)
EncodeResult encode_exr(const Image& rgba32f, Writer& out);
EncodeResult encode_bmp(const Image& rgb8_or_rgba8, Writer& out);
EncodeResult encode_ico(const Image& rgba8_square, Writer& out);            // side <= 256
EncodeResult encode_tga(const Image& rgb8_or_rgba8, Writer& out);
EncodeResult encode_qoi(const Image& rgb8_or_rgba8, Writer& out);
EncodeResult encode_ppm(const Image& rgb8, Writer& out);                    // binary P6
EncodeResult encode_hdr(const Image& rgb32f, Writer& out);                  // Radiance RGBE

}  // namespace pxl
