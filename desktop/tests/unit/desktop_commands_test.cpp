// The desktop commands: argument lists for opening files, folders and links (built, never run),
// and the pickers' answers passed through from the desktop host.
#include <deque>
#include <thread>

#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "platform/launch.hpp"
#include "platform/launch_plan.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

using nlohmann::json;
using platform::LaunchPlan;
using platform::PathKind;
using Argv = std::vector<std::string>;

// What each system starts to open a path or a link and to show an item in its folder (the one
// place these tests tell the systems apart: Linux starts programs, Windows asks its shell).
#ifdef _WIN32
// An absolute folder and the file URI's spelling of it.
const std::string ROOT = "C:\\p";
const std::string URI_ROOT = "file:///C:/p";
const std::string SEP = "\\";
// TOP already ends in its separator, so names are appended to it directly. in_root would double
// the separator here.
const std::string TOP = "C:\\";
// ShellExecuteW takes a file name, never options: the name goes as it is.
const std::string OPTION_LIKE_NAME = "-rf";
Argv opens(const std::string& path) { return {platform::SHELL_OPEN, path}; }
// The first list of a plan is what gets started, the second what launch_or receives as its
// fallback. For selecting, that fallback opens the parent folder, so the caller passes the parent
// it expects instead of having it worked out here.
LaunchPlan selects(const std::string& path, const std::string& parent) {
  return {{platform::SHELL_SELECT, path}, opens(parent)};
}
#else
const std::string ROOT = "/p";
const std::string URI_ROOT = "file:///p";
const std::string SEP = "/";
const std::string TOP = "/";
// xdg-open would read it as an option.
const std::string OPTION_LIKE_NAME = "./-rf";
Argv opens(const std::string& path) { return {"xdg-open", path}; }
// The file manager's D-Bus call; the array and the startup id are GVariant text.
LaunchPlan selects(const std::string& path, const std::string& parent) {
  // The path sits inside single quotes in the GVariant array. This holds because file_uri turns a
  // quote into %27: it's.png arrives as it%27s.png and the text still has just its two outer
  // quotes.
  return {{"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
           "--object-path", "/org/freedesktop/FileManager1", "--method",
           "org.freedesktop.FileManager1.ShowItems", "['" + platform::file_uri(path) + "']", "''"},
          opens(parent)};
}
#endif

std::string in_root(const std::string& name) { return ROOT + SEP + name; }

// Punctuation that is legal in a file name still gets encoded: the comma becomes %2C, the brackets
// %5B and %5D, and the percent sign itself %25, so that decoding gives the same name back.
// Separators come out as plain slashes on both systems.
TEST(FileUri, PercentEncodesEverythingButPlainBytes) {
  EXPECT_EQ(platform::file_uri(in_root("a.png")), URI_ROOT + "/a.png");
  EXPECT_EQ(platform::file_uri(in_root("it's, me [1]%.jpg")),
            URI_ROOT + "/it%27s%2C%20me%20%5B1%5D%25.jpg");
  // Encoding goes byte by byte, not character by character: one accented letter is the two UTF-8
  // bytes C3 A9 and becomes %C3%A9. The literals rely on a non-hex character (t or the dot)
  // following each escape, since C++ would swallow a following hex digit into it.
  EXPECT_EQ(platform::file_uri(in_root("\xC3\xA9t\xC3\xA9.png")), URI_ROOT + "/%C3%A9t%C3%A9.png");
}

// The expected order of decisions: play opens the path itself whatever select says; a missing path
// is opened as it is; select then shows the item in its parent; otherwise a file gives its folder
// and a folder gives itself. The kind is an argument, so these cases need no files on disk.
TEST(OpenPathPlan, EachCase) {
  struct Case {
    const char* what;
    std::string path;
    bool select, play;
    PathKind kind;
    LaunchPlan plan;
  };
  const std::string q = in_root("q");
  const Case cases[] = {
      {"play a file opens it", in_root("a b.png"), false, true, PathKind::file,
       {opens(in_root("a b.png")), {}}},
      {"play wins over select", in_root("a.png"), true, true, PathKind::file,
       {opens(in_root("a.png")), {}}},
      {"select a file", in_root("a.png"), true, false, PathKind::file,
       selects(in_root("a.png"), ROOT)},
      {"select a folder selects it in its parent", in_root("sub"), true, false, PathKind::folder,
       selects(in_root("sub"), ROOT)},
      {"select a file at the root", TOP + "a.png", true, false, PathKind::file,
       selects(TOP + "a.png", TOP)},
      {"a file opens its folder", q + SEP + "a.png", false, false, PathKind::file, {opens(q), {}}},
      {"a folder opens itself", q, false, false, PathKind::folder, {opens(q), {}}},
      {"play on a deleted file opens the path", in_root("gone.png"), false, true,
       PathKind::missing, {opens(in_root("gone.png")), {}}},
      {"select on a missing path opens the path", in_root("gone"), true, false, PathKind::missing,
       {opens(in_root("gone")), {}}},
      {"a path that looks like an option stays a path", "-rf", false, false, PathKind::missing,
       {opens(OPTION_LIKE_NAME), {}}},
      {"quotes and semicolons are one argument", in_root("a'; rm -rf ~ #.png"), false, true,
       PathKind::file, {opens(in_root("a'; rm -rf ~ #.png")), {}}},
      {"select with a quote cannot break out of the D-Bus text", in_root("it's.png"), true, false,
       PathKind::file, selects(in_root("it's.png"), ROOT)},
  };
  for (const auto& c : cases) {
    auto plan = platform::open_path_plan(c.path, c.select, c.play, c.kind);
    EXPECT_EQ(plan.argv, c.plan.argv) << c.what;
    // The fallback is compared too, because a plan that does not select must leave it empty. A
    // leftover fallback would start a second program after the first one failed.
    EXPECT_EQ(plan.fallback, c.plan.fallback) << c.what;
  }
  // An empty path yields no program to start even with both flags set; the callers see that as an
  // empty argv, not as an error.
  EXPECT_TRUE(platform::open_path_plan("", true, true, PathKind::missing).argv.empty());
}

TEST(OpenUrlPlan, OnlyExactHttpsOpens) {
  EXPECT_EQ(platform::open_url_plan("https://example.com/#help").argv,
            opens("https://example.com/#help"));
  EXPECT_EQ(platform::open_url_plan("https://").argv, opens("https://"));
  for (const char* url : {"http://example.com", "HTTPS://example.com", "file:///etc/passwd",
                          "mailto:a@b.c", "", "https:/", " https://example.com",
                          "javascript:alert(1)"}) {
    EXPECT_TRUE(platform::open_url_plan(url).argv.empty()) << url;
  }
}

// No fixture is used here, so the test makes and removes its own folder. The checks are EXPECTs so
// that a failing one still reaches the removal.
TEST(PathKindTest, NamesWhatIsThere) {
  auto dir = test::make_temp_dir();
  test::write_file(dir / "f.png", "x");
  EXPECT_EQ(platform::path_kind((dir / "f.png").string()), PathKind::file);
  EXPECT_EQ(platform::path_kind(dir.string()), PathKind::folder);
  EXPECT_EQ(platform::path_kind((dir / "nope").string()), PathKind::missing);
  fs::remove_all(dir);
}

TEST(Launch, ExitCodesAndStartFailures) {
  auto dir = test::make_temp_dir();
  const std::string child = platform::path_bytes(test::TEST_CHILD);
  // The child's own status comes back unchanged. A crash gives -1, the same answer as a program
  // that could not be started or an empty list, so callers cannot tell those apart by the number.
  EXPECT_EQ(platform::run_to_exit({child, "exit:3"}), 3);
  EXPECT_EQ(platform::run_to_exit({child, "crash"}), -1);
  {
    // A bare name is looked up on PATH.
    test::ScopedEnv env;
    env.set("PATH", platform::path_bytes(test::TEST_CHILD.parent_path()));
    // stem() drops the extension, so on Windows the lookup has to find the .exe from the bare
    // name. Without an argument the child ends with status 0.
    EXPECT_EQ(platform::run_to_exit({platform::path_bytes(test::TEST_CHILD.stem())}), 0);
  }
  const std::string missing = platform::path_bytes(dir / "no-such-program");
  EXPECT_EQ(platform::run_to_exit({missing}), -1);
  EXPECT_EQ(platform::run_to_exit({}), -1);
  // Failure to start must be reported by the call itself, since nobody waits for a detached child
  // and a later failure would go unseen.
  EXPECT_FALSE(platform::spawn_detached({missing}).has_value());
  auto marker = dir / "started";
  ASSERT_TRUE(platform::spawn_detached({child, "touch:" + platform::path_bytes(marker)}).has_value());
  // spawn_detached does not wait for the child's work, so the marker is polled for: 200 tries of
  // 50 ms, at most about 10 seconds of sleeping, ending as soon as the file appears.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(marker));
  // The detached child may still be ending; its folder goes when it has.
  for (int i = 0; i < 200; ++i) {
    // The error_code form keeps a failed removal from throwing, which lets the loop try again.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(Launch, BodyRunsOnTheBigStackThread) {
  bool ran = false;
  std::thread::id caller = std::this_thread::get_id(), inner;
  // The body writes to locals captured by reference and they are read right after the call. That
  // works only because the call returns after the body has ended; returning early would be a data
  // race.
  ASSERT_TRUE(platform::run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    ran = true;
    inner = std::this_thread::get_id();
  }));
  EXPECT_TRUE(ran);
  EXPECT_NE(inner, caller);
}

// Records launches; dialogs answer from queues (empty queue: cancelled).
class FakeDesktop : public Desktop {
 public:
  std::vector<std::string> pick_files(bool folder) override {
    // Recorded before the queue is looked at, so a cancelled pick is counted as well.
    picked_folder.push_back(folder);
    if (picks.empty()) return {};
    auto v = picks.front();
    picks.pop_front();
    return v;
  }
  std::optional<std::string> choose_folder(const std::string& start) override {
    starts.push_back(start);
    // Unlike picks, this answer is not used up: it is given on each call until a test changes it,
    // and an unset value means cancelled.
    return folder;
  }
  // A launch without a fallback is stored with an empty second list, so both kinds of launch land
  // in one list in the order they were asked for.
  void launch(const std::vector<std::string>& argv) override { launched.push_back({argv, {}}); }
  void launch_or(const std::vector<std::string>& argv, const std::vector<std::string>& fb) override {
    launched.push_back({argv, fb});
  }
  void quit(int) override {}

  std::deque<std::vector<std::string>> picks;
  std::vector<bool> picked_folder;
  std::optional<std::string> folder;
  std::vector<std::string> starts;
  std::vector<std::pair<Argv, Argv>> launched;
};

// Commands are called by name with JSON arguments through the real table. The fake desktop is
// shared with the app state, so a test sets its answers and reads its records through the same
// object the commands use.
class DesktopCommandsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    desktop = std::make_shared<FakeDesktop>();
    app = *make_app_state(std::make_shared<test::RecordingSink>(), desktop);
  }
  CommandResult call(const std::string& name, const json& args) {
    return test::call_command(table, app, name, args);
  }
  std::shared_ptr<FakeDesktop> desktop;
  AppState app;
  CommandTable table = build_command_table();
};

TEST_F(DesktopCommandsTest, OpenPathLooksAtThePathNow) {
  test::write_file(dir / "out" / "a.png", "x");
  std::string file = (dir / "out" / "a.png").string();
  // A null result is the command's success value; what it did shows only in the desktop's records.
  ASSERT_EQ(*call("open_path", {{"path", file}, {"select", false}, {"play", true}}), json(nullptr));
  // No play key counts as false: a file opens its folder.
  ASSERT_TRUE(call("open_path", {{"path", file}, {"select", false}}).has_value());
  // An explicit null for play counts as false too, so select decides here. With play read as true
  // the file itself would be opened.
  ASSERT_TRUE(call("open_path", {{"path", file}, {"select", true}, {"play", nullptr}}).has_value());
  ASSERT_EQ(desktop->launched.size(), 3u);
  std::string folder = (dir / "out").string();
  EXPECT_EQ(desktop->launched[0].first, opens(file));
  EXPECT_EQ(desktop->launched[1].first, opens(folder));
  EXPECT_EQ(desktop->launched[2].first, selects(file, folder).argv);
  EXPECT_EQ(desktop->launched[2].second, opens(folder));

  // A path that is gone says so instead of starting anything.
  fs::remove(file);
  // Both flags are tried because a plan made for a missing path would open it. The command has to
  // look at the disk before it launches, and its message carries the file name alone, not the full
  // path.
  for (bool select : {false, true}) {
    auto gone = call("open_path", {{"path", file}, {"select", select}, {"play", true}});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "\u201ca.png\u201d is no longer there \u2014 it was moved or deleted.");
  }
  EXPECT_EQ(desktop->launched.size(), 3u);
}

TEST_F(DesktopCommandsTest, OpeningTheDefaultOutputFolderMakesItFirst) {
  // A fresh install: the default folder (USERPROFILE/Pictures/Pictrel here) does not exist yet.
  fs::path folder = dir / "home" / "Pictures" / "Pictrel";
  ASSERT_FALSE(fs::exists(folder));
  // The folder must exist before the launch, otherwise the request would end in the "no longer
  // there" error that a deleted folder gets below.
  ASSERT_EQ(*call("open_path", {{"path", folder.string()}, {"select", false}}), json(nullptr));
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_EQ(desktop->launched.size(), 1u);
  EXPECT_EQ(desktop->launched[0].first, opens(folder.string()));

  // A chosen folder that was deleted is not made again.
  auto gone = call("open_path", {{"path", (dir / "chosen").string()}, {"select", false}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_FALSE(fs::exists(dir / "chosen"));
}

TEST_F(DesktopCommandsTest, OpenPathWithoutSelectIsMalformed) {
  auto r = call("open_path", {{"path", "/x"}});
  ASSERT_FALSE(r.has_value());
  // select is required where play is optional. The error has to name the missing key, and the
  // check comes before the path is looked at or anything is started.
  EXPECT_NE(r.error().find("select"), std::string::npos);
  EXPECT_TRUE(desktop->launched.empty());
}

TEST_F(DesktopCommandsTest, OpenUrlStartsOnlyHttps) {
  // A refused link is not an error to the caller: both calls answer null, and only the single
  // recorded launch tells them apart.
  EXPECT_EQ(*call("open_url", {{"url", "http://example.com"}}), json(nullptr));
  EXPECT_EQ(*call("open_url", {{"url", "https://example.com/#help"}}), json(nullptr));
  ASSERT_EQ(desktop->launched.size(), 1u);
  EXPECT_EQ(desktop->launched[0].first, opens("https://example.com/#help"));
}

TEST_F(DesktopCommandsTest, PickersPassAnswersThrough) {
  desktop->picks.push_back({"/a/1.png", "/a/2.JPG"});
  // The queue holds one answer, so the second call finds it empty and is cancelled. Cancelling
  // gives an empty array here but null from choose_folder.
  EXPECT_EQ(*call("pick_files", {{"folder", false}}), json({"/a/1.png", "/a/2.JPG"}));
  EXPECT_EQ(*call("pick_files", {{"folder", true}}), json::array());  // cancelled
  EXPECT_EQ(desktop->picked_folder, (std::vector<bool>{false, true}));

  EXPECT_EQ(*call("choose_folder", json::object()), json(nullptr));  // cancelled
  app.settings->with([](Settings& s) { s.folder = "/data/out"; });
  desktop->folder = "/chosen";
  EXPECT_EQ(*call("choose_folder", json::object()), json("/chosen"));
  // The dialog's start folder is read from the settings at the time of the call, so the change
  // made after the app state was built is seen.
  EXPECT_EQ(desktop->starts.back(), "/data/out");
  // Choosing does not change the settings; the page saves the answer itself.
  EXPECT_EQ(app.settings->copy().folder, "/data/out");
}

}  // namespace
}  // namespace pxl
