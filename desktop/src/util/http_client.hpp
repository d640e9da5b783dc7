// The shared HTTP client (libcurl): every network request of the program goes through it.
// GET only, redirects followed, TLS always verified, the body handed over chunk by chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pxl {

// The final response's status line and declared size.
struct HttpHead {
  long status = 0;
  std::string reason;  // the standard reason phrase of `status` ("Not Found"), "" when unknown
  std::optional<uint64_t> content_length;
};

struct HttpOptions {
  // Limit for the whole request, body included; none when empty.
  std::optional<std::chrono::seconds> total_limit;
};

// How a streamed request ended when the transport did not fail.
struct HttpOutcome {
  HttpHead head;
  // A callback asked to stop; the caller knows why.
  bool stopped = false;
  // The server closed the connection cleanly before the declared Content-Length was reached.
  bool cut_short = false;
};

// The whole body in memory.
struct HttpBody {
  HttpHead head;
  std::string body;
};

// Called once with the final response's head, before its first chunk (or at the end when the
// body is empty). Returning false stops the request.
using HttpHeadHandler = std::function<bool(const HttpHead&)>;
// Called for each piece of the body, in order. Returning false stops the request.
using HttpChunkHandler = std::function<bool(std::string_view)>;

class HttpClient {
 public:
  // Initialises the transport; the error text is the client's own.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create();
  ~HttpClient();

  // Sends GET with the program's User-Agent. The error is the client's text for a transport
  // failure (cannot connect, TLS refused, time limit, connection broken mid-body).
  std::expected<HttpOutcome, std::string> get(const std::string& url, const HttpOptions& options,
                                               const HttpHeadHandler& on_head,
                                               const HttpChunkHandler& on_chunk) const;

  // GET with the body collected in memory, whatever the status. A body cut short counts as a
  // transport failure here.
  std::expected<HttpBody, std::string> get_body(const std::string& url,
                                                const HttpOptions& options = {}) const;

  // Trusts the certificate authorities in `pem_file` in addition to the system's. Only test
  // hosts call this, to reach their own servers on 127.0.0.1.
  void trust_extra_ca(const std::string& pem_file);

 private:
  HttpClient() = default;
  std::string extra_ca() const;

  mutable std::mutex mu_;
  std::string extra_ca_;
};

// The standard reason phrase of an HTTP status code, "" when the code has none.
std::string_view http_reason_phrase(long status);

}  // namespace pxl
