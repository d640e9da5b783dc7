// The decode-memory budget: one counter behind one lock, a line of first requests, and the
// holders' overdraft that keeps waiters from waiting on each other.
#include "codecs/work_limits.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace pxl {

namespace {

thread_local WorkScope* current_scope = nullptr;

// Waiters look at their cancel flag this often; nothing notifies them when it is set.
constexpr std::chrono::milliseconds CANCEL_POLL{20};

}  // namespace

struct DecodeBudget {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t total = DECODE_MEMORY_BUDGET;
  uint64_t used = 0;
  uint64_t next_ticket = 1;
  std::set<uint64_t> line;             // first requests waiting, by ticket
  size_t holders = 0;                  // live scopes that hold memory
  std::set<uint64_t> waiting_holders;  // their tickets while they wait for more

  static DecodeBudget& instance() {
    static DecodeBudget budget;
    return budget;
  }

  // Scopes nest; the outermost one holds the thread's place.
  static WorkScope* root(WorkScope* s) {
    while (s && s->outer_) s = s->outer_;
    return s;
  }

  static bool cancelled(const WorkScope* s) {
    for (; s; s = s->outer_) {
      if (s->cancelled()) return true;
    }
    return false;
  }

  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, const WorkScope* s, Pred ready) {
    while (!ready()) {
      if (cancelled(s)) return false;
      cv.wait_for(lock, CANCEL_POLL);
    }
    return true;
  }

  void charge(uint64_t n) {
    if (n == 0) return;
    WorkScope* scope = current_scope;
    WorkScope* place = root(scope);
    std::unique_lock lock(mu);
    if (n > total) throw ImageTooLarge();
    if (!place) {
      used += n;
      return;
    }
    auto fits = [&] { return used + n <= total; };
    if (place->ticket_ == 0) {
      // A first request waits in line for what is left.
      const uint64_t me = next_ticket++;
      line.insert(me);
      const bool ok = wait(lock, scope, [&] { return *line.begin() == me && fits(); });
      line.erase(me);
      cv.notify_all();  // the next in line may be first now
      if (!ok) throw WorkCancelled();
      place->ticket_ = me;
      ++holders;
      used += n;
      return;
    }
    if (fits()) {
      used += n;
      return;
    }
    // A holder needs more to finish and give everything back. When every holder is waiting,
    // none would ever give anything back: the oldest goes ahead beyond the budget.
    waiting_holders.insert(place->ticket_);
    cv.notify_all();
    const bool ok = wait(lock, scope, [&] {
      return fits() ||
             (waiting_holders.size() == holders && *waiting_holders.begin() == place->ticket_);
    });
    waiting_holders.erase(place->ticket_);
    if (!ok) {
      cv.notify_all();
      throw WorkCancelled();
    }
    used += n;
  }

  void release(uint64_t n) noexcept {
    if (n == 0) return;
    std::lock_guard lock(mu);
    used -= std::min(used, n);
    cv.notify_all();
  }

  void scope_ended(WorkScope& s) noexcept {
    std::lock_guard lock(mu);
    --holders;
    s.ticket_ = 0;
    cv.notify_all();
  }
};

WorkScope::WorkScope(CancelFlag cancel) : cancel_(std::move(cancel)), outer_(current_scope) {
  current_scope = this;
}

WorkScope::~WorkScope() {
  current_scope = outer_;
  if (ticket_ != 0) DecodeBudget::instance().scope_ended(*this);
}

bool work_cancelled() noexcept {
  return DecodeBudget::cancelled(current_scope);
}

void charge_decode_memory(uint64_t bytes) {
  DecodeBudget::instance().charge(bytes);
}

void release_decode_memory(uint64_t bytes) noexcept {
  DecodeBudget::instance().release(bytes);
}

uint64_t set_decode_memory_budget(uint64_t bytes) {
  DecodeBudget& b = DecodeBudget::instance();
  std::lock_guard lock(b.mu);
  const uint64_t old = b.total;
  b.total = bytes;
  b.cv.notify_all();
  return old;
}

uint64_t decode_memory_in_use() {
  DecodeBudget& b = DecodeBudget::instance();
  std::lock_guard lock(b.mu);
  return b.used;
}

}  // namespace pxl
