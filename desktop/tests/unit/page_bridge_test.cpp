// The page's side of the window, without a window: the messages it sends, the events it hears
// (held until it listens, in order, batched), and how its files are served.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "page/page_bridge.hpp"
#include "page/page_channels.hpp"
#include "page/page_policy.hpp"
#include "util/json_file.hpp"

namespace pxl::page {
namespace {

using nlohmann::json;

// Collects each batch in the order the channels hand it over, as channel name and parsed payload.
// The payload goes through json::parse, which throws on text that is not JSON, so each delivery is
// also checked for being well formed. The lambda captures `this`, so an instance has to stay where
// it was built.
struct Delivered {
  std::vector<std::pair<std::string, json>> batches;
  PageChannels channels{[this](const std::string& c, const std::string& a) {
    batches.emplace_back(c, json::parse(a));
  }};
};

TEST(PageChannels, PxlEventsWaitForTheListenerOtherChannelsOnlyReachOneThatListens) {
  Delivered d;
  d.channels.deliver("pxl", {R"({"n":1})", R"({"n":2})"});
  d.channels.deliver("drag-enter", {"{}"});
  EXPECT_TRUE(d.batches.empty());
  d.channels.listen("pxl");
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_EQ(d.batches[0].second, json::parse(R"([{"n":1},{"n":2}])"));
  d.channels.deliver("pxl", {R"({"n":3})"});
  d.channels.listen("drag-enter");
  d.channels.deliver("drag-enter", {"{}"});
  // Three, not four: the held pxl pair, the live pxl event and the second drag-enter. The
  // drag-enter sent before anyone listened is gone, not held.
  ASSERT_EQ(d.batches.size(), 3u);
  EXPECT_EQ(d.batches[1].second, json::parse(R"([{"n":3}])"));
  EXPECT_EQ(d.batches[2].first, "drag-enter");
  // A new document: events wait again until it listens.
  d.channels.reset();
  d.channels.deliver("pxl", {R"({"n":4})"});
  // The count stays at three because reset() also forgets that pxl was listening, so this event
  // waits like the first two did.
  EXPECT_EQ(d.batches.size(), 3u);
  d.channels.listen("pxl");
  EXPECT_EQ(d.batches.back().second, json::parse(R"([{"n":4}])"));
}

TEST(PageChannels, APageThatNeverListensHoldsABoundedBacklog) {
  Delivered d;
  // Each event is the JSON text 0, so the joined batch parses as an array. As they are all alike,
  // the test fixes how many survive, not which ones.
  std::vector<std::string> many(PageChannels::MAX_WAITING + 500, "0");
  d.channels.deliver("pxl", many);
  d.channels.listen("pxl");
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_EQ(d.batches[0].second.size(), PageChannels::MAX_WAITING);
}

TEST(Outbox, KeepsTheOrderOfWorkAndEventsAndBatchesRunsOfEvents) {
  // Atomic because the threads further down post at the same time. The log needs no lock: it is
  // touched by this thread and by callbacks that the test expects to have run by the time drain()
  // returns.
  std::atomic<int> wakes = 0;
  std::vector<std::string> log;
  Outbox box([&] { ++wakes; },
             [&](const std::vector<std::string>& events) {
               std::string batch = "events:";
               for (const auto& e : events) batch += e;
               log.push_back(batch);
             });
  box.post_event("a");
  box.post_event("b");
  box.post([&] { log.push_back("work"); });
  box.post_event("c");
  EXPECT_EQ(wakes, 1);  // one wake for the whole burst
  box.drain();
  // Work posted between events ends the current run: a and b join into one batch, and c starts a
  // new one, although all four posts wait for the same drain.
  EXPECT_EQ(log, (std::vector<std::string>{"events:ab", "work", "events:c"}));
  // From other threads: everything arrives, each thread's posts in its own order.
  log.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads may
    // still be running.
    threads.emplace_back([&box, t] {
      for (int i = 0; i < 100; ++i)
        box.post_event(std::to_string(t) + ":" + std::to_string(i) + ",");
    });
  }
  // Joining before the drain puts all 400 events in the queue first. With no work between them
  // they form a single run, hence the one log entry expected below.
  for (auto& th : threads) th.join();
  box.drain();
  ASSERT_EQ(log.size(), 1u);
  for (int t = 0; t < 4; ++t) {
    size_t last = 0;
    for (int i = 0; i < 100; ++i) {
      // The closing comma makes each search exact: without it "1:1" would also match the start of
      // "1:10,".
      size_t at = log[0].find(std::to_string(t) + ":" + std::to_string(i) + ",");
      ASSERT_NE(at, std::string::npos);
      // Not strictly greater, because one thread's first event sits at position 0, where `last`
      // starts.
      EXPECT_GE(at, last);
      last = at;
    }
  }
}

// Writes each call down as its kind and argument in one list, so a case can compare both what the
// host was told and that it was told nothing else.
class RecordingHost : public PageHost {
 public:
  void window_action(const std::string& a) override { calls.push_back("window " + a); }
  void background(const std::string& c) override { calls.push_back("background " + c); }
  void invoked(const std::string& n) override { calls.push_back("invoked " + n); }
  std::vector<std::string> calls;
};

TEST(PageMessages, EachKindOfMessageDoesItsOneThingAndIsAnswered) {
  CommandTable commands;
  // A sync command, so its answer is expected by the time handle_message returns; the loop below
  // reads it without waiting. The declared text argument is what makes the case with the number 5
  // fail.
  commands.add("echo", {CommandKind::sync,
                        {{"text", ArgType::text}},
                        [](AppState&, const json& a) -> CommandResult { return a["text"]; }});
  AppState app;
  // A null `answer` stands for the plain success reply, {"ok":true,"value":null}, which the loop
  // fills in. `calls` lists what the host must have heard, and empty means nothing.
  struct Case {
    std::string message;
    json answer;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {R"({"op":"invoke","name":"echo","args":{"text":"hi"}})",
       {{"ok", true}, {"value", "hi"}},
       {"invoked echo"}},
      // A command's own failure text (here: its argument check) comes back as the error.
      {R"({"op":"invoke","name":"echo","args":{"text":5}})", {{"ok", false}}, {"invoked echo"}},
      {R"({"op":"window","action":"minimize"})", nullptr, {"window minimize"}},
      {R"({"op":"background","colour":"#0c0a14"})", nullptr, {"background #0c0a14"}},
      {R"({"op":"listen","channel":"window"})", nullptr, {}},
      // Malformed: answered, nothing done.
      {R"({"op":"invoke","name":7})", nullptr, {}},
      {R"({"op":"window","action":["close"]})", nullptr, {}},
      {R"(["op","invoke"])", nullptr, {}},
      {"not json", nullptr, {}},
  };
  // Channels and host are new for each message, so nothing recorded for one case can leak into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Delivered d;
    RecordingHost host;
    std::vector<std::string> answers;
    handle_message(c.message, app, commands, d.channels, host,
                   [&](std::string text) { answers.push_back(std::move(text)); });
    ASSERT_EQ(answers.size(), 1u);
    json expected = c.answer.is_null() ? json{{"ok", true}, {"value", nullptr}} : c.answer;
    json got = json::parse(answers[0]);
    // For a failure only the shape is fixed: ok is false and the error text is not empty. The
    // wording may change without breaking this test.
    if (!expected["ok"].get<bool>()) {
      EXPECT_FALSE(got["ok"].get<bool>());
      EXPECT_FALSE(got["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(host.calls, c.calls);
  }
  // A listen message subscribes the page: its waiting events follow.
  Delivered d;
  RecordingHost host;
  d.channels.deliver("pxl", {"1"});
  handle_message(R"({"op":"listen","channel":"pxl"})", app, commands, d.channels, host,
                 [](std::string) {});
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_TRUE(d.channels.listening("pxl"));
}

TEST(PagePolicy, InlineScriptsAreAllowedByTheirDigestAndNothingElseRuns) {
  const std::string html =
      "<html><head><SCRIPT>document.documentElement.dataset.theme='dark';</SCRIPT>"
      "<script src=\"app.js\"></script></head></html>";
  std::string csp = content_security_policy(html);
  // The digest covers the exact text between the inline script's tags, so editing that script here
  // means computing a new one. The upper-case SCRIPT tag has to be recognised too. The semicolon
  // right after the digest shows that app.js adds no entry of its own; 'self' covers it.
  EXPECT_NE(csp.find("script-src 'self' 'sha256-IL7rwv2VOjU6vInkRwJTvFERJLVY80azmQFKaT/moJg=';"),
            std::string::npos)
      << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'none'"), std::string::npos);
  auto headers = asset_headers("text/html", csp);
  // Headers are read by position: the content type comes first and the policy second.
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
  EXPECT_EQ(headers[1].second, csp);
}

TEST(PagePolicy, EachThemeChoiceHasThePagesOwnBackground) {
  struct Case {
    std::string choice;
    bool system_dark;
    Rgb colour;
  };
  // The system's dark setting counts for "system" alone: "light" stays light with it on, and
  // "dark" stays dark with it off. An unknown choice gets the light background even on a dark
  // system.
  for (const Case& c :
       {Case{"light", true, {0xf6, 0xf4, 0xfd}}, Case{"dark", false, {0x0c, 0x0a, 0x14}},
        Case{"ocean", false, {0x06, 0x11, 0x1f}}, Case{"system", true, {0x0c, 0x0a, 0x14}},
        Case{"system", false, {0xf6, 0xf4, 0xfd}}, Case{"nonsense", true, {0xf6, 0xf4, 0xfd}}}) {
    Rgb got = theme_background(c.choice, c.system_dark);
    EXPECT_EQ(std::tie(got.r, got.g, got.b), std::tie(c.colour.r, c.colour.g, c.colour.b))
        << c.choice;
  }
}

TEST(PageBridgeScript, CarriesTheWindowsTransportAndOnlyAKnownTheme) {
  // The second argument picks the rendering word: true gives 'software', false gives 'gpu', as the
  // second call shows.
  std::string script = bridge_script("  const post = (m) => TRANSPORT(m);\n", true, "dark");
  EXPECT_NE(script.find("const post = (m) => TRANSPORT(m);"), std::string::npos);
  EXPECT_NE(script.find("rendering: 'software'"), std::string::npos);
  EXPECT_NE(script.find("theme: 'dark'"), std::string::npos);
  // An unknown theme is replaced by an empty text as a whole, so its quotes never get to end the
  // string in the script.
  std::string hostile = bridge_script("", false, "x'; alert(1); '");
  EXPECT_NE(hostile.find("theme: ''"), std::string::npos);
  EXPECT_EQ(hostile.find("alert"), std::string::npos);
  EXPECT_NE(hostile.find("rendering: 'gpu'"), std::string::npos);
}

}  // namespace
}  // namespace pxl::page
