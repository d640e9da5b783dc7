// One file's conversion (placeholder until the built-in converter lands).
#include "engine/convert.hpp"

#include "engine/engine_convert.hpp"

namespace pxl {

std::expected<Image, std::string> open_image(const std::filesystem::path&) {
  return std::unexpected(std::string("decoding is not built yet"));
}

std::expected<void, std::string> convert_builtin(const ConvertRequest&) {
  return std::unexpected(std::string("the built-in converter is not built yet"));
}

std::pair<uint32_t, uint32_t> resized_size(uint32_t width, uint32_t height, const ResizeRule&) {
  return {width, height};
}

std::string io_error_text(std::error_code ec) { return ec.message(); }

// No built-in attempt runs first, so the failure text handed on is empty; when no engine is found,
// convert_with_engine then answers with the bare text "engine" instead of a "This image can't be
// read" sentence.
ConvertResult convert_file(const ConvertRequest& request) {
  return convert_with_engine(request, "");
}

}  // namespace pxl
