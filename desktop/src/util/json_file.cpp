// JSON file helpers over nlohmann/json.
#include "util/json_file.hpp"

#include <fstream>
#include <iterator>

#include "platform/files.hpp"
#include "util/text.hpp"

namespace pxl {

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (!is_valid_utf8(bytes)) return std::nullopt;
  // nlohmann skips a byte-order mark silently; a file that has one counts as damaged here.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto v = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                  std::string_view text) {
  if (!platform::write_file_synced(tmp, text)) return false;
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  return !ec;
}

std::string to_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pxl
