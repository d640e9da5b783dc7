// History store: replacement, cap, list with existence, remove, clear, tolerant reading.
#include "history/history.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/data_dir.hpp"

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
  EXPECT_NE(text.find("\"file\":\"" + out.string() + "\",\"format\":\"JPG\",\"name\":\"a.jpg\",\"size\":5,\"src\":\"/src/a2.png\"}"),
            std::string::npos);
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
}

// Entries written by hand keep their text and their output path, however it is spelt; a list
// nested deeper than the quick reader follows is read by the parser.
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
    EXPECT_EQ(e.path().filename(), "history.json");
  }
}

}  // namespace
}  // namespace pxl
