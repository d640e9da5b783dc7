// Conversion jobs, batches, cancelling and file probing on real temporary folders.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "convert/batch.hpp"
#include "convert/job.hpp"
#include "convert/probe.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

using nlohmann::json;

class PipelineTest : public test::TempDirTest {};

TEST(OutputStem, Rules) {
  struct Case {
    const char* source;
    std::string stem;
  };
  // The last extension goes first, then spaces at both ends and dots at the end, while a leading
  // dot stays: "  .report..png" becomes "  .report." and then ".report". If nothing is left, as
  // with "....png", the stem is "image". ".png" alone counts as a name without an extension.
  // Characters that file names may not hold everywhere turn into one underscore each.
  for (auto c : {Case{"/p/photo.png", "photo"}, Case{"/p/holiday.photo.jpg", "holiday.photo"},
                 Case{"/p/  .report..png", ".report"}, Case{"/p/....png", "image"},
                 Case{"/p/a<b.png", "a_b"}, Case{"/p/a\tb.png", "a_b"},
                 Case{"/p/a:b|c?d*e\"f.png", "a_b_c_d_e_f"}, Case{"/p/.png", ".png"},
                 Case{"/p/ x .. .png", "x"},
                 // A backslash is part of a Linux name; on Windows it ends the folder's name.
                 Case{"/p/f\\g.png", test::ON_WINDOWS ? "g" : "f_g"}}) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(output_stem(c.source), c.stem);
  }
  EXPECT_EQ(output_stem("/p/" + std::string(300, 'a') + ".png"), std::string(180, 'a'));
  // 180 characters, not bytes.
  std::string umlauts;
  // Each ä takes two bytes, so 180 characters are 360 bytes. Cutting by bytes would keep only 90
  // of them.
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(output_stem(platform::path_from_bytes("/p/" + umlauts + ".png")),
            umlauts.substr(0, 360));
}

TEST_F(PipelineTest, FreeNamesNeverTakeExistingClaimedOrSourcePaths) {
  fs::path folder = dir / "pics";
  test::write_file(folder / "photo.jpg", "x");
  // Claims a .jpg name in the folder. On failure it reports the error and returns an empty path,
  // so the comparisons that follow fail instead of the test crashing.
  auto claim = [&](const std::string& stem, const fs::path& source) {
    auto p = claim_output_path(folder, stem, "jpg", source);
    EXPECT_TRUE(p) << p.error();
    return p.value_or(fs::path());
  };
  fs::path a = claim("photo", folder / "photo.png");
  EXPECT_EQ(a, folder / "photo (1).jpg");
  // Nothing was written to "photo (1).jpg", so the disk alone would still call it free. A claim
  // lasts until release_output_path, which is why each one here is given back.
  fs::path b = claim("photo", folder / "photo.png");
  EXPECT_EQ(b, folder / "photo (2).jpg");  // (1) is claimed by a running job
  release_output_path(a);
  release_output_path(b);
  // The source itself is never the output, whatever the letter case.
  fs::remove(folder / "photo.jpg");
  // photo.jpg has just been removed, so only the comparison with the source can push this claim to
  // (1), and it must ignore case to see PHOTO.jpg as the same name.
  EXPECT_EQ(claim("PHOTO", folder / "photo.jpg"), folder / "PHOTO (1).jpg");
  release_output_path(folder / "PHOTO (1).jpg");
  // A claimed name blocks other letter cases too.
  fs::path c = claim("cat", "/x/cat.png");
  EXPECT_EQ(claim("CAT", "/y/CAT.png"), folder / "CAT (1).jpg");
  release_output_path(c);
  release_output_path(folder / "CAT (1).jpg");
  // A folder of that name, and a link (even a dangling one), count as taken.
  fs::create_directories(folder / "dir.jpg");
  EXPECT_EQ(claim("dir", "/x/dir.png"), folder / "dir (1).jpg");
  release_output_path(folder / "dir (1).jpg");
  std::string no_links;
  if (!test::make_symlink(dir / "nowhere", folder / "link.jpg", no_links)) GTEST_SKIP() << no_links;
  // An existence check that follows links would call this name free, and writing to it would then
  // go to the link's target.
  EXPECT_EQ(claim("link", "/x/link.png"), folder / "link (1).jpg");
  release_output_path(folder / "link (1).jpg");
}

TEST_F(PipelineTest, BatchSettingsSnapshotClamps) {
  Settings s = default_settings();
  EXPECT_EQ(batch_settings_for(s, 0).error(), "Add a file first.");
  s.format = "jpeg";
  EXPECT_EQ(batch_settings_for(s, 1).error(), "Unknown output format.");
  s.format = "heic";
  EXPECT_EQ(batch_settings_for(s, 1).error(), "engine");  // no engine program here
  s.format = "png";

  // One resize setting as stored, with both of its numbers, and the rule it should turn into.
  // `value` means nothing when the kind is none.
  struct Case {
    const char* resize;
    uint32_t pct, max;
    ResizeRule::Kind kind;
    uint32_t value;
  };
  using K = ResizeRule::Kind;
  // Percentages are capped at 400, and 100 becomes no rule because it changes nothing. A maximum
  // side is kept within 16 to 30000, so 8 becomes 16 and 50000 becomes 30000. Zero means no
  // resizing in both modes, not the lower limit. The mode decides which number is read, and an
  // unknown mode reads neither.
  for (auto c : {Case{"percent", 100, 0, K::none, 0}, Case{"percent", 250, 0, K::percent, 250},
                 Case{"percent", 1000, 0, K::percent, 400}, Case{"percent", 0, 0, K::none, 0},
                 Case{"max", 0, 8, K::max, 16}, Case{"max", 0, 0, K::none, 0},
                 Case{"max", 0, 50000, K::max, 30000}, Case{"none", 50, 800, K::none, 0},
                 Case{"other", 50, 800, K::none, 0}}) {
    s.resize = c.resize;
    s.resize_pct = c.pct;
    s.resize_max = c.max;
    auto b = batch_settings_for(s, 1);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->resize.kind, c.kind) << c.resize << c.pct << "/" << c.max;
    if (c.kind != K::none) {
      EXPECT_EQ(b->resize.value, c.value);
    }
  }
  // Out-of-range numbers are pulled to the nearest limit rather than refused: quality 0 becomes 1,
  // and parallel stays within 1 to 8.
  s.quality = 0;
  s.parallel = 0;
  EXPECT_EQ(batch_settings_for(s, 1)->quality, 1);
  EXPECT_EQ(batch_settings_for(s, 1)->parallel, 1u);
  s.parallel = 12;
  EXPECT_EQ(batch_settings_for(s, 1)->parallel, 8u);
  s.save_mode = "folder";
  // A folder of nothing but spaces counts as not set.
  s.folder = "   ";
  EXPECT_FALSE(batch_settings_for(s, 1)->folder.has_value());
  s.folder = "/out";
  EXPECT_EQ(batch_settings_for(s, 1)->folder, fs::path("/out"));
  // The folder still holds "/out" here; the save mode alone makes it ignored.
  s.save_mode = "same";
  EXPECT_FALSE(batch_settings_for(s, 1)->folder.has_value());
}

TEST_F(PipelineTest, CollectionOrderDepthFilterAndDuplicates) {
  fs::path root = dir / "in";
  test::write_file(root / "b.png", "x");
  test::write_file(root / "B.png", "x");
  // Whether this file system takes the two names for one file (Windows' do).
  const bool folds_case = fs::equivalent(root / "b.png", root / "B.png");
  // The upper-case extension must pass the walk's filter, while c.txt must not.
  test::write_file(root / "a.PNG", "x");
  test::write_file(root / "c.txt", "x");
  test::write_file(root / "d.pdf", "x");
  fs::path deep = root;
  for (int i = 1; i <= 9; ++i) {
    deep /= "d" + std::to_string(i);
    test::write_file(deep / ("level" + std::to_string(i) + ".jpg"), "x");
  }
  // The first path is also inside the second, and it keeps its first place without being listed
  // again. The missing path adds nothing and does not stop the rest.
  auto files = collect_files({(root / "b.png").string(), root.string(), (dir / "missing").string(),
                              (root / "d.pdf").string()});
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(f.lexically_relative(root).generic_string());
  // Ordinal order puts "d2" before "level1.jpg"; the ninth level is not opened.
  std::vector<std::string> deep_files;
  std::string sub;
  // Each deeper file goes to the front, since a walk enters "d2" before it reaches "level1.jpg":
  // the list starts with level8.jpg and ends with level1.jpg.
  for (int i = 1; i <= 8; ++i) {
    sub += "d" + std::to_string(i) + "/";
    deep_files.insert(deep_files.begin(), sub + "level" + std::to_string(i) + ".jpg");
  }
  std::vector<std::string> expected = {"b.png", "B.png", "a.PNG"};
  // Where both spellings are one file, B.png never existed separately, so it is taken out of the
  // expected list.
  if (folds_case) expected.erase(expected.begin() + 1);
  expected.insert(expected.end(), deep_files.begin(), deep_files.end());
  expected.push_back("d.pdf");  // given directly: taken whatever its extension
  EXPECT_EQ(names, expected);
}

TEST_F(PipelineTest, CollectionCapsAtTwoThousandAndSaysSo) {
  fs::path root = dir / "many";
  fs::create_directories(root);
  // Starting at 10000 gives all numbers five digits, so ordinal order equals counting order and
  // the 2000th file is f11999.png.
  for (int i = 0; i < 2500; ++i) test::write_file(root / ("f" + std::to_string(10000 + i) + ".png"), "");
  bool more = false;
  auto files = collect_files({root.string()}, &more);
  ASSERT_EQ(files.size(), 2000u);
  EXPECT_TRUE(more);
  EXPECT_EQ(files.front().filename(), "f10000.png");
  EXPECT_EQ(files.back().filename(), "f11999.png");

  // The command tells the page before it answers.
  auto sink = std::make_shared<test::RecordingSink>();
  auto app = make_app_state(sink, nullptr);
  ASSERT_TRUE(app.has_value());
  CommandTable table = build_command_table();
  // A promise, because the answer may arrive on another thread; get() below waits for it.
  std::promise<CommandResult> answer;
  table.dispatch(*app, "probe_files", json{{"paths", {root.string()}}}, [&](CommandResult r) {
    answer.set_value(std::move(r));
    EXPECT_EQ(sink->events(), (std::vector<json>{{{"type", "too_many_files"}, {"limit", 2000}}}));
  });
  auto items = answer.get_future().get();
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 2000u);

  // Exactly 2000 (a duplicate given twice counts once) leave nothing out.
  for (int i = 2000; i < 2500; ++i) fs::remove(root / ("f" + std::to_string(10000 + i) + ".png"));
  // `more` is still true from the first call, so the check below also shows that collect_files
  // sets it back to false.
  files = collect_files({root.string(), (root / "f10000.png").string()}, &more);
  EXPECT_EQ(files.size(), 2000u);
  EXPECT_FALSE(more);
}

TEST_F(PipelineTest, ProbeWithoutEngineGivesPendingAndIdsContinue) {
  test::write_file(dir / "photo.heic", "not really");
  test::write_file(dir / "noext", "x");
  test::write_file(dir / "broken.png", "not a png");
  // Three ways to end up pending: a format left to the engine, a name without an extension, and a
  // PNG whose content cannot be read. None of them is dropped, and the order given is kept.
  auto first = probe_files({(dir / "photo.heic").string(), (dir / "noext").string(),
                            (dir / "broken.png").string()});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["pending"], true);
  EXPECT_EQ(first[0]["ext"], "HEIC");
  EXPECT_EQ(first[0]["name"], "photo.heic");
  // The ten bytes of "not really": the size is known even though the picture could not be read.
  EXPECT_EQ(first[0]["size"], 10);
  EXPECT_EQ(first[1]["ext"], "");
  EXPECT_EQ(first[1]["pending"], true);
  EXPECT_EQ(first[2]["pending"], true);  // the built-in read failed; the engine may read it
  // Ids are compared with the first one, not with fixed numbers, since other tests in the same
  // process may have drawn some already.
  uint64_t id = first[0]["id"];
  EXPECT_EQ(first[1]["id"], id + 1);
  EXPECT_EQ(first[2]["id"], id + 2);
  auto second = probe_files({(dir / "noext").string()});
  // The same file probed again gets a new id, so an id names one probe of a file and not its path.
  EXPECT_EQ(second[0]["id"], id + 3);
  EXPECT_EQ(probe_files({}).size(), 0u);
}

TEST_F(PipelineTest, ProbeReportsFullUprightSizeWithSmallThumbnail) {
  // `w` and `h` are the size as seen once the orientation is applied, so for orientation 6 they
  // are the stored sides swapped.
  struct Case {
    const char* file;
    uint32_t w, h;
  };
  // The landscape photo is stored 1200 x 1800 with orientation 6 and read at a reduced scale.
  std::vector<Case> cases = {{"orientation/recurser-Landscape_6.jpg", 1800, 1200},
                             {"qoi/testcard_rgba.qoi", 256, 256}};
  // With the larger corpus, a camera's 10 MP photo (stored 3888 x 2592, orientation 6) too.
  if (test::corpus_dir()) cases.push_back({"photos/mei-Canon_EOS_1000D.jpg", 2592, 3888});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto items = probe_files({(test::data_dir() / c.file).string()});
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].contains("error")) << items[0].dump();
    // The full size must be reported even when the picture was decoded smaller for its thumbnail.
    EXPECT_EQ(items[0]["w"], c.w);
    EXPECT_EQ(items[0]["h"], c.h);
    std::string thumb = items[0]["thumb"];
    ASSERT_TRUE(thumb.starts_with("data:image/png;base64,"));
    // Works out the size from the expected dimensions instead of decoding the PNG. The longer side
    // has to come to exactly 112: 1800 x 1200 gives a width of 112, and the square 256 x 256 gives
    // 112 both ways.
    auto [tw, th] = thumbnail_size(c.w, c.h);
    EXPECT_LE(std::max(tw, th), 112u);
    EXPECT_EQ(std::max(tw, th), 112u);
  }
}

}  // namespace
}  // namespace pxl
