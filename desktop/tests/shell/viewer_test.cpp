// "Open" on a converted file: the desktop's program for its type, but never Pictrel itself
// (registered for every image type, it would only add the file to its queue).
#include "shell/viewer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string entry(const std::string& name, const std::string& types) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true %f\nMimeType=" + types +
         "\n";
}

const std::string SELF = "com.torvane.pictrel.desktop";

TEST(Viewer, TheDesktopsProgramForTheTypeButNeverThisOne) {
  // GIO reads the XDG folders once, at its first lookup: the whole tree is made first.
  fs::path root = fs::temp_directory_path() / ("pxl-viewer-" + std::to_string(::getpid()));
  fs::remove_all(root);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // The system's MIME database, but none of its programs.
  setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
  fs::create_directories(root / "system");
  fs::create_directory_symlink("/usr/share/mime", root / "system" / "mime");
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "", 1);
  fs::path apps = root / "data" / "applications";
  write(apps / SELF, entry("Pictrel", "image/png;image/jpeg;image/gif;"));
  write(apps / "viewer.desktop", entry("Viewer", "image/png;image/jpeg;"));
  write(apps / "editor.desktop", entry("Editor", "image/jpeg;"));
  // GIO finds programs for a type through the index that update-desktop-database writes.
  write(apps / "mimeinfo.cache", "[MIME Cache]\nimage/png=" + SELF + ";viewer.desktop;\nimage/jpeg=" +
                                     SELF + ";viewer.desktop;editor.desktop;\nimage/gif=" + SELF +
                                     ";\n");
  write(root / "config" / "mimeapps.list",
        "[Default Applications]\nimage/png=" + SELF + "\nimage/jpeg=editor.desktop\nimage/gif=" +
            SELF + "\n");
  // Real signatures, so the type does not rest on the name alone.
  write(root / "out.png", std::string("\x89PNG\r\n\x1a\n", 8));
  write(root / "out.jpg", std::string("\xFF\xD8\xFF\xE0", 4));
  write(root / "out.gif", "GIF89a");

  struct Case {
    const char* file;
    const char* expected;  // nullptr: no other program, the file is shown in its folder
  } cases[] = {
      {"out.png", "viewer.desktop"},  // Pictrel is the default: the next program
      {"out.jpg", "editor.desktop"},  // another default is kept
      {"out.gif", nullptr},           // only Pictrel reads it
      {"missing.png", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    GAppInfo* app = pxl::shell::viewer_for((root / c.file).string(), SELF);
    if (!c.expected) {
      EXPECT_EQ(app, nullptr) << (app ? g_app_info_get_id(app) : "");
    } else {
      ASSERT_NE(app, nullptr);
      EXPECT_STREQ(g_app_info_get_id(app), c.expected);
    }
    if (app) g_object_unref(app);
  }
  fs::remove_all(root);
}

}  // namespace
