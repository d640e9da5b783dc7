// Local servers for network tests: plain HTTP or HTTPS with a certificate authority made for
// this test run, bound to 127.0.0.1 only, recording the requests they receive; and raw
// connections that send what a test wants and then nothing.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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
  fs::path ca;     // the authority's certificate, for HttpClient::trust_extra_ca
  fs::path cert;   // the server's certificate for "localhost", signed by the authority
  fs::path key;
  fs::path other;  // an authority that signed nothing here: trusting it alone trusts no server
};

namespace tls_detail {

// A version 3 certificate for `name` (Wine's Schannel, over GnuTLS, refuses extensions in an
// older one) with `extensions`, signed by `issuer` (itself when null).
inline X509* certificate(EVP_PKEY* key, const char* name, long serial,
                         std::initializer_list<std::pair<int, const char*>> extensions,
                         X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error(std::string("certificate extension ") + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    throw std::runtime_error("certificate not signed");
  }
  return x;
}

inline void write_pem(const fs::path& file, X509* cert, EVP_PKEY* key) {
  BIO* out = BIO_new_file(platform::path_bytes(file).c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + platform::path_bytes(file));
  bool ok = cert != nullptr ? PEM_write_bio_X509(out, cert) == 1
                            : PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(out);
  if (!ok) throw std::runtime_error("cannot write " + platform::path_bytes(file));
}

}  // namespace tls_detail

// Made once per test run with OpenSSL's library (no openssl program, which a Windows test could
// not start). The server's certificate names "localhost" and no address: libcurl over Schannel
// matches DNS names only, so servers are reached as https://localhost:PORT on every system.
inline const TestTls& test_tls() {
  static const TestTls tls = [] {
    using tls_detail::certificate;
    const fs::path d = make_temp_dir();
    // The authorities sign with RSA: Wine's certificate chain check now and then refuses a
    // valid ECDSA signature on a certificate (CERT_TRUST_IS_NOT_SIGNATURE_VALID, about one run
    // in a hundred), which an RSA signature, of fixed length, never meets.
    EVP_PKEY* ca_key = EVP_RSA_gen(2048);
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    EVP_PKEY* other_key = EVP_RSA_gen(2048);
    if (ca_key == nullptr || server_key == nullptr || other_key == nullptr) {
      throw std::runtime_error("no key made");
    }
    const std::initializer_list<std::pair<int, const char*>> authority = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,keyCertSign,cRLSign"},
        {NID_subject_key_identifier, "hash"}};
    X509* ca = certificate(ca_key, "Pictrel Test CA", 1, authority);
    X509* other = certificate(other_key, "Pictrel Other Test CA", 2, authority);
    X509* server = certificate(server_key, "localhost", 3,
                               {{NID_subject_alt_name, "DNS:localhost"},
                                {NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_authority_key_identifier, "keyid:always"}},
                               ca, ca_key);
    TestTls made{d / "ca.pem", d / "server.pem", d / "server.key", d / "other.pem"};
    tls_detail::write_pem(made.ca, ca, nullptr);
    tls_detail::write_pem(made.cert, server, nullptr);
    tls_detail::write_pem(made.key, nullptr, server_key);
    tls_detail::write_pem(made.other, other, nullptr);
    for (X509* x : {ca, other, server}) X509_free(x);
    for (EVP_PKEY* k : {ca_key, server_key, other_key}) EVP_PKEY_free(k);
    return made;
  }();
  return tls;
}

// The User-Agent the program names itself with on this system.
#ifdef _WIN32
inline constexpr const char* EXPECTED_USER_AGENT = "Pictrel/1.0.0 (Windows)";
#else
inline constexpr const char* EXPECTED_USER_AGENT = "Pictrel/1.0.0 (Linux)";
#endif

// Wine leaves the server's certificate unchecked when libcurl leaves the check to Schannel
// (no CURLOPT_CAINFO, so the system's own store would decide); Windows refuses an authority
// its store does not hold.
inline constexpr const char* WINE_TRUSTS_EVERY_SERVER =
    "Wine's Schannel accepts any server certificate when no authority file is given (Windows "
    "checks it against the system's store); an authority other than the server's is refused "
    "under Wine as well, and that is checked";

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
  // An HTTPS server by the name its certificate gives, a plain one by its address.
  std::string base() const {
    return scheme_ + (scheme_ == "https" ? "://localhost:" : "://127.0.0.1:") + std::to_string(port_);
  }
  int port() const { return port_; }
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

// A connection to 127.0.0.1:`port` that sends `request` (maybe nothing, maybe half a request)
// and then stays open without reading until it is destroyed. The socket calls are the system's
// (winsock on Windows), where httplib's client would always finish its request.
class RawConnection {
 public:
  RawConnection(int port, const std::string& request) {
#ifdef _WIN32
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ == INVALID_SOCKET ||
        ::connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close();
      return;
    }
#ifdef _WIN32
    const int flags = 0;  // Windows raises no signal on a closed connection
#else
    const int flags = MSG_NOSIGNAL;
#endif
    if (!request.empty()) (void)::send(socket_, request.data(), int(request.size()), flags);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    close();
#ifdef _WIN32
    if (started_) WSACleanup();
#endif
  }
  bool connected() const { return socket_ != INVALID_SOCKET; }

 private:
  void close() {
    if (socket_ == INVALID_SOCKET) return;
#ifdef _WIN32
    ::closesocket(socket_);
#else
    ::close(socket_);
#endif
    socket_ = INVALID_SOCKET;
  }
  socket_t socket_ = INVALID_SOCKET;  // httplib's name for the system's socket type
#ifdef _WIN32
  bool started_ = false;
#endif
};

}  // namespace pxl::test
