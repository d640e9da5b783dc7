// One file's conversion: the decision between the built-in converter and the engine program,
// open_image (decode + upright) and open_image_sized (reduced decode + upright + resize), and
// the user text of a failed file operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "app/conversion_request.hpp"
#include "codecs/codec.hpp"
#include "codecs/image.hpp"
#include "convert/formats.hpp"

namespace pxl {

// The engine's name ("built-in" or "imagemagick"), or the failure text ("cancelled" exactly
// when the job was cancelled). Blocking: call it on a pool thread.
ConvertResult convert_file(const ConvertRequest& request);

// The built-in attempt alone (decode, upright, resize, prepare, encode into request.output).
// A failure whose `unsupported` is false is a source the decoder read and found damaged; every
// other failure (a variant the decoders do not read, a file that is not what its name says, an
// image beyond the memory allowance, a failed read, resize or write) leaves the source unjudged.
std::expected<void, DecodeError> convert_builtin(const ConvertRequest& request);

// Decodes a file and turns it upright by its EXIF orientation; failures are marked as above.
std::expected<Image, DecodeError> open_image(const std::filesystem::path& path);

// The size wanted for a full upright width x height.
using SizeTarget = std::function<std::pair<uint32_t, uint32_t>(uint32_t width, uint32_t height)>;

struct SizedImage {
  Image image;          // upright, at target(width, height), in the layout of the source
  uint32_t width = 0;   // the full upright size of the stored image
  uint32_t height = 0;
  uint32_t decoded_width = 0;   // what the decoder produced, as stored (before turning)
  uint32_t decoded_height = 0;
};

// Decodes, turns upright and resizes (Lanczos3) to target(full upright size). When the target
// is smaller, decoders that can (JPEG, WebP) decode at a reduced scale that still keeps at least
// twice the target on both sides, so no full-size image is ever held and the result matches a
// resize of the full image.
std::expected<SizedImage, DecodeError> open_image_sized(const std::filesystem::path& path,
                                                        const SizeTarget& target);

// The size a resize rule gives for an upright width x height.
std::pair<uint32_t, uint32_t> resized_size(uint32_t width, uint32_t height, const ResizeRule& r);

// "Can't write to the output folder (permission denied)." / "The disk is full." / the OS text.
std::string io_error_text(std::error_code ec);

}  // namespace pxl
