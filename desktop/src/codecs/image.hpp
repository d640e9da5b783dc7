// The Image buffer every codec reads into and writes from: tightly packed rows in one of ten
// pixel layouts (gray, gray+alpha, RGB, RGBA at 8 and 16 bits; RGB, RGBA at 32-bit float).
// 16-bit samples are native-endian uint16_t, float samples are native float, 0..1 nominal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "codecs/work_limits.hpp"
#include "platform/memory.hpp"

namespace pxl {

enum class PixelFormat : uint8_t {
  gray8,
  gray_alpha8,
  rgb8,
  rgba8,
  gray16,
  gray_alpha16,
  rgb16,
  rgba16,
  rgb32f,
  rgba32f,
};

// Decoded images larger than this are refused before allocating.
inline constexpr uint64_t MAX_IMAGE_BYTES = 512ull * 1024 * 1024;

unsigned channels(PixelFormat f);
unsigned bytes_per_sample(PixelFormat f);
inline unsigned bytes_per_pixel(PixelFormat f) { return channels(f) * bytes_per_sample(f); }
bool has_alpha(PixelFormat f);
bool is_float(PixelFormat f);
const char* pixel_format_name(PixelFormat f);

// Pixel storage: every buffer derived from a decoded image (a layout conversion, a turned or
// resized copy) is held to the same allowance as the decoded image itself (ImageTooLarge) and is
// charged to the process's decode-memory budget, where it may wait for memory (WorkCancelled
// when the wait is cancelled). Blocks of a few megabytes and more are mapped from the system in large pages
// (see platform::map_large) and handed back as soon as the image goes; small ones use the heap.
// Every block comes zero-filled from the system (mapped pages, calloc), so growing a buffer
// writes nothing: pages are touched only as rows are written. A file that declares a huge
// picture and then runs out of data costs little more than the rows it really held.
template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > MAX_IMAGE_BYTES / sizeof(T)) throw ImageTooLarge();
    charge_decode_memory(n * sizeof(T));
    void* p = is_large(n) ? platform::map_large(n * sizeof(T)) : std::calloc(n ? n : 1, sizeof(T));
    if (p) return static_cast<T*>(p);
    release_decode_memory(n * sizeof(T));
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t n) noexcept {
    if (is_large(n)) platform::unmap_large(p, n * sizeof(T));
    else std::free(p);
    release_decode_memory(n * sizeof(T));
  }
  // New elements without an initial value keep the zeros the block came with.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const PixelAllocator<U>&) const noexcept { return true; }

 private:
  static bool is_large(size_t n) { return n * sizeof(T) >= platform::LARGE_BLOCK_BYTES; }
};

using PixelData = std::vector<uint8_t, PixelAllocator<uint8_t>>;

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::rgba8;
  PixelData data;  // height rows of width * bytes_per_pixel(format) bytes

  size_t row_bytes() const { return size_t(width) * bytes_per_pixel(format); }
  uint8_t* row(uint32_t y) { return data.data() + y * row_bytes(); }
  const uint8_t* row(uint32_t y) const { return data.data() + y * row_bytes(); }
  bool has_alpha() const { return pxl::has_alpha(format); }
};

// Checks the 512 MiB limit (TOO_LARGE_TEXT), then allocates a zero-filled image (its pages are
// committed only as they are written). A wait for memory that is cancelled gives CANCELLED_TEXT;
// a picture the whole budget cannot hold, TOO_LARGE_TEXT.
std::expected<Image, std::string> make_image(uint32_t width, uint32_t height, PixelFormat format);
// True when width x height x bytes_per_pixel(format) fits the limit (and is not zero-sized).
bool image_size_ok(uint64_t width, uint64_t height, PixelFormat format);

// Converts between layouts: 8<->16 bit by x257 / rounding, to float by /255 or /65535, from float
// by clamping and rounding; gray->RGB by copying; RGB->gray by Rec. 601 luma; a missing alpha
// becomes opaque, a dropped alpha is discarded (flatten first when the background matters).
// Cancelled work ends it with WorkCancelled.
Image convert_image(const Image& src, PixelFormat to);
// `src` itself when it already is RGB8 (no alpha) or RGBA8 (alpha); otherwise its conversion to
// that layout, held in `storage`. The 8-bit encoders take their pixels this way.
const Image& as_rgb8_or_rgba8(const Image& src, Image& storage);
// `src` itself unless it holds float samples; those become RGBA16 in `storage` (the PNG and TIFF
// encoders write integer samples only).
const Image& as_integer_samples(const Image& src, Image& storage);

}  // namespace pxl
