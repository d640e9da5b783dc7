// Settings file reading, writing and the save_settings clamps.
#include "util/settings.hpp"

#include <gtest/gtest.h>

#include "convert/formats.hpp"
#include "test_support.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "util/data_dir.hpp"

namespace pxl {
namespace {

using nlohmann::json;
using test::read_file;
using test::write_file;

// Exercises the settings record on its way between file, memory and patch, inside a temporary
// folder that stands in for the user's own. Loading takes a file whole or not at all: a damaged
// one is moved aside and the defaults are used. A patch is judged key by key instead, with numbers
// clamped and unusable values skipped. Saving joins the two, because it reads the file again and
// applies the patch to what it finds there.
class SettingsTest : public test::TempDirTest {};

TEST_F(SettingsTest, DefaultsOnFreshStartAndDataFolderCreated) {
  Settings s = load_settings();
  EXPECT_EQ(s.folder, (dir / "home" / "Pictures" / "Pictrel").string());
  EXPECT_EQ(s.save_mode, "folder");
  EXPECT_EQ(s.format, "jpg");
  EXPECT_EQ(s.quality, 90);
  EXPECT_EQ(s.resize, "none");
  EXPECT_EQ(s.resize_pct, 50u);
  EXPECT_EQ(s.resize_max, 1920u);
  EXPECT_EQ(s.parallel, 4u);
  EXPECT_EQ(s.theme, "light");
  EXPECT_TRUE(fs::is_directory(dir / "appdata" / "Pictrel"));
  // Loading creates the data folder but writes no settings file; that waits for the first save.
  EXPECT_FALSE(fs::exists(settings_path()));
}

// Windows has no XDG folders: its own folders come from the variables, else from the system's
// known folders (WindowsTest.WithoutTheVariablesTheKnownFoldersCount).
bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path rest = path.lexically_relative(folder);
  return !rest.empty() && *rest.begin() != "..";
}

TEST_F(SettingsTest, XdgFoldersWhenWindowsVariablesAreUnset) {
  env.unset("APPDATA");
  env.unset("USERPROFILE");
  env.set("HOME", platform::path_bytes(dir / "xhome"));
  env.set("XDG_CONFIG_HOME", platform::path_bytes(dir / "xdgconf"));
  write_file(dir / "xdgconf" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  if (test::ON_WINDOWS) {
    // HOME and the XDG variables mean nothing there.
    EXPECT_FALSE(inside(data_dir(), dir)) << data_dir();
    EXPECT_FALSE(inside(platform::path_from_bytes(default_settings().folder), dir))
        << default_settings().folder;
    return;
  }
  EXPECT_EQ(data_dir(), dir / "xdgconf" / "Pictrel");
  EXPECT_EQ(default_settings().folder, (dir / "xhome" / "Bilder" / "Pictrel").string());
  fs::remove(dir / "xdgconf" / "user-dirs.dirs");
  EXPECT_EQ(default_settings().folder, (dir / "xhome" / "Pictures" / "Pictrel").string());
}

// The web view's profile is a cache: under ~/.cache, and an earlier version's copy under
// ~/.local/share moves there once, leaving no folder behind. On Windows it is in the local (not
// roaming) application data, and no earlier version left one anywhere.
TEST_F(SettingsTest, WebViewProfileLivesInTheCacheFolder) {
  env.set("HOME", platform::path_bytes(dir / "xhome"));
  env.unset("XDG_CACHE_HOME");
  env.unset("XDG_DATA_HOME");
  const fs::path old = dir / "xhome" / ".local" / "share" / "pictrel" / "webview";
  if (test::ON_WINDOWS) {
    EXPECT_EQ(platform::webview_profile_dir(), dir / "localappdata" / "Pictrel" / "webview");
    EXPECT_TRUE(platform::old_webview_profile_dir().empty());
    write_file(old / "data" / "localstorage" / "theme", "dark");
    platform::move_old_webview_profile();
    EXPECT_EQ(read_file(old / "data" / "localstorage" / "theme"), "dark");  // not Pictrel's
    EXPECT_FALSE(fs::exists(platform::webview_profile_dir()));
    return;
  }
  const fs::path now = dir / "xhome" / ".cache" / "pictrel" / "webview";
  EXPECT_EQ(platform::webview_profile_dir(), now);
  write_file(old / "data" / "localstorage" / "theme", "dark");
  fs::create_directories(dir / "xhome" / ".local" / "share" / "Pictrel" / "engine");
  platform::move_old_webview_profile();
  EXPECT_EQ(read_file(now / "data" / "localstorage" / "theme"), "dark");
  EXPECT_FALSE(fs::exists(old.parent_path()));
  EXPECT_TRUE(fs::exists(dir / "xhome" / ".local" / "share" / "Pictrel" / "engine"));
  // A second copy where the new one already is goes; the new one stays.
  write_file(old / "data" / "x", "old");
  platform::move_old_webview_profile();
  EXPECT_FALSE(fs::exists(old.parent_path()));
  EXPECT_EQ(read_file(now / "data" / "localstorage" / "theme"), "dark");
  env.set("XDG_CACHE_HOME", (dir / "xdgcache").string());
  EXPECT_EQ(platform::webview_profile_dir(), dir / "xdgcache" / "pictrel" / "webview");
}

struct FileCase {
  const char* name;
  std::string content;
  int quality;  // the quality read; -1: the file is damaged and the defaults apply
};

// A damaged file gives the defaults and is moved aside first (so nothing of it is lost, and the
// next start does not meet it again); a good one stays where it is.
TEST_F(SettingsTest, FileVariants) {
  // Rows meant to fail often hold a valid quality of 50 beside the damage. As the default is 90, a
  // reader that rescued the good part would not match the defaults. Limits differ by key:
  // 4294967296 is 2^32, one too many for resize_pct, while parallel takes 18446744073709551615,
  // which is 2^64 - 1.
  const std::vector<FileCase> cases = {
      {"empty object", "{}", 90},
      {"quality out of range", R"({"quality": 300, "theme": "dark"})", -1},
      {"byte order mark", "\xEF\xBB\xBF{\"quality\": 50}", -1},
      {"trailing text", R"({"quality": 50} x)", -1},
      {"second value", R"({"quality": 50} {})", -1},
      {"not utf8", "{\"quality\": 50, \"folder\": \"\xFF\"}", -1},
      {"wrong type", R"({"quality": "50"})", -1},
      {"fraction", R"({"quality": 50.0})", -1},
      {"negative elsewhere", R"({"quality": 50, "parallel": -1})", -1},
      {"array", "[]", -1},
      {"truncated", R"({"quality": 50,)", -1},
      {"nested 200,000 deep",
       R"({"quality": 50, "x": )" + std::string(200000, '[') + std::string(200000, ']') + "}", -1},
      {"over 1 MB", R"({"quality": 50, "x": ")" + std::string(MAX_SETTINGS_FILE_BYTES, 'x') + "\"}", -1},
      {"white space around", " \t\r\n{\"quality\": 50}\n ", 50},
      {"unknown key ignored", R"({"quality": 50, "colour": "red"})", 50},
      {"resize_pct too large", R"({"quality": 50, "resize_pct": 4294967296})", -1},
      {"parallel max", R"({"quality": 50, "parallel": 18446744073709551615})", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copies set aside by earlier rows, so each row starts with nothing but its own
    // file.
    for (auto& e : fs::directory_iterator(data_dir())) fs::remove(e.path());
    write_file(settings_path(), c.content);
    std::optional<fs::path> kept;
    Settings s = load_settings(&kept);
    if (c.quality < 0) {
      EXPECT_EQ(s, default_settings());
      ASSERT_TRUE(kept.has_value());
      EXPECT_TRUE(kept->filename().string().starts_with("settings.damaged-"));
      EXPECT_EQ(kept->parent_path(), data_dir());
      // The copy keeps the exact bytes, including those that are not valid UTF-8.
      EXPECT_EQ(read_file(*kept), c.content);
      EXPECT_FALSE(fs::exists(settings_path()));
    } else {
      EXPECT_EQ(s.quality, c.quality);
      // A key the file lacks takes its default.
      EXPECT_EQ(s.theme, "light");
      EXPECT_FALSE(kept.has_value());
      // Loading does not rewrite a good file, so an unknown key stays in it.
      EXPECT_EQ(read_file(settings_path()), c.content);
    }
  }
}

// A save that finds a damaged file (another copy of the program, an editor) keeps it too.
TEST_F(SettingsTest, SavingOverADamagedFileKeepsItFirst) {
  write_file(settings_path(), "{\"quality\": 50,");
  std::optional<fs::path> kept;
  // Nothing can be read from the damaged file, so the patch goes on top of the record passed in.
  Settings saved = save_settings_patch(default_settings(), {{"theme", "dark"}}, is_format_id, &kept);
  EXPECT_EQ(saved.theme, "dark");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(read_file(*kept), "{\"quality\": 50,");
  EXPECT_EQ(load_settings(), saved);
}

TEST_F(SettingsTest, ValuesReadAsTheyAre) {
  // Loading does not clamp: 0 stays 0 here, though a patch with the same value gives 1.
  write_file(settings_path(), R"({"parallel": 0, "theme": "neon"})");
  Settings s = load_settings();
  EXPECT_EQ(s.parallel, 0u);
  EXPECT_EQ(s.theme, "neon");
  Settings d = default_settings();
  // With the two odd values put back, comparing whole records shows that no other field was
  // touched.
  s.parallel = d.parallel;
  s.theme = d.theme;
  EXPECT_EQ(s, d);
}

TEST_F(SettingsTest, FileFormatIsExactAndRoundTrips) {
  Settings s = default_settings();
  s.folder = "C:\\pics \"x\"";
  write_settings(s);
  std::string text = read_file(settings_path());
  // Pins the key order, the two-space indent, the escaping of backslashes and quotes, and the lack
  // of a newline at the end.
  EXPECT_EQ(text,
            "{\n"
            "  \"folder\": \"C:\\\\pics \\\"x\\\"\",\n"
            "  \"save_mode\": \"folder\",\n"
            "  \"format\": \"jpg\",\n"
            "  \"quality\": 90,\n"
            "  \"resize\": \"none\",\n"
            "  \"resize_pct\": 50,\n"
            "  \"resize_max\": 1920,\n"
            "  \"parallel\": 4,\n"
            "  \"theme\": \"light\"\n"
            "}");
  EXPECT_EQ(load_settings(), s);
  EXPECT_FALSE(fs::exists(settings_path().string() + ".tmp"));
}

TEST_F(SettingsTest, SavingPatchesWhatTheFileHoldsAndSurvivesAFolder) {
  Settings mine = default_settings();
  // Another running copy saved its theme meanwhile: the patch goes on top of that.
  Settings theirs = mine;
  theirs.theme = "ocean";
  write_settings(theirs);
  Settings saved = save_settings_patch(mine, {{"quality", 50}}, is_format_id);
  EXPECT_EQ(saved.theme, "ocean");
  EXPECT_EQ(saved.quality, 50);
  EXPECT_EQ(load_settings(), saved);
  // A folder where the file belongs: read as absent; the save answers as if it had written.
  fs::remove(settings_path());
  fs::create_directories(settings_path());
  EXPECT_EQ(load_settings(), default_settings());
  saved = save_settings_patch(mine, {{"quality", 70}}, is_format_id);
  EXPECT_EQ(saved.quality, 70);
  EXPECT_EQ(saved.theme, "light");
  EXPECT_TRUE(fs::is_directory(settings_path()));
  for (auto& e : fs::directory_iterator(data_dir())) {
    if (e.path().filename() == platform::FOLDER_LOCK_FILE) continue;  // Windows' lock
    EXPECT_EQ(e.path().filename(), "settings.json");
  }
}

struct PatchCase {
  json patch;
  std::function<void(Settings&)> expect;  // applied to the defaults to get the expected record
};

TEST_F(SettingsTest, PatchClampsAndSkips) {
  // Whole numbers outside the range are clamped, but fractions, negative numbers, strings and null
  // leave the field alone. Large values are cut to 32 bits before the clamp: 4294967296 (2^32)
  // becomes 0 and then 1, and 4294967396 becomes 100. Names must match exactly, including case. A
  // folder of spaces is skipped, while one with spaces around a path is kept untrimmed. A patch
  // that is not an object changes nothing.
  const std::vector<PatchCase> cases = {
      {{{"quality", 0}}, [](Settings& s) { s.quality = 1; }},
      {{{"quality", 250}}, [](Settings& s) { s.quality = 100; }},
      {{{"quality", 90.5}}, [](Settings&) {}},
      {{{"quality", -5}}, [](Settings&) {}},
      {{{"quality", "80"}}, [](Settings&) {}},
      {{{"quality", nullptr}}, [](Settings&) {}},
      {{{"resize_pct", 0}}, [](Settings& s) { s.resize_pct = 1; }},
      {{{"resize_pct", 1000}}, [](Settings& s) { s.resize_pct = 400; }},
      {{{"resize_pct", 4294967296ull}}, [](Settings& s) { s.resize_pct = 1; }},
      {{{"resize_pct", 4294967396ull}}, [](Settings& s) { s.resize_pct = 100; }},
      {{{"resize_max", 5}}, [](Settings& s) { s.resize_max = 16; }},
      {{{"resize_max", 99999}}, [](Settings& s) { s.resize_max = 30000; }},
      {{{"parallel", 0}}, [](Settings& s) { s.parallel = 1; }},
      {{{"parallel", 16}}, [](Settings& s) { s.parallel = 8; }},
      {{{"theme", "Dark"}}, [](Settings&) {}},
      {{{"theme", "system"}}, [](Settings& s) { s.theme = "system"; }},
      {{{"folder", "   "}}, [](Settings&) {}},
      {{{"folder", " /a b "}}, [](Settings& s) { s.folder = " /a b "; }},
      {{{"format", "jpeg"}}, [](Settings&) {}},
      {{{"format", "JPG"}}, [](Settings&) {}},
      {{{"format", "heic"}}, [](Settings& s) { s.format = "heic"; }},
      {{{"save_mode", "same"}}, [](Settings& s) { s.save_mode = "same"; }},
      {{{"save_mode", "Same"}}, [](Settings&) {}},
      {{{"resize", "max"}, {"resize_max", 800}},
       [](Settings& s) {
         s.resize = "max";
         s.resize_max = 800;
       }},
      {{{"resize", "huge"}}, [](Settings&) {}},
      {{{"other", 1}}, [](Settings&) {}},
      {json(5), [](Settings&) {}},
      {json::array({1, 2}), [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    Settings s = default_settings();
    // Both records start equal, so a patch that changes a field beyond those its row names fails
    // the comparison.
    Settings expected = s;
    c.expect(expected);
    // The check for format names is passed in, so the patch code needs no list of its own.
    apply_settings_patch(s, c.patch, is_format_id);
    EXPECT_EQ(s, expected);
  }
}

}  // namespace
}  // namespace pxl
