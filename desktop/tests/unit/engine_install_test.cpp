// The engine install against local servers: the maker's signed archive, the release listing's
// AppImage, every failure text, progress pacing, and one install at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "engine/engine_install.hpp"
#include "engine/engine_program.hpp"
#include "convert/formats.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "net_test_support.hpp"
#include "platform/installation.hpp"
#include "release_signing.hpp"
#include "util/release_key.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The engine program inside a download: on Linux a script; on Windows magick.exe, here the fake
// engine itself (it answers -version with status 0), or a file that holds no program at all.
const std::string GOOD_ENGINE =
    test::ON_WINDOWS ? test::read_file(test::FAKE_ENGINE) : "#!/bin/sh\nexit 0\n";
const std::string BROKEN_ENGINE = test::ON_WINDOWS ? "not a program\n" : "#!/bin/sh\nexit 1\n";
// The program's name in an archive's folder: "magick", on Windows "magick.exe".
std::string program_in(const std::string& folder) {
  return folder + "/" + test::program_file_name("magick");
}
// Engine libraries as each system names them.
const std::string CORE_LIBRARY =
    test::ON_WINDOWS ? "CORE_RL_MagickCore_.dll" : "libMagickCore-7.Q16HDRI.so.10";
// Its name has nothing to do with ImageMagick: it shows that a library is kept for its suffix,
// since the program may depend on others.
const std::string OTHER_LIBRARY = test::ON_WINDOWS ? "libfoo.dll" : "libfoo.so";
// Stands in for ImageMagick's AppImage: run as it is it fails as the real one does without
// FUSE; with --appimage-extract it unpacks a tree whose AppRun starts usr/bin/magick (each
// extraction is counted in ../extracted, beside the folder it unpacks into).
constexpr const char* FAKE_APPIMAGE = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
if [ "$1" != --appimage-extract ]; then
  echo "dlopen(): error loading libfuse.so.2" >&2
  exit 127
fi
echo x >> ../extracted
mkdir -p squashfs-root/usr/bin
printf '#!/bin/sh\nexit 0\n' > squashfs-root/usr/bin/magick
printf '#!/bin/sh\nPATH=/usr/bin:/bin\nHERE="$(dirname "$(readlink -f "$0")")"\nexec "$HERE/usr/bin/magick" "$@"\n' > squashfs-root/AppRun
chmod +x squashfs-root/AppRun squashfs-root/usr/bin/magick
echo squashfs-root/AppRun
)SH";
const fs::path BSDTAR = "/usr/bin/bsdtar";
// The server's route and the request counts both use this path, so a test can tell whether the
// release lookup took place.
constexpr const char* RELEASE_PATH = "/repos/ImageMagick/ImageMagick/releases/latest";
// The release's asset for this system: the GCC AppImage on Linux, the portable 7z on Windows.
const std::string ASSET_NAME =
    std::string("ImageMagick-7.1.2-30") + platform::ENGINE_RELEASE_ASSET_SUFFIX;
const std::string ASSET_PATH = "/assets/" + ASSET_NAME;

// Records each event with the wall-clock time it arrived.
class TimedSink : public EventSink {
 public:
  // Events can arrive from several threads (two installs at once, the startup task). The event and
  // its time are added under one lock, so index i means the same event in both lists.
  void push(const json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(payload);
    times_.push_back(std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  }
  std::vector<json> events() {
    // A copy is returned, so callers can walk through it without the lock while more events
    // arrive.
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<double> times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  // The states of the "engine" events in order, progress events as "progress".
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (e["type"] != "engine") continue;
      // The opening "downloading" event has no "got" and keeps its own name; the ones that follow
      // with a byte count are folded into "progress". This lets a test count downloads started
      // without counting their progress.
      out.push_back(e.contains("got") ? "progress" : e["state"].get<std::string>());
    }
    return out;
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& e : events()) {
      if (e["type"] == "engine" && e.contains("got")) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<json> events_;
  std::vector<double> times_;
};

// How the archive route answers.
enum class Delivery { whole, chunked, short_body, broken, slow, missing, not_found };

// A test changes what a route sends by assigning to these two fields; the handler takes a copy at
// the start of each request.
struct Archive {
  std::string bytes;
  Delivery delivery = Delivery::whole;
};

// One local server plays both sources: the maker's archive with its signed manifest, and the
// release listing with its asset. As set up, the maker's archive is good and the listing is
// rate-limited, so a plain run() installs from the maker. Members are public because the failure
// cases change them from lambdas outside the class.
class EngineInstallTest : public test::TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    keys = release::make_key_pair();
    // The key is replaced for the whole process, not for this object, so TearDown must put the
    // compiled one back or later tests would check signatures against this pair.
    use_release_key_for_tests(keys.public_b64);
    // Tests set these again after SetUp and see the effect, so the addresses are read when an
    // install runs, not when the app state is made below.
    env.set("PXL_DOWNLOAD_HOST", server.base());
    env.set("PXL_RELEASES_API", server.base());

    // No ImageMagick of the system's is found: PATH holds only the unpacker.
    // (On Windows the unpacker is System32's tar.exe.)
    fs::path tools = dir / "tools";
    fs::create_directories(tools);
    // A link to the single tool is used, because putting /usr/bin itself on the search list would
    // also expose an ImageMagick installed there and no download would happen.
    if (!test::ON_WINDOWS) fs::create_symlink(BSDTAR, tools / "bsdtar");
    search_engines_on({tools});

    maker.bytes = make_zip({{program_in("ImageMagick-7/bin"), GOOD_ENGINE}});
    // The manifest describes the bytes as they are at this moment. A test that assigns maker.bytes
    // has to sign again, or the install fails as not verified.
    sign_maker_archive();
    // The asset is ready but out of reach: nothing points to it until serve_release puts a real
    // listing in place.
    asset.bytes = good_release();
    listing = rate_limited();

    // The handler keeps a pointer to the fixture's archive, so later changes are served without
    // registering the route again. The copy is made under the lock and sent after it is released;
    // a slow transfer would otherwise block every other handler.
    auto route = [this](Archive* which, bool* in_use) {
      return [this, which, in_use](const httplib::Request&, httplib::Response& res) {
        Archive a;
        {
          std::lock_guard lock(mu);
          a = *which;
        }
        serve(a, res, in_use);
      };
    };
    server.http().Get("/pxl/engine/magick.zip", route(&maker, &maker_in_use));
    server.http().Get(ASSET_PATH.c_str(), route(&asset, &asset_in_use));
    server.http().Get("/pxl/engine/magick.json",
                      [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        res.set_content(maker_manifest.dump(), "application/json");
                      });
    server.http().Get(RELEASE_PATH, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      // The status stays 403 even when a test supplies a full listing, so what the lookup finds
      // depends on the body: with an "assets" array it gives a source, with the rate-limit message
      // it does not.
      res.status = listing_status;
      res.set_content(listing.dump(), "application/json");
    });

    sink = std::make_shared<TimedSink>();
    // No desktop is passed, as the install and the retry command are run here without opening a
    // dialog or starting a program through it.
    auto made = make_app_state(sink, nullptr);
    ASSERT_TRUE(made.has_value());
    app = std::move(*made);
  }
  void TearDown() override {
    use_release_key_for_tests(release_key_compiled);
    TempDirTest::TearDown();
  }

  // A ZIP (or, by `type`, another archive) made with the system's tar (bsdtar) from (path,
  // contents) pairs, every file executable, and (path, target) pairs stored as symbolic links
  // (only where this user may make links: see links_possible).
  std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files,
                       const std::vector<std::pair<std::string, fs::path>>& links = {},
                       const std::string& type = "zip") {
    fs::path src = dir / ("zipsrc" + std::to_string(zips));
    // The counter goes up here, after the source folder has used it, so both share a number
    // (zipsrc0 with archive0.zip) and the next call gets fresh names.
    fs::path out = dir / ("archive" + std::to_string(zips++) + "." + type);
    for (auto& [path, contents] : files) {
      test::write_file(src / path, contents);
      fs::permissions(src / path, fs::perms::owner_all, fs::perm_options::add);
    }
    for (auto& [path, target] : links) {
      fs::create_directories((src / path).parent_path());
      std::string why_not;
      EXPECT_TRUE(test::make_symlink(target, src / path, why_not)) << why_not;
    }
    platform::ProcessSpec pack;
    pack.program = platform::tar_program();
    // With -a tar picks the format from the output's extension, which is how `type` chooses
    // between zip and 7z. -C and the dot store the entries relative to the source folder, so no
    // temporary path gets into the archive.
    pack.args = {"-a", "-cf", platform::path_bytes(out), "-C", platform::path_bytes(src), "."};
    auto packed = platform::run_process(pack);
    EXPECT_TRUE(packed && packed->success()) << (packed ? packed->err : packed.error());
    // Removing the tree deletes the links themselves and does not follow them, so a target such as
    // the user's own file is left alone.
    fs::remove_all(src);
    return test::read_file(out);
  }
  // Whether this user may make symbolic links here; why not in `no_links` when not.
  bool links_possible() {
    // The probe runs once per test and its answer is kept: an empty no_links means yes. The target
    // need not exist, since a link may dangle; only the right to create one is in question.
    if (!links_checked) {
      links_checked = true;
      fs::path probe = dir / "link-probe";
      if (test::make_symlink(dir / "nowhere", probe, no_links)) fs::remove(probe);
    }
    return no_links.empty();
  }
  // What the release offers for this system that installs: on Linux the AppImage, on Windows
  // the portable build's 7z with magick.exe and its files in one folder.
  std::string good_release() {
    if (platform::ENGINE_RELEASE_IS_APPIMAGE) return FAKE_APPIMAGE;
    const std::string folder = "ImageMagick-7.1.2-30-portable-Q16-x64";
    // The README is there to be left out and colors.xml to be kept, which shows that the release's
    // archive is filtered by the same rule as the maker's.
    return make_zip({{program_in(folder), GOOD_ENGINE},
                     {folder + "/colors.xml", "<xml/>"},
                     {folder + "/README.md", "not kept"}},
                    {}, platform::ENGINE_RELEASE_EXTENSION);
  }
  // An empty secret means this fixture's own key, the one the program was told to accept. Passing
  // another pair's secret gives a well-formed manifest that must be refused.
  void sign_maker_archive(const std::string& secret = "") {
    auto m = release::engine_manifest(secret.empty() ? keys.secret_b64 : secret, maker.bytes);
    ASSERT_TRUE(m.has_value());
    maker_manifest = *m;
  }
  static json rate_limited() {
    return {{"message", "API rate limit exceeded for 127.0.0.1."},
            {"documentation_url", "https://docs.github.com/rest"}};
  }
  // The other systems' and compilers' assets come first; the first asset for this system wins.
  json release_listing(const std::string& digest) {
    // An entry whose name is a number must be passed over without ending the search. The other
    // decoys lead to /wrong, whose request count tests expect to be zero.
    json assets = {{{"name", 7}, {"browser_download_url", server.url("/wrong")}}};
    for (const char* suffix : {"-portable-Q16-x64.7z", "-portable-Q16-arm64.7z",
                               "-clang-x86_64.AppImage", "-gcc-x86_64.AppImage"}) {
      const std::string name = std::string("ImageMagick-7.1.2-30") + suffix;
      // This system's own asset name is among the suffixes, so it is left out here; otherwise a
      // decoy with the matching name would come first and win.
      if (name != ASSET_NAME) {
        assets.push_back({{"name", name}, {"browser_download_url", server.url("/wrong")}});
      }
    }
    assets.push_back(
        {{"name", ASSET_NAME}, {"browser_download_url", server.url(ASSET_PATH)}, {"digest", digest}});
    assets.push_back({{"name", ASSET_NAME}, {"browser_download_url", server.url("/wrong")}});
    return {{"tag_name", "7.1.2-30"}, {"assets", assets}};
  }
  // An empty digest means the right one is computed from the bytes, so a case that wants an
  // unusable digest must pass some other text.
  void serve_release(const std::string& bytes, const std::string& digest = "") {
    std::lock_guard lock(mu);
    asset.bytes = bytes;
    listing = release_listing(digest.empty() ? "sha256:" + sha256_hex(bytes) : digest);
  }

  void serve(const Archive& a, httplib::Response& res, bool* in_use) {
    {
      std::lock_guard lock(mu);
      // The flag is up while one archive is being sent, so finding it already set means two
      // requests for the same archive ran together. Each archive has its own flag; a maker and a
      // release download at once would not count.
      if (*in_use) overlapped = true;
      *in_use = true;
    }
    auto release_use = [this, in_use] {
      std::lock_guard lock(mu);
      *in_use = false;
    };
    // The content providers below run after this function has returned, when the caller's copy is
    // gone. The shared pointer keeps the bytes alive for as long as a provider holds it.
    auto bytes = std::make_shared<std::string>(a.bytes);
    switch (a.delivery) {
      case Delivery::missing:
      case Delivery::not_found:
        // The names describe the source, not the status: `missing` answers 503 and `not_found`
        // answers 404. Their different texts let a test see which source's failure was reported.
        res.status = a.delivery == Delivery::missing ? 503 : 404;
        release_use();
        return;
      case Delivery::whole:
        res.set_content(*bytes, "application/octet-stream");
        // The flag drops before the body goes out, as the server sends it after the handler
        // returns. Tests of overlapping downloads therefore need one of the provider deliveries,
        // which hold the flag until the transfer ends.
        release_use();
        return;
      case Delivery::short_body:
        // The declared length is 1000 bytes more than there are. The first call writes the whole
        // archive; the next asks from its end, gets false, and the connection closes short of the
        // promise.
        res.set_content_provider(bytes->size() + 1000, "application/octet-stream",
                                 [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= bytes->size()) return false;
                                   sink.write(bytes->data(), bytes->size());
                                   return true;
                                 },
                                 [release_use](bool) { release_use(); });
        return;
      case Delivery::chunked:
      case Delivery::broken:
      case Delivery::slow: {
        Delivery d = a.delivery;
        // Chunked sending carries no Content-Length, so the client cannot know the total. `sent`
        // lives inside the lambda and carries the position from call to call, hence `mutable`.
        res.set_chunked_content_provider(
            "application/octet-stream",
            [bytes, d, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
              if (sent >= bytes->size()) {
                sink.done();
                return true;
              }
              // A broken delivery stops after half the archive, without the closing chunk.
              if (d == Delivery::broken && sent > 0) return false;
              size_t n = std::min<size_t>(64 * 1024, bytes->size() - sent);
              if (d == Delivery::broken) n = bytes->size() / 2;
              // The pause comes before each piece of at most 64 KiB: a 3 MiB archive is 48 pieces,
              // and 48 times 25 ms is about 1.2 seconds.
              if (d == Delivery::slow) std::this_thread::sleep_for(25ms);
              sink.write(bytes->data() + sent, n);
              sent += n;
              return true;
            },
            [release_use](bool) { release_use(); });
        return;
      }
    }
  }

  std::expected<void, std::string> run() { return ensure_engine(app); }
  void set_env(const std::string& k, const std::string& v) { env.set(k, v); }
  fs::path engine_folder() { return dir / "localappdata" / "Pictrel" / "engine"; }
  std::vector<std::string> engine_files() {
    std::vector<std::string> out;
    // The iterator throws when the folder does not exist, so this is for use after an install has
    // at least begun. Its order is unspecified, which is why the names are sorted before they are
    // compared.
    for (auto& e : fs::directory_iterator(engine_folder())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string last_error() {
    // The search runs from the newest event back, because a failed first source may be followed by
    // another. The copy can be indexed freely: a key an event lacks reads as null and does not
    // match.
    auto ev = sink->events();
    for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
      if ((*it)["state"] == "error") return (*it)["error"];
    }
    return "";
  }
  // The "ready" event for the engine folder's program.
  json ready_event(const std::string& version = "") {
    // The version is empty by default because the good engine prints none; success of its start
    // test does not depend on a version text. The path is the program's place in the engine
    // folder, also when that is a link.
    return {{"type", "engine"},
            {"state", "ready"},
            {"engine",
             {{"name", "ImageMagick"},
              {"version", version},
              {"path", platform::path_bytes(engine_folder() / test::program_file_name("magick"))},
              {"source", "download"},
              {"reads", json::array()},
              {"read_count", 0}}}};
  }

  test::LocalServer server;
  release::KeyPair keys;
  // Read while the fixture is constructed, before SetUp replaces the key, so it holds the value
  // TearDown has to restore.
  std::string release_key_compiled = release_key();
  // Guards what the server's threads share with the test: both archives, the manifest, the listing
  // and the in-use flags.
  std::mutex mu;
  Archive maker;
  Archive asset;
  json maker_manifest;
  json listing;
  int listing_status = 403;
  bool maker_in_use = false;
  bool asset_in_use = false;
  bool overlapped = false;
  int zips = 0;
  bool links_checked = false;
  std::string no_links;
  std::shared_ptr<TimedSink> sink;
  AppState app;
};

TEST_F(EngineInstallTest, AlreadyInstalledCostsOneEventAndNoRequest) {
  // The file is put in place without any record of an install, so what counts as installed is a
  // program in the folder that runs. Neither the maker nor the release lookup may be asked first.
  test::write_file(engine_folder() / test::program_file_name("magick"), GOOD_ENGINE);
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(sink->events(), std::vector<json>{ready_event()});
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(engine_files(), std::vector<std::string>{test::program_file_name("magick")});
}

TEST_F(EngineInstallTest, TheSystemsImageMagickIsUsedWithoutADownload) {
  fs::path bin = dir / "system";
  test::install_fake_engine(
      bin / "magick", {{"VERSION", "Version: ImageMagick 7.1.1-15 Q16-HDRI x86_64 https://imagemagick.org"}});
  // The tools folder is listed again beside the new one so that only the fake engine is added to
  // what the search can see.
  search_engines_on({dir / "tools", bin});
  if (!platform::SEARCHES_SYSTEM_ENGINE) {
    // Windows has no system ImageMagick: a magick.exe on PATH changes nothing, the maker's
    // archive is installed.
    ASSERT_TRUE(run().has_value()) << last_error();
    EXPECT_EQ(server.count("/pxl/engine/magick.zip"), 1u);
    EXPECT_EQ(sink->events().back(), ready_event());
    return;
  }
  ASSERT_TRUE(run().has_value());
  // The version is cut out of the engine's first line, and the source reads "system" where a
  // downloaded engine says "download". The path stays where the engine was found; nothing is
  // copied.
  EXPECT_EQ(sink->events(), (std::vector<json>{{{"type", "engine"},
                                                {"state", "ready"},
                                                {"engine",
                                                 {{"name", "ImageMagick"},
                                                  {"version", "7.1.1-15"},
                                                  {"path", platform::path_bytes(bin / "magick")},
                                                  {"source", "system"},
                                                  {"reads", json::array()},
                                                  {"read_count", 0}}}}}));
  EXPECT_TRUE(server.seen().empty());
  // No empty engine folder beside the system's engine.
  EXPECT_FALSE(fs::exists(engine_folder()));
}

// Installed by the package manager: the system's ImageMagick or nothing, never a download, and
// one sentence that says which package to install.
TEST_F(EngineInstallTest, APackagedProgramNeverDownloads) {
  app.packaged = true;
  CommandTable table = build_command_table();
  auto retry = [&] { return test::call_command(table, app, "retry_engine"); };
  const std::string missing =
      "HEIC, AVIF, PSD, SVG and RAW need ImageMagick: install the imagemagick package, then "
      "press Try again.";
  auto failed = retry();
  // The state is "missing" and not "error", and no "downloading" event comes before it: a packaged
  // program gives up before it contacts a source, although both are reachable here.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), missing);
  EXPECT_EQ(sink->events(),
            (std::vector<json>{{{"type", "engine"}, {"state", "missing"}, {"error", missing}}}));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(fs::exists(engine_folder()));
  // Engine-only formats wait for it in the list; the built-in ones are ready.
  for (auto& f : format_list()) EXPECT_EQ(f["ready"], find_format(f["id"].get<std::string>())->builtin);

  // The package is installed meanwhile: Try again finds it, still without a request.
  fs::path bin = dir / "system";
  test::install_fake_engine(
      bin / "magick", {{"VERSION", "Version: ImageMagick 7.1.1-15 Q16-HDRI x86_64 https://imagemagick.org"}});
  search_engines_on({dir / "tools", bin});
  if (!platform::SEARCHES_SYSTEM_ENGINE) {
    // (Windows has no package manager of ours, nor a system ImageMagick to look for: nothing
    // is found, and still nothing is fetched.)
    EXPECT_FALSE(platform::installed_by_package());
    EXPECT_FALSE(retry().has_value());
    EXPECT_TRUE(server.seen().empty());
    EXPECT_FALSE(fs::exists(engine_folder()));
    return;
  }
  // The retry searches again and does not hold on to the earlier failure, so installing the
  // package is enough and no restart is needed.
  auto found = retry();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(sink->events().back()["state"], "ready");
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(fs::exists(engine_folder()));
}

TEST_F(EngineInstallTest, MakersArchiveKeepsOnlyTheProgramsFolder) {
  // The folder is chosen by where the program lies, and only files directly in it can stay:
  // top.xml above and deeper/inner.txt below are dropped although their types are kept elsewhere.
  // sRGB.ICC shows that extensions match in any case, README.md that an unlisted one is dropped.
  maker.bytes = make_zip({{program_in("ImageMagick-7/sub"), GOOD_ENGINE},
                          {"ImageMagick-7/sub/" + CORE_LIBRARY, "lib"},
                          {"ImageMagick-7/sub/" + OTHER_LIBRARY, "lib"},
                          {"ImageMagick-7/sub/colors.xml", "<xml/>"},
                          {"ImageMagick-7/sub/sRGB.ICC", "icc"},
                          {"ImageMagick-7/sub/LICENSE.txt", "text"},
                          {"ImageMagick-7/sub/README.md", "not kept"},
                          {"ImageMagick-7/sub/deeper/inner.txt", "not kept"},
                          {"ImageMagick-7/top.xml", "not kept"}});
  sign_maker_archive();
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error() << " / " << last_error();
  std::vector<std::string> kept = {"LICENSE.txt", "colors.xml", CORE_LIBRARY, OTHER_LIBRARY,
                                   test::program_file_name("magick"), "sRGB.ICC"};
  // Library names differ by system, and byte order puts capitals before small letters, so the list
  // is sorted the same way engine_files sorts instead of being written out in order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(engine_files(), kept);
  EXPECT_TRUE(engine_ready());
  auto states = sink->states();
  // At least three: the opening "downloading", one progress event, and "ready".
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(sink->events().front(),
            (json{{"type", "engine"}, {"state", "downloading"}, {"pct", 0}}));
  EXPECT_EQ(states.back(), "ready");
  auto progress = sink->progress();
  ASSERT_FALSE(progress.empty());  // the first chunk always reports
  EXPECT_EQ(progress.back()["total"], maker.bytes.size());
  for (auto& p : progress) EXPECT_LE(p["got"].get<uint64_t>(), maker.bytes.size());
  // The rate-limited lookup added nothing and reported nothing.
  EXPECT_EQ(server.count(RELEASE_PATH), 1u);
  EXPECT_EQ(last_error(), "");
}

TEST_F(EngineInstallTest, ReleaseAppImageIsUnpackedOnceAndRunsWithoutFuse) {
  // Port 9 on this machine is expected to refuse connections, which makes the maker fail at once
  // and leaves the release as the source that has to work.
  env.set("PXL_DOWNLOAD_HOST", "http://127.0.0.1:9");
  serve_release(good_release());
  if (!platform::ENGINE_RELEASE_IS_APPIMAGE) {
    // Windows' release is the portable build's 7z: unpacked like the maker's archive, its
    // program's folder kept.
    ASSERT_TRUE(run().has_value()) << last_error();
    EXPECT_EQ(engine_files(),
              (std::vector<std::string>{"colors.xml", test::program_file_name("magick")}));
    EXPECT_EQ(server.count(ASSET_PATH), 1u);
    EXPECT_EQ(server.count("/wrong"), 0u);
    EXPECT_EQ(sink->events().back(), ready_event());
    EXPECT_TRUE(test_engine());
    return;
  }
  ASSERT_TRUE(run().has_value()) << last_error();
  // The tree is kept, the download is gone, and the program is a link to the tree's AppRun.
  EXPECT_EQ(engine_files(), (std::vector<std::string>{"appimage", "extracted", "magick"}));
  // The link's target is relative, so it is resolved from the engine folder and does not carry an
  // absolute path.
  EXPECT_EQ(fs::read_symlink(engine_folder() / "magick"), fs::path("appimage") / "AppRun");
  EXPECT_EQ(test::read_file(engine_folder() / "extracted"), "x\n");
  EXPECT_EQ(server.count(ASSET_PATH), 1u);
  EXPECT_EQ(server.count("/wrong"), 0u);
  EXPECT_EQ(sink->states().back(), "ready");
  // Every run goes through the unpacked tree; nothing is extracted or mounted again.
  EXPECT_TRUE(test_engine());
  auto version = run_engine({"-version"});
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->success());
  // Still one line after the start test and this run. Starting the AppImage itself would have
  // failed with 127, and unpacking again would have added a second x.
  EXPECT_EQ(test::read_file(engine_folder() / "extracted"), "x\n");
}

struct FailureCase {
  const char* name;
  // Runs after the shared state was reset to a good maker archive and a rate-limited listing, so a
  // case sets up only what differs from that.
  std::function<void(EngineInstallTest&)> arrange;
  std::string error;  // the "error" event's text; "*" for any client text
  bool needs_links = false;  // the archive holds a symbolic link
};

TEST_F(EngineInstallTest, FailuresReportTheLastSourcesText) {
  const std::string release = good_release();
  const std::string not_in_download =
      std::string(platform::ENGINE_PROGRAM_NAME) + " was not in the download";
  std::vector<FailureCase> cases = {
      {"both sources answer with errors",
       [&](EngineInstallTest& t) {
         // The two sources fail differently on purpose: the maker with 404, the release with 503.
         // Seeing 503 proves that the last source's text is the one reported.
         t.maker.delivery = Delivery::not_found;
         t.serve_release(release);
         t.asset.delivery = Delivery::missing;
       },
       "HTTP 503 Service Unavailable"},
      {"rate-limited lookup: only the maker is tried",
       [](EngineInstallTest& t) { t.maker.delivery = Delivery::missing; },
       "HTTP 503 Service Unavailable"},
      {"body shorter than declared",
       [](EngineInstallTest& t) { t.maker.delivery = Delivery::short_body; },
       "The download was cut off."},
      {"connection broken mid-body",
       [](EngineInstallTest& t) { t.maker.delivery = Delivery::broken; }, "*"},
      {"maker's archive changed after signing",
       [](EngineInstallTest& t) {
         // Not signed again, so the manifest still describes the good archive from the reset and
         // the new bytes do not match it.
         t.maker.bytes = t.make_zip({{"magick", "#!/bin/sh\nexit 0\n#"}});
       },
       ENGINE_NOT_VERIFIED},
      {"maker's manifest signed by another key",
       [](EngineInstallTest& t) { t.sign_maker_archive(release::make_key_pair().secret_b64); },
       ENGINE_NOT_VERIFIED},
      {"release asset with a wrong digest",
       [&](EngineInstallTest& t) {
         t.set_env("PXL_DOWNLOAD_HOST", "http://127.0.0.1:9");
         // The digest is well formed but belongs to other text, so the comparison itself has to
         // fail, not the reading of it.
         t.serve_release(release, "sha256:" + sha256_hex("something else"));
       },
       ENGINE_NOT_VERIFIED},
      {"release asset without a digest",
       [&](EngineInstallTest& t) {
         t.set_env("PXL_DOWNLOAD_HOST", "http://127.0.0.1:9");
         t.serve_release(release, "none");
       },
       ENGINE_NOT_VERIFIED},
      {"archive without the program",
       [](EngineInstallTest& t) {
         // The contents are a working engine under another name; the program is looked for by
         // name, and the archive is refused without trying what is in it.
         t.maker.bytes = t.make_zip({{"bin/convert", GOOD_ENGINE}});
         t.sign_maker_archive();
       },
       not_in_download},
      {"not an archive",
       [](EngineInstallTest& t) {
         // Signed as it stands, so verification passes and the failure comes from the unpacking. A
         // valid signature says who made the bytes, not that they form an archive.
         t.maker.bytes = "this is not a zip file at all";
         t.sign_maker_archive();
       },
       "Could not unpack the engine."},
      {"archive whose program is a link",
       [](EngineInstallTest& t) {
         // (To a program outside the archive: /bin/sh, on Windows the system's cmd.exe.)
         const fs::path shell = test::ON_WINDOWS ? fs::path("C:\\windows\\system32\\cmd.exe")
                                                 : fs::path("/bin/sh");
         // The link is the only thing named like the program. Following it would install a shell
         // that lies outside the archive, so it is refused before any start test.
         t.maker.bytes = t.make_zip({{"bin/colors.xml", "<xml/>"}}, {{program_in("bin"), shell}});
         t.sign_maker_archive();
       },
       ENGINE_NOT_PLAIN, true},
  };
  if (platform::ENGINE_RELEASE_IS_APPIMAGE) {
    cases.push_back({"AppImage whose entry point leads out of its tree",
                     [](EngineInstallTest& t) {
                       t.set_env("PXL_DOWNLOAD_HOST", "http://127.0.0.1:9");
                       // This script unpacks without error, but its AppRun points to /bin/sh. The
                       // check therefore has to look at where the entry point leads, not just at
                       // whether it exists.
                       t.serve_release(
                           "#!/bin/sh\nPATH=/usr/bin:/bin\nmkdir squashfs-root && ln -s /bin/sh "
                           "squashfs-root/AppRun\n");
                     },
                     ENGINE_NOT_PLAIN});
    cases.push_back({"AppImage that cannot unpack itself",
                     [](EngineInstallTest& t) {
                       t.set_env("PXL_DOWNLOAD_HOST", "http://127.0.0.1:9");
                       t.serve_release("#!/bin/sh\nexit 1\n");
                     },
                     "Could not unpack the engine."});
  } else {
    // The release's 7z is checked as the maker's archive is.
    cases.push_back({"release archive without the program",
                     [&](EngineInstallTest& t) {
                       t.set_env("PXL_DOWNLOAD_HOST", "http://127.0.0.1:9");
                       // The digest is computed from these bytes and matches, so the install gets
                       // as far as searching for the program.
                       t.serve_release(t.make_zip({{"bin/convert.exe", GOOD_ENGINE}}, {},
                                                  platform::ENGINE_RELEASE_EXTENSION));
                     },
                     not_in_download});
    cases.push_back({"release asset that is no archive",
                     [](EngineInstallTest& t) {
                       t.set_env("PXL_DOWNLOAD_HOST", "http://127.0.0.1:9");
                       t.serve_release("7z? not at all");
                     },
                     "Could not unpack the engine."});
  }
  const std::string good_maker = make_zip({{program_in("ImageMagick-7/bin"), GOOD_ENGINE}});
  std::vector<std::string> left_out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_links && !links_possible()) {
      // The case is noted and the loop goes on. Skipping at once would leave the remaining cases
      // unrun, so the skip is announced after the loop.
      left_out.push_back(c.name);
      continue;
    }
    {
      std::lock_guard lock(mu);
      maker = Archive{good_maker, Delivery::whole};
      asset = Archive{release, Delivery::whole};
      listing = rate_limited();
    }
    // The order matters: reset the archives, sign the good bytes, restore the host, then let the
    // case change things. Arranging earlier would have its changes overwritten, and without the
    // host line a case would inherit port 9 from the one before.
    sign_maker_archive();
    env.set("PXL_DOWNLOAD_HOST", server.base());
    c.arrange(*this);
    // A new sink for each case keeps last_error from finding the previous case's text.
    sink = std::make_shared<TimedSink>();
    app.events = sink;
    auto result = run();
    ASSERT_FALSE(result.has_value());
    // The event carries the bare reason, while the returned error is the full sentence built
    // around it by engine_install_failure; both must come from the same failure.
    EXPECT_EQ(result.error(), engine_install_failure(last_error()));
    EXPECT_EQ(sink->states().back(), "error");
    EXPECT_EQ(sink->events().back()["hint"], platform::SYSTEM_ENGINE_HINT);
    // The wording for a dropped connection comes from the HTTP client, so it is not pinned down.
    // It must be there, and must differ from the text for a body that ended short of its declared
    // length.
    if (c.error == "*") {
      EXPECT_FALSE(last_error().empty());
      EXPECT_NE(last_error(), "The download was cut off.");
    } else {
      EXPECT_EQ(last_error(), c.error);
    }
    // Nothing unpacked or kept, no download file left.
    EXPECT_TRUE(engine_files().empty()) << ::testing::PrintToString(engine_files());
  }
  if (!left_out.empty()) {
    GTEST_SKIP() << ::testing::PrintToString(left_out) << " left out: " << no_links;
  }
}

TEST_F(EngineInstallTest, AProgramThatDoesNotStartIsDeletedAndTheNextSourceTried) {
  maker.bytes = make_zip({{program_in("bin"), BROKEN_ENGINE}, {"bin/colors.xml", "<xml/>"}});
  sign_maker_archive();
  env.set("PXL_DOWNLOAD_HOST", server.base());
  const fs::path program = engine_folder() / test::program_file_name("magick");
  {
    // Alone, the broken program fails with the start-test text and is removed.
    test::ScopedEnv only_maker;
    // With the lookup out of reach only the maker remains, so the error seen is the start test's
    // and not one from a second source.
    only_maker.set("PXL_RELEASES_API", "http://127.0.0.1:9");
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(last_error(), "The engine does not run on this PC.");
    EXPECT_FALSE(fs::exists(program));
  }
  serve_release(good_release());
  // The maker still serves its broken program and is tried first again, so this run passes through
  // a failed source. What the first one left behind must not get in the second one's way.
  ASSERT_TRUE(run().has_value()) << last_error();
  if (platform::ENGINE_RELEASE_IS_APPIMAGE) {
    EXPECT_EQ(fs::read_symlink(program), fs::path("appimage") / "AppRun");
  } else {
    EXPECT_EQ(server.count(ASSET_PATH), 1u);
    EXPECT_EQ(test::read_file(program), GOOD_ENGINE);
  }
}

TEST_F(EngineInstallTest, LinksInTheArchiveAreNeverKeptNorTouched) {
  if (!links_possible()) GTEST_SKIP() << no_links;
  fs::path user_file = dir / "home" / "notes.txt";
  test::write_file(user_file, "mine");
  // Set to exactly read and write for the owner, so that a permission change made through a link
  // would show in the comparison at the end.
  fs::permissions(user_file, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const fs::path system_file =
      test::ON_WINDOWS ? fs::path("C:\\windows\\win.ini") : fs::path("/etc/passwd");
  // The links have names that would be kept if they were plain files: a library suffix and .xml.
  // Being left out is therefore due to their being links, and the install succeeds without them.
  maker.bytes = make_zip({{program_in("bin"), GOOD_ENGINE}, {"bin/colors.xml", "<xml/>"}},
                         {{"bin/libuser" + std::string(platform::SHARED_LIBRARY_SUFFIX), user_file},
                          {"bin/delegates.xml", system_file}});
  sign_maker_archive();
  ASSERT_TRUE(run().has_value()) << last_error();
  EXPECT_EQ(engine_files(),
            (std::vector<std::string>{"colors.xml", test::program_file_name("magick")}));
  // Unpacked files may have their permissions changed; doing that to a link would alter its
  // target, here a file of the user's.
  EXPECT_EQ(fs::status(user_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::read_file(user_file), "mine");
}

TEST_F(EngineInstallTest, UnknownLengthReportsZeroTotals) {
  maker.delivery = Delivery::chunked;
  ASSERT_TRUE(run().has_value()) << last_error();
  auto progress = sink->progress();
  ASSERT_FALSE(progress.empty());
  // A total of zero means unknown, and the percentage stays at zero with it, so nothing is divided
  // by the missing length. The byte count is still reported.
  for (auto& p : progress) {
    EXPECT_EQ(p["pct"], 0.0);
    EXPECT_EQ(p["total"], 0u);
  }
}

TEST_F(EngineInstallTest, ProgressOfALargeSlowDownloadIsPaced) {
  // About 3 MB in 64 KiB pieces with a pause before each: well over a second of progress.
  std::string filler(3 << 20, '\0');
  std::mt19937 random(7);  // incompressible, so the archive stays about 3 MB
  for (auto& c : filler) c = static_cast<char>(random());
  maker.bytes = make_zip({{program_in("bin"), GOOD_ENGINE}, {"bin/filler.bin", filler}});
  maker.delivery = Delivery::slow;
  sign_maker_archive();
  ASSERT_TRUE(run().has_value()) << last_error();

  auto events = sink->events();
  auto times = sink->times();
  std::vector<double> at;
  std::vector<uint64_t> got;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].contains("got")) {
      at.push_back(times[i]);
      got.push_back(events[i]["got"]);
    }
  }
  ASSERT_GE(at.size(), 3u);
  // More than one piece here would mean that the first report was held back for the interval,
  // leaving the page without movement at the start.
  EXPECT_LE(got.front(), 64u * 1024);  // the first piece reports at once
  // Measured where the events arrive, so a little scheduling noise is allowed for.
  for (size_t i = 1; i < at.size(); ++i) {
    // Events are at least 0.2 seconds apart, with 0.03 allowed for, so 0.17 passes. The last gap
    // is held to the same limit: no extra event may be squeezed in when the download ends.
    EXPECT_GE(at[i] - at[i - 1], 0.2 - 0.03) << "events " << i - 1 << " and " << i;
    EXPECT_GT(got[i], got[i - 1]);
  }
  // Far fewer events than pieces.
  EXPECT_LT(at.size(), maker.bytes.size() / (64 * 1024));
}

TEST_F(EngineInstallTest, TwoRunsNeverDownloadTogether) {
  std::string filler(1 << 20, 'f');
  maker.bytes = make_zip({{program_in("bin"), GOOD_ENGINE}, {"bin/filler.bin", filler}});
  // The pause before a piece keeps the first request open long enough that a second one started
  // alongside it would find the archive in use.
  maker.delivery = Delivery::slow;
  sign_maker_archive();
  auto first = std::async(std::launch::async, [&] { return run(); });
  auto second = std::async(std::launch::async, [&] { return run(); });
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(server.count("/pxl/engine/magick.zip"), 1u);
  auto states = sink->states();
  // The second run waits for the first, then finds the engine in place: it reports "ready" without
  // a "downloading" of its own, so the counts are two and one.
  EXPECT_EQ(std::count(states.begin(), states.end(), "ready"), 2);
  EXPECT_EQ(std::count(states.begin(), states.end(), "downloading"), 1);
}

TEST_F(EngineInstallTest, SourcesPickTheFirstMatchingAsset) {
  // The digest is given in capitals with its "sha256:" prefix and has to come out in small letters
  // without it, the form in which it is compared with a computed one.
  listing = release_listing("sha256:" + std::string(64, 'A'));
  auto sources = engine_sources(*app.http);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].url, server.url("/pxl/engine/magick.zip"));
  EXPECT_EQ(sources[0].extension, "zip");
  EXPECT_EQ(sources[1].url, server.url(ASSET_PATH));
  EXPECT_EQ(sources[1].sha256, std::string(64, 'a'));
  // Three kinds of unusable listing: no object at all, assets that are not an array, and an empty
  // array. Each leaves the maker's archive as the one source and does not make the call fail.
  for (json bad : {json("not json"), json{{"assets", "x"}}, json{{"assets", json::array()}}}) {
    listing = bad;
    EXPECT_EQ(engine_sources(*app.http).size(), 1u) << bad.dump();
  }
  EXPECT_TRUE(is_kept_engine_file(ascii_upper(test::program_file_name("magick"))));
  // A version after the suffix is allowed on Linux, so .so.10.0.2 counts as a library. The last
  // check draws the line: .sonar begins with .so too, but the suffix must end there or be followed
  // by a dot.
  EXPECT_TRUE(is_kept_engine_file(test::ON_WINDOWS ? "CORE_RL_MagickWand_.DLL"
                                                   : "libMagickWand-7.Q16HDRI.so.10.0.2"));
  EXPECT_FALSE(is_kept_engine_file("magick.sh"));
  EXPECT_FALSE(is_kept_engine_file(test::ON_WINDOWS ? "libsomething.dllx" : "libsomething.sonar"));
}

TEST_F(EngineInstallTest, StartupTaskAndRetryCommand) {
  CommandTable table = build_command_table();
  auto retry = [&] { return test::call_command(table, app, "retry_engine"); };
  // PXL_NO_ENGINE: only the format list at start, no request.
  env.set("PXL_NO_ENGINE", "");
  start_engine_task(app);
  // The task runs in the background, so its event is waited for: up to 500 tries of 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && sink->events().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0]["type"], "formats");
  EXPECT_TRUE(server.seen().empty());

  maker.delivery = Delivery::missing;
  // PXL_NO_ENGINE is still set and the retry contacts the maker all the same: the variable holds
  // back the startup task, not a request made by the user.
  auto failed = retry();
  ASSERT_FALSE(failed.has_value());
  // The real reason and the other way to get an engine, not a guess about the network.
  EXPECT_EQ(failed.error(),
            "The extra-formats engine could not be installed: HTTP 503 Service Unavailable. " +
                std::string(platform::SYSTEM_ENGINE_HINT));

  maker.delivery = Delivery::whole;
  auto installed = retry();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The command returns the new list directly, so its caller has the formats' changed readiness
  // without waiting for an event.
  EXPECT_EQ(*installed, format_list());

  // Without PXL_NO_ENGINE the task checks first, then sends the list.
  env.unset("PXL_NO_ENGINE");
  // A new sink starts the count at zero again, leaving out the events of both retries.
  sink = std::make_shared<TimedSink>();
  app.events = sink;
  start_engine_task(app);
  for (int i = 0; i < 500 && sink->events().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto ev = sink->events();
  ASSERT_EQ(ev.size(), 2u);
  // The engine from the retry is already in its folder, so no "downloading" comes first. "ready"
  // has to precede the list, since the list's own ready flags depend on the engine having been
  // found.
  EXPECT_EQ(ev[0], ready_event());
  EXPECT_EQ(ev[1]["type"], "formats");
}

}  // namespace
}  // namespace pxl
