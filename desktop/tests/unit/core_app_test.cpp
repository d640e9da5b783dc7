// Command table, argument decoding, get_state, the event log and the add task.
#include <gtest/gtest.h>

#include <thread>

#include "app/app_info.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "test_support.hpp"
#include "util/data_dir.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

using nlohmann::json;

using test::NoDesktop;

// Gives each test a fresh app state whose events land in a recording sink instead of a window.
// Commands go through the real command table, so name lookup and argument decoding are part of
// what is tested.
class CoreAppTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first, so the temporary folder is in place before the app state is made.
    TempDirTest::SetUp();
    sink = std::make_shared<test::RecordingSink>();
    auto made = make_app_state(sink, std::make_shared<NoDesktop>());
    ASSERT_TRUE(made.has_value());
    app = std::move(*made);
  }

  // Turns the callback style of dispatch into a plain call that waits for the answer, whichever
  // thread delivers it.
  CommandResult call(const std::string& name, const json& args = json::object()) {
    std::optional<CommandResult> out;
    std::mutex mu;
    std::condition_variable cv;
    table.dispatch(app, name, args, [&](CommandResult r) {
      std::lock_guard lock(mu);
      out = std::move(r);
      // Notifying with the lock still held keeps the waiting side from returning, and its local cv
      // from ending, before this call is done.
      cv.notify_all();
    });
    // The lock is taken only after dispatch has returned. A command that answers on this very
    // thread locks mu in the callback and would deadlock if it were already held.
    std::unique_lock lock(mu);
    // The predicate also covers an answer that came before the wait began. If none comes within 30
    // seconds, the test gets an error instead of hanging.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return out.has_value(); });
    return out.value_or(std::unexpected(std::string("no answer")));
  }

  std::shared_ptr<test::RecordingSink> sink;
  AppState app;
  CommandTable table = build_command_table();
};

TEST_F(CoreAppTest, AllFifteenCommandsAreKnown) {
  auto names = table.names();
  // The count catches a command that was added without being listed below; the loop catches one
  // that was renamed or lost.
  EXPECT_EQ(names.size(), 15u);
  for (const char* n : {"get_state", "save_settings", "convert", "cancel", "probe_files",
                        "retry_engine", "history_list", "history_remove", "history_clear",
                        "check_update", "install_update", "pick_files", "choose_folder",
                        "open_path", "open_url"}) {
    EXPECT_NE(table.find(n), nullptr) << n;
  }
  auto r = call("no_such_command");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("no_such_command"), std::string::npos);
}

// key names the argument that the error text must mention.
struct DecodeCase {
  const char* command;
  json args;
  const char* key;  // nullptr: accepted
};

TEST_F(CoreAppTest, ArgumentDecoding) {
  // An id must be a whole number from 0 up to 18446744073709551615, the largest 64-bit value, and
  // unknown keys in an item are ignored. A null "play" counts as left out. Any value will do for
  // "patch" at this stage, even 5.
  const std::vector<DecodeCase> cases = {
      {"convert", json::object(), "items"},
      {"convert", {{"items", 5}}, "items"},
      {"convert", {{"items", {{{"id", -1}, {"path", "a"}}}}}, "items"},
      {"convert", {{"items", {{{"id", 1.5}, {"path", "a"}}}}}, "items"},
      {"convert", {{"items", {{{"id", 1}}}}}, "items"},
      {"convert", {{"items", {{{"id", 1}, {"path", 3}}}}}, "items"},
      {"convert", {{"items", {{{"id", 18446744073709551615ull}, {"path", "a"}, {"x", 1}}}}},
       nullptr},
      {"convert", {{"items", {{7, "a"}}}}, nullptr},
      {"cancel", {{"ids", {1, 2}}}, nullptr},
      {"cancel", {{"ids", {1, -2}}}, "ids"},
      {"cancel", {{"ids", {1e30}}}, "ids"},
      {"probe_files", {{"paths", {"a", 1}}}, "paths"},
      {"history_remove", json::object(), "file"},
      {"open_path", {{"path", "/x"}}, "select"},
      {"open_path", {{"path", "/x"}, {"select", true}}, nullptr},
      {"open_path", {{"path", "/x"}, {"select", true}, {"play", nullptr}}, nullptr},
      {"open_path", {{"path", "/x"}, {"select", true}, {"play", "yes"}}, "play"},
      {"pick_files", {{"folder", 1}}, "folder"},
      {"save_settings", json::object(), "patch"},
      {"save_settings", {{"patch", 5}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The table entry is dereferenced directly, so each command in the list has to exist.
    auto decoded = decode_args(c.command, *table.find(c.command), c.args);
    if (c.key == nullptr) {
      // The streamed text is evaluated only when the expectation fails, and only then is there an
      // error to read.
      EXPECT_TRUE(decoded.has_value()) << decoded.error();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_NE(decoded.error().find(c.key), std::string::npos) << decoded.error();
      EXPECT_NE(decoded.error().find(c.command), std::string::npos) << decoded.error();
    }
  }
  // An item may also be given as a pair; decoding turns [7, "a"] into the object form, so the
  // command itself has to deal with one shape only.
  auto items = decode_args("convert", *table.find("convert"), {{"items", {{7, "a"}}}});
  EXPECT_EQ((*items)["items"], json::parse(R"([{"id":7,"path":"a"}])"));
}

TEST_F(CoreAppTest, GetStateShape) {
  auto r = call("get_state");
  ASSERT_TRUE(r.has_value());
  const json& s = *r;
  EXPECT_EQ(s["app"], "Pictrel");
  EXPECT_EQ(s["version"], "1.0.0");
  EXPECT_EQ(s["developer"], "Torvane");
  EXPECT_TRUE(s["site"].get<std::string>().starts_with("https://"));
  EXPECT_EQ(s["settings"]["format"], "jpg");
  EXPECT_EQ(s["settings"].size(), 9u);
  EXPECT_EQ(s["engine_ready"], false);
  EXPECT_EQ(s["formats"].size(), 26u);
  EXPECT_TRUE(s["update_ready"].is_null());
  EXPECT_TRUE(s["start_page"].is_null());
  // The variable is read anew by each get_state call, so the change shows without making a new app
  // state.
  env.set("PXL_PAGE", "history");
  EXPECT_EQ((*call("get_state"))["start_page"], "history");
  // Not UTF-8 (a surrogate's three bytes, which both systems' environments can hold): no page.
  env.set("PXL_PAGE", "\xED\xA0\x80");
  EXPECT_TRUE((*call("get_state"))["start_page"].is_null());
}

TEST_F(CoreAppTest, SaveSettingsWritesAndAnswersWholeRecord) {
  // A quality of 250 is above the limit and is brought down to 100 rather than refused.
  auto r = call("save_settings", {{"patch", {{"quality", 250}, {"theme", "ocean"}}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["quality"], 100);
  EXPECT_EQ((*r)["theme"], "ocean");
  EXPECT_EQ(r->size(), 9u);
  // The new values have to reach two places: the file, read back here, and the running state,
  // asked for in the next line.
  EXPECT_EQ(load_settings().quality, 100);
  EXPECT_EQ((*call("get_state"))["settings"]["theme"], "ocean");
  // A patch that changes nothing still rewrites the file.
  fs::remove(settings_path());
  // 5 is not an object and so holds no settings. The answer is still the full record, with the
  // earlier quality of 100.
  auto same = call("save_settings", {{"patch", 5}});
  EXPECT_EQ((*same)["quality"], 100);
  EXPECT_TRUE(fs::exists(settings_path()));
}

TEST_F(CoreAppTest, EventLogAppendsLoggedEventsOnly) {
  fs::path log_file = dir / "events.log";
  env.set("PXL_LOG", log_file.string());
  emit_logged_event(*sink, events::start(1, "/out/a.jpg"));
  // This one goes through emit_event and reaches only the sink, which is why the sink ends up with
  // five events and the log with four lines.
  emit_event(*sink, events::add({"a"}, false));
  emit_logged_event(*sink, events::done(1, "/out/a.jpg", 10, 20, 0.5, "built-in"));
  // JSON has no way to write NaN, so the percentage appears as null in the log.
  emit_logged_event(*sink, events::engine_progress(std::nan(""), 1, 0));
  emit_logged_event(*sink, events::batch_done());
  // nlohmann::json keeps the keys of an object sorted, so each line has a fixed order and can be
  // compared as text.
  EXPECT_EQ(test::read_file(log_file),
            "{\"id\":1,\"out\":\"/out/a.jpg\",\"type\":\"start\"}\n"
            "{\"engine\":\"built-in\",\"id\":1,\"out\":\"/out/a.jpg\",\"secs\":0.5,\"size\":10,"
            "\"src_size\":20,\"type\":\"done\"}\n"
            "{\"got\":1,\"pct\":null,\"state\":\"downloading\",\"total\":0,\"type\":\"engine\"}\n"
            "{\"type\":\"batch_done\"}\n");
  EXPECT_EQ(sink->events().size(), 5u);

  // The folder of this log does not exist, so the line can't be written. The event must reach the
  // sink all the same.
  env.set("PXL_LOG", (dir / "missing" / "events.log").string());
  emit_logged_event(*sink, events::cancelled(2));
  EXPECT_EQ(sink->events().back(), (json{{"type", "cancelled"}, {"id", 2}}));
}

TEST_F(CoreAppTest, EventLogLinesNeverInterleave) {
  fs::path log_file = dir / "events.log";
  env.set("PXL_LOG", log_file.string());
  std::vector<std::thread> threads;
  // A long line makes it more likely that a write done in pieces would be cut by another thread.
  std::string long_text(3000, 'x');
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    // Everything else is taken by reference and outlives them thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) emit_logged_event(*sink, events::error(t, long_text));
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(test::read_file(log_file));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Two lines mixed together would no longer parse, and the exception would fail the test.
    auto v = json::parse(line);
    EXPECT_EQ(v["error"], long_text);
  }
  EXPECT_EQ(lines, 800);
}

TEST(AddPaths, Splitting) {
  EXPECT_EQ(split_add_paths("/a.png|/b.jpg"), (std::vector<std::string>{"/a.png", "/b.jpg"}));
  // Empty pieces between, before and after the bars are dropped, while spaces belong to the path
  // and are kept.
  EXPECT_EQ(split_add_paths("||/a.png||"), (std::vector<std::string>{"/a.png"}));
  EXPECT_EQ(split_add_paths("|"), std::vector<std::string>{});
  EXPECT_EQ(split_add_paths(""), std::vector<std::string>{});
  EXPECT_EQ(split_add_paths(" /a b.png"), (std::vector<std::string>{" /a b.png"}));
}

TEST_F(CoreAppTest, AddTaskPushesOnceWithAutoFlag) {
  using namespace std::chrono_literals;
  env.set("PXL_AUTOCONVERT", "");
  start_add_task(app, 10ms);  // PXL_ADD unset: nothing
  env.set("PXL_ADD", "/x/a.png|/x/b.png");
  start_add_task(app, 10ms);
  ASSERT_TRUE(sink->wait_type("add"));
  // Five times the delay given to the tasks, so an event from the first call or a second push
  // would have arrived before the count is checked.
  std::this_thread::sleep_for(50ms);
  auto ev = sink->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (json{{"type", "add"}, {"paths", {"/x/a.png", "/x/b.png"}}, {"auto", true}}));
  // Not UTF-8 (on Windows a lone surrogate): a path all the same, sent as its wire text (it
  // leads back to that very name).
  const std::string odd = "/x/caf\xED\xB0\x80.png";
  env.set("PXL_ADD", odd);
  start_add_task(app, 10ms);
  ASSERT_TRUE(sink->wait_type("add", 2));
  EXPECT_EQ(sink->events().back()["paths"],
            json::array({path_wire_text(platform::path_from_bytes(odd))}));
}

TEST_F(CoreAppTest, SetupSetsTitleAndPushesFormats) {
  env.set("PXL_NO_ENGINE", "");  // the engine install has tests of its own
  std::string title;
  run_setup(app, [&](const std::string& t) { title = t; });
  // The title is read right after run_setup returns, so the callback has to be called before that.
  // The three escaped bytes are an em dash in UTF-8.
  EXPECT_EQ(title, "Pictrel 1.0.0 \xE2\x80\x94 by Torvane");
  ASSERT_TRUE(sink->wait_type("formats"));
  EXPECT_EQ(sink->events()[0]["formats"].size(), 26u);
}

TEST(Text, ExtensionsAndStems) {
  EXPECT_EQ(file_extension_lower("a/photo.JPG"), "jpg");
  // A leading dot starts a hidden name, not an extension; file_stem below likewise returns such a
  // name whole.
  EXPECT_EQ(file_extension_lower(".profile"), "");
  EXPECT_EQ(file_extension_lower("photo"), "");
  // Only the last part of the path counts, so the dot in the folder name is no extension.
  EXPECT_EQ(file_extension_lower("a.b/photo"), "");
  EXPECT_EQ(file_extension_lower(platform::path_from_bytes("x.\xC3\x84\xC3\x96")),
            "\xC3\xA4\xC3\xB6");  // ÄÖ -> äö
  // One character of two bytes becomes two characters of three bytes in all, so the lower-case
  // form can be longer than the input.
  EXPECT_EQ(file_extension_lower(platform::path_from_bytes("x.\xC4\xB0")),
            "i\xCC\x87");  // İ: full mapping
  EXPECT_EQ(file_stem("holiday.photo.jpg"), "holiday.photo");
  // Only the last dot and what follows it are cut off; leading spaces and the other dots stay.
  EXPECT_EQ(file_stem("  .report..png"), "  .report.");
  EXPECT_EQ(file_stem("....png"), "...");
  EXPECT_EQ(file_stem(".profile"), ".profile");
  // The literal is split because the b would otherwise be read as another hex digit of the escape.
  // The invalid byte becomes the replacement character, three bytes long.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // The limit counts characters, not bytes: two of them are four bytes here.
  EXPECT_EQ(utf8_prefix_chars("\xC3\xA4\xC3\xA4\xC3\xA4", 2), "\xC3\xA4\xC3\xA4");
}

}  // namespace
}  // namespace pxl
