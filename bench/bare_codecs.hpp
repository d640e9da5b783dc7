// The bare codec calls the benchmarks compare against: libjpeg-turbo, libpng at its defaults and
// libwebp's advanced interface, called directly on plain pixel buffers.
#pragma once

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "bench_util.hpp"

namespace pxl::bench {

namespace fs = std::filesystem;

// Each codec library is called directly on one tightly packed 8-bit buffer, where row y starts at
// y * w * ch with no padding. The decoders turn a whole file in memory into such a buffer. The
// encoders take one and report only the compressed size, except the row-based PNG encoder, which
// returns the bytes. An error inside libjpeg or libpng jumps back to the setjmp point of the
// running function, which prints a message and ends the process, so callers have no failure to
// handle.
struct Pixels {
  uint32_t w = 0, h = 0, ch = 3;
  std::vector<uint8_t> data;
};

// ---- bare libjpeg-turbo ----

struct JpegError {
  // Has to stay the first member: jpeg_fail receives only the address of this part and casts it
  // back to the whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg requires error_exit not to return, so this leaves by a jump, and the setjmp in the
// calling codec function then yields 1.
inline void jpeg_fail(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

inline Pixels bare_jpeg_decode(const std::vector<uint8_t>& file) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  // jpeg_std_error fills in every handler, so error_exit can only be replaced after it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  Pixels px;
  // Armed before the first library call that can fail. cinfo starts zeroed, so destroying it is
  // harmless even if creation itself failed.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fprintf(stderr, "bare jpeg decode failed\n");
    std::exit(1);
  }
  jpeg_create_decompress(&cinfo);
  // The bytes are not copied, so the file has to outlive the decompression.
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  // Set between reading the header, which picks a default, and the start, which fixes it. Grey
  // JPEGs then also give three bytes per pixel, as the buffer size below assumes.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  px.w = cinfo.output_width;
  px.h = cinfo.output_height;
  // Widening first keeps the product from wrapping in 32 bits: 40000 x 40000 x 3 is 4.8 billion,
  // above the 4,294,967,295 limit.
  px.data.resize(size_t(px.w) * px.h * 3);
  // The library advances output_scanline itself, so it serves as both loop counter and row offset.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = px.data.data() + size_t(cinfo.output_scanline) * px.w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return px;
}

// Expects three channels: px.ch is not consulted, and rows are stepped through at w * 3 bytes.
inline size_t bare_jpeg_encode(const Pixels& px, int quality) {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  // A null buffer makes jpeg_mem_dest allocate one and grow it as needed; it belongs to this
  // function, which frees it at the end.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (setjmp(err.jump)) {
    std::fprintf(stderr, "bare jpeg encode failed\n");
    std::exit(1);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = px.w;
  cinfo.image_height = px.h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Derives its settings from in_color_space, so that comes first, and the quality and sampling
  // choices come after or they would be overwritten.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int i = 0; i < cinfo.num_components; ++i) {  // 4:4:4
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(px.data.data()) + size_t(cinfo.next_scanline) * px.w * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the last bytes and sets the final out_size, which is not valid before this.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  size_t n = out_size;
  std::free(out);
  return n;
}

// ---- bare libpng ----

struct PngRead {
  // Borrowed, not owned: the vector must live until the image has been read.
  const std::vector<uint8_t>* file;
  size_t pos;
};

inline Pixels bare_png_decode(const std::vector<uint8_t>& file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Pixels px;
  if (setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "bare png decode failed\n");
    std::exit(1);
  }
  PngRead src{&file, 0};
  png_set_read_fn(png, &src, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<PngRead*>(png_get_io_ptr(p));
    std::memcpy(out, s->file->data() + s->pos, n);
    s->pos += n;
  });
  png_read_info(png, info);
  // The three transforms bring each PNG to 8-bit RGB or RGBA: palettes and low-bit grey are
  // expanded, transparency becomes alpha, 16-bit samples are cut to 8 and grey is tripled.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  // Makes info describe the transformed rows, so the channel count below is the output's: a
  // palette image with transparency goes from 1 to 4.
  png_read_update_info(png, info);
  px.w = png_get_image_width(png, info);
  px.h = png_get_image_height(png, info);
  px.ch = png_get_channels(png, info);
  px.data.resize(size_t(px.w) * px.h * px.ch);
  // png_read_image wants a pointer for each row up front, because an interlaced file visits the
  // rows several times.
  std::vector<png_bytep> rows(px.h);
  for (uint32_t y = 0; y < px.h; ++y) rows[y] = px.data.data() + size_t(y) * px.w * px.ch;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return px;
}

// libpng at its defaults (zlib level 6, adaptive filters); `row(y)` gives row y with `channels`
// samples of `depth` bits each, 16-bit samples in native byte order.
inline std::vector<uint8_t> bare_png_encode_rows(uint32_t w, uint32_t h, int depth, unsigned channels,
                                                 const std::function<const uint8_t*(uint32_t)>& row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> out;
  if (setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "bare png encode failed\n");
    std::exit(1);
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  // Indexed by channels - 1, so channels must be 1 to 4.
  static constexpr int COLOR[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                  PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, w, h, depth, COLOR[channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // PNG stores the high byte first: on a little-endian machine 0x1234 lies as 34 12 and goes out
  // as 12 34. Set after png_write_info, before the first row.
  if (depth == 16) png_set_swap(png);
  // Rows are asked for once each, top to bottom. libpng copies a row before returning, so the
  // callback may reuse one buffer.
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<uint8_t*>(row(y)));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline size_t bare_png_encode(const Pixels& px) {
  return bare_png_encode_rows(px.w, px.h, 8, px.ch, [&](uint32_t y) {
    return px.data.data() + size_t(y) * px.w * px.ch;
  }).size();
}

// ---- bare libwebp (the advanced interface, as the converter uses it) ----

inline size_t bare_webp_encode(const Pixels& px, int quality) {
  WebPConfig config;
  WebPConfigInit(&config);
  // Quality 100 means lossless and leaves config.quality at its default, which then governs effort
  // rather than loss.
  config.lossless = quality == 100;
  if (quality < 100) {
    config.quality = float(quality);
    config.alpha_compression = 1;
  }
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.width = int(px.w);
  pic.height = int(px.h);
  // Set before the import, so the pixels are kept as ARGB, which the lossless coder needs, instead
  // of being converted to YUV at once.
  pic.use_argb = 1;
  if (px.ch == 4) WebPPictureImportRGBA(&pic, px.data.data(), int(px.w * 4));
  else WebPPictureImportRGB(&pic, px.data.data(), int(px.w * 3));
  WebPMemoryWriter mem;
  WebPMemoryWriterInit(&mem);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &mem;
  WebPEncode(&config, &pic);
  // Read before the clear, which frees the buffer and resets the size.
  size_t n = mem.size;
  WebPMemoryWriterClear(&mem);
  WebPPictureFree(&pic);
  return n;
}

}  // namespace pxl::bench
