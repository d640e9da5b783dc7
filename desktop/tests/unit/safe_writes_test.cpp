// Writing outputs safely on real folders: the private temporary file (links and other people's
// ".part" files left alone), free names cut to the file system's limit, a search that ends on
// any answer but "not found", and the rename fallback for folders without no-replace renames.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "convert/job.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using nlohmann::json;

class SafeWritesTest : public test::TempDirTest {
 protected:
  // Runs one job of `source` to `format` (next to the source unless `out` is given) and gives
  // its events.
  std::vector<json> convert(const fs::path& source, const char* format,
                            std::optional<fs::path> out = std::nullopt) {
    test::RecordingSink sink;
    BatchSettings settings;
    settings.format = find_format(format);
    settings.folder = std::move(out);
    BatchFolders folders;
    run_job(sink, {1, source}, settings, std::make_shared<std::atomic<bool>>(false), folders);
    return sink.events();
  }

  fs::path sample(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(test::data_dir() / "qoi" / "testcard_rgba.qoi", where);
    return where;
  }

  // Every name in `folder`.
  std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) {
      names.insert(platform::path_bytes(e.path().filename()));
    }
    return names;
  }
};

TEST_F(SafeWritesTest, LinksAtTemporaryNamesAreNeverWrittenThrough) {
  fs::path victim = dir / "home" / ".bashrc";
  test::write_file(victim, "alias ll='ls -l'\n");
  fs::path source = sample(dir / "dl" / "holiday.qoi");
  // The names a temporary file of holiday.ppm was or could plainly be given.
  std::string no_links;
  for (const char* name : {"holiday.ppm.part", ".holiday.ppm.part", "holiday (1).ppm.part"}) {
    if (!test::make_symlink(victim, dir / "dl" / name, no_links)) GTEST_SKIP() << no_links;
  }
  auto events = convert(source, "ppm");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "done") << events[1].dump();
  EXPECT_EQ(test::read_file(victim), "alias ll='ls -l'\n");
  EXPECT_TRUE(test::read_file(dir / "dl" / "holiday.ppm").starts_with("P6"));
  for (const char* name : {"holiday.ppm.part", ".holiday.ppm.part", "holiday (1).ppm.part"}) {
    EXPECT_TRUE(fs::is_symlink(dir / "dl" / name)) << name;
  }
  EXPECT_EQ(names_in(dir / "dl").size(), 5u);  // source, output, the three links

  // The creation itself: anything at the name, a dangling link included, refuses it.
  ASSERT_TRUE(test::make_symlink(dir / "dl" / "not-yet", dir / "dl" / "dangling", no_links));
  for (const char* name : {"holiday.ppm.part", "dangling", "holiday.qoi"}) {
    auto made = platform::create_new_file(dir / "dl" / name);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error(), std::errc::file_exists);
  }
  EXPECT_FALSE(fs::exists(dir / "dl" / "not-yet"));
}

TEST_F(SafeWritesTest, FailedJobDeletesOnlyItsOwnTemporaryFile) {
  test::write_file(dir / "in" / "broken.png", "not an image");
  test::write_file(dir / "in" / "broken.jpg.part", "the user's own download");
  auto events = convert(dir / "in" / "broken.png", "jpg");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "error");
  EXPECT_EQ(test::read_file(dir / "in" / "broken.jpg.part"), "the user's own download");
  EXPECT_EQ(names_in(dir / "in"), (std::set<std::string>{"broken.png", "broken.jpg.part"}));

  // A file put in place of ours is not ours: it stays.
  auto made = platform::create_unique_file(dir / "in", ".x.", ".part");
  ASSERT_TRUE(made);
  test::write_file(dir / "in" / "other", "someone else's");
  fs::rename(dir / "in" / "other", made->path);
  platform::remove_if_same(made->path, made->id);
  EXPECT_EQ(test::read_file(made->path), "someone else's");
}

TEST_F(SafeWritesTest, LongNamesAreCutByBytesToFitWithTheirTemporaryName) {
  // 255 bytes: the longest name Linux allows (Windows allows 255 UTF-16 units: 254 here), 'ä'
  // included so a cut could split a character.
  std::string stem = "\xC3\xA4" + std::string(249, 'a');
  fs::path source = sample(dir / "in" / platform::path_from_bytes(stem + ".qoi"));
  ASSERT_EQ(platform::path_bytes(source.filename()).size(), 255u);
  test::write_file(dir / "out" / "placeholder", "");
  auto events = convert(source, "png", dir / "out");
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1]["type"], "done") << events[1].dump();
  std::string name =
      platform::path_bytes(path_from_wire(events[1]["out"].get<std::string>()).filename());
  EXPECT_TRUE(
      name.starts_with("\xC3\xA4"
                       "aaaa"));
  EXPECT_TRUE(name.ends_with(".png"));
  EXPECT_LE(name.size() + TEMP_NAME_EXTRA, 255u);
  // Numbered names share the stem, and a multi-byte character is never split.
  std::string umlauts;
  for (int i = 0; i < 180; ++i) umlauts += "\xC3\xA4";
  auto claimed = claim_output_path(dir / "out", umlauts, "jpeg", "/x/y.png");
  ASSERT_TRUE(claimed) << claimed.error();
  std::string cut = platform::path_bytes(claimed->filename());
  release_output_path(*claimed);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_LE(cut.size() + TEMP_NAME_EXTRA + 7, 255u);  // room left for " (9999)"
}

TEST_F(SafeWritesTest, NameSearchEndsOnAnythingButNotFound) {
  // A folder path so long that every candidate is too long for the system (Linux takes 4096
  // bytes, Windows 32767 UTF-16 units).
  fs::path deep = dir;
  const size_t too_long = test::ON_WINDOWS ? 32800 : 4100;
  while (platform::path_bytes(deep).size() < too_long) deep /= std::string(200, 'd');
  auto r = claim_output_path(deep, "photo", "jpg", "/x/photo.png");
  ASSERT_FALSE(r);
  // Wine hands the name to Linux, which answers "not found" for a folder that is not there
  // before any limit of Windows' applies.
  const bool wine = test::ON_WINDOWS && test::running_under_wine();
  if (!wine) {
    EXPECT_EQ(r.error(),
              platform::system_error_text(std::make_error_code(std::errc::filename_too_long)));
  }
  // Cancel is honoured during the search.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  r = claim_output_path(dir, "photo", "jpg", "/x/photo.png", cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  // Every numbered name taken: a time-stamped one, checked like the others.
  fs::path full = dir / "full";
  fs::create_directories(full);
  test::write_file(full / "p.jpg", "");
  for (int n = 1; n < 10000; ++n)
    test::write_file(full / ("p (" + std::to_string(n) + ").jpg"), "");
  r = claim_output_path(full, "p", "jpg", "/x/p.png");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->filename().string().starts_with("p-")) << *r;
  release_output_path(*r);
  if (wine) {
    GTEST_SKIP() << "under Wine a path longer than Windows allows is \"not found\" (Wine hands it "
                    "to Linux): the search's end on it is checked on Windows";
  }
}

#ifndef _WIN32
// Linux's fallbacks for file systems without renameat2's no-replace flag or hard links (Windows
// has one call for the rename that never replaces, and nothing to fall back to).

// Stand-ins for renameat2 and link that fail as a file system without them does.
platform::NoReplaceCalls failing_calls(int rename_errno, int link_errno) {
  auto fail_with = [](int err) {
    return [err](const char*, const char*) {
      errno = err;
      return -1;
    };
  };
  return {fail_with(rename_errno), fail_with(link_errno)};
}

TEST_F(SafeWritesTest, RenameFallsBackWhenNeitherNoReplaceRenameNorLinksExist) {
  struct Case {
    int rename_errno, link_errno;
  };
  for (Case c : {Case{EINVAL, EPERM}, Case{ENOSYS, EOPNOTSUPP}, Case{EOPNOTSUPP, ENOSYS}}) {
    SCOPED_TRACE(std::to_string(c.rename_errno) + "/" + std::to_string(c.link_errno));
    fs::path folder = dir / ("case" + std::to_string(c.rename_errno));
    test::write_file(folder / "a.part", "new");
    test::write_file(folder / "taken.jpg", "old");
    auto calls = failing_calls(c.rename_errno, c.link_errno);
    // Something at the final name: nothing is replaced, the temporary file stays.
    EXPECT_EQ(platform::rename_no_replace_with(folder / "a.part", folder / "taken.jpg", calls),
              std::errc::file_exists);
    EXPECT_EQ(test::read_file(folder / "taken.jpg"), "old");
    EXPECT_TRUE(fs::exists(folder / "a.part"));
    // Nothing there: a plain rename.
    EXPECT_FALSE(platform::rename_no_replace_with(folder / "a.part", folder / "free.jpg", calls));
    EXPECT_EQ(test::read_file(folder / "free.jpg"), "new");
    EXPECT_FALSE(fs::exists(folder / "a.part"));
  }
  // Other failures are reported as they are, without trying anything else.
  test::write_file(dir / "b.part", "x");
  EXPECT_EQ(
      platform::rename_no_replace_with(dir / "b.part", dir / "b.jpg", failing_calls(EACCES, 0)),
      std::errc::permission_denied);
  EXPECT_EQ(platform::rename_no_replace_with(dir / "b.part", dir / "b.jpg",
                                             failing_calls(EINVAL, EACCES)),
            std::errc::permission_denied);
  EXPECT_FALSE(fs::exists(dir / "b.jpg"));
  // The real calls on this file system.
  EXPECT_FALSE(platform::rename_no_replace(dir / "b.part", dir / "b.jpg"));
  EXPECT_EQ(test::read_file(dir / "b.jpg"), "x");
}
#endif

}  // namespace
}  // namespace pxl
