// Starting outside programs that the program does not wait for (file openers, the file
// manager, the browser, an installer), and a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace pxl::platform {

// Starts argv[0] (looked up on PATH) with argv as its arguments, in a session of its own,
// with its standard streams on /dev/null, and returns without waiting. A reaper thread collects
// its exit. The error is the system's text when it cannot be started.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Starts argv like spawn_detached and waits for it: its exit code, or -1 when it could not be
// started or ended by a signal.
int run_to_exit(const std::vector<std::string>& argv);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. False when the
// thread could not be created (then `body` did not run).
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& body);

}  // namespace pxl::platform
