// The child-process layer: arguments without a shell, environment, captured and discarded
// output, cancel, and that no child or descriptor outlives its run.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace pxl {
namespace {

using platform::ProcessSpec;
using platform::Stream;

// Starts real programs, nearly all of them /bin/sh scripts, and compares what the platform layer
// reports with what the script is known to do. Two helpers build the ProcessSpec, which goes to
// run_process for a run that is waited for, to ChildProcess::start for a handle with a pid, or to
// start_detached. Where a test needs the pid of a process it holds no handle for, the script
// writes it to a file in the temporary folder. Such tests poll in bounded loops, so a failure ends
// the test instead of hanging it.
ProcessSpec command(const std::string& program, std::vector<std::string> args = {}) {
  ProcessSpec program_spec;
  program_spec.program = program;
  program_spec.args = std::move(args);
  return program_spec;
}

ProcessSpec sh(const std::string& script, std::vector<std::string> extra = {}) {
  ProcessSpec program_spec;
  program_spec.program = "/bin/sh";
  // With -c, the word after the script becomes $0, so the extra arguments start at $1 and "$@"
  // holds exactly those.
  program_spec.args = {"-c", script, "sh"};
  program_spec.args.insert(program_spec.args.end(), extra.begin(), extra.end());
  return program_spec;
}

bool is_dead(int pid) {
  // Gone, or a zombie that its new parent has not reaped yet.
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state letter follows the command name, which stands in brackets and may itself contain
  // ')', hence the search from the end. In "123 (sleep) Z" the last ')' is at 10 and the letter at
  // 12.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(Process, ArgumentsReachTheProgramUnchangedAndOutputsAreSeparate) {
  auto run = platform::run_process(
      sh("printf '%s|' \"$@\"; printf 'to err' >&2; exit 7", {"a b", "$HOME", "*", "x;y", ""}));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_FALSE(run->success());
  // printf repeats its format for each argument, so five arguments give five bars; the empty one
  // shows only as the second bar at the end.
  EXPECT_EQ(run->out, "a b|$HOME|*|x;y||");
  EXPECT_EQ(run->err, "to err");
}

TEST(Process, EnvironmentIsInheritedWithAdditionsAndNothingOnStdin) {
  test::ScopedEnv env;
  env.set("PXL_PROCESS_TEST_KEEP", "kept");
  env.set("PXL_PROCESS_TEST_REPLACE", "old");
  ProcessSpec program_spec = sh("echo \"$PXL_PROCESS_TEST_KEEP $PXL_PROCESS_TEST_REPLACE $NEW_ONE\"; cat");
  program_spec.env = {{"PXL_PROCESS_TEST_REPLACE", "new"}, {"NEW_ONE", "1"}};
  auto run = platform::run_process(program_spec);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "kept new 1\n");  // cat read an empty stdin
  EXPECT_TRUE(run->success());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotBlock) {
  // Far more than a pipe holds, on both streams at once.
  auto run = platform::run_process(
      sh("i=0; while [ $i -lt 4000 ]; do echo 0123456789012345678901234567890123456789; "
         "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done"));
  ASSERT_TRUE(run.has_value());
  // 40 characters and a newline, 4000 times: 164,000 bytes per stream. Reading one stream to its
  // end before the other would leave the child stuck on a full pipe.
  EXPECT_EQ(run->out.size(), 4000u * 41);
  EXPECT_EQ(run->err.size(), 4000u * 41);
}

TEST(Process, DiscardedOutputIsNotCaptured) {
  ProcessSpec program_spec = sh("echo out; echo err >&2");
  program_spec.stdout_mode = Stream::null;
  auto run = platform::run_process(program_spec);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, "err\n");
}

TEST(Process, ProgramsAreFoundOnPathAndStartFailuresGiveTheSystemText) {
  // The name has no slash, so it can only be found by searching PATH.
  auto found = platform::run_process(command("true"));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->success());

  auto missing = platform::run_process(command("/nonexistent/program"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Process, ChildrenInheritNoDescriptorsOfTheParent) {
  // The child lists its open descriptors; only 0, 1, 2 (and the one ls itself opens) remain.
  auto run = platform::run_process(sh("ls /proc/self/fd"));
  ASSERT_TRUE(run.has_value());
  int count = 0;
  for (char c : run->out) count += c == '\n';
  // ls writes one name per line when its output is not a terminal, so newlines count descriptors;
  // one leaked by the parent would be a fifth.
  EXPECT_LE(count, 4) << run->out;
}

TEST(Process, SignalDeathIsNotAnExit) {
  auto run = platform::run_process(sh("kill -9 $$"));
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->exited);
  EXPECT_FALSE(run->success());
}

class ProcessDirTest : public test::TempDirTest {};

TEST_F(ProcessDirTest, CancelKillsTheChildAndWhatItStartedAndReapsIt) {
  fs::path pids = dir / "pids";
  auto child =
      platform::ChildProcess::start(sh("sleep 600 & echo $! > \"$1\"; wait", {pids.string()}));
  ASSERT_TRUE(child.has_value());
  int pid = child->pid();
  std::atomic<bool> cancel{false};
  // Cancels only once the shell has written the pid of its sleep, so there is a grandchild to
  // kill. After about 30 seconds it cancels anyway, which lets wait() return.
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && test::read_file(pids).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel = true;
  });
  auto run = child->wait(&cancel, std::chrono::milliseconds(300));
  // Joined before the next ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->cancelled);
  // Reaped by us: not even a zombie is left.
  EXPECT_FALSE(platform::process_exists(pid));
  int grandchild = std::stoi(test::read_file(pids));
  bool dead = false;
  // The grandchild is not ours to reap, so its end can only be watched for, here for about 10
  // seconds.
  for (int i = 0; i < 1000 && !(dead = is_dead(grandchild)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dead);
}

TEST_F(ProcessDirTest, DroppingAChildKillsAndReapsIt) {
  int pid = 0;
  {
    auto child = platform::ChildProcess::start(sh("sleep 600"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_TRUE(platform::process_exists(pid));
  }
  // Checked at once, without polling: the destructor must have finished both the kill and the
  // reaping when the scope ends.
  EXPECT_FALSE(platform::process_exists(pid));
}

TEST_F(ProcessDirTest, DetachedProgramsRunAndLeaveNoZombie) {
  fs::path marker = dir / "marker";
  fs::path pidfile = dir / "pid";
  // The pid is written under another name and renamed, and the marker comes last, so once the
  // marker exists the pid file is complete.
  ASSERT_TRUE(
      platform::start_detached(sh("echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; touch \"$2\"",
                                  {pidfile.string(), marker.string()}))
          .has_value());
  bool done = false;
  for (int i = 0; i < 3000 && !(done = fs::exists(marker)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done);
  int pid = std::stoi(test::read_file(pidfile));
  bool gone = false;
  for (int i = 0; i < 3000 && !(gone = !platform::process_exists(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(platform::start_detached(command("/nonexistent/program")).has_value());
}

}  // namespace
}  // namespace pxl
