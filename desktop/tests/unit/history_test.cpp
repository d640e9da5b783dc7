// History store: replacement, cap, list with existence, remove, clear, tolerant reading.
#include "history/history.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/files.hpp"
#include "test_support.hpp"
#include "util/data_dir.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using nlohmann::json;

class HistoryTest : public test::TempDirTest {};

TEST_F(HistoryTest, RecordReplacesSameOutputAndKeepsNewestFirst) {
  fs::path out = dir / "out" / "a.jpg";
  test::write_file(out, "12345");
  record_conversion("/src/a.png", out, "JPG");
  record_conversion("/src/b.png", dir / "out" / "b.webp", "WEBP");
  record_conversion("/src/a2.png", out, "JPG");
  auto list = history_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["src"], "/src/a2.png");
  EXPECT_EQ(list[0]["name"], "a.jpg");
  EXPECT_EQ(list[0]["size"], 5);
  EXPECT_EQ(list[0]["format"], "JPG");
  EXPECT_EQ(list[0]["exists"], true);
  EXPECT_EQ(list[1]["exists"], false);  // b.webp was never written
  EXPECT_EQ(list[1]["size"], 0);
  // Stored compactly (once written: recorded conversions are written a moment later), keys in byte order, no `exists`.
  history_flush();
  std::string text = test::read_file(history_path());
  EXPECT_TRUE(text.starts_with("[{\"at\":"));
  // The path as JSON spells it (Windows' backslashes escaped).
  EXPECT_NE(text.find("\"file\":" + json(path_wire_text(out)).dump() +
                      ",\"format\":\"JPG\",\"name\":\"a.jpg\",\"size\":5,\"src\":\"/src/a2.png\"}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("exists"), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST_F(HistoryTest, CapAtFiveThousand) {
  std::vector<json> many;
  for (int i = 0; i < 5000; ++i) {
    many.push_back({{"at", i}, {"file", "/o/" + std::to_string(i)}, {"format", "PNG"},
                    {"name", std::to_string(i)}, {"size", 1}, {"src", "/s"}});
  }
  write_json_list(many);
  record_conversion("/s/new.png", "/o/new.png", "PNG");
  auto list = history_list();
  ASSERT_EQ(list.size(), 5000u);
  EXPECT_EQ(list[0]["file"], "/o/new.png");
  EXPECT_EQ(list[4999]["file"], "/o/4998");
}

TEST_F(HistoryTest, RemoveIsExactAndClearWritesEmptyArray) {
  record_conversion("/s/a.png", "/o/A.jpg", "JPG");
  history_remove("/o/a.jpg");  // differs in letter case: nothing removed
  EXPECT_EQ(history_list().size(), 1u);
  history_remove("/o/A.jpg");
  EXPECT_EQ(history_list().size(), 0u);
  EXPECT_EQ(test::read_file(history_path()), "[]");
  record_conversion("/s/a.png", "/o/A.jpg", "JPG");
  history_clear();
  EXPECT_EQ(test::read_file(history_path()), "[]");
}

// Files kept aside by the store, by name.
std::vector<fs::path> damaged_copies(const fs::path& folder) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("history.damaged-")) out.push_back(e.path());
  }
  return out;
}

// A small defect costs at most the entry it is in: the rest is read, the damaged file is kept
// beside the new one (once), and the user is told once.
TEST_F(HistoryTest, DamagedFilesKeepEveryReadableEntryAndAreKeptAside) {
  const std::string good =
      R"({"at":1,"file":"/o/1.jpg","format":"JPG","name":"1.jpg","size":1,"src":"/s/1.png"},)"
      R"({"at":2,"file":"/o/2.jpg","format":"JPG","name":"2.jpg","size":1,"src":"/s/2.png"},)"
      R"({"at":3,"file":"/o/3.jpg","format":"JPG","name":"3.jpg","size":1,"src":"/s/3.png"})";
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"Latin-1 byte", "[" + good + R"(,{"file":"/o/caf)" "\xE9" R"(.jpg","src":"x"}])"},
      {"byte-order mark", "\xEF\xBB\xBF[" + good + "]"},
      {"trailing comma", "[" + good + ",]"},
      {"NUL inside a text", "[" + good + ",{\"file\":\"/o/a" + std::string(1, '\0') + ".jpg\"}]"},
      {"an entry nested 200,000 deep",
       "[" + good + ",{\"file\":" + std::string(200000, '[') + std::string(200000, ']') + "}]"},
  };
  auto events = std::make_shared<test::RecordingSink>();
  set_history_events(events);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& old : damaged_copies(history_path().parent_path())) fs::remove(old);
    test::write_file(history_path(), c.content);
    size_t told = events->events().size();
    ASSERT_EQ(history_list().size(), 3u);
    record_conversion("/s/new.png", "/o/new.jpg", "JPG");
    history_flush();
    std::vector<std::string> files;
    for (auto& e : json::parse(test::read_file(history_path()))) files.push_back(e["file"]);
    EXPECT_EQ(files, (std::vector<std::string>{"/o/new.jpg", "/o/1.jpg", "/o/2.jpg", "/o/3.jpg"}));
    auto kept = damaged_copies(history_path().parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::read_file(kept[0]), c.content);
    auto all = events->events();
    ASSERT_EQ(all.size(), told + 1);
    EXPECT_EQ(all.back(), (json{{"type", "damaged"}, {"file", "history.json"}, {"kept", kept[0].string()}}));
    // Clean now: later writes keep nothing more and say nothing more.
    record_conversion("/s/new2.png", "/o/new2.jpg", "JPG");
    history_flush();
    EXPECT_EQ(damaged_copies(history_path().parent_path()).size(), 1u);
    EXPECT_EQ(events->events().size(), told + 1);
  }
  set_history_events(nullptr);
}

// A damaged file is repaired as soon as it is read, not only at the next conversion.
TEST_F(HistoryTest, ReadingADamagedFileRepairsIt) {
  test::write_file(history_path(), R"([{"file":"/o/a.jpg"},])");
  EXPECT_EQ(history_list().size(), 1u);
  history_flush();
  EXPECT_EQ(test::read_file(history_path()), R"([{"file":"/o/a.jpg"}])");
  EXPECT_EQ(damaged_copies(history_path().parent_path()).size(), 1u);
}

// Copies are never written over: each keeps the file as it was when it was kept.
TEST_F(HistoryTest, DamagedCopiesNeverReplaceEachOther) {
  std::set<fs::path> names;
  for (int i = 0; i < 3; ++i) {
    test::write_file(history_path(), "damaged " + std::to_string(i));
    auto kept = keep_damaged_file(history_path(), /*move=*/false);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(test::read_file(*kept), "damaged " + std::to_string(i));
    names.insert(*kept);
  }
  EXPECT_EQ(names.size(), 3u);
}

// Entries past the cap are not read: a huge file costs what is kept, and what it held stays in
// the kept copy.
TEST_F(HistoryTest, ElementsPastTheCapAreSkippedAndKeptAside) {
  std::string zeros = "[";
  for (int i = 0; i < 3 * int(HISTORY_CAP); ++i) zeros += "0,";
  zeros += "0]";
  test::write_file(history_path(), zeros);
  record_conversion("/s/a.png", "/o/a.jpg", "JPG");
  history_flush();
  auto stored = json::parse(test::read_file(history_path()));
  ASSERT_EQ(stored.size(), HISTORY_CAP);
  EXPECT_EQ(stored[0]["file"], "/o/a.jpg");
  EXPECT_EQ(stored[1], 0);
  auto kept = damaged_copies(history_path().parent_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fs::file_size(kept[0]), zeros.size());
}

TEST_F(HistoryTest, DamagedOrOddFilesReadTolerantly) {
  struct Case {
    const char* content;
    size_t listed;
  };
  for (auto c : {Case{"not json", 0}, Case{"{\"a\":1}", 0}, Case{"\xEF\xBB\xBF[]", 0},
                 Case{"[1, \"x\", null, {\"file\": 5}, {\"file\": \"/nowhere\", \"extra\": true}]", 2}}) {
    SCOPED_TRACE(c.content);
    test::write_file(history_path(), c.content);
    auto list = history_list();
    ASSERT_EQ(list.size(), c.listed);
    for (auto& e : list) EXPECT_EQ(e["exists"], false);
  }
  // The next recorded conversion replaces a damaged file with a valid list.
  test::write_file(history_path(), "not json");
  record_conversion("/s/a.png", "/o/a.jpg", "JPG");
  history_flush();
  EXPECT_EQ(json::parse(test::read_file(history_path())).size(), 1u);
  EXPECT_FALSE(damaged_copies(history_path().parent_path()).empty());
}

// Entries written by hand keep their text and their output path, however it is spelt; nesting
// within the limit is read as it is.
TEST_F(HistoryTest, HandWrittenEntriesKeepTheirOutputs) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const std::string& extra : {std::string("1"), deep}) {
    SCOPED_TRACE(extra.size());
    test::write_file(history_path(), "[ {\"file\": \"\\/o\\/a.jpg\", \"src\": \"x\"},\n"
                                     "  {\"file\": \"/o/b.jpg\", \"n\": " + extra + "} ]");
    ASSERT_EQ(history_list().size(), 2u);
    record_conversion("/s/a.png", "/o/a.jpg", "JPG");
    history_flush();
    auto stored = json::parse(test::read_file(history_path()));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["src"], "/s/a.png");
    EXPECT_EQ(stored[1]["file"], "/o/b.jpg");
    EXPECT_EQ(stored[1]["n"], json::parse(extra));
  }
}

TEST_F(HistoryTest, ChangesOfAnotherProcessAreKept) {
  record_conversion("/s/a.png", "/o/a.jpg", "JPG");
  history_flush();
  // Another process adds its entry in between (same size and second as ours is not enough to
  // hide it: the file is a new one).
  auto list = json::parse(test::read_file(history_path()));
  list.insert(list.begin(), json{{"at", 1}, {"file", "/o/b.jpg"}, {"format", "JPG"},
                                 {"name", "b.jpg"}, {"size", 0}, {"src", "/s/b.png"}});
  write_json_list(list.get<std::vector<json>>());
  record_conversion("/s/c.png", "/o/c.jpg", "JPG");
  history_flush();
  std::vector<std::string> files;
  for (auto& e : json::parse(test::read_file(history_path()))) files.push_back(e["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{"/o/c.jpg", "/o/b.jpg", "/o/a.jpg"}));
  EXPECT_EQ(history_list().size(), 3u);
}

TEST_F(HistoryTest, UnreadableFileReadsAsEmptyAndNeverThrows) {
  fs::create_directories(history_path());  // a folder where the file belongs
  EXPECT_EQ(history_list().size(), 0u);
  record_conversion("/s/a.png", "/o/a.jpg", "JPG");
  history_flush();
  history_remove("/o/x.jpg");
  EXPECT_EQ(history_list().size(), 1u);  // kept in memory while the file can't be written
  EXPECT_TRUE(fs::is_directory(history_path()));
  // No temporary file is left behind by the failed writes.
  for (auto& e : fs::directory_iterator(history_path().parent_path())) {
    if (e.path().filename() == platform::FOLDER_LOCK_FILE) continue;  // Windows' lock
    EXPECT_EQ(e.path().filename(), "history.json");
  }
}

}  // namespace
}  // namespace pxl
