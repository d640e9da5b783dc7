// Local servers for network tests: plain HTTP or HTTPS with a certificate authority made for
// this test run, bound to 127.0.0.1 only, recording the requests they receive.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.hpp"
#include "test_support.hpp"

namespace pxl::test {

struct TestTls {
  fs::path ca;    // the authority's certificate, for HttpClient::trust_extra_ca
  fs::path cert;  // the server's certificate for 127.0.0.1, signed by the authority
  fs::path key;
};

// Made once per test run with openssl.
inline const TestTls& test_tls() {
  static const TestTls tls = [] {
    fs::path d = make_temp_dir();
    auto run = [&](const std::string& cmd) {
      std::string full = "cd '" + d.string() + "' && " + cmd + " >/dev/null 2>&1";
      if (std::system(full.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
    };
    write_file(d / "server.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Pictrel Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1");
    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile server.ext");
    return TestTls{d / "ca.pem", d / "server.pem", d / "server.key"};
  }();
  return tls;
}

struct SeenRequest {
  std::string path;
  std::string query;  // decoded parameters joined as k=v&...
  std::string user_agent;
};

// An HTTP(S) server on 127.0.0.1 running on its own thread until destroyed.
class LocalServer {
 public:
  explicit LocalServer(bool tls = false) {
    if (tls) {
      const auto& t = test_tls();
      server_ = std::make_unique<httplib::SSLServer>(platform::path_bytes(t.cert).c_str(),
                                                     platform::path_bytes(t.key).c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    scheme_ = tls ? "https" : "http";
    // Recorded before the handler runs, so a finished client always sees its request listed.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      SeenRequest seen{req.path, "", req.get_header_value("User-Agent")};
      for (auto& [k, v] : req.params) {
        if (!seen.query.empty()) seen.query += "&";
        seen.query += k + "=" + v;
      }
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~LocalServer() {
    server_->stop();
    thread_.join();
  }
  httplib::Server& http() { return *server_; }
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count(const std::string& path) {
    size_t n = 0;
    for (auto& r : seen()) n += r.path == path;
    return n;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace pxl::test
