// POSIX implementation: the handler only stores a lock-free atomic flag, which is
// async-signal-safe.
#include "platform/terminal.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace pxl::platform {
namespace {

// A signal handler records the interrupt in two process-wide atomics, which the query functions
// read and interrupt_flag hands out by reference.
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int sig) {
  // The number goes first, so whoever sees the flag set also finds a signal number.
  g_signal.store(sig);
  g_interrupted.store(true);
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void use_utf8_terminal() {}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void install_interrupt_handler() {
  // Zeroed, so without SA_RESTART: a blocking call such as poll returns EINTR and its caller can
  // look at the flag.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

int interrupt_signal() { return g_signal.load(); }

std::atomic<bool>& interrupt_flag() { return g_interrupted; }

}  // namespace pxl::platform
