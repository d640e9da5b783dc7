// Terminal and interrupt services for the command-line program.
#pragma once

namespace pxl::platform {

// True when standard output is a terminal.
bool stdout_is_terminal();
// Installs a SIGINT/SIGTERM handler that only records the interrupt.
void install_interrupt_handler();
// True once an interrupt arrived since install_interrupt_handler.
bool interrupted();

}  // namespace pxl::platform
