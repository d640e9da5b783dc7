// GIF codec over giflib: the first frame composed on the logical screen (transparency and
// interlacing honoured), and one-frame encoding with a palette built by libimagequant.
#include <algorithm>
#include <memory>
#include <vector>

#include <gif_lib.h>
#include <libimagequant.h>

#include "codecs/codec.hpp"
#include "codecs/lib_support.hpp"

namespace pxl {
namespace {

// 4096 pixels per 3-bit code.
constexpr uint64_t MAX_LZW_PIXELS_PER_BYTE = 4096 * 8 / 3 + 1;

// UserData is the cursor handed to DGifOpen. A negative count would turn into a huge size_t, so it
// is answered with 0 before the cast.
int read_from_memory(GifFileType* gif, GifByteType* out, int n) {
  auto* cur = static_cast<MemoryCursor*>(gif->UserData);
  return n <= 0 ? 0 : int(cur->read(out, size_t(n)));
}

// GifErrorString gives null for a code it doesn't know, and a string can't be built from null, so
// such a code becomes empty text beside the fallback.
std::string gif_error(int code, const char* fallback) {
  const char* text = GifErrorString(code);
  return to_sentence(text ? text : "", fallback);
}

// Lets the unique_ptr in decode_gif close the decoder on every return. The close error is dropped,
// since the rows or an earlier error have already settled the result.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

}  // namespace

// Reads records up to the first image descriptor, settles the canvas and pixel format from it,
// then decodes the frame row by row through a table of ready pixels. Later frames are not read.
DecodeResult decode_gif(std::span<const uint8_t> file, const DecodeOptions&) {
  MemoryCursor cur{file};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&cur, read_from_memory, &err));
  if (!gif) return std::unexpected(gif_error(err, "The GIF file could not be read"));
  auto fail = [&](const char* fallback) {
    return std::unexpected(gif_error(gif->Error, fallback));
  };

  int transparent = -1;  // from the graphic control extension before the first image
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return fail("The GIF file is damaged");
    if (type == TERMINATE_RECORD_TYPE) {
      return std::unexpected(std::string("The GIF file holds no image."));
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return fail("The GIF file is damaged");
      // ext[0] is the block's length, so at least 4 means ext[1] (flags) and ext[4] (transparent
      // index) are present. A later control block replaces an earlier one, and one with the flag
      // clear resets the index to -1.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The remaining sub-blocks have to be consumed before the next record type can be read; ext
      // becomes null at the terminator.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return fail("The GIF file is damaged");
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    break;
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail("The GIF image header is damaged");

  const GifImageDesc& d = gif->Image;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  // A file with neither a global nor a local colour table leaves the colours to the reader: a
  // grey ramp over the table size the screen descriptor gives (black and white for two).
  std::vector<GifColorType> ramp;
  int colours = map && map->Colors ? map->ColorCount : 0;
  const GifColorType* table = colours > 0 ? map->Colors : nullptr;
  if (!table) {
    // DGifOpen has already read the 13-byte header and screen descriptor, so file[10] exists. Size
    // bits 0 give 2 entries (0 and 255) and bits 7 give 256, so the divisor below is at least 1.
    colours = 1 << ((file[10] & 7) + 1);
    for (int i = 0; i < colours; ++i) {
      const auto v = GifByteType(i * 255 / (colours - 1));
      ramp.push_back({v, v, v});
    }
    table = ramp.data();
  }
  if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0) {
    return std::unexpected(std::string("The GIF image has an invalid size."));
  }
  // The logical screen is the canvas; a file that leaves it empty gets the frame's extent.
  uint32_t cw = uint32_t(gif->SWidth), ch = uint32_t(gif->SHeight);
  if (gif->SWidth <= 0 || gif->SHeight <= 0) {
    cw = uint32_t(d.Left + d.Width);
    ch = uint32_t(d.Top + d.Height);
  }
  // Alpha is needed when a colour is transparent or when part of the screen lies outside the
  // frame: an 8 x 10 frame on a 10 x 10 screen gives RGBA even without a transparent index.
  bool covers = d.Left == 0 && d.Top == 0 && uint32_t(d.Width) >= cw && uint32_t(d.Height) >= ch;
  bool alpha = transparent >= 0 || !covers;
  PixelFormat fmt = alpha ? PixelFormat::rgba8 : PixelFormat::rgb8;
  if (!image_size_ok(cw, ch, fmt)) return std::unexpected(std::string(TOO_LARGE_TEXT));
  // An LZW code of at least 3 bits stands for at most 4096 pixels: a file too short for its
  // frame, or for a screen that large, is refused before the picture is allocated.
  const uint64_t most_pixels = uint64_t(file.size()) * MAX_LZW_PIXELS_PER_BYTE;
  // Frame and screen are tested separately because either may be the larger. A 100-byte file
  // allows 100 * 10923 = 1092300 pixels, so 1000 x 1000 passes and 1100 x 1000 is refused.
  if (uint64_t(d.Width) * uint64_t(d.Height) > most_pixels || uint64_t(cw) * ch > most_pixels) {
    return std::unexpected(std::string("The GIF file is too short for the size of its picture."));
  }
  auto made = make_image(cw, ch, fmt);
  if (!made) return std::unexpected(made.error());

  Decoded result;
  result.image = std::move(*made);
  result.full_width = cw;
  result.full_height = ch;
  Image& img = result.image;
  const unsigned px = alpha ? 4 : 3;

  // Palette as ready-made pixels; indices beyond the table show black, the transparent one
  // nothing.
  uint8_t lut[256][4];
  for (int i = 0; i < 256; ++i) {
    if (i < colours) {
      lut[i][0] = table[i].Red;
      lut[i][1] = table[i].Green;
      lut[i][2] = table[i].Blue;
    } else {
      lut[i][0] = lut[i][1] = lut[i][2] = 0;
    }
    // With no transparent colour the index is -1, which matches no entry, so all 256 stay opaque.
    lut[i][3] = i == transparent ? 0 : 255;
  }

  // Holds a whole frame row even when the frame is wider than the screen, because giflib decodes
  // the full width; put_row does the cropping.
  std::vector<GifPixelType> line(size_t(d.Width));
  auto put_row = [&](int row) {
    uint32_t y = uint32_t(d.Top + row);
    if (y >= ch) return;
    uint32_t x0 = uint32_t(d.Left);
    if (x0 >= cw) return;
    // Crops at the right edge: a frame 10 wide at left 5 on a screen 12 wide copies 7 pixels. The
    // check above keeps cw - x0 from wrapping.
    uint32_t n = std::min<uint32_t>(uint32_t(d.Width), cw - x0);
    uint8_t* out = img.row(y) + size_t(x0) * px;
    for (uint32_t i = 0; i < n; ++i, out += px) {
      const uint8_t* c = lut[line[i]];
      if (alpha) {
        // A transparent pixel of the first frame leaves the empty canvas showing.
        if (c[3]) std::memcpy(out, c, 4);
      } else {
        std::memcpy(out, c, 3);
      }
    }
  };
  if (d.Interlace) {
    // Interlaced rows arrive in four passes. For height 10 the order is 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9, and each decoded row goes straight to its final place.
    static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = start[pass]; row < d.Height; row += step[pass]) {
        if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
        if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return fail("The GIF image data is damaged");
        put_row(row);
      }
    }
  } else {
    for (int row = 0; row < d.Height; ++row) {
      if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
      if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return fail("The GIF image data is damaged");
      put_row(row);
    }
  }
  return result;
}

// Returns at least 1, even for damaged data, and at most stop_after + 1, which is enough to tell
// that there are more: with stop_after 1, a ten-frame file gives 2.
uint64_t count_gif_frames(std::span<const uint8_t> file, uint64_t stop_after) {
  // The blocks are walked by their lengths: nothing is decoded.
  size_t pos = 13;
  if (file.size() < pos) return 1;
  // The top flag bit announces a global colour table of 3 bytes per entry; size bits 7 give 3 << 8
  // = 768 bytes to skip.
  if (file[10] & 0x80) pos += size_t(3) << ((file[10] & 7) + 1);
  // Each sub-block is a length byte and that many data bytes; a zero length ends the chain and the
  // last increment steps over it. In a cut file pos may land past the end, which the loop
  // conditions catch before the next read.
  auto skip_sub_blocks = [&] {
    while (pos < file.size() && file[pos] != 0) pos += size_t(file[pos]) + 1;
    ++pos;
  };
  uint64_t frames = 0;
  while (pos < file.size() && frames <= stop_after) {
    const uint8_t kind = file[pos];
    if (kind == 0x21) {
      pos += 2;
      skip_sub_blocks();
    } else if (kind == 0x2C) {
      // The descriptor takes 10 bytes and the LZW code size one more. A frame cut short before
      // that is not counted, while one whose data is cut short later is.
      if (file.size() - pos < 11) break;
      const uint8_t flags = file[pos + 9];
      pos += 10;
      if (flags & 0x80) pos += size_t(3) << ((flags & 7) + 1);
      ++pos;  // the LZW code size
      skip_sub_blocks();
      ++frames;
    } else {
      // The trailer or an unknown byte ends the walk, keeping the count so far.
      break;
    }
  }
  return std::max<uint64_t>(frames, 1);
}

namespace {

// Carries the Writer through giflib's UserData. The failed flag lets encode_gif tell a refused
// write from an error of giflib's own.
struct GifOut {
  Writer* out;
  bool failed = false;
};

// Returning fewer bytes than asked signals a write error to giflib. After one failure nothing more
// is passed to the Writer, even if giflib calls again while closing.
int write_to_writer(GifFileType* gif, const GifByteType* data, int n) {
  auto* o = static_cast<GifOut*>(gif->UserData);
  if (n <= 0) return 0;
  if (o->failed || !o->out->write(data, size_t(n))) {
    o->failed = true;
    return 0;
  }
  return n;
}

struct LiqAttr { void operator()(liq_attr* p) const { liq_attr_destroy(p); } };
struct LiqImage { void operator()(liq_image* p) const { liq_image_destroy(p); } };
struct LiqResult { void operator()(liq_result* p) const { liq_result_destroy(p); } };
struct MapFree { void operator()(ColorMapObject* p) const { GifFreeMapObject(p); } };

}  // namespace

// Takes RGBA 8-bit (other layouts are converted). GIF has one fully transparent colour at most:
// pixels with alpha below 128 become transparent, the rest opaque.
EncodeResult encode_gif(const Image& src, Writer& out) {
  if (src.width == 0 || src.height == 0) return std::unexpected(std::string("The image has no pixels."));
  if (src.width > 65535 || src.height > 65535) {
    return std::unexpected(std::string("The image is too large for GIF (at most 65535 pixels a side)."));
  }
  Image rgba = convert_image(src, PixelFormat::rgba8);
  bool any_clear = false;
  for (size_t i = 3; i < rgba.data.size(); i += 4) {
    // Alpha 127 clears all four bytes and alpha 128 becomes 255. Zeroing the colour too makes all
    // clear pixels identical, so they don't use up palette entries with hidden colours.
    if (rgba.data[i] < 128) {
      std::memset(&rgba.data[i - 3], 0, 4);
      any_clear = true;
    } else {
      rgba.data[i] = 255;
    }
  }

  std::unique_ptr<liq_attr, LiqAttr> attr(liq_attr_create());
  if (!attr) return std::unexpected(std::string("The GIF palette could not be built."));
  // libimagequant asks whether to go on as it works; a cancelled conversion says no.
  liq_attr_set_progress_callback(
      attr.get(), [](float, void*) { return work_cancelled() ? 0 : 1; }, nullptr);
  std::unique_ptr<liq_image, LiqImage> qimg(
      liq_image_create_rgba(attr.get(), rgba.data.data(), int(rgba.width), int(rgba.height), 0));
  if (!qimg) return std::unexpected(std::string("The GIF palette could not be built."));
  liq_result* raw_result = nullptr;
  // A callback that says no makes this call fail like any other error, so cancellation is checked
  // before blaming the palette.
  if (liq_image_quantize(qimg.get(), attr.get(), &raw_result) != LIQ_OK || !raw_result) {
    if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
    return std::unexpected(std::string("The GIF palette could not be built."));
  }
  std::unique_ptr<liq_result, LiqResult> result(raw_result);
  // Remapping reports progress through the result rather than the attributes, so it needs its own
  // callback to be cancellable.
  liq_result_set_progress_callback(
      result.get(), [](float, void*) { return work_cancelled() ? 0 : 1; }, nullptr);
  std::vector<uint8_t> indices(size_t(rgba.width) * rgba.height);
  if (liq_write_remapped_image(result.get(), qimg.get(), indices.data(), indices.size()) != LIQ_OK) {
    if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
    return std::unexpected(std::string("The GIF palette could not be built."));
  }
  const liq_palette* pal = liq_get_palette(result.get());
  int count = int(pal->count);
  int transparent = -1;
  // GifMakeMapObject accepts only powers of two, so the table is rounded up and padded with black:
  // 5 colours become 8, and a single colour becomes 2.
  int size = 2;
  while (size < count) size *= 2;
  std::vector<GifColorType> colors(size_t(size), GifColorType{0, 0, 0});
  for (int i = 0; i < count; ++i) {
    colors[size_t(i)] = {pal->entries[i].r, pal->entries[i].g, pal->entries[i].b};
    // The first fully clear entry is taken, and only when some pixel was cleared above; otherwise
    // the file is written without a transparent index.
    if (any_clear && transparent < 0 && pal->entries[i].a == 0) transparent = i;
  }
  std::unique_ptr<ColorMapObject, MapFree> cmap(GifMakeMapObject(size, colors.data()));
  if (!cmap) return std::unexpected(std::string("The GIF palette could not be built."));

  GifOut sink{&out};
  int err = 0;
  // Held as a plain pointer because closing writes the trailer and can fail, which must be
  // reported. From here to EGifCloseFile nothing may return early.
  GifFileType* gif = EGifOpen(&sink, write_to_writer, &err);
  if (!gif) return std::unexpected(gif_error(err, "The GIF encoder could not start"));
  bool ok = true;
  // The graphic control extension belongs to GIF89a. The version has to be chosen before the
  // screen descriptor, since that call writes the file signature.
  EGifSetGifVersion(gif, transparent >= 0);
  ok = EGifPutScreenDesc(gif, int(rgba.width), int(rgba.height), 8, 0, cmap.get()) != GIF_ERROR;
  // The control block applies to the image that follows it, so it goes out before the image
  // descriptor.
  if (ok && transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext) != GIF_ERROR;
  }
  if (ok) ok = EGifPutImageDesc(gif, 0, 0, int(rgba.width), int(rgba.height), false, nullptr) != GIF_ERROR;
  bool cancelled = false;
  for (uint32_t y = 0; ok && y < rgba.height; ++y) {
    cancelled = work_cancelled();
    ok = !cancelled && EGifPutLine(gif, indices.data() + size_t(y) * rgba.width, int(rgba.width)) != GIF_ERROR;
  }
  // Read before closing, because EGifCloseFile frees gif. A close error is kept only when nothing
  // failed earlier.
  int code = ok ? 0 : gif->Error;
  if (EGifCloseFile(gif, &err) == GIF_ERROR && ok) {
    ok = false;
    code = err;
  }
  // A refused write also shows up as a giflib error, so it is tested first to give the more exact
  // message. Cancellation comes next, as it clears ok without setting a giflib code.
  if (sink.failed) return std::unexpected(std::string(WRITE_FAILED_TEXT));
  if (cancelled) return std::unexpected(std::string(CANCELLED_TEXT));
  if (!ok) return std::unexpected(gif_error(code, "The GIF encoder failed"));
  return {};
}

}  // namespace pxl
