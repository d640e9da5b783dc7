// The update check against local servers: version comparison, the signed manifest, the
// installer download and its digest, the ready update, the install and the background loop.
#include <gtest/gtest.h>

#ifdef _WIN32
// Another owner for a folder (the Linux side uses chown); winsock first, as httplib has it.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#endif

#include <atomic>
#include <cstdio>
#include <thread>

#include "child_support.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "net_test_support.hpp"
#include "platform/installation.hpp"
#include "platform/process_names.hpp"
#include "platform/text.hpp"
#include "release_signing.hpp"
#include "updater/ready_update.hpp"
#include "updater/update_check.hpp"
#include "util/digest.hpp"
#include "util/release_key.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the update check, its commands and its background loop against a local TLS server, and
// judges them by their outcome, the events sent, the requests seen and the files left on disk. The
// fixture installs a fresh signing key, points the environment at the server and makes the app; a
// test then signs a manifest, serves it and calls the check. The served manifest, package and
// status are read by the server's threads while tests change them, so both sides take the same
// mutex. The ready update and the release key outlive a single app, so they are reset around each
// test.
class RecordingDesktop : public Desktop {
 public:
  std::vector<std::string> pick_files(bool) override { return {}; }
  std::optional<std::string> choose_folder(const std::string&) override { return std::nullopt; }
  void launch(const std::vector<std::string>&) override {}
  void quit(int code) override { quits.push_back(code); }
  // Exit codes in the order they were asked for; an empty list means the program was never told to
  // end.
  std::vector<int> quits;
};

// `newer` is the expected answer when `version` is compared with "1.0.0".
struct VersionCase {
  const char* version;
  bool newer;
};

TEST(UpdateVersion, ComparedWithTheRunningVersion) {
  const std::vector<VersionCase> cases = {
      {"v1.0.0", false}, {"1.0.0", false},       {"1.0", false},   {"0.9.9", false},
      {"1.0.0.1", true}, {"1.0.1", true},        {"1.10.0", true}, {"2", true},
      {"vv1.0.1", true}, {"1.0.1-beta", false},  {" 1.2.0", false}, {"", false},
      {"1.0.99999999999999999999999", false},    {"1..1", true},  {"1.0.0.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.version, "1.0.0"), c.newer) << c.version;
  }
  // This is why "1.0.1-beta" is not newer: its last part "1-beta" becomes 0, which leaves a
  // version equal to 1.0.0.
  EXPECT_EQ(parse_version("1.0.1-beta"), (std::vector<uint64_t>{1, 0, 0}));
  EXPECT_EQ(parse_version(" 1.2.0"), (std::vector<uint64_t>{0, 2, 0}));
  // The largest value a part can hold is still read exactly.
  EXPECT_EQ(parse_version("18446744073709551615"), (std::vector<uint64_t>{UINT64_MAX}));
}

std::string text(const fs::path& p) { return platform::path_bytes(p); }

// The update's file as the releases of this system name it.
std::string published_name(const std::string& version) {
#ifdef _WIN32
  return "Pictrel-setup-" + version + ".exe";
#else
  return "pictrel_" + version + "_" + platform::PACKAGE_ARCHITECTURE + ".deb";
#endif
}

#ifndef _WIN32
// A program that writes its argument count and arguments to `record`, one per line: the
// desktop's package opener here.
std::string recording_program(const fs::path& record) {
  return "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
         record.string() + ".tmp' '" + record.string() + "'\n";
}
#endif

// Waits until `p` holds whole lines (the recorder may be writing it still).
// What the stand-in records when `installer` is installed: on Linux the opener's argument count
// and arguments; on Windows the installer's own arguments (it is the program started).
std::string install_record(const fs::path& installer) {
#ifdef _WIN32
  (void)installer;
  return "/S\n";
#else
  return "1\n" + installer.string() + "\n";
#endif
}

bool wait_for_file(const fs::path& p, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  auto complete = [&] { return fs::exists(p) && test::read_file(p).ends_with("\n"); };
  while (std::chrono::steady_clock::now() < end) {
    if (complete()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return complete();
}

class UpdateCheckTest : public test::TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    clear_ready_update();
    keys = release::make_key_pair();
    use_release_key_for_tests(keys.public_b64);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    env.set("PXL_UPDATE_URL", server.url("/pxl/latest.json"));
#ifdef _WIN32
    // The user's temporary folder holds the private one; the installer is started itself, with
    // "/S": here the fake engine, recording its arguments.
    env.set("TMP", text(dir / "run"));
    env.set("TEMP", text(dir / "run"));
    private_dir = dir / "run" / "Pictrel";
    installer = test::read_file(test::FAKE_ENGINE);
    env.set("FAKE_MAGICK_ARGS", text(dir / "opener-args.txt"));
#else
    // The package's bytes; the desktop's opener is a stand-in that records what it was given.
    env.set("XDG_RUNTIME_DIR", (dir / "run").string());
    private_dir = dir / "run" / "pictrel";
    installer = "!<arch>\ndebian-binary   pretend package\n";
    test::write_program(dir / "bin" / "xdg-open", recording_program(dir / "opener-args.txt"));
    env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
#endif
    server.http().Get("/pxl/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_content(manifest_body, "application/json");
    });
    server.http().Get("/files/setup", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.status = installer_status;
      res.set_content(installer, "application/octet-stream");
    });

    sink = std::make_shared<test::RecordingSink>();
    desktop = std::make_shared<RecordingDesktop>();
    auto made = make_app_state(sink, desktop);
    ASSERT_TRUE(made.has_value());
    app = std::move(*made);
    app.http->trust_extra_ca(text(test::test_tls().ca));
  }
  void TearDown() override {
    clear_ready_update();
    use_release_key_for_tests(release_key_compiled);
    TempDirTest::TearDown();
  }

  // Signs for the bytes `installer` holds at this moment; changing them afterwards makes the
  // download disagree with the manifest. An empty `secret` means the fixture's own key.
  json signed_manifest(const std::string& version, const std::string& url,
                       const std::string& secret = "") {
    auto m = release::update_manifest(secret.empty() ? keys.secret_b64 : secret, version, url,
                                      installer, "Faster WebP.");
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  void serve(const json& manifest) {
    std::lock_guard lock(mu);
    manifest_body = manifest.dump();
  }
  // Lists regular files at any depth under the runtime folder, so a leftover temporary file counts
  // but an empty folder does not.
  std::vector<fs::path> private_files() {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(dir / "run")) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  test::LocalServer server{true};
  release::KeyPair keys;
  std::string release_key_compiled = release_key();
  std::mutex mu;
  std::string manifest_body = "{}";
  std::string installer;
  int installer_status = 200;
  fs::path private_dir;  // where the installer is kept
  std::shared_ptr<test::RecordingSink> sink;
  std::shared_ptr<RecordingDesktop> desktop;
  AppState app;
};

struct RefusedManifest {
  const char* name;
  std::function<json(UpdateCheckTest&)> manifest;
  UpdateOutcome outcome;
};

// The counts at the end are taken after the last case, so they cover the whole table and the two
// raw bodies together.
TEST_F(UpdateCheckTest, RefusedManifestsDownloadNothingAndSayNothing) {
  const std::string url = server.url("/files/setup");
  // A version that is not newer ends as `latest`, and so does a JSON array; a newer version that
  // fails a rule ends as `error`. The version holding a path is properly signed and its first
  // part, 2, beats 1, so it has to be refused for its text: the version becomes part of the
  // package's file name.
  const std::vector<RefusedManifest> cases = {
      {"same version", [&](UpdateCheckTest& t) { return t.signed_manifest("1.0.0", url); },
       UpdateOutcome::latest},
      {"older version", [&](UpdateCheckTest& t) { return t.signed_manifest("v0.9", url); },
       UpdateOutcome::latest},
      {"unencrypted url",
       [&](UpdateCheckTest& t) {
         // Dropping five characters removes "https" and leaves "://host...", so this gives the
         // same address with the scheme http.
         return t.signed_manifest("1.2.0", "http" + url.substr(5));
       },
       UpdateOutcome::error},
      {"scheme in capitals",
       [&](UpdateCheckTest& t) { return t.signed_manifest("1.2.0", "HTTPS" + url.substr(5)); },
       UpdateOutcome::error},
      {"signed by another key",
       [&](UpdateCheckTest& t) {
         // The signature is well formed and matches the content, but belongs to a key pair made
         // just for this case.
         return t.signed_manifest("1.2.0", url, release::make_key_pair().secret_b64);
       },
       UpdateOutcome::error},
      {"version changed after signing",
       [&](UpdateCheckTest& t) {
         json m = t.signed_manifest("1.2.0", url);
         // The signature was made over 1.2.0, so the edited version no longer matches it.
         m["version"] = "1.2.1";
         return m;
       },
       UpdateOutcome::error},
      {"signature not base64",
       [&](UpdateCheckTest& t) {
         json m = t.signed_manifest("1.2.0", url);
         m["sig"] = "not a signature";
         return m;
       },
       UpdateOutcome::error},
      {"signature missing",
       [&](UpdateCheckTest& t) {
         json m = t.signed_manifest("1.2.0", url);
         m.erase("sig");
         return m;
       },
       UpdateOutcome::error},
      {"version that is a path",
       [&](UpdateCheckTest& t) { return t.signed_manifest("2.0/../../../.bashrc", url); },
       UpdateOutcome::error},
      {"not an object", [&](UpdateCheckTest&) { return json::array({1, 2}); },
       UpdateOutcome::latest},
  };
  for (const auto& c : cases) {
    serve(c.manifest(*this));
    EXPECT_EQ(check_for_update(app), c.outcome) << c.name;
  }
  // Not JSON; and a manifest that is signed and right but for a field nested past the limit
  // every JSON document read is held to.
  std::string deep = signed_manifest("1.2.0", url).dump();
  // Takes off the closing brace so that one more member can be appended before the object is
  // closed again.
  deep.pop_back();
  deep += ",\"notes_extra\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  for (const std::string& body : {std::string("<html>not json</html>"), deep}) {
    {
      // The lock lives in its own block: held during the check, it would keep the server's handler
      // waiting for the same mutex.
      std::lock_guard lock(mu);
      manifest_body = body;
    }
    // Only the first 40 characters are shown on failure, since the nested body is over 400,000
    // long.
    EXPECT_EQ(check_for_update(app), UpdateOutcome::error) << body.substr(0, 40);
  }
  EXPECT_EQ(server.count("/files/setup"), 0u);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(private_files().empty());
  EXPECT_FALSE(ready_update().has_value());
}

TEST_F(UpdateCheckTest, DownloadsVerifiesAndHoldsTheInstaller) {
  json m = signed_manifest("1.2.0", server.url("/files/setup"));
  m["sha256"] = ascii_upper(m["sha256"].get<std::string>());  // the signature covers lower case
  serve(m);
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ASSERT_EQ(check_for_update(app), UpdateOutcome::ready);

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/pxl/latest.json");
  ASSERT_TRUE(seen[0].query.starts_with("t="));
  EXPECT_GE(std::stoll(seen[0].query.substr(2)), before);
  EXPECT_EQ(seen[0].user_agent, test::EXPECTED_USER_AGENT);
  EXPECT_EQ(seen[1].path, "/files/setup");
  EXPECT_EQ(seen[1].user_agent, test::EXPECTED_USER_AGENT);

  EXPECT_EQ(sink->events(),
            (std::vector<json>{
                {{"type", "update"}, {"state", "downloading"}, {"version", "1.2.0"}, {"pct", 0}},
                {{"type", "update"},
                 {"state", "ready"},
                 {"version", "1.2.0"},
                 {"notes", "Faster WebP."}}}));
  auto ready = ready_update();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->version, "1.2.0");
  EXPECT_EQ(text(ready->installer.filename()), published_name("1.2.0"));
  EXPECT_EQ(ready->installer.parent_path(), private_dir);
  EXPECT_EQ(test::read_file(ready->installer), installer);
#ifndef _WIN32
  // Windows keeps others out through the private folder's access list, not file modes.
  EXPECT_EQ(fs::status(ready->installer).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(private_files().size(), 1u);  // no temporary file left beside it

  // Answered from memory: no request, no event.
  CommandTable table = build_command_table();
  auto result = test::call_command(table, app, "check_update");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (json{{"state", "ready"}, {"current", "1.0.0"}, {"ready", "1.2.0"}}));
  EXPECT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(sink->events().size(), 2u);
  EXPECT_EQ(get_state(app)["update_ready"], "1.2.0");
  EXPECT_TRUE(desktop->quits.empty());
}

// Installed by the package manager, which brings the updates: nothing is asked or fetched even
// when a newer version is published, and the page hears why.
TEST_F(UpdateCheckTest, APackagedProgramLeavesUpdatesToThePackageManager) {
  serve(signed_manifest("1.2.0", server.url("/files/setup")));
  app.packaged = true;
  CommandTable table = build_command_table();
  auto result = test::call_command(table, app, "check_update");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (json{{"state", "package"}, {"current", "1.0.0"}, {"ready", nullptr}}));
  EXPECT_EQ(check_for_update(app), UpdateOutcome::package);
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(ready_update().has_value());
  EXPECT_EQ(get_state(app)["packaged"], true);
  app.packaged = false;
  EXPECT_EQ(get_state(app)["packaged"], false);
}

// The layout release makers publish: pictrel-release's manifest at /pxl/linux/latest.json on
// the maker's server, naming the Debian package beside it.
// Without PXL_UPDATE_URL the manifest comes from this system's place on the download host.
TEST_F(UpdateCheckTest, TheDefaultManifestIsThisSystems) {
#ifdef _WIN32
  const std::string path = "/pxl/latest.json";  // the fixture's server already answers there
#else
  const std::string path = "/pxl/linux/latest.json";
  server.http().Get(path, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(manifest_body, "application/json");
  });
#endif
  serve(signed_manifest("1.2.0", server.url("/files/setup")));
  env.unset("PXL_UPDATE_URL");
  env.set("PXL_DOWNLOAD_HOST", server.base());
  ASSERT_EQ(check_for_update(app), UpdateOutcome::ready);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, path);
  EXPECT_EQ(text(ready_update()->installer.filename()), published_name("1.2.0"));
}

TEST_F(UpdateCheckTest, TheLinuxManifestOfTheReleaseToolIsFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "the release tool's Linux manifest names a Debian package, which Windows never "
                  "installs (its own manifest: TheDefaultManifestIsThisSystems)";
#endif
  std::string name = published_name("1.4.0");
  auto m = release::linux_update_manifest(keys.secret_b64, name, installer, server.base(), "Notes");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ((*m)["version"], "1.4.0");
  EXPECT_EQ((*m)["url"], server.base() + "/pxl/linux/" + name);
  server.http().Get("/pxl/linux/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(m->dump(), "application/json");
  });
  server.http().Get("/pxl/linux/" + name, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(installer, "application/vnd.debian.binary-package");
  });
  env.unset("PXL_UPDATE_URL");
  env.set("PXL_DOWNLOAD_HOST", server.base());
  ASSERT_EQ(check_for_update(app), UpdateOutcome::ready);
  EXPECT_EQ(text(ready_update()->installer.filename()), name);
  EXPECT_EQ(ready_update()->version, "1.4.0");

  for (const char* bad : {"Pictrel-setup-1.4.0.exe", "pictrel_1.4.0.deb", "pictrel__amd64.deb"}) {
    EXPECT_FALSE(
        release::linux_update_manifest(keys.secret_b64, bad, installer, "h", "").has_value())
        << bad;
  }
}

TEST_F(UpdateCheckTest, DigestMismatchSendsErrorAndWritesNothing) {
  serve(signed_manifest("1.2.0", server.url("/files/setup")));
  {
    std::lock_guard lock(mu);
    // The manifest was signed before this, so its digest covers the shorter content.
    installer += "tampered";
  }
  EXPECT_EQ(check_for_update(app), UpdateOutcome::error);
  // The download had already been announced, so its failure is announced too, whereas a refused
  // manifest stays silent.
  EXPECT_EQ(sink->events(),
            (std::vector<json>{
                {{"type", "update"}, {"state", "downloading"}, {"version", "1.2.0"}, {"pct", 0}},
                {{"type", "update"}, {"state", "error"}}}));
  EXPECT_TRUE(private_files().empty());
  EXPECT_FALSE(ready_update().has_value());
  EXPECT_TRUE(get_state(app)["update_ready"].is_null());
}

TEST_F(UpdateCheckTest, FailedInstallerDownloadsSetNothing) {
  serve(signed_manifest("1.2.0", server.url("/files/setup")));
  auto set_status = [&](int s) {
    std::lock_guard lock(mu);
    installer_status = s;
  };
  set_status(404);
  EXPECT_EQ(check_for_update(app), UpdateOutcome::error);
  set_status(200);
  // The server's certificate is not trusted without the test authority: not with another one,
  // nor with the system's store alone (which Wine does not consult: WINE_TRUSTS_EVERY_SERVER,
  // where HttpClient.WithoutAnExtraAuthorityTheSystemsStoreDecides says so).
  auto other = make_app_state(sink, desktop);
  ASSERT_TRUE(other.has_value());
  other->http->trust_extra_ca(text(test::test_tls().other));
  EXPECT_EQ(check_for_update(*other), UpdateOutcome::error);
  if (!test::running_under_wine()) {
    auto untrusted = make_app_state(sink, desktop);
    ASSERT_TRUE(untrusted.has_value());
    EXPECT_EQ(check_for_update(*untrusted), UpdateOutcome::error);
  }
  // Only the first check got as far as the download.
  EXPECT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(server.count("/files/setup"), 1u);
  EXPECT_TRUE(private_files().empty());
  EXPECT_FALSE(ready_update().has_value());
}

// Someone else's folder where the private one belongs: given away with chown, which only root
// may do; on Windows its owner becomes the Administrators group, which an administrator may do.
// False when the folder is still this user's.
bool give_away(const fs::path& folder) {
#ifdef _WIN32
  unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
  std::wstring name = folder.native();
  if (SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr,
                            nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool given = EqualSid(owner, sid);
  LocalFree(descriptor);
  return given;
#else
  return std::system(("chown 65534 '" + folder.string() + "' 2>/dev/null").c_str()) == 0;
#endif
}

TEST_F(UpdateCheckTest, RefusesAPrivateFolderThatIsNotPrivate) {
  serve(signed_manifest("1.2.0", server.url("/files/setup")));
  fs::create_directories(private_dir);
  if (!give_away(private_dir)) {
    if (test::running_under_wine()) {
      GTEST_SKIP() << "Wine keeps every file's owner the Unix user's (a new owner is accepted and "
                      "not kept); Windows gives the folder away";
    }
    GTEST_SKIP() << "needs root (on Windows an administrator) to give the folder to another owner";
  }
  EXPECT_EQ(check_for_update(app), UpdateOutcome::error);
  EXPECT_TRUE(private_files().empty());
  EXPECT_FALSE(ready_update().has_value());
}

TEST_F(UpdateCheckTest, InstallHandsThePackageToTheDesktopAndEndsTheProgram) {
  CommandTable table = build_command_table();
  auto call = [&] { return test::call_command(table, app, "install_update"); };
  auto none = call();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No update is ready.");

  serve(signed_manifest("1.2.0", server.url("/files/setup")));
  ASSERT_EQ(check_for_update(app), UpdateOutcome::ready);
  EXPECT_TRUE(desktop->quits.empty());  // PXL_AUTOUPDATE is not set

  // The installer is gone: the system's text, the program keeps running, the update stays.
  fs::path installer_path = ready_update()->installer;
  fs::rename(installer_path, dir / "moved");
  auto missing = call();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
  EXPECT_TRUE(desktop->quits.empty());
  EXPECT_TRUE(ready_update().has_value());

  EXPECT_FALSE(fs::exists(dir / "opener-args.txt"));

  fs::rename(dir / "moved", installer_path);
  auto started = call();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(desktop->quits, std::vector<int>{0});
  ASSERT_TRUE(wait_for_file(dir / "opener-args.txt"));
  EXPECT_EQ(test::read_file(dir / "opener-args.txt"), install_record(installer_path));
}

TEST_F(UpdateCheckTest, LoopChecksRepeatedlyUntilStopped) {
  // The served version equals the running one, so the checks end at the manifest and the loop has
  // no package to fetch.
  serve(signed_manifest("1.0.0", server.url("/files/setup")));
  {
    std::jthread loop([this](std::stop_token stop) {
      run_update_loop(app, 10ms, 30ms, stop);
    });
    // Waits for three checks, for about 5 seconds at most (500 sleeps of 10 ms).
    for (int i = 0; i < 500 && server.count("/pxl/latest.json") < 3; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }  // stops and joins the loop
  // Counted after the loop's thread has joined, so no check is still under way.
  size_t checks = server.count("/pxl/latest.json");
  EXPECT_GE(checks, 3u);
  for (auto& r : server.seen()) EXPECT_TRUE(r.query.starts_with("t=")) << r.query;
  // Longer than three of the loop's 30 ms waits, so a loop that had kept going would raise the
  // count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.count("/pxl/latest.json"), checks);
}

// The whole program path: with PXL_AUTOUPDATE the test bridge downloads, hands the package to
// the desktop's opener and ends with exit code 0 without anyone pressing a button.
TEST_F(UpdateCheckTest, AutoUpdateInstallsAndEndsTheProcessWithZero) {
  serve(signed_manifest("1.3.0", server.url("/files/setup")));
  env.set("PXL_AUTOUPDATE", "");
  env.set("PXL_TEST_RELEASE_KEY", keys.public_b64);
  env.set("PXL_TEST_CA_FILE", text(test::test_tls().ca));
  test::Child bridge(PXL_BRIDGE_EXE, {"--no-setup"});
  ASSERT_EQ(bridge.error(), "");
  std::string address = bridge.line();
  while (!address.empty() && (address.back() == '\n' || address.back() == '/')) address.pop_back();
  ASSERT_FALSE(address.empty());

  httplib::Client client(address);
  client.set_read_timeout(30, 0);
  client.Post("/invoke/check_update", "{}", "application/json");  // never answered: it exits
  test::ChildExit ended = bridge.wait();
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.status, 0) << ended.err;
  fs::path package = private_dir / published_name("1.3.0");
  ASSERT_TRUE(wait_for_file(dir / "opener-args.txt"));
  EXPECT_EQ(test::read_file(dir / "opener-args.txt"), install_record(package));
  EXPECT_TRUE(fs::exists(package));
}

}  // namespace
}  // namespace pxl
