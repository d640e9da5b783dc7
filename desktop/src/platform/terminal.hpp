// Terminal and interrupt services for the command-line program.
#pragma once

#include <atomic>

namespace pxl::platform {

// True when standard output is a terminal.
bool stdout_is_terminal();
// Installs a SIGINT/SIGTERM handler that only records the interrupt.
void install_interrupt_handler();
// True once an interrupt arrived since install_interrupt_handler.
bool interrupted();
// The number of the last interrupting signal (SIGINT, SIGTERM), 0 while none arrived.
int interrupt_signal();
// The flag the handler sets, for work that looks at a cancel flag itself (a probe).
std::atomic<bool>& interrupt_flag();

}  // namespace pxl::platform
