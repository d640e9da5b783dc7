// The outside programs the codec tests compare against (ImageMagick, Pillow's python3, dcmtk),
// started through one helper. On Linux they run as the tests name them; on Windows through the
// reference tool service of the build machine when PXL_REFERENCE_TOOLS names one (under Wine,
// where a Linux program cannot be started from a Windows one), else as Windows programs
// (magick.exe, python.exe, dump2dcm.exe, ...) from PATH.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxl::test {

// One argument: text as it is, or a file's path with text before and after it (ImageMagick's
// "PNG:" + path + "[0]"), given to the tool under the name it knows the file by.
struct ToolArg {
  ToolArg(const char* text) : before(text) {}
  ToolArg(std::string text) : before(std::move(text)) {}
  ToolArg(const std::filesystem::path& file, std::string text_before = {}, std::string text_after = {})
      : before(std::move(text_before)), file(file), after(std::move(text_after)) {}
  std::string before;
  std::optional<std::filesystem::path> file;
  std::string after;
};

// Where the tool's standard error goes: nowhere, into its standard output (as 2>&1), or to the
// test's own standard error.
enum class ToolErrors { discard, merge, show };

struct ToolRun {
  int status = -1;  // the exit status; a signal's death is 128 plus its number
  std::string out;
  std::string err;  // with ToolErrors::show, already written to the test's standard error
};

// Runs `program` (as a Linux test names it: "convert", "/usr/bin/identify", "/usr/bin/python3"
// with a script of test_script(), "dcmcjpeg") with `args`; the error says why it could not run.
std::expected<ToolRun, std::string> run_tool(const std::string& program, const std::vector<ToolArg>& args,
                                             ToolErrors errors = ToolErrors::discard);

// Its standard output when it ran and ended with status 0.
std::optional<std::string> tool_output(const std::string& program, const std::vector<ToolArg>& args,
                                       ToolErrors errors = ToolErrors::discard);

// Why some of `programs` cannot be run here, naming each with what provides it; nothing when all
// can. On Linux always nothing: the tools come with scripts/packages.txt, and a missing one fails
// its tests as before.
std::optional<std::string> missing_tools(std::initializer_list<std::string_view> programs);

// A file's path as the tools see it, for paths written into a tool's own input files.
std::string tool_path(const std::filesystem::path& file);

// A script of the tests' own for the tools' python3 (desktop/tests/reference_tools/pillow).
std::filesystem::path test_script(std::string_view name);

}  // namespace pxl::test

// Skips the test, saying what is missing, when the tools cannot be run here.
#define PXL_NEEDS_TOOLS(...)                                                     \
  do {                                                                           \
    if (auto pxl_missing = ::pxl::test::missing_tools({__VA_ARGS__})) {          \
      GTEST_SKIP() << *pxl_missing;                                              \
    }                                                                            \
  } while (0)
