// One process-wide value behind its own lock.
#include "updater/ready_update.hpp"

#include <mutex>

namespace pxl {
namespace {

// Keeps the ready update for the whole process; all access takes this lock, and readers get a
// copy, so a later set or clear cannot change what they hold.
std::mutex& mu() {
  static std::mutex m;
  return m;
}

std::optional<ReadyUpdate>& value() {
  static std::optional<ReadyUpdate> v;
  return v;
}

}  // namespace

std::optional<ReadyUpdate> ready_update() {
  std::lock_guard lock(mu());
  return value();
}

void set_ready_update(ReadyUpdate update) {
  std::lock_guard lock(mu());
  value() = std::move(update);
}

void clear_ready_update() {
  std::lock_guard lock(mu());
  value().reset();
}

}  // namespace pxl
