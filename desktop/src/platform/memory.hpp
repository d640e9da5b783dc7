// Large zero-filled blocks for pixel buffers, straight from the system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pxl::platform {

#if defined(__SANITIZE_ADDRESS__)
#define PXL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PXL_ADDRESS_SANITIZER 1
#endif
#endif

// Blocks at least this large are mapped by map_large; smaller ones belong to the heap. Sanitizer
// builds keep every block on the heap, where overruns are caught.
#ifdef PXL_ADDRESS_SANITIZER
inline constexpr size_t LARGE_BLOCK_BYTES = SIZE_MAX;
#else
inline constexpr size_t LARGE_BLOCK_BYTES = 4u << 20;
#endif

// A zero-filled block of `bytes`, backed by large pages where the system offers them; null when
// the system refuses. Decoded photos are tens of megabytes: mapping them in 2 MiB pages instead
// of 4 KiB ones removes most of the page faults that otherwise cost as much as the decode.
void* map_large(size_t bytes) noexcept;
// Returns a block from map_large; `bytes` is the size it was asked for.
void unmap_large(void* block, size_t bytes) noexcept;

}  // namespace pxl::platform
