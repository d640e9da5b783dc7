// Launch plans: which outside program, with which arguments, opens a file, shows it in its
// folder or opens a link. Pure functions, so the argument lists are tested without running them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pxl::platform {

enum class PathKind { missing, file, folder, other };

#ifdef _WIN32
// Windows plans name the shell's own actions instead of programs (no file can have these
// names); spawn_detached and run_to_exit carry them out. SHELL_OPEN opens argv[1] with its
// default program (a folder in Explorer, a link in the browser) through ShellExecuteW;
// SHELL_SELECT shows argv[1] selected in its folder (SHOpenFolderAndSelectItems).
inline constexpr const char* SHELL_OPEN = "<shell:open>";
inline constexpr const char* SHELL_SELECT = "<shell:select>";
#endif

struct LaunchPlan {
  // The program and its arguments, each one argument of its own (never a shell line).
  // Empty: there is nothing to start.
  std::vector<std::string> argv;
  // Started instead when `argv` cannot be started or ends with a non-zero exit code.
  std::vector<std::string> fallback;
};

// A file:// URI for an absolute path; every byte but unreserved ones and "/" is percent-encoded,
// so the URI holds no commas, quotes or blanks that a D-Bus command line could split. On Windows
// the path's backslashes become slashes ("file:///C:/...").
std::string file_uri(std::string_view absolute_path);

// open_path: play on a file opens it with its default program; select shows the item selected
// in its folder (the parent folder when no file manager answers); a file opens its folder;
// anything else is opened as it is. `kind` is what the path names now.
LaunchPlan open_path_plan(const std::string& path, bool select, bool play, PathKind kind);

// open_url: only text starting with exactly "https://" opens, in the default browser.
LaunchPlan open_url_plan(std::string_view url);

// What `path` names now (following symbolic links).
PathKind path_kind(const std::string& path);

}  // namespace pxl::platform
