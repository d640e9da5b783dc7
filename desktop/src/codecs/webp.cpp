// WebP codec over libwebp: lossy, lossless and alpha stills decoded straight into the image,
// the first frame of an animation through the animation decoder, EXIF orientation from the
// EXIF chunk, the colour profile from the ICCP chunk, scaled decoding for reduced decodes;
// encoding through libwebp's advanced interface.
#include <algorithm>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "codecs/codec.hpp"
#include "codecs/exif.hpp"
#include "codecs/lib_support.hpp"

namespace pxl {
namespace {

std::string status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "The WebP decoder ran out of memory.";
    case VP8_STATUS_INVALID_PARAM: return "The WebP decoder was given an invalid parameter.";
    case VP8_STATUS_BITSTREAM_ERROR: return "The WebP file is damaged (bitstream error).";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "The WebP file uses an unsupported feature.";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "The WebP file is truncated (not enough data).";
    default: return "The WebP file could not be read.";
  }
}

struct DemuxDelete { void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); } };
struct AnimDelete { void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); } };
struct IDecDelete { void operator()(WebPIDecoder* d) const { WebPIDelete(d); } };

// A still is fed to libwebp's incremental decoder this much at a time, so that a cancel is seen
// between slices.
constexpr size_t WEBP_SLICE = 64 * 1024;

// The EXIF orientation and the ICC profile, from the container's chunks.
void read_metadata(const WebPData& data, Decoded& out) {
  out.orientation = 1;
  std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
  if (!demux) return;
  const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
  WebPChunkIterator it;
  if ((flags & EXIF_FLAG) && WebPDemuxGetChunk(demux.get(), "EXIF", 1, &it)) {
    out.orientation = exif_orientation({it.chunk.bytes, it.chunk.size});
    WebPDemuxReleaseChunkIterator(&it);
  }
  if ((flags & ICCP_FLAG) && WebPDemuxGetChunk(demux.get(), "ICCP", 1, &it)) {
    out.profile.icc.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
}

DecodeResult decode_animation(const WebPData& data, uint32_t w, uint32_t h) {
  // The animation decoder keeps two RGBA canvases; refuse before it allocates them.
  if (!image_size_ok(w, h, PixelFormat::rgba8)) return std::unexpected(std::string(TOO_LARGE_TEXT));
  const DecodeMemoryCharge canvases(2 * uint64_t(w) * h * 4);
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return std::unexpected(std::string("The WebP decoder could not start."));
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimDelete> dec(WebPAnimDecoderNew(&data, &opts));
  if (!dec) return std::unexpected(std::string("The WebP animation is damaged."));
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != w || info.canvas_height != h) {
    return std::unexpected(std::string("The WebP animation is damaged."));
  }
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
  if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) || !canvas) {
    return std::unexpected(std::string("The first frame of the WebP animation is damaged."));
  }
  // Keep alpha only when the first frame shows some.
  size_t n = size_t(w) * h;
  bool opaque = true;
  for (size_t i = 0; i < n && opaque; ++i) opaque = canvas[i * 4 + 3] == 255;
  auto made = make_image(w, h, opaque ? PixelFormat::rgb8 : PixelFormat::rgba8);
  if (!made) return std::unexpected(made.error());
  Decoded out;
  out.image = std::move(*made);
  if (opaque) {
    uint8_t* d = out.image.data.data();
    for (size_t i = 0; i < n; ++i, d += 3) std::memcpy(d, canvas + i * 4, 3);
  } else {
    std::memcpy(out.image.data.data(), canvas, n * 4);
  }
  return out;
}

}  // namespace

DecodeResult decode_webp(std::span<const uint8_t> file, const DecodeOptions& opt) {
  WebPBitstreamFeatures features;
  VP8StatusCode st = WebPGetFeatures(file.data(), file.size(), &features);
  if (st != VP8_STATUS_OK) return std::unexpected(DecodeError(status_text(st), st == VP8_STATUS_UNSUPPORTED_FEATURE));
  if (features.width <= 0 || features.height <= 0) {
    return std::unexpected(std::string("The WebP file has an invalid size."));
  }
  uint32_t w = uint32_t(features.width), h = uint32_t(features.height);
  WebPData data{file.data(), file.size()};
  // The orientation decides the reduced size, so the metadata is read first.
  Decoded meta;
  read_metadata(data, meta);

  DecodeResult result;
  if (features.has_animation) {
    result = decode_animation(data, w, h);
    if (!result) return result;
  } else {
    // The whole stored image must fit the limit, also for a reduced decode, so that a file the
    // probe accepts is one the converter can open too.
    PixelFormat fmt = features.has_alpha ? PixelFormat::rgba8 : PixelFormat::rgb8;
    if (!image_size_ok(w, h, fmt)) return std::unexpected(std::string(TOO_LARGE_TEXT));
    // Scaled decoding averages whole blocks of d x d pixels, like JPEG's DCT scaling; any whole
    // d is offered. Lossy files with alpha are averaged without weighting colour by alpha, so
    // hidden colours would bleed into soft edges: those decode at full size.
    const bool lossy_alpha = features.has_alpha && features.format != 2;
    uint32_t d = 1;
    if (opt.min_decoded_size && !lossy_alpha) {
      auto [mw, mh] = opt.min_decoded_size(w, h, meta.orientation);
      d = std::min(w / std::max(mw, 1u), h / std::max(mh, 1u));
    }
    const uint32_t dw = d > 1 ? (w + d - 1) / d : w, dh = d > 1 ? (h + d - 1) / d : h;
    auto made = make_image(dw, dh, fmt);
    if (!made) return std::unexpected(made.error());
    Decoded out;
    out.image = std::move(*made);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return std::unexpected(std::string("The WebP decoder could not start."));
    if (d > 1) {
      config.options.use_scaling = 1;
      config.options.scaled_width = int(dw);
      config.options.scaled_height = int(dh);
    }
    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out.image.data.data();
    config.output.u.RGBA.stride = int(out.image.row_bytes());
    config.output.u.RGBA.size = out.image.data.size();
    {
      std::unique_ptr<WebPIDecoder, IDecDelete> idec(WebPIDecode(nullptr, 0, &config));
      if (!idec) return std::unexpected(std::string("The WebP decoder could not start."));
      st = VP8_STATUS_SUSPENDED;
      for (size_t at = 0; at < file.size() && st == VP8_STATUS_SUSPENDED; at += WEBP_SLICE) {
        if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
        st = WebPIAppend(idec.get(), file.data() + at, std::min(WEBP_SLICE, file.size() - at));
      }
      if (st == VP8_STATUS_SUSPENDED) st = VP8_STATUS_NOT_ENOUGH_DATA;
    }
    WebPFreeDecBuffer(&config.output);
    if (st != VP8_STATUS_OK) return std::unexpected(status_text(st));
    result = std::move(out);
  }
  result->full_width = w;
  result->full_height = h;
  result->orientation = meta.orientation;
  result->profile = std::move(meta.profile);
  return result;
}

uint64_t count_webp_frames(std::span<const uint8_t> file) {
  WebPData data{file.data(), file.size()};
  std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
  if (!demux) return 1;
  return std::max<uint64_t>(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT), 1);
}

// Takes RGB or RGBA 8-bit (other layouts are converted). Quality below 100 is lossy with alpha
// compression; 100 is lossless, where libwebp reads the quality (left at its default) as effort.
namespace {

EncodeResult encode_webp_from(const Image& src, Image* release, int quality, Writer& out) {
  const std::string refused = "The conversion failed.";
  Image converted;
  const Image* img = &as_rgb8_or_rgba8(src, converted);
  quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;

  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected(refused);
  if (quality < 100) {
    config.lossless = 0;
    config.quality = float(quality);
    config.alpha_compression = 1;
  } else {
    config.lossless = 1;
    config.alpha_compression = 0;
  }
  if (!WebPValidateConfig(&config)) return std::unexpected(refused);

  // libwebp's own copies (the ARGB picture, its YUV planes or the lossless encoder's buffers),
  // roughly, count against the decode budget while it works.
  const DecodeMemoryCharge working(uint64_t(img->width) * img->height * (config.lossless ? 8 : 6));
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return std::unexpected(refused);
  pic.use_argb = 1;
  pic.progress_hook = [](int, const WebPPicture*) { return work_cancelled() ? 0 : 1; };
  pic.width = int(img->width);
  pic.height = int(img->height);
  bool rgba = img->format == PixelFormat::rgba8;
  int imported = rgba ? WebPPictureImportRGBA(&pic, img->data.data(), int(img->width) * 4)
                      : WebPPictureImportRGB(&pic, img->data.data(), int(img->width) * 3);
  if (!imported) {
    WebPPictureFree(&pic);
    return std::unexpected(refused);
  }
  converted = Image{};
  if (release != nullptr) *release = Image{};
  WebPMemoryWriter mem;
  WebPMemoryWriterInit(&mem);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &mem;
  int ok = WebPEncode(&config, &pic);
  const bool aborted = pic.error_code == VP8_ENC_ERROR_USER_ABORT;
  WebPPictureFree(&pic);
  if (!ok) {
    WebPMemoryWriterClear(&mem);
    return std::unexpected(aborted ? std::string(CANCELLED_TEXT) : refused);
  }
  bool written = out.write(mem.mem, mem.size);
  WebPMemoryWriterClear(&mem);
  if (!written) return std::unexpected(std::string(WRITE_FAILED_TEXT));
  return {};
}

}  // namespace

EncodeResult encode_webp(const Image& src, int quality, Writer& out) {
  return encode_webp_from(src, nullptr, quality, out);
}

EncodeResult encode_webp(Image&& src, int quality, Writer& out) {
  return encode_webp_from(src, &src, quality, out);
}

}  // namespace pxl
