// JSON file helpers over nlohmann/json.
#include "util/json_file.hpp"

#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

// Settings and history are a few megabytes at most; anything far larger is not ours.
constexpr uint64_t MAX_JSON_FILE_BYTES = 64ull << 20;

}  // namespace

std::optional<std::vector<uint8_t>> read_json_bytes(const std::filesystem::path& path) {
  auto read = platform::read_whole_file(path, MAX_JSON_FILE_BYTES);
  if (!read) return std::nullopt;
  std::string_view text = as_text(*read);
  if (!is_valid_utf8(text)) return std::nullopt;
  // nlohmann skips a byte-order mark silently; a file that has one counts as damaged here.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return std::move(*read);
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto bytes = read_json_bytes(path);
  if (!bytes) return std::nullopt;
  auto v = nlohmann::json::parse(as_text(*bytes), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool replace_file(const std::filesystem::path& target, std::string_view text) {
  auto tmp =
      platform::create_unique_file(target.parent_path(), target.filename().string() + ".", ".tmp");
  if (!tmp) return false;
  std::error_code ec;
  if (platform::write_file_synced(tmp->path, text)) {
    std::filesystem::rename(tmp->path, target, ec);
    if (!ec) return true;
  }
  platform::remove_if_same(tmp->path, tmp->id);
  return false;
}

std::string to_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pxl
