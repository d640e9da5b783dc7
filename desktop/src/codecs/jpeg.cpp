// JPEG codec over libjpeg-turbo: decoding straight into the image rows (EXIF orientation from
// APP1, the ICC profile from APP2, DCT scaling for reduced decodes, CMYK/YCCK to sRGB through
// the profile) and 4:4:4 encoding at a given quality.
#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h uses FILE without including it
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "codecs/codec.hpp"
#include "codecs/exif.hpp"
#include "codecs/jpeg_lossless.hpp"
#include "codecs/lib_support.hpp"

namespace pxl {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return: we jump back to the
// setjmp of the function driving the library, which only holds trivially destructible locals.
struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool write_failed;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  // A file that ends early is damaged: fail instead of padding the rest with grey. Other
  // warnings (stray bytes, odd markers) are common in real photos and stay silent.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

void install_errors(ErrorMgr& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  err.message[0] = '\0';
  err.write_failed = false;
}

// 64 pixels per bit (one bit per block of one component).
constexpr uint64_t MAX_PIXELS_PER_BYTE = 512;

// Progressive photos have about ten scans; each scan passes over every block of its components,
// so thousands of tiny ones cost minutes. libjpeg-turbo's own tools stop at this many.
constexpr int MAX_SCANS = 500;
constexpr const char* TOO_MANY_SCANS_TEXT =
    "The JPEG file has more than 500 scans; a real photo has a few dozen at most.";

// libjpeg calls this before every row of every scan it reads and before every call for output
// rows: the place to stop a decode that was cancelled or that has too many scans.
struct Progress {
  jpeg_progress_mgr pub;
  const char* stop = nullptr;  // why the decode was stopped
};

void on_progress(j_common_ptr cinfo) {
  auto* progress = reinterpret_cast<Progress*>(cinfo->progress);
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_SCANS) {
    progress->stop = TOO_MANY_SCANS_TEXT;
  } else if (work_cancelled()) {
    progress->stop = CANCELLED_TEXT;
  } else {
    return;
  }
  longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1);
}

// The coefficients libjpeg keeps for a file of several scans, which it reads whole before the
// first row comes out.
uint64_t coefficient_bytes(const jpeg_decompress_struct& cinfo) {
  if (!jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&cinfo))) return 0;
  uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const uint64_t rows = (uint64_t(comp.height_in_blocks) + comp.v_samp_factor - 1) /
                          comp.v_samp_factor * comp.v_samp_factor;
    blocks += uint64_t(comp.width_in_blocks) * rows;
  }
  return blocks * DCTSIZE2 * sizeof(JCOEF);
}

// Everything the decode produces lives here, in the caller's frame, so a longjmp never skips a
// destructor.
struct DecodeState {
  std::span<const uint8_t> file;
  const DecodeOptions* options = nullptr;
  Decoded result;
  std::string error;
  std::vector<JSAMPROW> rows;
  std::vector<uint8_t> cmyk;
  std::optional<CmykToSrgb> cmyk_to_srgb;
  Progress progress;
  DecodeMemoryCharge coefficients;
};

// The ICC profile, joined from its APP2 pieces by libjpeg; a malformed set is ignored (libjpeg
// only warns), as is any profile that does not fit the limit of a marker sequence.
void read_icc_profile(jpeg_decompress_struct& cinfo, ColourProfile& profile) {
  JOCTET* data = nullptr;
  unsigned int size = 0;
  if (!jpeg_read_icc_profile(&cinfo, &data, &size)) return;
  std::unique_ptr<JOCTET, decltype(&std::free)> owned(data, &std::free);
  if (data && size) profile.icc.assign(data, data + size);
}

bool run_decode(jpeg_decompress_struct& cinfo, ErrorMgr& err, DecodeState& st) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  st.progress.pub.progress_monitor = on_progress;
  cinfo.progress = &st.progress.pub;
  // Progressive files keep every coefficient in memory; with no backing store this bounds that
  // by the same allowance as the decoded picture (as much as a 4:2:0 photo needs) and fails
  // cleanly beyond it.
  cinfo.mem->max_memory_to_use = long(MAX_IMAGE_BYTES);
  jpeg_mem_src(&cinfo, st.file.data(), static_cast<unsigned long>(st.file.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  read_icc_profile(cinfo, st.result.profile);

  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      st.result.orientation = exif_orientation({m->data, m->data_length});
      break;
    }
  }

  PixelFormat fmt = PixelFormat::rgb8;
  bool cmyk = false;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      fmt = PixelFormat::gray8;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      cinfo.out_color_space = JCS_EXT_RGB;
      break;
  }

  st.result.full_width = cinfo.image_width;
  st.result.full_height = cinfo.image_height;
  // The whole stored image must fit the limit, also for a thumbnail, so that a file the probe
  // accepts is one the converter can open too.
  if (!image_size_ok(cinfo.image_width, cinfo.image_height, fmt)) {
    st.error = TOO_LARGE_TEXT;
    return false;
  }
  // Huffman coding spends at least one bit on every 8 x 8 block: a file too short for that is
  // refused instead of being decoded into a picture of filler.
  if (!cinfo.arith_code &&
      uint64_t(cinfo.image_width) * cinfo.image_height / MAX_PIXELS_PER_BYTE > st.file.size()) {
    st.error = "The JPEG file is too short for the size of its picture.";
    return false;
  }
  if (st.options->min_decoded_size) {
    static constexpr uint32_t DENOMINATORS[] = {8, 4, 2};
    const auto min = st.options->min_decoded_size(cinfo.image_width, cinfo.image_height,
                                                  st.result.orientation);
    // Every plane must keep the size, not only the picture: at a reduced scale subsampled
    // colour (4:2:2, 4:1:1) keeps fewer samples than brightness and is stretched to fit, which
    // shows as colour fringes in the result.
    auto planes_keep_min = [&](uint32_t d) {
      cinfo.scale_denom = d;
      jpeg_calc_output_dimensions(&cinfo);
      for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        if (comp.downsampled_width < min.first || comp.downsampled_height < min.second) return false;
      }
      return true;
    };
    cinfo.scale_num = 1;
    const auto* scale = std::ranges::find_if(DENOMINATORS, planes_keep_min);
    cinfo.scale_denom = scale != std::end(DENOMINATORS) ? *scale : 1;
  }
  jpeg_calc_output_dimensions(&cinfo);

  auto img = make_image(cinfo.output_width, cinfo.output_height, fmt);
  // The coefficients of a multi-scan file count against the decode budget with the picture.
  try {
    if (img) st.coefficients = DecodeMemoryCharge(coefficient_bytes(cinfo));
  } catch (const ImageTooLarge&) {
    img = std::unexpected(std::string(TOO_LARGE_TEXT));
  } catch (const WorkCancelled&) {
    img = std::unexpected(std::string(CANCELLED_TEXT));
  }
  if (!img) {
    st.error = img.error();
    return false;
  }
  st.result.image = std::move(*img);
  Image& out = st.result.image;

  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width != out.width || cinfo.output_height != out.height ||
      cinfo.output_components != int(cmyk ? 4 : channels(fmt))) {
    st.error = "The JPEG decoder produced an unexpected layout.";
    return false;
  }
  if (cmyk) {
    // Adobe's writers (the Adobe marker) store inverted CMYK: 255 minus the ink.
    st.cmyk_to_srgb.emplace(st.result.profile.icc, CmykLayout{.inverted = bool(cinfo.saw_Adobe_marker)});
    st.result.profile = {};  // the rows come out in sRGB
    st.cmyk.resize(size_t(out.width) * 4);
    JSAMPROW row = st.cmyk.data();
    while (cinfo.output_scanline < cinfo.output_height) {
      uint32_t y = cinfo.output_scanline;
      if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
      st.cmyk_to_srgb->convert(row, out.row(y), out.width);
    }
  } else {
    st.rows.resize(out.height);
    for (uint32_t y = 0; y < out.height; ++y) st.rows[y] = out.row(y);
    while (cinfo.output_scanline < cinfo.output_height) {
      uint32_t y = cinfo.output_scanline;
      if (jpeg_read_scanlines(&cinfo, st.rows.data() + y, out.height - y) == 0) break;
    }
  }
  if (cinfo.output_scanline < cinfo.output_height) {
    st.error = "The JPEG file ends before the image is complete.";
    return false;
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

// Compressed bytes go to the Writer in large blocks.
struct DestMgr {
  jpeg_destination_mgr pub;
  Writer* out;
  ErrorMgr* err;
  std::vector<JOCTET>* buffer;
};

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<DestMgr*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer->data();
  d->pub.free_in_buffer = d->buffer->size();
}

boolean dest_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<DestMgr*>(cinfo->dest);
  if (!d->out->write(d->buffer->data(), d->buffer->size())) {
    d->err->write_failed = true;
    longjmp(d->err->jump, 1);
  }
  d->pub.next_output_byte = d->buffer->data();
  d->pub.free_in_buffer = d->buffer->size();
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<DestMgr*>(cinfo->dest);
  size_t n = d->buffer->size() - d->pub.free_in_buffer;
  if (n && !d->out->write(d->buffer->data(), n)) {
    d->err->write_failed = true;
    longjmp(d->err->jump, 1);
  }
}

bool run_encode(jpeg_compress_struct& cinfo, ErrorMgr& err, DestMgr& dest, Progress& progress,
                const Image& img, int quality, std::vector<JSAMPROW>& rows) {
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&cinfo);
  progress.pub.progress_monitor = on_progress;
  cinfo.progress = &progress.pub;
  cinfo.dest = &dest.pub;
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  bool gray = img.format == PixelFormat::gray8;
  cinfo.input_components = gray ? 1 : 3;
  cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Full-resolution colour: no chroma subsampling.
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  // A band of rows at a time, so that the progress check runs between bands.
  while (cinfo.next_scanline < cinfo.image_height) {
    uint32_t y = cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, rows.data() + y, std::min<uint32_t>(img.height - y, 16));
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

DecodeResult decode_jpeg(std::span<const uint8_t> file, const DecodeOptions& opt) {
  if (file.empty()) return std::unexpected(std::string("The JPEG file is empty."));
  // libjpeg-turbo 2 has no lossless process; these files have their own decoder.
  if (jpeg_frame_marker(file) == 0xC3) return decode_jpeg_lossless(file);
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  install_errors(err);
  cinfo.err = &err.pub;
  DecodeState st;
  st.file = file;
  st.options = &opt;
  bool ok;
  try {
    ok = run_decode(cinfo, err, st);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  int code = err.pub.msg_code;
  jpeg_destroy_decompress(&cinfo);
  if (!ok) {
    if (st.progress.stop) return std::unexpected(std::string(st.progress.stop));
    if (!st.error.empty()) return std::unexpected(st.error);
    if (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY) {
      return std::unexpected(std::string(TOO_LARGE_TEXT));
    }
    // Processes and precisions this build of libjpeg does not have are variants, not damage.
    const bool variant = code == JERR_SOF_UNSUPPORTED || code == JERR_NOTIMPL ||
                         code == JERR_ARITH_NOTIMPL || code == JERR_BAD_PRECISION;
    return std::unexpected(DecodeError(to_sentence(err.message, "The JPEG file could not be read"), variant));
  }
  return std::move(st.result);
}

// Takes RGB 8-bit (gray 8-bit is written as a one-component JPEG); other layouts are converted.
EncodeResult encode_jpeg(const Image& src, int quality, Writer& out) {
  if (src.width == 0 || src.height == 0) return std::unexpected(std::string("The image has no pixels."));
  if (src.width > JPEG_MAX_DIMENSION || src.height > JPEG_MAX_DIMENSION) {
    return std::unexpected(std::string("The image is too large for JPEG (at most 65500 pixels a side)."));
  }
  Image converted;
  const Image* img = &src;
  if (src.format != PixelFormat::rgb8 && src.format != PixelFormat::gray8) {
    converted = convert_image(src, PixelFormat::rgb8);
    img = &converted;
  }
  quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
  std::vector<JSAMPROW> rows(img->height);
  for (uint32_t y = 0; y < img->height; ++y) rows[y] = const_cast<JSAMPROW>(img->row(y));
  std::vector<JOCTET> buffer(64 * 1024);

  jpeg_compress_struct cinfo{};
  ErrorMgr err{};
  install_errors(err);
  cinfo.err = &err.pub;
  DestMgr dest{};
  dest.out = &out;
  dest.err = &err;
  dest.buffer = &buffer;
  dest.pub.init_destination = dest_init;
  dest.pub.empty_output_buffer = dest_empty;
  dest.pub.term_destination = dest_term;
  Progress progress;
  bool ok = run_encode(cinfo, err, dest, progress, *img, quality, rows);
  jpeg_destroy_compress(&cinfo);
  if (err.write_failed) return std::unexpected(std::string(WRITE_FAILED_TEXT));
  if (progress.stop) return std::unexpected(std::string(progress.stop));
  if (!ok) return std::unexpected(to_sentence(err.message, "The JPEG encoder failed"));
  return {};
}

}  // namespace pxl
