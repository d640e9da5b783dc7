// One file's conversion: the decision between the built-in converter and the
// engine program, open_image (decode + upright), and the user text of a failed file operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/conversion_request.hpp"
#include "codecs/image.hpp"
#include "convert/formats.hpp"

namespace pxl {

// The engine's name ("built-in" or "imagemagick"), or the failure text ("cancelled" exactly
// when the job was cancelled). Blocking: call it on a pool thread.
ConvertResult convert_file(const ConvertRequest& request);

// The built-in attempt alone (decode, upright, resize, prepare, encode into request.output).
std::expected<void, std::string> convert_builtin(const ConvertRequest& request);

// Decodes a file and turns it upright by its EXIF orientation.
std::expected<Image, std::string> open_image(const std::filesystem::path& path);

// For previews: may decode at a reduced scale whose sides stay at least `min_side` (JPEG DCT
// scaling), still upright; `width` and `height` are the full upright size of the stored image.
struct PreviewImage {
  Image image;
  uint32_t width = 0;
  uint32_t height = 0;
};
std::expected<PreviewImage, std::string> open_image_preview(const std::filesystem::path& path,
                                                            uint32_t min_side);

// The size a resize rule gives for an upright width x height.
std::pair<uint32_t, uint32_t> resized_size(uint32_t width, uint32_t height, const ResizeRule& r);

// "Can't write to the output folder (permission denied)." / "The disk is full." / the OS text.
std::string io_error_text(std::error_code ec);

}  // namespace pxl
