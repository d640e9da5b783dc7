// The limits of one file's built-in work: its cancel flag, which decoders, encoders and pixel
// steps look at every few rows, scans or frames, and the process-wide decode-memory budget that
// all conversions and probes running at once share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

namespace pxl {

inline constexpr const char* TOO_LARGE_TEXT = "This image is too large to convert.";
// The failure text of cancelled work (the job turns it into its "cancelled" event).
inline constexpr const char* CANCELLED_TEXT = "cancelled";

// What all decodes, encodes and pixel steps running at once may hold: pixel buffers, the files
// read for decoding and the libraries' large working buffers.
inline constexpr uint64_t DECODE_MEMORY_BUDGET = 1536ull << 20;

// Thrown when a buffer would break the decode allowance (one image's, or the whole budget on its
// own); the conversion and the probe turn it into TOO_LARGE_TEXT.
struct ImageTooLarge : std::bad_alloc {
  const char* what() const noexcept override { return TOO_LARGE_TEXT; }
};

// Thrown when the work was cancelled while it waited for memory.
struct WorkCancelled : std::exception {
  const char* what() const noexcept override { return CANCELLED_TEXT; }
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One file's work on this thread (a conversion's built-in attempt, a probe). While it lives,
// work_cancelled() reads its flag, and charges to the budget made on this thread may wait for
// memory (cancellably). Scopes nest; the innermost one counts.
class WorkScope {
 public:
  explicit WorkScope(CancelFlag cancel);
  ~WorkScope();
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

  bool cancelled() const noexcept { return cancel_ && cancel_->load(std::memory_order_relaxed); }

 private:
  friend struct DecodeBudget;
  CancelFlag cancel_;
  WorkScope* outer_;
  // The order in which scopes first got memory; 0 while this one holds none.
  uint64_t ticket_ = 0;
};

// True when the work of this thread's scope has been cancelled (false outside any scope).
bool work_cancelled() noexcept;
// Loops over single samples or codes look at the flag once per this many.
inline constexpr uint64_t CANCEL_CHECK_SAMPLES = 1u << 20;

// Takes `bytes` from the budget. A request larger than the whole budget throws ImageTooLarge.
// Inside a scope a request that does not fit what is left waits until it does: first requests in
// the order they came; scopes that already hold memory before them, and when every such scope is
// waiting the oldest goes ahead regardless, so nothing waits forever on another waiter. A cancel
// ends the wait with WorkCancelled. Outside any scope nothing waits.
void charge_decode_memory(uint64_t bytes);
void release_decode_memory(uint64_t bytes) noexcept;

// A charge held for as long as the object lives (a file's bytes, a library's working buffers).
class DecodeMemoryCharge {
 public:
  DecodeMemoryCharge() = default;
  explicit DecodeMemoryCharge(uint64_t bytes) : bytes_(bytes) { charge_decode_memory(bytes); }
  DecodeMemoryCharge(DecodeMemoryCharge&& o) noexcept : bytes_(o.bytes_) { o.bytes_ = 0; }
  DecodeMemoryCharge& operator=(DecodeMemoryCharge&& o) noexcept {
    if (this != &o) {
      release_decode_memory(bytes_);
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~DecodeMemoryCharge() { release_decode_memory(bytes_); }

 private:
  uint64_t bytes_ = 0;
};

// The budget's size (tests and benchmarks change it) and what is charged now.
uint64_t set_decode_memory_budget(uint64_t bytes);
uint64_t decode_memory_in_use();

}  // namespace pxl
