// Terminal and interrupt services for the command-line program.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace pxl::platform {

// The program's arguments after its name, as the program's text: argv itself on Linux; on
// Windows the UTF-16 command line split by the C runtime's rules (argv there is in the ANSI code
// page and loses every character outside it).
std::vector<std::string> program_arguments(int argc, char** argv);
// Makes the terminal show the program's UTF-8 output as such (Windows' console otherwise reads
// it in its own code page); nothing to do on Linux.
void use_utf8_terminal();
// True when standard output is a terminal.
bool stdout_is_terminal();
// Installs a SIGINT/SIGTERM handler that only records the interrupt. On Windows a console
// control handler does the same: Ctrl-C and Ctrl-Break count as SIGINT, closing the console,
// logging off and shutting down as SIGTERM.
void install_interrupt_handler();
// True once an interrupt arrived since install_interrupt_handler.
bool interrupted();
// The number of the last interrupting signal (SIGINT, SIGTERM), 0 while none arrived.
int interrupt_signal();
// The flag the handler sets, for work that looks at a cancel flag itself (a probe).
std::atomic<bool>& interrupt_flag();

}  // namespace pxl::platform
