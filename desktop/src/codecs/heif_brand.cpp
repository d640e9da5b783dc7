// ftyp brands: a box of size, "ftyp", major brand, minor version, then compatible brands.
#include "codecs/heif_brand.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace pxl {
namespace {

// Parses the ftyp box at the start of the given bytes and matches its four-character brands
// against fixed tables. The three public functions each parse the bytes afresh through brands()
// and share no mutable state, so their order doesn't matter. Without a usable box the list is
// empty, which becomes nullopt, false or "HEIF".
constexpr std::array<std::string_view, 11> FAMILY{"heic", "heix", "hevc", "heim", "heis", "hevm",
                                                  "hevs", "mif1", "msf1", "avif", "avis"};
constexpr std::array<std::string_view, 2> AV1{"avif", "avis"};
constexpr std::array<std::string_view, 4> SEQUENCE{"msf1", "hevs", "heis", "avis"};
constexpr std::array<std::string_view, 7> HEVC{"heic", "heix", "hevc", "heim", "heis", "hevm", "hevs"};

// The brands of the leading ftyp box, major first; empty when the file does not start with one.
std::vector<std::string_view> brands(std::span<const uint8_t> h) {
  std::vector<std::string_view> out;
  if (h.size() < 16 || std::string_view(reinterpret_cast<const char*>(h.data()) + 4, 4) != "ftyp") {
    return out;
  }
  const uint64_t size = (uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
  // Size, type, major brand and minor version fill 16 bytes, so a smaller box can't hold the fixed
  // fields.
  if (size < 16 || size % 4 != 0) return out;
  const size_t end = size_t(std::min<uint64_t>(size, h.size()));
  auto brand_at = [&](size_t at) { return std::string_view(reinterpret_cast<const char*>(h.data()) + at, 4); };
  out.push_back(brand_at(8));
  // Starts past the minor version at byte 12. A 24-byte box gives brands at 16 and 20; a shorter
  // head gives only those it holds whole.
  for (size_t at = 16; at + 4 <= end; at += 4) out.push_back(brand_at(at));
  return out;
}

template <size_t N>
bool any_of(const std::vector<std::string_view>& b, const std::array<std::string_view, N>& set) {
  return std::any_of(b.begin(), b.end(), [&](std::string_view x) {
    return std::find(set.begin(), set.end(), x) != set.end();
  });
}

}  // namespace

std::optional<std::string_view> heif_brand(std::span<const uint8_t> head) {
  for (std::string_view b : brands(head)) {
    auto it = std::find(FAMILY.begin(), FAMILY.end(), b);
    // Returns the table's own view, not the one into head, so the result outlives the caller's
    // buffer.
    if (it != FAMILY.end()) return *it;
  }
  return std::nullopt;
}

bool heif_sequence_brand(std::span<const uint8_t> head) { return any_of(brands(head), SEQUENCE); }

std::string_view heif_family_name(std::span<const uint8_t> head) {
  auto b = brands(head);
  // The major brand outranks compatible ones: heic listing avif is HEIC, but mif1 listing both is
  // AVIF.
  if (!b.empty() && std::find(AV1.begin(), AV1.end(), b.front()) != AV1.end()) return "AVIF";
  if (!b.empty() && std::find(HEVC.begin(), HEVC.end(), b.front()) != HEVC.end()) return "HEIC";
  if (any_of(b, AV1)) return "AVIF";
  if (any_of(b, HEVC)) return "HEIC";
  return "HEIF";
}

}  // namespace pxl
