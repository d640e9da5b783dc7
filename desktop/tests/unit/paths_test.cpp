// File names that are not UTF-8 ("caf\xE9.jpg" from an old archive on Linux; on Windows a name
// holding a UTF-16 unit that pairs with nothing): every path keeps its exact name from where it
// enters (folder walks, PXL_ADD, the page's texts) to every file operation, and every text the
// page gets leads back to that name, never to a file whose name only reads the same (its U+FFFD
// look-alike).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "convert/convert.hpp"
#include "convert/job.hpp"
#include "history/history.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using nlohmann::json;

constexpr bool UTF16_NAMES = std::is_same_v<fs::path::value_type, wchar_t>;

// A name no UTF-8 text spells, as this system's names can be: é as one Latin-1 byte on Linux, a
// lone UTF-16 surrogate on Windows.
fs::path odd_name(std::string_view stem, std::string_view extension) {
  fs::path name = platform::path_from_bytes(stem);
  if constexpr (UTF16_NAMES) {
    name += std::wstring(1, wchar_t(0xDC00));
  } else {
    name += std::string("\xE9");
  }
  name += platform::path_from_bytes(extension);
  return name;
}
const fs::path ODD = odd_name("caf", "");
// The text people read for it, U+FFFD where the odd part was: a file may have that name too.
const std::string LOOK_ALIKE = path_text(ODD);
fs::path with_extension(const fs::path& name, std::string_view extension) {
  fs::path out = name;
  out += platform::path_from_bytes(extension);
  return out;
}

// Wine keeps its file names as UTF-8 on the Linux side, so it refuses a name with a lone
// surrogate; NTFS takes it.
constexpr const char* WINE_REFUSES_LONE_SURROGATES =
    "Wine cannot make a file whose name holds a lone UTF-16 surrogate (its names are UTF-8 on "
    "the Linux side); Windows can, and this is checked there";

// A PPM of `w` x `h`: the size tells which file was read.
std::string ppm(int w, int h) {
  return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
         std::string(size_t(w * h * 3), '\x80');
}

using test::NoDesktop;

class PathsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    sink = std::make_shared<test::RecordingSink>();
    auto made = make_app_state(sink, std::make_shared<NoDesktop>());
    ASSERT_TRUE(made.has_value());
    app = std::move(*made);
  }

  CommandResult call(const std::string& name, const json& args) {
    std::optional<CommandResult> out;
    std::mutex mu;
    std::condition_variable cv;
    table.dispatch(app, name, args, [&](CommandResult r) {
      std::lock_guard lock(mu);
      out = std::move(r);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return out.has_value(); });
    return out.value_or(std::unexpected(std::string("no answer")));
  }

  // The events of a batch started by `convert`, once it is done.
  std::vector<json> convert(const json& items) {
    size_t before = sink->events().size();
    auto r = call("convert", {{"items", items}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    EXPECT_TRUE(sink->wait_for([&](const std::vector<json>& ev) {
      for (size_t i = before; i < ev.size(); ++i) {
        if (ev[i]["type"] == "batch_done") return true;
      }
      return false;
    }));
    auto all = sink->events();
    return std::vector<json>(all.begin() + long(before), all.end());
  }

  std::shared_ptr<test::RecordingSink> sink;
  AppState app;
  CommandTable table = build_command_table();
};

TEST_F(PathsTest, WireTextsLeadBackToTheExactBytes) {
  std::vector<fs::path> names;
  for (const char* name : {
           "plain.png",
           "caf\xC3\xA9.png",           // é in UTF-8
           "caf\xEF\xBF\xBD.png",        // U+FFFD itself
           "\xF4\x8F\xBF\xA9.png",      // U+10FFE9, a character of the range that stands for bytes
           "\xF0\x9F\x98\x80 emoji.png",
       }) {
    names.push_back(platform::path_from_bytes(name));
  }
  // Names no UTF-8 text spells.
  if constexpr (UTF16_NAMES) {
    for (std::wstring odd : {std::wstring(L"caf") + wchar_t(0xDC00) + L".png",
                             std::wstring(1, wchar_t(0xDC00)) + wchar_t(0xD800) + L".png",
                             std::wstring(L"cut") + wchar_t(0xD83D),
                             std::wstring(1, wchar_t(0xD800)) + L".png"}) {
      names.push_back(fs::path(odd));
    }
  } else {
    for (const char* odd : {"caf\xE9.png", "\xFF\xFE.png",
                            "cut\xC3",          // a character cut off
                            "\xED\xA0\x80.png",  // a surrogate spelt in UTF-8
                            "\xC0\xAF.png"}) {   // an overlong slash
      names.push_back(fs::path(odd));
    }
  }
  std::set<std::string> texts;
  for (const auto& name : names) {
    fs::path p = fs::path("/photos") / name;
    std::string text = path_wire_text(p);
    SCOPED_TRACE(text);
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(path_from_wire(text), p);
    texts.insert(text);
    const std::string bytes = platform::path_bytes(p);
    if (is_valid_utf8(bytes) && bytes.find("\xF4\x8F") == std::string::npos) {
      EXPECT_EQ(text, bytes);  // UTF-8 paths travel as they are
    }
  }
  EXPECT_EQ(texts.size(), names.size());
  // Once on the wire the odd name is not its look-alike, while it reads the same to people.
  const fs::path look_alike = platform::path_from_bytes(LOOK_ALIKE);
  EXPECT_NE(path_wire_text(fs::path("/p") / ODD), path_wire_text(fs::path("/p") / look_alike));
  EXPECT_EQ(path_text(fs::path("/p") / ODD), path_text(fs::path("/p") / look_alike));
}

// The page converts by the probed item's id: the very file it probed is converted, also when the
// item carries the text people read (which its U+FFFD look-alike shares); an item the back end did
// not probe is the file its text leads to.
TEST_F(PathsTest, ProbedIdsConvertTheVeryFileNeverALookAlike) {
  if (UTF16_NAMES && test::running_under_wine()) GTEST_SKIP() << WINE_REFUSES_LONE_SURROGATES;
  fs::path in = dir / "in";
  const fs::path latin_file = in / with_extension(ODD, ".ppm");
  test::write_file(latin_file, ppm(3, 2));
  test::write_file(in / platform::path_from_bytes(LOOK_ALIKE + ".ppm"), ppm(5, 4));
  const fs::path other = dir / "other.ppm";
  test::write_file(other, ppm(7, 1));
  auto probed = call("probe_files", {{"paths", {path_wire_text(in)}}});
  ASSERT_TRUE(probed.has_value());
  ASSERT_EQ(probed->size(), 2u);
  json latin;
  for (const auto& item : *probed) {
    if (item["w"] == 3) latin = item;
  }
  ASSERT_TRUE(latin.is_object()) << probed->dump();
  EXPECT_EQ(path_from_wire(latin["path"].get<std::string>()), latin_file);
  EXPECT_EQ(latin["name"], LOOK_ALIKE + ".ppm");  // shown with U+FFFD
  EXPECT_NE((*probed)[0]["path"], (*probed)[1]["path"]);

  app.settings->with([&](Settings& s) {
    s.format = "png";
    s.folder = path_wire_text(dir / "out");
    return 0;
  });
  struct Case {
    json id;
    json text;
    uint32_t width;  // of the file converted
  };
  const Case cases[] = {
      {latin["id"], latin["path"], 3},                // as probed
      {latin["id"], json(path_text(latin_file)), 3},  // as people read it: still that file
      {json(99999999), latin["path"], 3},             // never probed: its wire text leads to it
      {latin["id"], json(path_wire_text(other)), 7},  // another file named: that one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.dump());
    auto events = convert(json::array({{{"id", c.id}, {"path", c.text}}}));
    ASSERT_EQ(events.size(), 3u);
    ASSERT_EQ(events[1]["type"], "done") << events[1].dump();
    auto out = open_image(path_from_wire(events[1]["out"].get<std::string>()));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->width, c.width);
  }
  // The page's pending items are probed again by their text: the same file.
  auto again = call("probe_files", {{"paths", {latin["path"]}}});
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0]["w"], 3);
}

// Outputs go into the folder itself, also when the engine writes them: never into a twin folder
// spelt with U+FFFD, and no temporary file stays behind.
TEST_F(PathsTest, OutputsLandInAFolderWhoseNameIsNotUtf8) {
  if (UTF16_NAMES && test::running_under_wine()) GTEST_SKIP() << WINE_REFUSES_LONE_SURROGATES;
  fs::path engine = test::install_fake_engine(
      dir / "engine" / "magick", {{"QUICK_LISTS", "1"}, {"WRITE", "1"}, {"WRITE_TEXT", "converted"}});
  env.set("PXL_MAGICK", platform::path_bytes(engine));
  fs::path folder = dir / ODD;
  test::write_file(folder / "photo.psd", "psd bytes");  // only the engine reads it
  test::write_file(folder / "card.ppm", ppm(3, 2));
  auto probed = call("probe_files", {{"paths", {path_wire_text(folder)}}});
  ASSERT_TRUE(probed.has_value());
  ASSERT_EQ(probed->size(), 2u);
  for (const char* format : {"pcx", "bmp"}) {  // the engine, and the built-in converter
    SCOPED_TRACE(format);
    app.settings->with([&](Settings& s) {
      s.format = format;
      s.save_mode = "same";
      return 0;
    });
    json items = json::array();
    for (const auto& item : *probed) items.push_back({{"id", item["id"]}, {"path", item["path"]}});
    auto events = convert(items);
    size_t done = 0;
    for (const auto& e : events) {
      if (e["type"] != "done") continue;
      ++done;
      EXPECT_EQ(path_from_wire(e["out"].get<std::string>()).parent_path(), folder);
    }
    EXPECT_EQ(done, 2u);
  }
  EXPECT_FALSE(fs::exists(dir / platform::path_from_bytes(LOOK_ALIKE)));
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_FALSE(platform::path_bytes(e.path().filename()).ends_with(".part")) << path_text(e.path());
  }
}

// The history keeps the output's own path: "exists" looks at that file, not at its look-alike.
TEST_F(PathsTest, HistoryEntriesLeadToTheirOwnFiles) {
  if (UTF16_NAMES && test::running_under_wine()) GTEST_SKIP() << WINE_REFUSES_LONE_SURROGATES;
  fs::path out = dir / "out" / with_extension(ODD, ".png");
  test::write_file(out, "png");
  const fs::path source = dir / "in" / with_extension(ODD, ".ppm");
  record_conversion(source, out, "PNG");
  auto list = history_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["exists"], true);
  EXPECT_EQ(path_from_wire(list[0]["file"].get<std::string>()), out);
  EXPECT_EQ(path_from_wire(list[0]["src"].get<std::string>()), source);
  history_remove(list[0]["file"].get<std::string>());
  EXPECT_TRUE(history_list().empty());
}

// Paths handed over at start keep their bytes too.
TEST_F(PathsTest, AddedPathsKeepTheirBytes) {
  if (UTF16_NAMES && test::running_under_wine()) GTEST_SKIP() << WINE_REFUSES_LONE_SURROGATES;
  fs::path file = dir / with_extension(ODD, ".ppm");
  test::write_file(file, ppm(3, 2));
  test::write_file(dir / platform::path_from_bytes(LOOK_ALIKE + ".ppm"), ppm(5, 4));
  env.set("PXL_ADD", platform::path_bytes(file) + "|" + platform::path_bytes(dir / "other.ppm"));
  start_add_task(app, std::chrono::milliseconds(0));
  ASSERT_TRUE(sink->wait_type("add"));
  json add;
  for (auto& e : sink->events()) {
    if (e["type"] == "add") add = e;
  }
  ASSERT_EQ(add["paths"].size(), 2u);
  auto probed = call("probe_files", {{"paths", {add["paths"][0]}}});
  ASSERT_TRUE(probed.has_value());
  ASSERT_EQ(probed->size(), 1u);
  EXPECT_EQ((*probed)[0]["w"], 3);
}

}  // namespace
}  // namespace pxl
