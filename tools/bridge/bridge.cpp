// pictrel-bridge: the back end without the window, for browser and outside tests. It runs the
// program's command table and event sink over loopback HTTP:
//   POST /invoke/<command>  body: JSON arguments -> {"ok":true,"value":...} | {"ok":false,"error":"..."}
//   GET  /events            text/event-stream, one "data: <payload>" per event of the "pxl" channel
//   GET  /<file>            the page's embedded files
// Test-only controls stand in for what a person does in the window:
//   POST /test/answer/pick_files     body: JSON array of paths, the next file/folder picker's answer
//   POST /test/answer/choose_folder  body: JSON text or null, the next folder dialog's answer
//   GET  /test/launched              JSON array of the programs started (open_path, open_url)
// Test-only environment, read here and never by the program itself:
//   PXL_TEST_RELEASE_KEY  public key (base64) that update and engine manifests are checked with
//   PXL_TEST_CA_FILE      a certificate authority (PEM) trusted besides the system's
// Unless the test names its own servers, every address the back end would contact points at a
// closed port on 127.0.0.1, so a test never reaches the internet.
// It binds 127.0.0.1 only, answers only requests whose Host is its own address (127.0.0.1:PORT or
// localhost:PORT) and that carry no Origin of another site, and prints one line, its address,
// once it accepts connections.
// Every connection has a thread of its own (up to MAX_CONNECTIONS at once), so event streams and
// idle or slow clients never hold up a command; a command body may be as large as the largest
// command the page sends, whatever its content type.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "assets/assets.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "platform/env.hpp"
#include "util/release_key.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"

namespace {

using nlohmann::json;

// More connections than this wait to be accepted until one ends.
constexpr size_t MAX_CONNECTIONS = 512;
// Connections the system holds for us until they are accepted (the library asks for 5, so a
// burst of clients would wait for their connection attempts to be repeated).
constexpr int LISTEN_BACKLOG = 512;
// The largest command the page sends: probe_files or convert with 2000 paths of up to 4096 bytes,
// each byte that is not UTF-8 spelt as a 4-byte character, and JSON's escapes.
constexpr size_t MAX_BODY_BYTES = size_t(64) << 20;

// Runs each connection on a thread of its own instead of a fixed pool, where a few long-lived
// streams or silent clients would leave no worker for the next command.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto s = state_;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->running < MAX_CONNECTIONS; });
      ++s->running;
    }
    std::thread([s, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // One connection's fault ends only that connection.
      }
      std::lock_guard lock(s->mu);
      --s->running;
      s->cv.notify_all();
    }).detach();
  }
  // Connections end on their own; the process ends with the server.
  void shutdown() override {}

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Fans events out to every connected /events stream.
class BroadcastSink : public pxl::EventSink {
 public:
  struct Subscriber {
    std::deque<std::string> queue;
  };

  void push(const json& payload) override {
    std::string line = "data: " + pxl::to_compact_json(payload) + "\n\n";
    std::lock_guard lock(mu_);
    for (auto& s : subs_) s.queue.push_back(line);
    cv_.notify_all();
  }

  std::list<Subscriber>::iterator subscribe() {
    std::lock_guard lock(mu_);
    subs_.emplace_back();
    return std::prev(subs_.end());
  }

  void unsubscribe(std::list<Subscriber>::iterator it) {
    std::lock_guard lock(mu_);
    subs_.erase(it);
  }

  // Waits up to `timeout` for the subscriber's next event; empty when none came.
  std::string next(std::list<Subscriber>::iterator it, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !it->queue.empty(); });
    if (it->queue.empty()) return {};
    std::string line = std::move(it->queue.front());
    it->queue.pop_front();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Subscriber> subs_;
};

// Dialogs answered by the test through /test/answer/...; with no answer queued they act as
// cancelled. Launches are recorded instead of run.
class TestDesktop : public pxl::Desktop {
 public:
  std::vector<std::string> pick_files(bool) override {
    std::lock_guard lock(mu_);
    if (picks_.empty()) return {};
    auto v = std::move(picks_.front());
    picks_.pop_front();
    return v;
  }
  std::optional<std::string> choose_folder(const std::string&) override {
    std::lock_guard lock(mu_);
    if (folders_.empty()) return std::nullopt;
    auto v = std::move(folders_.front());
    folders_.pop_front();
    return v;
  }
  void launch(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu_);
    launched_.push_back(argv);
  }
  void quit(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }

  void queue_pick(std::vector<std::string> v) {
    std::lock_guard lock(mu_);
    picks_.push_back(std::move(v));
  }
  void queue_folder(std::optional<std::string> v) {
    std::lock_guard lock(mu_);
    folders_.push_back(std::move(v));
  }
  json launched() {
    std::lock_guard lock(mu_);
    return launched_;
  }

 private:
  std::mutex mu_;
  std::deque<std::vector<std::string>> picks_;
  std::deque<std::optional<std::string>> folders_;
  std::vector<std::vector<std::string>> launched_;
};

// Only requests meant for this bridge pass: a Host naming it on the loopback address, and no
// Origin of another site. Any web page the developer visits could otherwise post commands to it
// (a browser sends such requests with the page's Origin) or reach it through a rebound name.
bool request_is_ours(const httplib::Request& req, int port) {
  const std::string suffix = ":" + std::to_string(port);
  auto names_us = [&](const std::string& authority) {
    std::string a = pxl::ascii_lower(authority);
    return a == "127.0.0.1" + suffix || a == "localhost" + suffix;
  };
  if (req.get_header_value_count("Host") != 1 || !names_us(req.get_header_value("Host"))) {
    return false;
  }
  if (!req.has_header("Origin")) return true;
  std::string origin = req.get_header_value("Origin");
  return req.get_header_value_count("Origin") == 1 && origin.starts_with("http://") &&
         names_us(origin.substr(7));
}

int usage() {
  std::cerr << "usage: pictrel-bridge [--port N] [--no-setup]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool setup = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--no-setup") {
      setup = false;
    } else {
      return usage();
    }
  }

  for (const char* k : {"PXL_DOWNLOAD_HOST", "PXL_RELEASES_API"}) {
    if (!pxl::platform::env_is_set(k)) pxl::platform::env_set(k, "http://127.0.0.1:9");
  }
  if (auto key = pxl::platform::env_raw("PXL_TEST_RELEASE_KEY")) {
    pxl::use_release_key_for_tests(*key);
  }

  auto sink = std::make_shared<BroadcastSink>();
  auto desktop = std::make_shared<TestDesktop>();
  auto made = pxl::make_app_state(sink, desktop);
  if (!made) {
    std::cerr << made.error() << "\n";
    return 1;
  }
  pxl::AppState app = std::move(*made);
  if (auto ca = pxl::platform::env_raw("PXL_TEST_CA_FILE")) app.http->trust_extra_ca(*ca);
  const pxl::CommandTable table = pxl::build_command_table();

  httplib::Server server;
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  socket_t listening = INVALID_SOCKET;
  server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  server.set_payload_max_length(MAX_BODY_BYTES);

  auto invoke = [&](const std::string& name, const std::string& body) {
    std::optional<json> parsed = body.empty() ? json::object() : pxl::parse_json(body);
    if (!parsed) return json{{"ok", false}, {"error", "The arguments are not JSON."}};
    std::mutex mu;
    std::condition_variable cv;
    std::optional<pxl::CommandResult> result;
    table.dispatch(app, name, *parsed, [&](pxl::CommandResult r) {
      std::lock_guard lock(mu);
      result = std::move(r);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    if (*result) return json{{"ok", true}, {"value", **result}};
    return json{{"ok", false}, {"error", result->error()}};
  };
  // The body is read here whatever its content type: the library's own reading refuses form
  // bodies over 8 KB, and a client that sends JSON under that type is still sending JSON.
  const std::string invoke_route = R"(/invoke/([A-Za-z0-9_]+))";
  server.Post(invoke_route, [&](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& read) {
    std::string body;
    bool whole = read([&](const char* data, size_t len) {
      if (body.size() + len > MAX_BODY_BYTES) return false;
      body.append(data, len);
      return true;
    });
    if (!whole) {
      res.status = 413;
      res.set_content("The command is larger than any the page sends.", "text/plain");
      return;
    }
    res.set_content(pxl::to_compact_json(invoke(req.matches[1], body)), "application/json");
  });
  // Without a body (the library passes those by the reader).
  server.Post(invoke_route, [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(pxl::to_compact_json(invoke(req.matches[1], req.body)), "application/json");
  });

  server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    auto sub = std::make_shared<std::list<BroadcastSink::Subscriber>::iterator>(sink->subscribe());
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sink, sub](size_t, httplib::DataSink& out) {
          std::string line = sink->next(*sub, std::chrono::milliseconds(500));
          if (line.empty()) line = ": keep-alive\n\n";
          return out.write(line.data(), line.size());
        },
        [sink, sub](bool) { sink->unsubscribe(*sub); });
  });

  server.Post("/test/answer/pick_files", [&](const httplib::Request& req, httplib::Response& res) {
    json v = pxl::parse_json(req.body).value_or(nullptr);
    if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const json& p) { return p.is_string(); })) {
      res.status = 400;
      return;
    }
    desktop->queue_pick(v.get<std::vector<std::string>>());
    res.set_content("null", "application/json");
  });
  server.Post("/test/answer/choose_folder", [&](const httplib::Request& req, httplib::Response& res) {
    std::optional<json> parsed = pxl::parse_json(req.body);
    json v = parsed.value_or(nullptr);
    if (!parsed || (!v.is_string() && !v.is_null())) {
      res.status = 400;
      return;
    }
    desktop->queue_folder(v.is_string() ? std::optional<std::string>(v.get<std::string>())
                                        : std::nullopt);
    res.set_content("null", "application/json");
  });
  server.Get("/test/launched", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pxl::to_compact_json(desktop->launched()), "application/json");
  });

  server.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    auto asset = pxl::find_asset(std::string(req.matches[1]));
    if (!asset) {
      res.status = 404;
      return;
    }
    res.set_content(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size(),
                    std::string(asset->content_type).c_str());
    res.set_header("Cache-Control", "no-store");
  });

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : port;
  if (port != 0 && !server.bind_to_port("127.0.0.1", port)) bound = -1;
  if (bound <= 0) {
    std::cerr << "pictrel-bridge: cannot listen on 127.0.0.1\n";
    return 1;
  }
  if (listening != INVALID_SOCKET) ::listen(listening, LISTEN_BACKLOG);
  server.set_pre_routing_handler([bound](const httplib::Request& req, httplib::Response& res) {
    if (request_is_ours(req, bound)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("This bridge answers only its own address on 127.0.0.1.", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  if (setup) pxl::run_setup(app, nullptr);
  std::cout << "http://127.0.0.1:" << bound << "/" << std::endl;
  server.listen_after_bind();
  return 0;
}
