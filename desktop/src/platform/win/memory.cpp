// Windows: VirtualAlloc hands out zero-filled, 64 KiB-aligned blocks. Large pages would need a
// privilege ordinary users do not hold, so none are asked for.
#include "platform/memory.hpp"

#include "platform/win/wide.hpp"

namespace pxl::platform {

void* map_large(size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_large(void* block, size_t) noexcept {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace pxl::platform
