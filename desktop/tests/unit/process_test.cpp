// The child-process layer: arguments without a shell, environment, captured and discarded
// output, cancel, and that no child or descriptor outlives its run.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

using platform::ProcessSpec;
using platform::Stream;

ProcessSpec command(const fs::path& program, std::vector<std::string> args = {}) {
  ProcessSpec program_spec;
  program_spec.program = program;
  program_spec.args = std::move(args);
  return program_spec;
}

// The test child taking `steps`; `echoed` come after "--" for its "args" step.
ProcessSpec child(std::vector<std::string> steps, std::vector<std::string> echoed = {}) {
  ProcessSpec program_spec = command(test::TEST_CHILD, std::move(steps));
  if (!echoed.empty()) {
    program_spec.args.push_back("--");
    program_spec.args.insert(program_spec.args.end(), echoed.begin(), echoed.end());
  }
  return program_spec;
}

std::string missing_program_text() {
  return platform::system_error_text(std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(Process, ArgumentsReachTheProgramUnchangedAndOutputsAreSeparate) {
  // Nothing a shell or the Windows command line would read differently changes on the way.
  const std::vector<std::string> args = {
      "a b",  "$HOME",  "*",       "x;y",    "",         "say \"hi\"", "back\\slash\\", "\\\"",
      "%PATH%", "a&b|c", "tab\there", "\xC3\x9Cn\xC3\xAF \xF0\x9F\x99\x82"};
  auto run = platform::run_process(child({"args", "err:to err", "exit:7"}, args));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_FALSE(run->success());
  std::string expected;
  for (const auto& a : args) expected += a + "|";
  EXPECT_EQ(run->out, expected);
  EXPECT_EQ(run->err, "to err");
}

TEST(Process, EnvironmentIsInheritedWithAdditionsAndNothingOnStdin) {
  test::ScopedEnv env;
  env.set("PXL_PROCESS_TEST_KEEP", "kept");
  env.set("PXL_PROCESS_TEST_REPLACE", "old");
  ProcessSpec program_spec =
      child({"env:PXL_PROCESS_TEST_KEEP,PXL_PROCESS_TEST_REPLACE,NEW_ONE", "stdin"});
  program_spec.env = {{"PXL_PROCESS_TEST_REPLACE", "new"}, {"NEW_ONE", "1"}};
  auto run = platform::run_process(program_spec);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "kept new 1\n");  // the copy of stdin read nothing
  EXPECT_TRUE(run->success());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotBlock) {
  // Far more than a pipe holds, on both streams at once.
  auto run = platform::run_process(child({"lines:4000"}));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out.size(), 4000u * 41);
  EXPECT_EQ(run->err.size(), 4000u * 41);
}

TEST(Process, DiscardedOutputIsNotCaptured) {
  ProcessSpec program_spec = child({"outln:out", "errln:err"});
  program_spec.stdout_mode = Stream::null;
  auto run = platform::run_process(program_spec);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, "err\n");
}

TEST(Process, ProgramsAreFoundOnPathAndStartFailuresGiveTheSystemText) {
  test::ScopedEnv env;
  env.set("PATH", platform::path_bytes(test::TEST_CHILD.parent_path()));
  // The bare name, without the ".exe" a Windows program's file has.
  auto found = platform::run_process(command(test::TEST_CHILD.stem(), {"exit:0"}));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(found->success());

  auto missing = platform::run_process(command(test::TEST_CHILD.parent_path() / "no-such-program"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), missing_program_text());
}

class ProcessDirTest : public test::TempDirTest {};

TEST_F(ProcessDirTest, ChildrenInheritNoDescriptorsOfTheParent) {
  // A file this process holds open where a child could inherit it (the C library's files are
  // inheritable on both systems).
  const fs::path held = dir / "held-by-the-parent.txt";
  std::ofstream holder(held);
  ASSERT_TRUE(holder.is_open());
  auto run = platform::run_process(child({"descriptors"}));
  ASSERT_TRUE(run.has_value()) << run.error();
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find(held.filename().string()), std::string::npos) << line;
    // On Linux only the three standard streams are open (on Windows a file handle is never one).
    if (line.starts_with("fd ")) {
      const int fd = std::stoi(line.substr(3));
      EXPECT_TRUE(fd >= 0 && fd <= 2) << line;
    }
  }
}

TEST(Process, KilledOrCrashedIsNotAnExit) {
  auto run = platform::run_process(child({"crash"}));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_FALSE(run->exited);
  EXPECT_FALSE(run->success());
}

// Gone, looked at for at most 10 s (the hold was taken while it ran).
bool ends(const test::ProcessHold& process) {
  for (int i = 0; i < 1000 && !process.ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process.ended();
}

TEST_F(ProcessDirTest, CancelKillsTheChildAndWhatItStartedAndReapsIt) {
  fs::path pids = dir / "pids";
  auto started = platform::ChildProcess::start(child({"sleeper:600:" + platform::path_bytes(pids)}));
  ASSERT_TRUE(started.has_value()) << started.error();
  int pid = started->pid();
  std::optional<test::ProcessHold> grandchild;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && test::read_file(pids).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::istringstream ids(test::read_file(pids));
    std::string own, its_child;
    if (std::getline(ids, own) && std::getline(ids, its_child)) grandchild.emplace(std::stoi(its_child));
    cancel = true;
  });
  auto run = started->wait(&cancel, std::chrono::milliseconds(300));
  canceller.join();
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->cancelled);
  // Reaped by us: not even a zombie is left.
  EXPECT_FALSE(platform::process_exists(pid));
  ASSERT_TRUE(grandchild.has_value()) << test::read_file(pids);
  EXPECT_TRUE(ends(*grandchild));
}

TEST_F(ProcessDirTest, DroppingAChildKillsAndReapsIt) {
  int pid = 0;
  {
    auto started = platform::ChildProcess::start(child({"sleep:600"}));
    ASSERT_TRUE(started.has_value()) << started.error();
    pid = started->pid();
    EXPECT_TRUE(platform::process_exists(pid));
  }
  EXPECT_FALSE(platform::process_exists(pid));
}

TEST_F(ProcessDirTest, DetachedProgramsRunAndLeaveNoZombie) {
  fs::path marker = dir / "marker";
  fs::path pidfile = dir / "pid";
  fs::path go = dir / "go";
  // It waits for "go" once its id is out, so the hold below is on this very process.
  ASSERT_TRUE(platform::start_detached(child({"pid:" + platform::path_bytes(pidfile),
                                              "wait-for:" + platform::path_bytes(go),
                                              "touch:" + platform::path_bytes(marker)}))
                  .has_value());
  for (int i = 0; i < 3000 && !fs::exists(pidfile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pidfile));
  test::ProcessHold detached(std::stoi(test::read_file(pidfile)));
  EXPECT_FALSE(detached.ended());
  test::write_file(go, "");
  bool done = false;
  for (int i = 0; i < 3000 && !(done = fs::exists(marker)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done);
  bool gone = false;
  for (int i = 0; i < 3000 && !(gone = detached.ended()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(platform::start_detached(command(dir / "no-such-program")).has_value());
}

}  // namespace
}  // namespace pxl
