// The HEIF family's file type box: which brands make a file one of ours, and the name a file
// goes by in messages (HEIC, AVIF or HEIF).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pxl {

// The brand that makes the file a HEIF-family image (its major brand or a compatible one), when
// its leading ftyp box names one: heic, heix, hevc, heim, heis, hevm, hevs, mif1, msf1, avif, avis.
std::optional<std::string_view> heif_brand(std::span<const uint8_t> head);

// Whether the brands name an image sequence (msf1, hevs, heis, avis).
bool heif_sequence_brand(std::span<const uint8_t> head);

// "AVIF" when the brands say AV1 (avif, avis), "HEIC" when they say HEVC, else "HEIF".
std::string_view heif_family_name(std::span<const uint8_t> head);

}  // namespace pxl
