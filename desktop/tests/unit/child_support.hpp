// Programs the tests run as a user would (pictrel-cli, pictrel-bridge, the fake engine): started
// with their output on pipes, read line by line while they run or whole at the end, interrupted
// as a terminal would, and measured (the most memory they held). The platform's ChildProcess
// offers none of the last three, and the program must not grow them for its tests; so this is
// the tests' own, over fork/exec and wait4 on Linux and CreateProcessW in a job on Windows
// (child_support.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pxl::test {

struct ChildOptions {
  // Standard error on the same pipe as standard output ("2>&1"), or read apart.
  bool errors_with_output = false;
  // Linux, as root: the program runs as the user nobody (65534), who cannot read what only
  // root may. Elsewhere, or when not root, it runs as this user.
  bool as_nobody = false;
};

struct ChildExit {
  bool exited = false;  // ended through exit; false when a signal (or a kill) ended it
  int status = -1;      // the exit status when `exited`
  long peak_kib = 0;    // the most memory it held: resident set on Linux, working set on Windows
  std::string out;      // standard output not read line by line before
  std::string err;      // standard error, when read apart
};

class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const ChildOptions& options = {});
  ~Child();  // a child not waited for is killed (with everything it started) and reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Empty once started, else why it could not be.
  const std::string& error() const;
  int pid() const;

  // The next line of standard output with its "\n"; "" once the output has ended. Windows' C
  // runtime ends the lines of a program's text output with CR LF: they come back as "\n" here.
  std::string line();

  // Ctrl-C as a terminal sends it: SIGINT on Linux; on Windows Ctrl-Break to the child's own
  // process group (the program takes both as SIGINT; Ctrl-C cannot be sent to one group). False
  // when the system would not deliver it (Wine has no console events to give).
  bool interrupt();
  // SIGTERM on Linux. Windows has no call that sends a console's close event to another
  // process: false there.
  bool terminate();

  // Reads what is left and waits for the end.
  ChildExit wait();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

inline constexpr const char* WINE_SENDS_NO_CONSOLE_EVENTS =
    "Wine delivers no console control events to another process (GenerateConsoleCtrlEvent "
    "fails); scripts/windows-cli-checks.sh sends the program under Wine a SIGINT instead, which "
    "Wine hands to its console handler as Ctrl-C";

// Runs the program to its end.
ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const ChildOptions& options = {});

// The most memory this process has held so far (KiB): its resident set's peak on Linux, its
// working set's on Windows.
long own_peak_kib();

}  // namespace pxl::test
