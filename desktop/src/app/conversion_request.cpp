// The output file of a request, reached through its open folder when it has one.
#include "app/conversion_request.hpp"

#include "platform/files.hpp"

namespace pxl {

// The open folder takes precedence over the path, because the folder may have been moved since the
// path text was made. The functions below choose in the same order.
std::expected<platform::OutputFile, std::error_code> open_output(const ConvertRequest& request) {
  if (request.output_folder) return request.output_folder->open_for_writing(request.output_name);
  return platform::OutputFile::create(request.output);
}

void truncate_output(const ConvertRequest& request) {
  if (request.output_folder) {
    request.output_folder->truncate_file(request.output_name);
  } else {
    platform::truncate_file(request.output);
  }
}

std::optional<uint64_t> output_size(const ConvertRequest& request) {
  if (request.output_folder) return request.output_folder->file_size(request.output_name);
  std::error_code ec;
  // Folders, other non-regular entries and missing files give no size. The second error check
  // covers a file that disappears between the two calls.
  if (!std::filesystem::is_regular_file(request.output, ec)) return std::nullopt;
  uint64_t size = std::filesystem::file_size(request.output, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace pxl
