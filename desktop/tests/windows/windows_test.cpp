// What only Windows has, checked against its own calls: renames that wait out a moment's sharing
// violation (a virus scanner holding a new file), the texts of its error codes, the known folders
// when the variables are absent, the shell's launch plans, the system's tar.exe, and the console
// events that stand for SIGINT.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <thread>

#include "child_support.hpp"
#include "convert/convert.hpp"
#include "platform/files.hpp"
#include "platform/folder.hpp"
#include "platform/folders.hpp"
#include "platform/launch_plan.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

using namespace std::chrono_literals;

class WindowsTest : public test::TempDirTest {};

// Holds `file` open without letting anyone delete or rename it, as a scanner does, and lets go
// after `hold`.
std::thread hold_open(const fs::path& file, std::chrono::milliseconds hold) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  return std::thread([h, hold] {
    std::this_thread::sleep_for(hold);
    CloseHandle(h);
  });
}

TEST_F(WindowsTest, RenamesWaitOutAMomentsSharingViolation) {
  for (bool through_folder : {false, true}) {
    SCOPED_TRACE(through_folder ? "open folder" : "paths");
    fs::path work = dir / (through_folder ? "by-folder" : "by-path");
    test::write_file(work / "a.part", "new");
    std::thread scanner = hold_open(work / "a.part", 300ms);
    auto started = std::chrono::steady_clock::now();
    std::error_code ec;
    if (through_folder) {
      auto folder = platform::Folder::open(work);
      ASSERT_TRUE(folder);
      ec = folder->rename_no_replace("a.part", "a.jpg");
    } else {
      ec = platform::rename_no_replace(work / "a.part", work / "a.jpg");
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    scanner.join();
    std::cout << "[ figures  ] the rename went through after " << waited.count() << " ms\n";
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(test::read_file(work / "a.jpg"), "new");

    // The replacing rename (the history file) waits the same way.
    test::write_file(work / "b.tmp", "newer");
    scanner = hold_open(work / "b.tmp", 300ms);
    EXPECT_FALSE(platform::rename_replacing(work / "b.tmp", work / "a.jpg"));
    scanner.join();
    EXPECT_EQ(test::read_file(work / "a.jpg"), "newer");
  }
}

TEST(WindowsErrors, DiskFullAndAccessDeniedHaveTheirTexts) {
  struct Case {
    DWORD code;
    std::string text;
  };
  const Case cases[] = {
      {ERROR_DISK_FULL, DISK_FULL_TEXT},
      {ERROR_HANDLE_DISK_FULL, DISK_FULL_TEXT},
      {ERROR_ACCESS_DENIED, WRITE_PERMISSION_TEXT},
      {ERROR_WRITE_PROTECT, WRITE_PERMISSION_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(io_error_text(std::error_code(int(c.code), std::system_category())), c.text);
  }
  EXPECT_TRUE(platform::is_disk_full(std::error_code(ERROR_DISK_FULL, std::system_category())));
  EXPECT_TRUE(platform::is_disk_full(std::error_code(1295, std::system_category())));  // quota
  EXPECT_FALSE(platform::is_disk_full(std::error_code(ERROR_ACCESS_DENIED, std::system_category())));
  // Any other code: the system's own sentence and the code, as Windows programs show it.
  const std::string path_missing = platform::system_error_text(ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(path_missing.ends_with(" (os error 3)")) << path_missing;
  EXPECT_GT(path_missing.size(), std::string(" (os error 3)").size());
  EXPECT_EQ(path_missing.find('\n'), std::string::npos);
  // A C library errno is told by the Windows code it stands for.
  EXPECT_EQ(platform::system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            platform::system_error_text(ERROR_FILE_NOT_FOUND));
}

std::optional<fs::path> known(REFKNOWNFOLDERID id) {
  wchar_t* found = nullptr;
  std::optional<fs::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &found))) out = fs::path(found);
  CoTaskMemFree(found);
  return out;
}

TEST_F(WindowsTest, WithoutTheVariablesTheKnownFoldersCount) {
  // The variables first (the tests point them into their own folder).
  EXPECT_EQ(platform::data_base(), dir / "appdata");
  EXPECT_EQ(platform::engine_base(), dir / "localappdata");
  EXPECT_EQ(platform::pictures_folder(), dir / "home" / "Pictures");
  env.unset("APPDATA");
  env.unset("LOCALAPPDATA");
  env.unset("USERPROFILE");
  ASSERT_TRUE(known(FOLDERID_RoamingAppData));
  EXPECT_EQ(platform::data_base(), *known(FOLDERID_RoamingAppData));
  EXPECT_EQ(platform::engine_base(), *known(FOLDERID_LocalAppData));
  EXPECT_EQ(platform::pictures_folder(), *known(FOLDERID_Pictures));
  // Downloads and the engine's run folders: inside the user's temporary folder.
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(platform::private_temp_dir(), fs::path(std::wstring(temp, n)) / "Pictrel");
}

TEST(WindowsLaunchPlans, TheShellOpensShowsAndBrowses) {
  using platform::PathKind;
  using platform::SHELL_OPEN;
  using platform::SHELL_SELECT;
  struct Case {
    std::string path;
    bool select, play;
    PathKind kind;
    std::vector<std::string> argv, fallback;
  };
  const std::string pic = "C:\\pics\\" + std::string("\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE") + ".jpg";
  const Case cases[] = {
      {pic, false, true, PathKind::file, {SHELL_OPEN, pic}, {}},
      {pic, true, false, PathKind::file, {SHELL_SELECT, pic}, {SHELL_OPEN, "C:\\pics"}},
      {"C:/pics/a,b.jpg", true, false, PathKind::file, {SHELL_SELECT, "C:\\pics\\a,b.jpg"},
       {SHELL_OPEN, "C:\\pics"}},
      {"C:\\pics", true, false, PathKind::folder, {SHELL_SELECT, "C:\\pics"}, {SHELL_OPEN, "C:\\"}},
      {pic, false, false, PathKind::file, {SHELL_OPEN, "C:\\pics"}, {}},
      {"C:\\pics", false, false, PathKind::folder, {SHELL_OPEN, "C:\\pics"}, {}},
      {pic, false, true, PathKind::missing, {SHELL_OPEN, pic}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto plan = platform::open_path_plan(c.path, c.select, c.play, c.kind);
    EXPECT_EQ(plan.argv, c.argv);
    EXPECT_EQ(plan.fallback, c.fallback);
  }
  EXPECT_EQ(platform::open_url_plan("https://pictrel.torvane.com/help").argv,
            (std::vector<std::string>{SHELL_OPEN, "https://pictrel.torvane.com/help"}));
  for (const char* refused : {"http://x.com", "file:///C:/Windows/notepad.exe", "HTTPS://x.com", ""}) {
    EXPECT_TRUE(platform::open_url_plan(refused).argv.empty()) << refused;
  }
}

TEST_F(WindowsTest, TarIsTheSystemsOwnUnlessSystemRootHasNone) {
  const fs::path root = dir / "Windows";
  test::write_file(root / "System32" / "tar.exe", "");
  env.set("SystemRoot", platform::path_bytes(root));
  EXPECT_EQ(platform::tar_program(), root / "System32" / "tar.exe");
  env.set("SystemRoot", platform::path_bytes(dir / "elsewhere"));
  EXPECT_EQ(platform::tar_program(), fs::path("tar"));
  env.unset("SystemRoot");
  EXPECT_EQ(platform::tar_program(), fs::path("tar"));
}

// Ctrl-C (and Ctrl-Break) reach a console program as console events, not signals: the command
// line program stops its batch as it does after SIGINT, removes the temporary file, ends the
// engine and exits with 130. The event goes to a process group of the program's own, so
// nothing else on this console gets it.
TEST_F(WindowsTest, TheCommandLineProgramStopsCleanlyOnCtrlBreak) {
  // A program started without a console (a service, a scheduled task) gets one of its own.
  if (GetConsoleWindow() == nullptr && !AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
  const fs::path pids = dir / "pids";
  fs::path engine = test::install_fake_engine(
      dir / "engine" / "magick",
      {{"QUICK_LISTS", "1"}, {"SLEEP", "30"}, {"PID", platform::path_bytes(pids)}});
  env.set("PXL_MAGICK", platform::path_bytes(engine));
  test::write_file(dir / "in" / "a.heic", "x");
  std::vector<std::string> argv = {PXL_CLI_EXE, "convert", "--json", "--to", "jpg", "--out",
                                   platform::path_bytes(dir / "out"),
                                   platform::path_bytes(dir / "in" / "a.heic")};
  std::wstring line = platform::path_from_bytes(platform::windows_command_line(argv)).native();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const fs::path out_file = dir / "out.jsonl";
  HANDLE out = CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                             nullptr, nullptr, &si, &pi));
  CloseHandle(out);
  CloseHandle(pi.hThread);
  // The engine runs: the job has started.
  for (int i = 0; i < 3000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pids)) << test::read_file(out_file);
  std::vector<std::unique_ptr<test::ProcessHold>> engine_family;
  std::istringstream ids(test::read_file(pids));
  for (std::string id; std::getline(ids, id);) {
    engine_family.push_back(std::make_unique<test::ProcessHold>(std::stoi(id)));
  }
  ASSERT_EQ(engine_family.size(), 2u);
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId)) {
    const DWORD err = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    if (test::running_under_wine()) {
      GTEST_SKIP() << test::WINE_SENDS_NO_CONSOLE_EVENTS << " (error " << err << ")";
    }
    FAIL() << "GenerateConsoleCtrlEvent: error " << err;
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  sent);
  std::cout << "[ figures  ] pictrel-cli ended " << ms.count() << " ms after Ctrl-Break\n";
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(status, 130u);
  std::vector<std::string> types;
  std::istringstream lines(test::read_file(out_file));
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("{")) types.push_back(nlohmann::json::parse(l)["type"].get<std::string>());
  }
  EXPECT_EQ(types, (std::vector<std::string>{"start", "cancelled", "batch_done"}));
  EXPECT_TRUE(fs::is_empty(dir / "out"));  // no .part left
  for (const auto& process : engine_family) EXPECT_TRUE(process->ended());
}

}  // namespace
}  // namespace pxl
