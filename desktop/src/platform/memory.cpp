// POSIX implementation: anonymous mappings aligned to 2 MiB and marked for transparent huge
// pages (Linux); other systems simply get the aligned mapping.
#include "platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace pxl::platform {
namespace {

constexpr size_t ALIGN = 2u << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void* map_large(size_t bytes) noexcept {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * ALIGN) return nullptr;
  const size_t length = round_up(bytes, ALIGN);
  // Map one alignment unit more than needed, then give back the unaligned head and the tail.
  const size_t span = length + ALIGN;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(base, ALIGN);
  if (aligned > base) ::munmap(raw, aligned - base);
  const uintptr_t end = base + span;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  auto* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(block, length, MADV_HUGEPAGE);  // only a hint; without it the block still works
#endif
  return block;
}

void unmap_large(void* block, size_t bytes) noexcept {
  if (block != nullptr) ::munmap(block, round_up(bytes, ALIGN));
}

}  // namespace pxl::platform
