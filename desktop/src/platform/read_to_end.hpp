// Reading an open file to its end within a byte limit, for both systems' read_whole_file: only
// the read call itself differs between them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <vector>

namespace pxl::platform {

// `read_some(data, size)` reads at most `size` bytes and gives how many (0 at the end).
// `known_size` (a regular file's size) sizes the buffer, with one spare byte to see the end in one
// read, but the reading goes on to the real end: the file may change meanwhile.
template <class ReadSome>
std::expected<std::vector<uint8_t>, std::error_code> read_to_end(
    std::optional<uint64_t> known_size, uint64_t max_bytes, ReadSome read_some) {
  const std::error_code too_large = std::make_error_code(std::errc::file_too_large);
  if (known_size && *known_size > max_bytes) return std::unexpected(too_large);
  std::vector<uint8_t> bytes(known_size ? static_cast<size_t>(*known_size) + 1 : 65536);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > max_bytes) break;
      // One byte beyond the limit is enough to know the file breaks it.
      uint64_t cap = max_bytes < UINT64_MAX ? max_bytes + 1 : UINT64_MAX;
      bytes.resize(size_t(std::min<uint64_t>(uint64_t(bytes.size()) * 2, cap)));
    }
    auto got = read_some(bytes.data() + used, bytes.size() - used);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    used += *got;
  }
  if (used > max_bytes) return std::unexpected(too_large);
  bytes.resize(used);
  return bytes;
}

}  // namespace pxl::platform
