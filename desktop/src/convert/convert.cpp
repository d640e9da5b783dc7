// One file's conversion: the built-in attempt (decode, upright, resize, prepare, encode into
// the output file) and the hand-over of failed attempts to the engine branch.
#include "convert/convert.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "codecs/codec.hpp"
#include "codecs/file_writer.hpp"
#include "codecs/orientation.hpp"
#include "codecs/prepare.hpp"
#include "codecs/resize.hpp"
#include "engine/engine_convert.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

constexpr const char* CONVERSION_FAILED_TEXT = "The conversion failed.";

std::string os_error_text(std::error_code ec) { return platform::system_error_text(ec); }

EncodeResult encode_for_format(std::string_view id, const Image& img, int quality, Writer& out) {
  if (id == "webp") return encode_webp(img, quality, out);
  if (id == "jpg") return encode_jpeg(img, quality, out);
  if (id == "png") return encode_png(img, out);
  if (id == "gif") return encode_gif(img, out);
  if (id == "ico") return encode_ico(img, out);
  if (id == "bmp") return encode_bmp(img, out);
  if (id == "tga") return encode_tga(img, out);
  if (id == "qoi") return encode_qoi(img, out);
  if (id == "tiff") return encode_tiff(img, out);
  if (id == "ppm") return encode_ppm(img, out);
  if (id == "hdr") return encode_hdr(img, out);
  if (id == "exr") return encode_exr(img, out);
  return std::unexpected(std::string(id) + " is not a built-in format");
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::string io_error_text(std::error_code ec) {
  // A read-only medium refuses writing just like a folder without write permission.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system) {
    return WRITE_PERMISSION_TEXT;
  }
  if (ec == std::errc::no_space_on_device) return DISK_FULL_TEXT;
  return os_error_text(ec);
}

std::pair<uint32_t, uint32_t> resized_size(uint32_t width, uint32_t height, const ResizeRule& r) {
  switch (r.kind) {
    case ResizeRule::Kind::none:
      break;
    case ResizeRule::Kind::percent: {
      uint64_t w = uint64_t(width) * r.value / 100;
      uint64_t h = uint64_t(height) * r.value / 100;
      // Percentages above 100 may not fit 32 bits on absurd sizes; the image size limit then
      // refuses the result anyway.
      auto fit = [](uint64_t v) { return uint32_t(std::clamp<uint64_t>(v, 1, UINT32_MAX)); };
      return {fit(w), fit(h)};
    }
    case ResizeRule::Kind::max: {
      const uint32_t longer = std::max(width, height);
      if (longer <= r.value) break;
      const double s = double(r.value) / longer;
      auto side = [s](uint32_t v) {
        double n = std::round(v * s);  // halves away from zero
        return n < 1 ? 1u : uint32_t(n);
      };
      return {side(width), side(height)};
    }
  }
  return {width, height};
}

namespace {

// Decodes a file into sRGB pixels: the source's colour profile is applied here, once, for
// conversions and thumbnails alike, and then dropped (outputs are untagged sRGB).
// A failure that says nothing about the source's data: another reader may still read it.
std::unexpected<DecodeError> unjudged(std::string text) {
  return std::unexpected(DecodeError(std::move(text), true));
}

DecodeResult decode_bytes(const std::filesystem::path& path, const DecodeOptions& options) {
  // The file's bytes count against the decode budget while they are held (the wait for them is
  // the first of this file's work); a file larger than the decode allowance is refused unread.
  DecodeMemoryCharge file_charge;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > MAX_IMAGE_BYTES) return unjudged(TOO_LARGE_TEXT);
  if (!ec) file_charge = DecodeMemoryCharge(size + 1);
  auto bytes = platform::read_whole_file(path, MAX_IMAGE_BYTES);
  if (!bytes && bytes.error() == std::errc::file_too_large) return unjudged(TOO_LARGE_TEXT);
  // The engine could not read it either: say so at once.
  if (!bytes && (bytes.error() == std::errc::permission_denied ||
                 bytes.error() == std::errc::operation_not_permitted)) {
    return std::unexpected(DecodeError(READ_PERMISSION_TEXT));
  }
  if (!bytes) return unjudged(os_error_text(bytes.error()));
  std::optional<ImageKind> kind = sniff_signature(*bytes);
  const bool recognised = kind.has_value();
  if (!kind) kind = kind_from_extension(file_extension_lower(path));
  if (!kind) return unjudged("unknown format");
  DecodeResult decoded = decode_image(*kind, *bytes, options);
  if (decoded) {
    convert_to_srgb(decoded->image, decoded->profile);
    decoded->profile = {};
  }
  if (!decoded && decoded.error() != CANCELLED_TEXT &&
      (!recognised || decoded.error() == TOO_LARGE_TEXT)) {
    // Only the extension named the format (the file may hold another one), or the image is
    // beyond our allowance: neither says the data is broken.
    decoded.error().unsupported = true;
  }
  return decoded;
}

DecodeResult decode_file(const std::filesystem::path& path, const DecodeOptions& options) {
  try {
    return decode_bytes(path, options);
  } catch (const ImageTooLarge&) {
    // A buffer of the decoder's own, or of the colour step, would break the allowance.
    return unjudged(TOO_LARGE_TEXT);
  } catch (const WorkCancelled&) {
    return std::unexpected(DecodeError(CANCELLED_TEXT));
  }
}

}  // namespace

std::expected<Image, DecodeError> open_image(const std::filesystem::path& path) {
  DecodeResult decoded = decode_file(path, DecodeOptions{});
  if (!decoded) return std::unexpected(decoded.error());
  try {
    return apply_orientation(std::move(decoded->image), decoded->orientation);
  } catch (const ImageTooLarge&) {
    return unjudged(TOO_LARGE_TEXT);
  } catch (const WorkCancelled&) {
    return std::unexpected(DecodeError(CANCELLED_TEXT));
  }
}

namespace {

// A reduced decode keeps at least this many times the target on each side, so Lanczos3 still
// does the real filtering and the result stays visually identical to a full-size resize.
constexpr uint64_t REDUCED_DECODE_HEADROOM = 2;

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

uint32_t with_headroom(uint32_t side) {
  return uint32_t(std::min<uint64_t>(side * REDUCED_DECODE_HEADROOM, UINT32_MAX));
}

}  // namespace

std::expected<SizedImage, DecodeError> open_image_sized(const std::filesystem::path& path,
                                                        const SizeTarget& target) {
  // 1. Decode, at a reduced scale where the decoder offers one. Decoders think in stored
  //    orientation, the target in upright sides.
  DecodeOptions options;
  options.min_decoded_size = [&target](uint32_t w, uint32_t h, int orientation) {
    const bool swap = swaps_sides(orientation);
    auto [tw, th] = swap ? target(h, w) : target(w, h);
    if (swap) std::swap(tw, th);
    return std::pair(with_headroom(tw), with_headroom(th));
  };
  DecodeResult decoded = decode_file(path, options);
  if (!decoded) return std::unexpected(decoded.error());
  const int orientation = decoded->orientation;
  Image img = std::move(decoded->image);

  SizedImage out;
  out.width = decoded->full_width ? decoded->full_width : img.width;
  out.height = decoded->full_height ? decoded->full_height : img.height;
  if (swaps_sides(orientation)) std::swap(out.width, out.height);
  out.decoded_width = img.width;
  out.decoded_height = img.height;
  auto [w, h] = target(out.width, out.height);

  // 2. Resize, then 3. turn upright. Resizing the stored picture to the turned target and then
  //    turning the small result gives the same pixels as the other order (the kernel is
  //    symmetric), without a turned copy of the large image.
  if (swaps_sides(orientation)) std::swap(w, h);
  try {
    if (w != img.width || h != img.height) {
      auto resized = resize_lanczos3(img, w, h);
      if (!resized && resized.error() == CANCELLED_TEXT) return std::unexpected(DecodeError(CANCELLED_TEXT));
      if (!resized) return unjudged(resized.error());
      img = std::move(*resized);
    }
    out.image = apply_orientation(std::move(img), orientation);
  } catch (const ImageTooLarge&) {
    // The turned or resized copy would break the allowance.
    return unjudged(TOO_LARGE_TEXT);
  } catch (const WorkCancelled&) {
    return std::unexpected(DecodeError(CANCELLED_TEXT));
  }
  return out;
}

std::expected<void, DecodeError> convert_builtin(const ConvertRequest& request) {
  if (!request.format) return unjudged(CONVERSION_FAILED_TEXT);
  // Decode (reduced when the target is smaller), upright, resize.
  auto opened = open_image_sized(request.source, [&](uint32_t w, uint32_t h) {
    return resized_size(w, h, request.resize);
  });
  if (!opened) return std::unexpected(opened.error());
  Image img = std::move(opened->image);

  auto file = open_output(request);
  if (!file) return unjudged(io_error_text(file.error()));
  FileWriter writer = FileWriter::over(std::move(*file));

  // Prepare the pixels for the target format, encode.
  const std::string_view id = request.format->id;
  auto prepared = prepare_for_format(std::move(img), id);
  if (!prepared && prepared.error() == CANCELLED_TEXT) return std::unexpected(DecodeError(CANCELLED_TEXT));
  if (!prepared) return unjudged(prepared.error());
  EncodeResult encoded = id == "webp" ? encode_webp(std::move(*prepared), request.quality, writer)
                                      : encode_for_format(id, *prepared, request.quality, writer);
  // An encoder stopped by a failed write reports the write's error, not its own words.
  if (writer.error()) return unjudged(io_error_text(writer.error()));
  if (!encoded && encoded.error() == CANCELLED_TEXT) return std::unexpected(DecodeError(CANCELLED_TEXT));
  if (!encoded) return unjudged(encoded.error());
  if (std::error_code ec = writer.finish()) return unjudged(io_error_text(ec));
  return {};
}

ConvertResult convert_file(const ConvertRequest& request) {
  if (!request.format) return std::unexpected(std::string(CONVERSION_FAILED_TEXT));
  std::string failure;
  if (uses_builtin(*request.format, request.source)) {
    std::expected<void, DecodeError> attempt;
    try {
      // The job's cancel flag reaches every decoder, encoder and pixel step of the attempt.
      WorkScope scope(request.cancel);
      attempt = convert_builtin(request);
    } catch (const ImageTooLarge&) {
      // A buffer derived from the image (a layout for the encoder, a resized copy) would break
      // the allowance.
      attempt = unjudged(TOO_LARGE_TEXT);
    } catch (const WorkCancelled&) {
      attempt = std::unexpected(DecodeError(CANCELLED_TEXT));
    } catch (...) {
      // An internal fault of a codec (allocation failure included) ends only this attempt.
      attempt = unjudged(CONVERSION_FAILED_TEXT);
    }
    if (attempt) return std::string("built-in");
    failure = attempt.error();
    if (failure == CANCELLED_TEXT) return std::unexpected(failure);
    // Emptied, not deleted: the job created this file, and the engine writes into it. A name
    // freed here could be taken by a link before the engine opens it.
    truncate_output(request);
    // A source the decoder found damaged gets no second reader: the engine would only guess at
    // the broken data (or show it half grey), and the decoder's words say what is wrong.
    if (!attempt.error().unsupported || contains(failure, "permission denied") ||
        contains(failure, "disk is full")) {
      return std::unexpected(failure);
    }
  }
  return convert_with_engine(request, failure);
}

}  // namespace pxl
