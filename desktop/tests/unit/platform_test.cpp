// The platform layer as both systems must behave, with the fake engine as the child: arguments
// reach a child exactly (on Windows through the C runtime's quoting), output is drained while it
// runs, a cancel or a dropped child ends the engine and the child it started, names outside
// ASCII survive every file call, the command line and the wire, files are created only where
// nothing is and renamed without replacing anything, and the folder lock lets one holder in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "history/history.hpp"
#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/folder.hpp"
#include "platform/folders.hpp"
#include "platform/private_dir.hpp"
#include "platform/process.hpp"
#include "platform/read_to_end.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using namespace std::chrono_literals;
using platform::ProcessSpec;
using platform::Stream;

// The names Windows users give their files: Cyrillic, CJK, Latin with marks, an emoji (outside
// the Basic Multilingual Plane, so two UTF-16 units), blanks.
const std::string UNICODE_FOLDER = "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9";   // Ünïcødé
const std::string UNICODE_STEM =
    "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE \xE5\x86\x99\xE7\x9C\x9F \xC3\xB1 \xF0\x9F\x99\x82";  // Фото 写真 ñ 🙂

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PlatformTest : public test::TempDirTest {
 protected:
  ProcessSpec fake(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> settings = {}) {
    ProcessSpec program_spec;
    program_spec.program = test::FAKE_ENGINE;
    program_spec.args = std::move(args);
    for (auto& [k, v] : settings) program_spec.env.emplace_back("FAKE_MAGICK_" + k, v);
    return program_spec;
  }
  fs::path unicode_folder() const { return dir / platform::path_from_bytes(UNICODE_FOLDER); }
  // Waits (at most 30 s) for the fake engine's file of process ids: its own, then its child's.
  std::vector<int> wait_for_pids(const fs::path& file) {
    for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
    std::vector<int> ids;
    for (const auto& line : lines_of(test::read_file(file))) ids.push_back(std::stoi(line));
    return ids;
  }
  // True once the process has ended, looked at for at most 10 s; prints how long that took.
  static bool ends(const test::ProcessHold& process, const char* what,
                   std::chrono::steady_clock::time_point since) {
    for (int i = 0; i < 1000 && !process.ended(); ++i) std::this_thread::sleep_for(10ms);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    since);
    std::cout << "[ figures  ] " << what << " ended after " << ms.count() << " ms\n";
    return process.ended();
  }
};

// ---- command lines ------------------------------------------------------------------------

struct QuotingCase {
  std::vector<std::string> argv;
  std::string line;
};

const QuotingCase QUOTING[] = {
    {{"magick", "-list", "format"}, "magick -list format"},
    {{"two words"}, "\"two words\""},
    {{""}, "\"\""},
    {{"a", "", "b"}, "a \"\" b"},
    {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
    // Backslashes are literal unless a quote follows them.
    {{"C:\\dir\\file.png"}, "C:\\dir\\file.png"},
    {{"C:\\dir\\"}, "C:\\dir\\"},
    {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
    {{"a\\\"b"}, "\"a\\\\\\\"b\""},
    {{"a\\\\\"b c"}, "\"a\\\\\\\\\\\"b c\""},
    {{"tab\there"}, "\"tab\there\""},
    {{"new\nline"}, "\"new\nline\""},
    {{"\\\\server\\share\\x"}, "\\\\server\\share\\x"},
    {{UNICODE_STEM + ".jpg"}, "\"" + UNICODE_STEM + ".jpg\""},
    {{"PNG:C:\\out\\" + UNICODE_FOLDER + "\\x.png"}, "PNG:C:\\out\\" + UNICODE_FOLDER + "\\x.png"},
};

TEST(WindowsCommandLine, QuotesAsTheCRuntimeSplitsIt) {
  for (const auto& c : QUOTING) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(platform::windows_command_line(c.argv), c.line);
  }
}

// What the child gets: on Windows the quoting above, split again by the child's C runtime.
TEST_F(PlatformTest, ArgumentsReachTheChildExactly) {
  std::vector<std::string> args;
  for (const auto& c : QUOTING) {
    for (const auto& a : c.argv) {
      if (a.find('\n') == std::string::npos) args.push_back(a);  // one per line in the record
    }
  }
  args.insert(args.end(), {"trailing\\", "\"", "\\\"", "%PATH%", "$HOME", "*", "a;b&c|d"});
  auto run = platform::run_process(fake(args, {{"ARGS", platform::path_bytes(dir / "args.txt")}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->success());
  EXPECT_EQ(lines_of(test::read_file(dir / "args.txt")), args);
}

// ---- running a child ----------------------------------------------------------------------

TEST_F(PlatformTest, OutputIsDrainedWhileTheChildRunsAndTheExitCodeComesBack) {
  // Far more than a pipe holds, on both streams at once.
  std::string out_bytes, err_bytes;
  for (int i = 0; i < 40000; ++i) {
    out_bytes += "0123456789012345678901234567890123456789\n";
    err_bytes += "abcdefghijabcdefghijabcdefghijabcdefghij\n";
  }
  test::write_file(dir / "out.bin", out_bytes);
  test::write_file(dir / "err.bin", err_bytes);
  ProcessSpec program_spec = fake({"x"}, {{"STDOUT", platform::path_bytes(dir / "out.bin")},
                                          {"STDERR", platform::path_bytes(dir / "err.bin")},
                                          {"EXIT", "3"}});
  auto run = platform::run_process(program_spec);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, out_bytes);
  EXPECT_EQ(run->err, err_bytes);

  program_spec.stdout_mode = Stream::null;
  run = platform::run_process(program_spec);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, err_bytes);
}

TEST_F(PlatformTest, TheChildGetsTheEnvironmentWithAdditionsInUnicode) {
  const std::string value = platform::path_bytes(unicode_folder() / platform::path_from_bytes(UNICODE_STEM));
  env.set("MAGICK_THREAD_LIMIT", "inherited");
  env.set("MAGICK_CONFIGURE_PATH", "replaced");
  ProcessSpec program_spec = fake({"x"}, {{"ENV", platform::path_bytes(dir / "env.txt")}});
  program_spec.env.emplace_back("MAGICK_HOME", value);
  program_spec.env.emplace_back("MAGICK_CONFIGURE_PATH", UNICODE_FOLDER);
  auto run = platform::run_process(program_spec);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(lines_of(test::read_file(dir / "env.txt")),
            (std::vector<std::string>{"MAGICK_HOME=" + value, "MAGICK_CONFIGURE_PATH=" + UNICODE_FOLDER,
                                      "MAGICK_THREAD_LIMIT=inherited",
                                      "MAGICK_TEMPORARY_PATH=<unset>"}));

  // This process's own variables, read back as they were set.
  env.set("PXL_PLATFORM_TEST", value);
  EXPECT_EQ(platform::env_raw("PXL_PLATFORM_TEST"), value);
  env.set("PXL_PLATFORM_TEST", "");
  EXPECT_EQ(platform::env_raw("PXL_PLATFORM_TEST"), "");
  EXPECT_TRUE(platform::env_is_set("PXL_PLATFORM_TEST"));
  env.unset("PXL_PLATFORM_TEST");
  EXPECT_FALSE(platform::env_is_set("PXL_PLATFORM_TEST"));
}

TEST_F(PlatformTest, BareNamesAreFoundOnPathAndMissingProgramsGiveTheSystemText) {
  test::install_fake_engine(dir / "bin" / "pxl-fake-on-path", {{"EXIT", "4"}});
  env.set("PATH", platform::path_bytes(dir / "bin"));
  ProcessSpec program_spec;
  program_spec.program = "pxl-fake-on-path";
  auto run = platform::run_process(program_spec);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 4);

  program_spec.program = "pxl-no-such-program";
  run = platform::run_process(program_spec);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().ends_with(" (os error 2)")) << run.error();
}

TEST_F(PlatformTest, CancelEndsTheEngineAndTheChildItStarted) {
  const fs::path pids = dir / "pids";
  auto child = platform::ChildProcess::start(
      fake({"x"}, {{"SLEEP", "600"}, {"PID", platform::path_bytes(pids)}}));
  ASSERT_TRUE(child) << child.error();
  std::atomic<bool> cancel{false};
  auto waiting = std::async(std::launch::async, [&] { return child->wait(&cancel); });
  std::vector<int> ids = wait_for_pids(pids);
  ASSERT_EQ(ids.size(), 2u);
  test::ProcessHold engine(ids[0]), its_child(ids[1]);
  EXPECT_FALSE(its_child.ended());
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel.store(true);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->cancelled);
  EXPECT_TRUE(ends(engine, "the engine", cancelled_at));
  EXPECT_TRUE(ends(its_child, "the child it started", cancelled_at));
}

TEST_F(PlatformTest, ADroppedChildTakesItsOwnChildrenWithIt) {
  const fs::path pids = dir / "pids";
  std::optional<test::ProcessHold> engine, its_child;
  std::chrono::steady_clock::time_point dropped_at;
  {
    auto child = platform::ChildProcess::start(
        fake({"x"}, {{"SLEEP", "600"}, {"PID", platform::path_bytes(pids)}}));
    ASSERT_TRUE(child) << child.error();
    std::vector<int> ids = wait_for_pids(pids);
    ASSERT_EQ(ids.size(), 2u);
    engine.emplace(ids[0]);
    its_child.emplace(ids[1]);
    dropped_at = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(ends(*engine, "the engine", dropped_at));
  EXPECT_TRUE(ends(*its_child, "the child it started", dropped_at));
}

// ---- names outside ASCII --------------------------------------------------------------------

TEST_F(PlatformTest, UnicodeNamesSurviveEveryFileCallAndTheWire) {
  const fs::path folder = unicode_folder();
  const fs::path file = folder / platform::path_from_bytes(UNICODE_STEM + ".jpg");
  fs::create_directories(folder);
  // The program's text for the path is its UTF-8, and it leads back to the same path.
  EXPECT_EQ(platform::path_bytes(file.filename()), UNICODE_STEM + ".jpg");
  EXPECT_EQ(platform::path_from_bytes(platform::path_bytes(file)), file);
  EXPECT_EQ(path_wire_text(file), platform::path_bytes(file));
  EXPECT_EQ(path_from_wire(path_wire_text(file)), file);
  EXPECT_EQ(file_stem(file), UNICODE_STEM);

  ASSERT_TRUE(platform::create_new_file(file));
  {
    auto out = platform::OutputFile::create(file);
    ASSERT_TRUE(out);
    const std::string bytes = "photo";
    ASSERT_FALSE(out->write_all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(out->close());
  }
  EXPECT_EQ(test::read_file(file), "photo");
  auto read = platform::read_whole_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "photo");
  EXPECT_TRUE(platform::file_stamp(file).exists);
  EXPECT_EQ(platform::file_stamp(file).size, 5u);
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(folder)) {
    listed.push_back(platform::path_bytes(entry.path().filename()));
  }
  EXPECT_EQ(listed, std::vector<std::string>{UNICODE_STEM + ".jpg"});

  // Through the open folder, as a conversion job works.
  auto opened = platform::Folder::open(folder);
  ASSERT_TRUE(opened);
  auto temp = opened->create_unique_file("." + UNICODE_STEM + ".png.", ".part");
  ASSERT_TRUE(temp) << temp.error().message();
  EXPECT_EQ(temp->path.parent_path(), folder);
  const fs::path temp_name = temp->path.filename();
  EXPECT_TRUE(platform::path_bytes(temp_name).starts_with("." + UNICODE_STEM + ".png."));
  {
    auto out = opened->open_for_writing(temp_name);
    ASSERT_TRUE(out);
    const std::string bytes = "converted";
    ASSERT_FALSE(out->write_all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(out->close());
  }
  EXPECT_EQ(opened->file_size(temp_name), 9u);
  const fs::path final_name = platform::path_from_bytes(UNICODE_STEM + ".png");
  ASSERT_FALSE(opened->rename_no_replace(temp_name, final_name));
  EXPECT_EQ(test::read_file(folder / final_name), "converted");
  EXPECT_FALSE(fs::exists(temp->path));
  EXPECT_TRUE(opened->still_at_path());
}

// On Windows a name may hold a UTF-16 unit that pairs with nothing; it must come back from the
// wire as itself, never as U+FFFD (which would name another file).
TEST(PlatformText, UnpairedSurrogatesComeBackFromTheWire) {
  if constexpr (!std::is_same_v<fs::path::value_type, wchar_t>) {
    GTEST_SKIP() << "Linux paths are bytes, not UTF-16: no unit can be unpaired (bytes that are "
                    "not UTF-8 are checked in PathsTest)";
  } else {
    const fs::path lone(std::wstring(L"C:\\in\\a") + wchar_t(0xD83D) + L"b.png");
    const std::string bytes = platform::path_bytes(lone);
    EXPECT_EQ(bytes, "C:\\in\\a\xED\xA0\xBD" "b.png");
    EXPECT_EQ(platform::path_from_bytes(bytes), lone);
    EXPECT_EQ(path_from_wire(path_wire_text(lone)), lone);
    EXPECT_EQ(path_text(lone), "C:\\in\\a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b.png");
    // A whole pair is one character of four bytes.
    const fs::path pair(std::wstring(L"x") + wchar_t(0xD83D) + wchar_t(0xDE42));
    EXPECT_EQ(platform::path_bytes(pair), "x\xF0\x9F\x99\x82");
  }
}

// The command line, the console's text and the history: a non-ASCII file in a non-ASCII folder
// is probed, converted, given a free name the second time, recorded, and comes back unchanged.
TEST_F(PlatformTest, TheCommandLineProgramTakesAndGivesUnicodePaths) {
  const fs::path folder = unicode_folder();
  const fs::path source = folder / platform::path_from_bytes(UNICODE_STEM + ".ppm");
  static constexpr char PPM[] = "P6\n2 1\n255\n\xFF\x00\x00\x00\xFF\x00";
  test::write_file(source, std::string_view(PPM, sizeof PPM - 1));
  const fs::path out_folder = dir / platform::path_from_bytes("out " + UNICODE_FOLDER);
  ProcessSpec program_spec;
  program_spec.program = fs::path(PXL_CLI_EXE);
  program_spec.args = {"probe", "--json", platform::path_bytes(source)};
  auto probe = platform::run_process(program_spec);
  ASSERT_TRUE(probe) << probe.error();
  ASSERT_EQ(probe->exit_code, 0) << probe->err << probe->out;
  auto item = nlohmann::json::parse(probe->out);
  EXPECT_EQ(item["path"], path_wire_text(source));
  EXPECT_EQ(item["name"], UNICODE_STEM + ".ppm");
  EXPECT_EQ(item["w"], 2);

  program_spec.args = {"convert", "--json", "--to", "png", "--out",
                       platform::path_bytes(out_folder), platform::path_bytes(source)};
  std::vector<fs::path> outputs;
  for (int round = 0; round < 2; ++round) {
    auto convert = platform::run_process(program_spec);
    ASSERT_TRUE(convert) << convert.error();
    ASSERT_EQ(convert->exit_code, 0) << convert->err;
    for (const auto& line : lines_of(convert->out)) {
      auto event = nlohmann::json::parse(line);
      if (event["type"] == "done") outputs.push_back(path_from_wire(event["out"].get<std::string>()));
    }
  }
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], out_folder / platform::path_from_bytes(UNICODE_STEM + ".png"));
  EXPECT_EQ(outputs[1], out_folder / platform::path_from_bytes(UNICODE_STEM + " (1).png"));
  for (const auto& out : outputs) EXPECT_TRUE(fs::is_regular_file(out));
  auto history = history_list();
  ASSERT_EQ(history.size(), 2u);
  std::set<fs::path> recorded;
  for (const auto& entry : history) {
    EXPECT_EQ(path_from_wire(entry["src"].get<std::string>()), source);
    recorded.insert(path_from_wire(entry["file"].get<std::string>()));
  }
  EXPECT_EQ(recorded, std::set<fs::path>(outputs.begin(), outputs.end()));
}

// ---- files made where nothing is, renames that replace nothing ------------------------------

TEST_F(PlatformTest, NewFilesAreNeverMadeOverAnything) {
  test::write_file(dir / "taken.jpg", "keep");
  fs::create_directories(dir / "folder.jpg");
  for (const char* name : {"taken.jpg", "folder.jpg"}) {
    SCOPED_TRACE(name);
    auto made = platform::create_new_file(dir / name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), std::errc::file_exists);
  }
  EXPECT_EQ(test::read_file(dir / "taken.jpg"), "keep");
  // A link that leads nowhere is something too (where this user may make links at all).
  std::error_code link_error;
  fs::create_symlink(dir / "nowhere", dir / "dangling.jpg", link_error);
  if (!link_error) {
    auto made = platform::create_new_file(dir / "dangling.jpg");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), std::errc::file_exists);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
  auto fresh = platform::create_new_file(dir / "fresh.jpg");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(platform::file_stamp(dir / "fresh.jpg").id, *fresh);
}

// What a path names itself, a link not followed: the engine install keeps no link from a
// download and its search enters no linked folder.
TEST_F(PlatformTest, EntryKindsSayWhatIsThereItself) {
  using platform::EntryKind;
  test::write_file(dir / "file.txt", "x");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(platform::entry_kind(dir / "file.txt"), EntryKind::file);
  EXPECT_EQ(platform::entry_kind(dir / "folder"), EntryKind::folder);
  EXPECT_EQ(platform::entry_kind(dir / "missing"), EntryKind::missing);
  EXPECT_EQ(platform::entry_kind(unicode_folder() / "missing"), EntryKind::missing);
  std::string no_links;
  if (!test::make_symlink(dir / "file.txt", dir / "to-file", no_links)) GTEST_SKIP() << no_links;
  ASSERT_TRUE(test::make_symlink(dir / "folder", dir / "to-folder", no_links, true));
  ASSERT_TRUE(test::make_symlink(dir / "nowhere", dir / "dangling", no_links));
  for (const char* link : {"to-file", "to-folder", "dangling"}) {
    EXPECT_EQ(platform::entry_kind(dir / link), EntryKind::link) << link;
  }
}

TEST_F(PlatformTest, TheNoReplaceRenameKeepsWhatIsThere) {
  // Whether this file system takes two names that differ only in case for one (Windows' do).
  test::write_file(dir / "probe-case", "");
  const bool folds_case = fs::exists(dir / "PROBE-CASE");
  struct Case {
    const char* to;
    bool taken;
  };
  const Case cases[] = {{"free.jpg", false}, {"taken.jpg", true}, {"folder.jpg", true},
                        {"TAKEN.JPG", folds_case}};
  for (bool through_folder : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.to) + (through_folder ? " (open folder)" : " (paths)"));
      fs::path work = dir / (through_folder ? "by-folder" : "by-path");
      fs::remove_all(work);
      test::write_file(work / "a.part", "new");
      test::write_file(work / "taken.jpg", "old");
      fs::create_directories(work / "folder.jpg");
      std::error_code ec;
      if (through_folder) {
        auto folder = platform::Folder::open(work);
        ASSERT_TRUE(folder);
        ec = folder->rename_no_replace("a.part", c.to);
      } else {
        ec = platform::rename_no_replace(work / "a.part", work / c.to);
      }
      EXPECT_EQ(test::read_file(work / "taken.jpg"), "old");
      if (c.taken) {
        EXPECT_EQ(ec, std::errc::file_exists) << ec.message();
        EXPECT_EQ(test::read_file(work / "a.part"), "new");
      } else {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(fs::exists(work / "a.part"));
        EXPECT_EQ(test::read_file(work / c.to), "new");
      }
    }
  }
}

// A job keeps working inside the folder it opened when the user renames it meanwhile: what it
// makes, writes, renames and deletes stays in that folder, and it can tell the path has gone.
TEST_F(PlatformTest, AnOpenFolderIsFollowedWhereverItMoves) {
  if (test::running_under_wine()) GTEST_SKIP() << test::WINE_LOSES_MOVED_FOLDERS;
  fs::create_directories(dir / "out");
  auto folder = platform::Folder::open(dir / "out");
  ASSERT_TRUE(folder);
  auto first = folder->create_unique_file(".a.png.", ".part");
  ASSERT_TRUE(first);
  fs::rename(dir / "out", dir / "moved");
  EXPECT_FALSE(folder->still_at_path());
  auto second = folder->create_unique_file(".b.png.", ".part");
  ASSERT_TRUE(second) << second.error().message();
  {
    auto out = folder->open_for_writing(second->path.filename());
    ASSERT_TRUE(out) << out.error().message();
    const std::string bytes = "b";
    ASSERT_FALSE(out->write_all(reinterpret_cast<const uint8_t*>(bytes.data()), 1));
  }
  EXPECT_FALSE(folder->rename_no_replace(second->path.filename(), "b.png"));
  EXPECT_EQ(folder->file_size("b.png"), 1u);
  folder->remove_if_same(first->path.filename(), first->id);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "moved")) {
    left.push_back(platform::path_bytes(e.path().filename()));
  }
  EXPECT_EQ(left, std::vector<std::string>{"b.png"});
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(PlatformTest, TheFolderLockLetsOneHolderInAtATime) {
  std::optional<platform::FolderLock> first(std::in_place, dir);
  ASSERT_TRUE(first->held());
  std::atomic<bool> second_held{false};
  std::thread second([&] {
    platform::FolderLock lock(dir);
    second_held.store(lock.held());
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_held.load());  // still waiting for the first
  first.reset();
  second.join();
  EXPECT_TRUE(second_held.load());
}

TEST_F(PlatformTest, PrivateFoldersAreThisUsersAlone) {
  const fs::path base = platform::private_temp_dir();
  EXPECT_TRUE(platform::is_private_dir(base));
  auto made = platform::make_private_subdir(base, "pxl-platform-test-");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(platform::is_private_dir(*made));
  EXPECT_TRUE(platform::path_bytes(made->filename()).starts_with("pxl-platform-test-"));
  fs::remove(*made);
  EXPECT_FALSE(platform::is_private_dir(dir / "missing"));
}

// Whole-file reads trust the file's end, not the size it stated, and stop one byte past the limit.
TEST(ReadToEnd, ReadsToTheRealEndAndRefusesOnlyWhatBreaksTheLimit) {
  struct Case {
    std::optional<uint64_t> stated;
    size_t actual;
    uint64_t max;
    bool fits;
  };
  const Case cases[] = {
      {std::nullopt, 200000, UINT64_MAX, true},  // no size known: grows past its first buffer
      {std::nullopt, 100, 100, true},
      {std::nullopt, 101, 100, false},
      {100, 150, UINT64_MAX, true},  // grew after its size was read
      {100, 150, 120, false},
      {10, 0, 100, true},            // shrank
      {200, 0, 100, false},          // the stated size alone breaks the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.actual << " bytes, limit " << c.max);
    std::string content(c.actual, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
    size_t at = 0;
    size_t reads = 0;
    auto read = platform::read_to_end(
        c.stated, c.max, [&](uint8_t* data, size_t size) -> std::expected<size_t, std::error_code> {
          ++reads;
          size_t n = std::min({size, content.size() - at, size_t(4096)});
          std::memcpy(data, content.data() + at, n);
          at += n;
          return n;
        });
    if (c.fits) {
      ASSERT_TRUE(read);
      EXPECT_EQ(std::string(read->begin(), read->end()), content);
    } else {
      EXPECT_EQ(read, std::unexpected(std::make_error_code(std::errc::file_too_large)));
      EXPECT_LE(at, c.max + 1);  // never read far past the limit
    }
  }
  auto failing = platform::read_to_end(std::nullopt, 100, [](uint8_t*, size_t) {
    return std::expected<size_t, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::io_error)));
  });
  EXPECT_EQ(failing, std::unexpected(std::make_error_code(std::errc::io_error)));
}

TEST_F(PlatformTest, WholeFilesAtTheLimitAreReadAndOneByteMoreIsRefused) {
  const fs::path file = dir / "exact.bin";
  test::write_file(file, std::string(1000, 'a'));
  auto read = platform::read_whole_file(file, 1000);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1000u);
  EXPECT_EQ(platform::read_whole_file(file, 999),
            std::unexpected(std::make_error_code(std::errc::file_too_large)));
}

}  // namespace
}  // namespace pxl
