// JSON file helpers over nlohmann/json.
#include "util/json_file.hpp"

#include <ctime>

#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "util/json_scan.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

// Reads, checks and replaces JSON files as wholes. What was read must pass the UTF-8 check, the
// byte-order-mark check and the depth-limited parser, or the file counts as damaged. Such a file
// can be set aside under a dated name, with rising numbers tried up to this limit while names are
// taken. New contents go to a temporary file first and reach the target by a rename.
constexpr int MAX_KEEP_TRIES = 100;

// "<stem>.damaged-2025-01-31-14-05-09.json", or with "-<n>" before ".json" when n > 1.
std::string damaged_name(const std::string& stem, std::time_t when, int n) {
  const std::tm local = platform::local_time(when);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  // Appended piece by piece: GCC 12 at -O3 takes `stem + "..." + stamp` for an overlapping copy
  // (-Wrestrict, a false alarm that the Windows release build turns into an error).
  std::string name = stem;
  name += ".damaged-";
  name += stamp;
  if (n > 1) {
    name += '-';
    name += std::to_string(n);
  }
  name += ".json";
  return name;
}

}  // namespace

std::optional<nlohmann::json> parse_json(std::string_view text) {
  if (!json_depth_within(text)) return std::nullopt;
  try {
    auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, a syntax error comes back as a discarded value.
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;  // out of memory while building
  }
}

JsonFileRead read_json_file(const fs::path& path, uint64_t max_bytes) {
  JsonFileRead out;
  auto read = platform::read_whole_file(path, max_bytes);
  if (!read) {
    // The state starts as absent, and other read errors leave it so; a file that is too large does
    // exist and counts as damaged.
    if (read.error() == std::errc::file_too_large) out.state = JsonFileRead::State::damaged;
    return out;
  }
  // Damaged until the parse succeeds, so the early returns below already carry the right state.
  out.state = JsonFileRead::State::damaged;
  std::string_view text = as_text(*read);
  if (!is_valid_utf8(text)) return out;
  // nlohmann skips a byte-order mark silently; a file that has one counts as damaged here.
  if (text.starts_with("\xEF\xBB\xBF")) return out;
  auto v = parse_json(text);
  if (!v) return out;
  out.state = JsonFileRead::State::ok;
  out.value = std::move(*v);
  return out;
}

std::expected<fs::path, std::error_code> keep_damaged_file(const fs::path& file, bool move) {
  const std::string stem = platform::path_bytes(file.stem());
  const std::time_t now = std::time(nullptr);
  std::error_code ec = std::make_error_code(std::errc::file_exists);
  for (int n = 1; n <= MAX_KEEP_TRIES; ++n) {
    fs::path kept = file.parent_path() / platform::path_from_bytes(damaged_name(stem, now, n));
    ec = move ? platform::rename_no_replace(file, kept) : platform::copy_no_replace(file, kept);
    if (!ec) return kept;
    if (ec != std::errc::file_exists) break;
  }
  return std::unexpected(ec);
}

bool replace_file(const fs::path& target, std::string_view text) {
  auto tmp =
      platform::create_unique_file(target.parent_path(), platform::path_bytes(target.filename()) + ".", ".tmp");
  if (!tmp) return false;
  if (platform::write_file_synced(tmp->path, text) && !platform::rename_replacing(tmp->path, target)) {
    return true;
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
