// The format table, the list for the page, and the built-in/engine choice.
#include "convert/formats.hpp"

#include <gtest/gtest.h>

#include "engine/engine_program.hpp"
#include "platform/folders.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

// Checks which output formats are offered and whether a conversion runs in built-in code or in the
// engine. The list tests pass engine presence and its writable set as arguments, so they depend on
// no installed program. The routing test does the same with a table of file names. The fixture
// tests instead change environment variables and files in a temporary folder, then ask where the
// engine is and whether it is ready.
std::vector<std::string> ids_of(const nlohmann::json& list) {
  std::vector<std::string> ids;
  for (auto& f : list) ids.push_back(f["id"]);
  return ids;
}

TEST(Formats, FindFormatIsExact) {
  // Must be fatal, since the next line dereferences the result.
  ASSERT_NE(find_format("tiff"), nullptr);
  EXPECT_EQ(find_format("tiff")->name, "TIFF");
  EXPECT_EQ(find_format("JPG"), nullptr);
  EXPECT_EQ(find_format("tif"), nullptr);
  EXPECT_EQ(find_format("jxl")->name, "JPEG XL");
  EXPECT_EQ(find_format("ppm")->name, "PPM / PNM");
}

TEST(Formats, ListWithoutEngineHasAllRowsAndBuiltinsReady) {
  auto list = format_list_for(false, {});
  // Fatal as well: the checks below index rows 0 and 25.
  ASSERT_EQ(list.size(), 26u);
  std::vector<std::string> ready;
  for (auto& f : list) {
    EXPECT_EQ(f.size(), 7u);  // id, ext, name, desc, group, lossy, ready
    if (f["ready"]) ready.push_back(f["id"]);
  }
  // The comparison is ordered, so it also pins the order of the rows.
  EXPECT_EQ(ready, (std::vector<std::string>{"jpg", "png", "webp", "gif", "ico", "bmp", "tiff",
                                              "tga", "qoi", "ppm", "hdr", "exr"}));
  EXPECT_EQ(list[0], (nlohmann::json{{"id", "jpg"},
                                     {"ext", "jpg"},
                                     {"name", "JPG"},
                                     {"desc", "Photos, plays everywhere"},
                                     {"group", "Popular"},
                                     {"lossy", true},
                                     {"ready", true}}));
  EXPECT_EQ(ids_of(list)[25], "cur");
}

TEST(Formats, ListWithEngineFollowsWritableSet) {
  std::set<std::string> writable;
  for (auto& f : OUTPUT_FORMATS) writable.insert(std::string(f.engine_name));
  // The set holds engine names, not ids. HEIC has no built-in writer, so losing it here drops its
  // row: 26 becomes 25.
  writable.erase("HEIC");
  auto list = format_list_for(true, writable);
  EXPECT_EQ(list.size(), 25u);
  for (auto& f : list) {
    EXPECT_NE(f["id"], "heic");
    EXPECT_TRUE(f["ready"]);
  }
  // An empty set with an engine present removes nothing, unlike a set that merely lacks a name.
  auto all = format_list_for(true, {});
  EXPECT_EQ(all.size(), 26u);
  for (auto& f : all) EXPECT_TRUE(f["ready"]);
  // Built-in rows stay even when the engine cannot write them.
  EXPECT_EQ(ids_of(format_list_for(true, {"PDF"})),
            (std::vector<std::string>{"jpg", "png", "webp", "gif", "ico", "pdf", "bmp", "tiff",
                                      "tga", "qoi", "ppm", "hdr", "exr"}));
}

struct RouteCase {
  const char* format;
  const char* source;
  bool engine;
  bool builtin;
};

// None of these sources exist on disk, so the name alone decides. The last extension counts in any
// letter case: x.tar.JPEG is read as a JPEG, while ".jpg" and "dir.d/photo" have no extension. For
// anim.gif to webp the engine is preferred, with built-in code as the fallback.
TEST(Formats, UsesBuiltinTable) {
  const std::vector<RouteCase> cases = {
      {"webp", "anim.gif", true, false},  {"webp", "anim.gif", false, true},
      {"png", "anim.gif", true, true},    {"gif", "a.apng", true, false},
      {"tiff", "a.webp", true, false},    {"jpg", "a.webp", true, true},
      {"bmp", "scan.TIF", false, true},   {"jpg", "photo.heic", true, true},
      {"png", "p.AVIF", false, true},     {"jpg", "photo.psd", false, false},
      {"webp", "a.heics", true, true},
      {"jpg", "photo", false, false},     {"jpg", ".jpg", false, false},
      {"jpg", "x.tar.JPEG", false, true}, {"heic", "a.png", true, false},
      {"pdf", "a.png", true, false},      {"cur", "a.ico", true, false},
      {"jpg", "dir.d/photo", false, false}, {"png", "a.FF", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.source + (c.engine ? " engine" : ""));
    EXPECT_EQ(uses_builtin_for(*find_format(c.format), c.source, c.engine), c.builtin);
  }
}

class EngineLocationTest : public test::TempDirTest {};

TEST_F(EngineLocationTest, ReadyFollowsTheProgramFile) {
  search_engines_on({dir / "no-programs"});
  EXPECT_EQ(engine_dir(), dir / "localappdata" / "Pictrel" / "engine");
  EXPECT_FALSE(engine_ready());
  // Asking for the location or readiness must not create the folder.
  EXPECT_FALSE(fs::exists(engine_dir()));
  EXPECT_EQ(format_list().size(), 26u);
  // The folder's program is magick (magick.exe on Windows).
  const fs::path program = engine_dir() / test::program_file_name("magick");
  // A one-line stub is enough, because readiness depends on the file being there, not on what it
  // contains.
  test::write_file(program, "#!/bin/sh\n");
  EXPECT_TRUE(engine_ready());
  // The file has to go first, as a directory cannot be created over it.
  fs::remove(program);
  fs::create_directory(program);
  EXPECT_FALSE(engine_ready());  // a folder is not the program

  // The variable names the program itself, not its folder, and a path with no file there is not
  // ready.
  env.set("PXL_MAGICK", (dir / "elsewhere" / "magick").string());
  EXPECT_FALSE(engine_ready());
  test::write_file(dir / "elsewhere" / "magick", "x");
  EXPECT_TRUE(engine_ready());
  EXPECT_EQ(engine_exe(), dir / "elsewhere" / "magick");
}

TEST_F(EngineLocationTest, EngineFolderWithoutLocalAppData) {
  // With this variable gone, the lookup has to fall back to the platform's own data folder.
  env.unset("LOCALAPPDATA");
  env.set("XDG_DATA_HOME", platform::path_bytes(dir / "xdgdata"));
  if (test::ON_WINDOWS) {
    // Windows has no XDG folders: the system's known local folder (WindowsTest checks which).
    EXPECT_EQ(engine_dir().parent_path().parent_path(), platform::engine_base());
    EXPECT_NE(engine_dir(), dir / "xdgdata" / "Pictrel" / "engine");
    return;
  }
  EXPECT_EQ(engine_dir(), dir / "xdgdata" / "Pictrel" / "engine");
}

}  // namespace
}  // namespace pxl
