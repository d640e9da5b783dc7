// Batches end to end with a stand-in engine program: parallel limits, independent batches,
// cancelling while waiting and while converting, failures before "start", history before
// "batch_done".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>

#include "convert/batch.hpp"
#include "convert/convert.hpp"
#include "convert/job.hpp"
#include "history/history.hpp"
#include "test_support.hpp"
#include "util/data_dir.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


class BatchTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A stand-in for the engine: lists no formats, and converts by sleeping (0.3 s unless
    // FAKE_MAGICK_SLEEP says otherwise), then writing the output named by its last argument
    // ("PCX:/path").
    fs::path engine = test::install_fake_engine(dir / "engine" / "magick",
                                                {{"QUICK_LISTS", "1"},
                                                 {"SLEEP", "0.3"},
                                                 {"WRITE", "1"},
                                                 {"WRITE_TEXT", "converted"}});
    env.set("PXL_MAGICK", engine.string());
    sink = std::make_shared<test::RecordingSink>();
    app.settings = std::make_shared<SharedSettings>(default_settings());
    app.events = sink;
    app.settings->with([&](Settings& s) {
      s.format = "pcx";  // engine-only: every file goes through the stand-in
      s.folder = (dir / "out").string();
      return 0;
    });
  }

  std::vector<JobItem> sources(int n, const std::string& prefix = "src") {
    std::vector<JobItem> items;
    for (int i = 0; i < n; ++i) {
      fs::path p = dir / prefix / ("photo" + std::to_string(i) + ".heic");
      test::write_file(p, "heic bytes");
      items.push_back({next_id++, p.string()});
    }
    return items;
  }

  void set(const std::function<void(Settings&)>& f) {
    app.settings->with([&](Settings& s) {
      f(s);
      return 0;
    });
  }

  // The events of one item id, in order.
  std::vector<std::string> types_of(uint64_t id) {
    std::vector<std::string> out;
    for (auto& e : sink->events()) {
      if (e.value("id", uint64_t{0}) == id) out.push_back(e["type"]);
    }
    return out;
  }

  std::shared_ptr<test::RecordingSink> sink;
  AppState app;
  uint64_t next_id = 1000;
};

// Records events after handing each to `hook`, on the job's own thread (so the hook runs before
// the job goes on).
class HookSink : public test::RecordingSink {
 public:
  std::function<void(const json&)> hook;
  void push(const json& payload) override {
    if (hook) hook(payload);
    RecordingSink::push(payload);
  }
};

// Every file under `root` whose name ends in ".part".
std::vector<fs::path> part_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().ends_with(".part")) out.push_back(e.path());
  }
  return out;
}

// The output folder is opened once for the batch: renamed, replaced by a link or deleted while
// the batch runs, it gets nothing more, nothing goes through the link, no folder is made again
// at its old path, and no temporary file stays behind; the jobs left say why they failed.
TEST_F(BatchTest, OutputFolderThatGoesAwayDuringTheBatchTakesNothingElsewhere) {
  if (test::running_under_wine()) GTEST_SKIP() << test::WINE_LOSES_MOVED_FOLDERS;
  struct Change {
    const char* name;
    std::function<void(const fs::path& out, const fs::path& moved, const fs::path& elsewhere)> apply;
  };
  const std::vector<Change> changes = {
      {"renamed", [](const fs::path& out, const fs::path& moved, const fs::path&) { fs::rename(out, moved); }},
      {"replaced by a link",
       [](const fs::path& out, const fs::path& moved, const fs::path& elsewhere) {
         fs::rename(out, moved);
         fs::create_directory_symlink(elsewhere, out);
       }},
      {"deleted", [](const fs::path& out, const fs::path&, const fs::path&) { fs::remove_all(out); }},
  };
  struct When {
    const char* type;  // the event that sets it off ...
    size_t nth;        // ... of this item (0-based)
  };
  int round = 0;
  for (const char* format : {"png", "pcx"}) {  // built-in, and the engine
    for (When when : {When{"start", 1}, When{"done", 0}}) {
      for (const auto& change : changes) {
        SCOPED_TRACE(std::string(format) + ", " + change.name + " at \"" + when.type + "\" of item " +
                     std::to_string(when.nth));
        fs::path root = dir / ("r" + std::to_string(round++));
        fs::path out = root / "out", moved = root / "moved", elsewhere = root / "elsewhere";
        fs::create_directories(elsewhere);
        std::vector<JobItem> items;
        for (int i = 0; i < 3; ++i) {
          fs::path p = root / "src" / ("photo" + std::to_string(i) + (format == std::string("png") ? ".qoi" : ".heic"));
          fs::create_directories(p.parent_path());
          fs::copy_file(test::data_dir() / "qoi" / "testcard_rgba.qoi", p);
          items.push_back({next_id++, p.string()});
        }
        auto hooked = std::make_shared<HookSink>();
        bool changed = false;
        hooked->hook = [&](const json& e) {
          if (!changed && e.value("type", "") == when.type && e.value("id", uint64_t{0}) == items[when.nth].id) {
            changed = true;
            change.apply(out, moved, elsewhere);
          }
        };
        app.events = hooked;
        set([&](Settings& s) {
          s.format = format;
          s.folder = out.string();
          s.parallel = 1;
        });
        ASSERT_TRUE(start_batch(app, items));
        ASSERT_TRUE(hooked->wait_type("batch_done"));
        auto types = [&](uint64_t id) {
          std::vector<std::string> t;
          for (auto& e : hooked->events()) {
            if (e.value("id", uint64_t{0}) == id) t.push_back(e["type"]);
          }
          return t;
        };
        EXPECT_EQ(types(items[0].id), (std::vector<std::string>{"start", "done"}));
        std::vector<std::string> second = when.nth == 1 ? std::vector<std::string>{"start", "error"}
                                                        : std::vector<std::string>{"error"};
        EXPECT_EQ(types(items[1].id), second);
        EXPECT_EQ(types(items[2].id), std::vector<std::string>{"error"});
        for (auto& e : hooked->events()) {
          if (e["type"] == "error") {
            EXPECT_EQ(e["error"], folder_gone_text(out));
          }
        }
        EXPECT_TRUE(part_files(root).empty());
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (std::string(change.name) == "replaced by a link") {
          EXPECT_TRUE(fs::is_symlink(out));
        } else {
          EXPECT_FALSE(fs::exists(out));
        }
        if (fs::exists(moved)) {
          EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator()), 1);
        }
      }
    }
  }
  app.events = sink;
}

TEST_F(BatchTest, ParallelLimitAndBatchDoneLast) {
  set([](Settings& s) { s.parallel = 2; });
  auto items = sources(3);
  ASSERT_TRUE(start_batch(app, items).has_value());
  ASSERT_TRUE(sink->wait_type("batch_done"));
  auto ev = sink->events();
  int running = 0, most = 0;
  for (auto& e : ev) {
    std::string t = e["type"];
    if (t == "start") most = std::max(most, ++running);
    if (t == "done" || t == "error" || t == "cancelled") --running;
  }
  EXPECT_EQ(most, 2);
  EXPECT_EQ(ev.back()["type"], "batch_done");
  for (auto& item : items) {
    EXPECT_EQ(types_of(item.id), (std::vector<std::string>{"start", "done"}));
  }
  // Outputs in place under their own names, no temporary files left, history written.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(fs::exists(dir / "out" / ("photo" + std::to_string(i) + ".pcx")));
  }
  for (auto& e : fs::directory_iterator(dir / "out")) EXPECT_NE(e.path().extension(), ".part");
  EXPECT_EQ(history_list().size(), 3u);
  // Written to the file before "batch_done" went out.
  EXPECT_EQ(json::parse(test::read_file(history_path())).size(), 3u);
  auto done = ev[ev.size() - 2];
  EXPECT_EQ(done["engine"], "imagemagick");
  EXPECT_EQ(done["size"], 9);
  EXPECT_EQ(done["src_size"], 10);
  EXPECT_TRUE(done["secs"].is_number());
}

TEST_F(BatchTest, TwoBatchesRunSideBySide) {
  set([](Settings& s) { s.parallel = 1; });
  auto a = sources(1, "a");
  auto b = sources(1, "b");
  ASSERT_TRUE(start_batch(app, a).has_value());
  ASSERT_TRUE(start_batch(app, b).has_value());
  ASSERT_TRUE(sink->wait_type("batch_done", 2));
  // Both started before either ended: one job per batch at the same time.
  auto ev = sink->events();
  EXPECT_EQ(ev[0]["type"], "start");
  EXPECT_EQ(ev[1]["type"], "start");
  // Same stem from two folders into one output folder: two distinct names.
  std::set<std::string> outs;
  for (auto& e : ev) {
    if (e["type"] == "done") outs.insert(e["out"].get<std::string>());
  }
  EXPECT_EQ(outs, (std::set<std::string>{(dir / "out" / "photo0.pcx").string(),
                                         (dir / "out" / "photo0 (1).pcx").string()}));
}

TEST_F(BatchTest, CancelWhileWaitingAndWhileConverting) {
  env.set("FAKE_MAGICK_SLEEP", "20");
  set([](Settings& s) { s.parallel = 1; });
  auto items = sources(3);
  ASSERT_TRUE(start_batch(app, items).has_value());
  ASSERT_TRUE(sink->wait_type("start"));
  cancel_jobs({items[0].id, items[1].id, items[2].id, 987654321});
  ASSERT_TRUE(sink->wait_type("batch_done", 1, 10s));
  for (auto& item : items) {
    SCOPED_TRACE(item.id);
    auto types = types_of(item.id);
    if (item.id == items[0].id) {
      EXPECT_EQ(types, (std::vector<std::string>{"start", "cancelled"}));
    } else {
      EXPECT_EQ(types, (std::vector<std::string>{"cancelled"}));  // waiting: no "start"
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "out"));  // the temporary file is gone
  EXPECT_EQ(history_list().size(), 0u);
}

// Ending the program: every job of every batch is cancelled and waited for, and a job that does
// not stop in time loses its temporary file, so no ".part" stays; the finished work is in the
// history; no batch starts afterwards. It runs in a child
// process, as it is the end of one.
TEST_F(BatchTest, EndingTheProgramStopsEveryBatchAndWaitsForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set([](Settings& s) { s.parallel = 2; });
        if (jobs_running()) std::_Exit(10);
        auto quick = sources(1, "quick");
        if (!start_batch(app, quick)) std::_Exit(11);
        if (!sink->wait_type("batch_done", 1, 20s)) std::_Exit(12);
        if (jobs_running()) std::_Exit(13);
        env.set("FAKE_MAGICK_SLEEP", "30");
        if (!start_batch(app, sources(3, "a")) || !start_batch(app, sources(2, "b"))) std::_Exit(14);
        if (!sink->wait_type("start", 3, 10s) || !jobs_running()) std::_Exit(15);
        // Not waiting at all: the jobs still run, but their temporary files are gone already.
        if (part_files(dir / "out").empty()) std::_Exit(21);
        if (cancel_all_jobs(0ms)) std::_Exit(16);
        if (!part_files(dir / "out").empty()) std::_Exit(18);
        if (!cancel_all_jobs(5s) || jobs_running()) std::_Exit(17);
        if (history_list().size() != 1) std::_Exit(19);
        if (start_batch(app, sources(1, "c")).error() != "Pictrel is closing.") std::_Exit(20);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Names as photos have them, many at once: 200 photos named in Cyrillic, CJK, Latin with a mark
// and an emoji, in a folder named outside ASCII, converted two at a time into one folder where their
// names collide (the same name from another folder, a name that differs only in letter case,
// which Windows takes for the same file, and a file already there). Every one gets a name of its
// own, nothing is written over, and the history holds them all.
TEST_F(BatchTest, TwoHundredUnicodeNamesConvertTwoAtATimeIntoFreeNames) {
  const std::string stem = "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE \xE5\x86\x99\xE7\x9C\x9F \xC3\xB1 \xF0\x9F\x99\x82 ";  // Фото 写真 ñ 🙂
  const std::string upper_stem = "\xD0\xA4\xD0\x9E\xD0\xA2\xD0\x9E \xE5\x86\x99\xE7\x9C\x9F \xC3\x91 \xF0\x9F\x99\x82 ";  // ФОТО 写真 Ñ 🙂
  const fs::path folder = dir / platform::path_from_bytes("\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9");  // Ünïcødé
  const fs::path more = folder / platform::path_from_bytes("\xD0\xB5\xD1\x89\xD1\x91");                // ещё
  const fs::path out = dir / platform::path_from_bytes("out \xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9");
  auto number = [](int i) {
    std::string n = std::to_string(i);
    return std::string(3 - n.size(), '0') + n;
  };
  // Each source is a JPEG as wide as 8 + its index, so every output says which source it is.
  std::vector<JobItem> items;
  std::map<uint64_t, std::pair<fs::path, uint32_t>> source_of;  // id -> source, width
  auto add = [&](const fs::path& file) {
    const uint32_t width = 8 + uint32_t(items.size());
    std::vector<uint8_t> row(size_t(width) * 3, 0x80);
    auto jpeg = test::libjpeg_file(width, 8, 3, JCS_RGB, [](jpeg_compress_struct&) {},
                                   [&](uint32_t) { return row.data(); });
    test::write_file(file, std::string(jpeg.begin(), jpeg.end()));
    items.push_back({next_id++, file});
    source_of[items.back().id] = {file, width};
  };
  for (int i = 0; i < 150; ++i) add(folder / platform::path_from_bytes(stem + number(i) + ".jpg"));
  // The same names again from another folder, then names that differ only in letter case.
  for (int i = 0; i < 25; ++i) add(more / platform::path_from_bytes(stem + number(i) + ".jpg"));
  for (int i = 25; i < 50; ++i) add(more / platform::path_from_bytes(upper_stem + number(i) + ".jpg"));
  ASSERT_EQ(items.size(), 200u);
  const fs::path kept = out / platform::path_from_bytes(stem + "000.png");
  test::write_file(kept, "keep me");
  // Whether the output folder's file system takes two names that differ only in case for one.
  test::write_file(out / platform::path_from_bytes(stem + "case-probe"), "");
  const bool folds_case = fs::exists(out / platform::path_from_bytes(upper_stem + "case-probe"));
  fs::remove(out / platform::path_from_bytes(stem + "case-probe"));

  set([&](Settings& s) {
    s.format = "png";  // built in: no engine run per file
    s.parallel = 2;
    s.folder = path_wire_text(out);
  });
  ASSERT_TRUE(start_batch(app, items).has_value());
  ASSERT_TRUE(sink->wait_type("batch_done", 1, 300s));

  int running = 0, most = 0;
  std::map<uint64_t, fs::path> output_of;
  for (auto& e : sink->events()) {
    const std::string type = e["type"];
    if (type == "start") most = std::max(most, ++running);
    if (type == "done" || type == "error" || type == "cancelled") --running;
    if (type == "error") ADD_FAILURE() << e.dump();
    if (type == "done") output_of[e["id"]] = path_from_wire(e["out"].get<std::string>());
  }
  EXPECT_LE(most, 2);
  ASSERT_EQ(output_of.size(), 200u);

  std::set<fs::path> outputs;
  int numbered = 0;
  for (const auto& [id, output] : output_of) {
    SCOPED_TRACE(path_text(output));
    const auto& [source, width] = source_of.at(id);
    EXPECT_EQ(output.parent_path(), out);
    // Its own source's stem, as it is or with a number.
    const std::string name = platform::path_bytes(output.filename());
    const std::string source_stem = file_stem(source);
    EXPECT_TRUE(name == source_stem + ".png" ||
                (name.starts_with(source_stem + " (") && name.ends_with(").png")));
    numbered += name != source_stem + ".png";
    outputs.insert(output);
    // The file there is this source's conversion, not another's written over it.
    auto image = open_image(output);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, width);
  }
  EXPECT_EQ(outputs.size(), 200u);
  EXPECT_EQ(test::read_file(kept), "keep me");
  // The file already there and 25 names from the other folder take a number; so do the 25 that
  // differ in case where the file system folds it (elsewhere they may, while both run at once).
  if (folds_case) {
    EXPECT_EQ(numbered, 51);
  } else {
    EXPECT_GE(numbered, 26);
    EXPECT_LE(numbered, 51);
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    ++files;
    EXPECT_NE(e.path().extension(), ".part");
  }
  EXPECT_EQ(files, 201u);

  auto history = history_list();
  ASSERT_EQ(history.size(), 200u);
  std::map<fs::path, fs::path> recorded;  // output -> source
  for (const auto& entry : history) {
    recorded[path_from_wire(entry["file"].get<std::string>())] =
        path_from_wire(entry["src"].get<std::string>());
    EXPECT_EQ(entry["exists"], true);
  }
  for (const auto& [id, output] : output_of) EXPECT_EQ(recorded[output], source_of.at(id).first);
}

TEST_F(BatchTest, FailuresBeforeStart) {
  auto items = sources(2);
  fs::remove(items[0].path);
  // The output folder cannot be created: a file stands where a parent folder should be.
  test::write_file(dir / "blocker", "x");
  set([&](Settings& s) { s.folder = (dir / "blocker" / "out").string(); });
  ASSERT_TRUE(start_batch(app, items).has_value());
  ASSERT_TRUE(sink->wait_type("batch_done"));
  auto ev = sink->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2]["type"], "batch_done");
  // The two jobs run side by side, so their errors may come in either order.
  std::vector<json> errors = {ev[0], ev[1]};
  if (errors[0]["id"] != items[0].id) std::swap(errors[0], errors[1]);
  EXPECT_EQ(errors[0], (json{{"type", "error"}, {"id", items[0].id}, {"error", "The file is no longer there."}}));
  EXPECT_EQ(errors[1], (json{{"type", "error"},
                             {"id", items[1].id},
                             {"error", "Can't create the folder " + (dir / "blocker" / "out").string()}}));
}

TEST_F(BatchTest, NextToSourceNeverReplacesAndEventLogOrder) {
  fs::path log = dir / "events.log";
  env.set("PXL_LOG", log.string());
  set([](Settings& s) { s.save_mode = "same"; });
  auto items = sources(1);
  fs::path existing = items[0].path.parent_path() / "photo0.pcx";
  test::write_file(existing, "keep me");
  ASSERT_TRUE(start_batch(app, items).has_value());
  ASSERT_TRUE(sink->wait_type("batch_done"));
  EXPECT_EQ(test::read_file(existing), "keep me");
  EXPECT_TRUE(fs::exists(existing.parent_path() / "photo0 (1).pcx"));
  std::istringstream in(test::read_file(log));
  std::vector<std::string> types;
  for (std::string line; std::getline(in, line);) types.push_back(json::parse(line)["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"start", "done", "batch_done"}));
}

TEST_F(BatchTest, ConvertCommandChecks) {
  set([](Settings& s) { s.format = "nope"; });
  EXPECT_EQ(start_batch(app, sources(1)).error(), "Unknown output format.");
  set([](Settings& s) { s.format = "pcx"; });
  EXPECT_EQ(start_batch(app, {}).error(), "Add a file first.");
  env.set("PXL_MAGICK", (dir / "missing").string());
  EXPECT_EQ(start_batch(app, sources(1)).error(), "engine");
  EXPECT_TRUE(sink->events().empty());
}

}  // namespace
}  // namespace pxl
