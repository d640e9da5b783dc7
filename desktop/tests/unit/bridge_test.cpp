// The test bridge program over loopback: address line, commands, events.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>

#include "child_support.hpp"
#include "net_test_support.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

using nlohmann::json;

// Runs the bridge as a child process and talks to it over HTTP. SetUp prepares the environment;
// start() launches the child and stores the address it prints, and client(), invoke() and
// convert_streaming() all build on that address, so they work only after start(). A test that
// needs more environment variables or files in place sets them up between SetUp and start().
class BridgeTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env.set("PXL_NO_ENGINE", "1");
  }
  // Returns void because the ASSERT macros leave by a plain return. Port 0 leaves the choice of a
  // free port to the system, so the real one is known only from the printed line.
  void start() {
    bridge = std::make_unique<test::Child>(PXL_BRIDGE_EXE, std::vector<std::string>{"--port", "0"});
    ASSERT_EQ(bridge->error(), "");
    address = bridge->line();
    while (!address.empty() && address.back() == '\n') address.pop_back();
    // With no address line there is nothing to connect to, so the child's error output becomes the
    // failure message.
    ASSERT_FALSE(address.empty()) << bridge->wait().err;
  }
  void TearDown() override {
    // SIGTERM where there is one; on Windows the bridge ends with its job.
    if (bridge && bridge->terminate()) bridge->wait();
    // Lets go of the child before the base class tears down the folder it works in. After a test
    // that never started one, the pointer is null and this does nothing.
    bridge.reset();
    TempDirTest::TearDown();
  }
  httplib::Client client() {
    // "http://127.0.0.1:PORT/" -> host and port
    std::string hostport = address.substr(7, address.size() - 8);
    httplib::Client c(hostport);
    // A bridge that goes silent fails the request after 30 seconds instead of hanging the test;
    // this also ends a wait on the event stream.
    c.set_read_timeout(30, 0);
    return c;
  }
  // A failed connection gives an object without "ok", so a caller's check of that key fails as an
  // ordinary expectation. The HTTP status is not looked at; a body that is not JSON throws.
  json invoke(const std::string& name, const json& args) {
    auto c = client();
    auto r = c.Post(("/invoke/" + name).c_str(), args.dump(), "application/json");
    if (!r) return json{{"transport", "failed"}};
    return json::parse(r->body);
  }

  // Starts a conversion of `items` and gives the event types that arrive until "batch_done".
  std::vector<std::string> convert_streaming(const json& items) {
    // Only the stream thread writes this; it is read here after join(), so it needs no lock.
    std::string received;
    std::thread stream([&] {
      auto c = client();
      // Returning false ends the request. The whole buffer is searched each time, because the
      // marker may arrive split over two pieces.
      c.Get("/events", [&](const char* data, size_t len) {
        received.append(data, len);
        return received.find("batch_done") == std::string::npos;
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stream is subscribed
    json started = invoke("convert", {{"items", items}});
    // An EXPECT, not an ASSERT: the function returns a value, and leaving before join() would
    // destroy a running thread and end the whole test program.
    EXPECT_EQ(started["ok"], true) << started.dump();
    stream.join();
    std::vector<std::string> types;
    // An event is "data: ", its JSON and a blank line. For "data: {}\n\n" at 0 the blank line is
    // found at 8, so 8 - 0 - 6 = 2 characters are taken from position 6.
    for (size_t at = received.find("data: "); at != std::string::npos;
         at = received.find("data: ", at + 1)) {
      json e = json::parse(received.substr(at + 6, received.find("\n\n", at) - at - 6));
      // A "formats" event is not part of the conversion and may or may not turn up, so it is left
      // out of the compared order.
      if (e["type"] != "formats") types.push_back(e["type"]);
    }
    return types;
  }

  // Null until start() is called.
  std::unique_ptr<test::Child> bridge;
  std::string address;
};

TEST_F(BridgeTest, PrintsAddressAndAnswersCommands) {
  start();
  EXPECT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
  EXPECT_TRUE(address.ends_with("/"));

  json state = invoke("get_state", json::object());
  ASSERT_EQ(state["ok"], true) << state.dump();
  EXPECT_EQ(state["value"]["app"], "Pictrel");
  EXPECT_EQ(state["value"]["formats"].size(), 26u);

  // Quality 0 comes back as 1: the reply carries the settings as adjusted, not as sent.
  json saved = invoke("save_settings", {{"patch", {{"quality", 0}, {"theme", "dark"}}}});
  ASSERT_EQ(saved["ok"], true);
  EXPECT_EQ(saved["value"]["quality"], 1);
  EXPECT_EQ(saved["value"]["theme"], "dark");
  EXPECT_EQ(invoke("get_state", json::object())["value"]["settings"]["theme"], "dark");
  EXPECT_TRUE(fs::exists(dir / "appdata" / "Pictrel" / "settings.json"));

  json bad = invoke("no_such_command", json::object());
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["error"].is_string());
  // A known command without its arguments must also answer with an error object.
  json malformed = invoke("history_remove", json::object());
  EXPECT_EQ(malformed["ok"], false);
}

TEST_F(BridgeTest, StreamsEventsOfTheChannel) {
  // The add task pushes its event 2.5 s after start, long after this stream is open.
  env.set("PXL_ADD", "/a b.png|/c.png");
  // Comes after PXL_ADD is set, since a child receives its environment when it is created.
  start();
  auto c = client();
  std::string received;
  c.Get("/events", [&](const char* data, size_t len) {
    received.append(data, len);
    return received.find("\"type\":\"add\"") == std::string::npos;
  });
  auto at = received.find("data: {");
  ASSERT_NE(at, std::string::npos) << received;
  auto end = received.find("\n\n", at);
  std::string line = received.substr(at + 6, end - at - 6);
  // A "formats" event may come first; the search then goes on from its end to the "add" event.
  if (json::parse(line)["type"] == "formats") {
    at = received.find("data: {", end);
    end = received.find("\n\n", at);
    line = received.substr(at + 6, end - at - 6);
  }
  // The variable's value is split at the bar, and the space inside the first path is kept.
  EXPECT_EQ(json::parse(line), (json{{"type", "add"}, {"paths", {"/a b.png", "/c.png"}}, {"auto", false}}));
}

TEST_F(BridgeTest, ProbeThenConvertWithEventsOverTheStream) {
  start();
  fs::path src = dir / "in" / "card.qoi";
  fs::create_directories(src.parent_path());
  fs::copy_file(test::data_dir() / "qoi" / "testcard_rgba.qoi", src);
  json probed = invoke("probe_files", {{"paths", {platform::path_bytes(dir / "in")}}});
  ASSERT_EQ(probed["ok"], true) << probed.dump();
  ASSERT_EQ(probed["value"].size(), 1u);
  json item = probed["value"][0];
  EXPECT_EQ(item["w"], 256);
  EXPECT_EQ(item["alpha"], true);
  // The convert call sends only id and path, so the target format and folder have to come from
  // these saved settings.
  invoke("save_settings", {{"patch", {{"format", "png"}, {"folder", platform::path_bytes(dir / "out")}}}});
  EXPECT_EQ(convert_streaming({{{"id", item["id"]}, {"path", item["path"]}}}),
            (std::vector<std::string>{"start", "done", "batch_done"}));
  EXPECT_TRUE(fs::exists(dir / "out" / "card.png"));
  json history = invoke("history_list", json::object());
  ASSERT_EQ(history["value"].size(), 1u);
  EXPECT_EQ(history["value"][0]["file"], platform::path_bytes(dir / "out" / "card.png"));
  EXPECT_EQ(history["value"][0]["exists"], true);
}

TEST_F(BridgeTest, UnreadableDataFilesReadAsAbsent) {
  // Folders where settings.json and history.json belong: nothing can read or replace them.
  fs::create_directories(dir / "appdata" / "Pictrel" / "settings.json");
  fs::create_directories(dir / "appdata" / "Pictrel" / "history.json");
  start();
  json state = invoke("get_state", json::object());
  ASSERT_EQ(state["ok"], true) << state.dump();
  EXPECT_EQ(state["value"]["settings"]["format"], "jpg");  // the defaults
  // The save succeeds although its file can't be written; the conversion below lands in "out" as
  // PNG only if the patch was kept.
  json saved = invoke("save_settings", {{"patch", {{"format", "png"}, {"folder", platform::path_bytes(dir / "out")}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["value"]["format"], "png");
  test::write_file(dir / "in" / "card.qoi", test::read_file(test::data_dir() / "qoi" / "testcard_rgba.qoi"));
  json item = invoke("probe_files", {{"paths", {platform::path_bytes(dir / "in" / "card.qoi")}}})["value"][0];
  EXPECT_EQ(convert_streaming({{{"id", item["id"]}, {"path", item["path"]}}}),
            (std::vector<std::string>{"start", "done", "batch_done"}));
  EXPECT_TRUE(fs::exists(dir / "out" / "card.png"));
  EXPECT_EQ(invoke("history_list", json::object())["value"].size(), 1u);  // kept in memory
  EXPECT_TRUE(fs::is_directory(dir / "appdata" / "Pictrel" / "history.json"));
}

// Event streams, silent clients and clients that send half a request each keep a connection;
// none of them may keep a command from being answered.
TEST_F(BridgeTest, StreamsAndSlowClientsNeverHoldUpACommand) {
  start();
  // The unfinished requests name the bridge's own address, as another Host would be answered with
  // 403 and not test a held connection.
  const std::string host = "Host: " + address.substr(7, address.size() - 8) + "\r\n";
  struct Kind {
    const char* name;
    std::string request;
  };
  const std::vector<Kind> kinds = {
      {"event streams", "GET /events HTTP/1.1\r\n" + host + "\r\n"},
      {"silent clients", ""},
      {"half a request", "POST /invoke/get_state HTTP/1.1\r\n" + host},
      {"half a body", "POST /invoke/get_state HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{"},
  };
  const int port = std::stoi(address.substr(17));
  // Keeps every connection open to the end of the test, so the load adds up: 64, 128, 192, then
  // 256 when the last kind is checked.
  std::vector<std::unique_ptr<test::RawConnection>> open;
  for (const auto& k : kinds) {
    for (int i = 0; i < 64; ++i) {
      open.push_back(std::make_unique<test::RawConnection>(port, k.request));
      ASSERT_TRUE(open.back()->connected()) << k.name;
    }
    SCOPED_TRACE(std::string("after 64 more ") + k.name);
    auto c = client();
    // Shorter than the usual 30 seconds, so that an answer that is merely late fails too.
    c.set_read_timeout(4, 0);
    auto r = c.Post("/invoke/get_state", "{}", "application/json");
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(json::parse(r->body)["ok"], true);
  }
}

// The largest command the page sends (2000 long paths) is taken whatever the body's type says;
// a body nested past the limit is refused as not JSON.
TEST_F(BridgeTest, LargeBodiesOfAnyTypeAndDeepBodies) {
  start();
  std::string component(200, 'x');
  json paths = json::array();
  for (int i = 0; i < 2000; ++i) {
    std::string p = "/missing";
    for (int k = 0; k < 20; ++k) p += "/" + component;
    paths.push_back(p + std::to_string(i) + ".png");
  }
  const std::string body = json{{"paths", paths}}.dump();
  // Each path has 8 + 20 * 201 = 4028 characters before its number and ending, so 2000 of them
  // pass 8 million bytes.
  ASSERT_GT(body.size(), 8000000u);
  for (const char* type : {"application/json", "application/x-www-form-urlencoded", "text/plain"}) {
    SCOPED_TRACE(type);
    auto r = client().Post("/invoke/probe_files", body, type);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // Paths that don't exist are left out of the result and are no error.
    EXPECT_EQ(json::parse(r->body), (json{{"ok", true}, {"value", json::array()}}));
  }
  // The brackets balance, so the text is well-formed JSON and only its depth can get it refused.
  auto deep = client().Post("/invoke/get_state", std::string(200000, '[') + std::string(200000, ']'),
                            "application/json");
  ASSERT_TRUE(deep);
  EXPECT_EQ(json::parse(deep->body), (json{{"ok", false}, {"error", "The arguments are not JSON."}}));
  // Nothing at all is an empty argument object.
  auto empty = client().Post("/invoke/get_state", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::parse(empty->body)["ok"], true);
}

TEST_F(BridgeTest, AnswersOnlyItsOwnAddress) {
  start();
  std::string port = address.substr(17, address.size() - 18);  // "http://127.0.0.1:" PORT "/"
  // Gives -1 when no answer came, so a dropped connection can't pass for a 403. The POST body is a
  // valid settings patch: if a refused save_settings were carried out after all, it would leave
  // the settings.json that the last check looks for.
  auto status = [&](const char* method, const char* path, httplib::Headers headers) {
    auto c = client();
    auto r = std::string(method) == "GET" ? c.Get(path, headers)
                                          : c.Post(path, headers, R"({"patch":{"theme":"dark"}})",
                                                   "application/json");
    return r ? r->status : -1;
  };
  EXPECT_EQ(status("POST", "/invoke/get_state", {}), 200);
  EXPECT_EQ(status("POST", "/invoke/get_state", {{"Host", "localhost:" + port}}), 200);
  EXPECT_EQ(status("POST", "/invoke/get_state", {{"Origin", "http://127.0.0.1:" + port}}), 200);
  EXPECT_EQ(status("GET", "/index.html", {{"Host", "LocalHost:" + port}}), 200);
  struct Case {
    const char* method;
    const char* path;
    httplib::Headers headers;
  };
  // Each case sets one header and leaves the other as the client sends it, so each check is tried
  // alone. The Origin that merely begins with the right address shows that a prefix match is not
  // enough, and port 1 that the port counts as well as the name.
  for (const Case& c : {
           Case{"POST", "/invoke/save_settings", {{"Origin", "https://evil.example"}}},
           Case{"POST", "/invoke/save_settings", {{"Origin", "null"}}},
           Case{"POST", "/invoke/save_settings", {{"Origin", "http://127.0.0.1:" + port + ".evil.example"}}},
           Case{"POST", "/invoke/save_settings", {{"Host", "evil.example:" + port}}},  // a rebound name
           Case{"POST", "/invoke/save_settings", {{"Host", "127.0.0.1:1"}}},
           Case{"GET", "/events", {{"Origin", "http://evil.example"}}},
           Case{"GET", "/invoke/history_list", {{"Host", "evil.example"}}},
           Case{"POST", "/test/answer/pick_files", {{"Origin", "http://localhost:1"}}},
       }) {
    // Reads the first header, so a case needs at least one.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.headers.begin()->second);
    EXPECT_EQ(status(c.method, c.path, c.headers), 403);
  }
  // Nothing reached the command table.
  EXPECT_FALSE(fs::exists(dir / "appdata" / "Pictrel" / "settings.json"));
}

}  // namespace
}  // namespace pxl
