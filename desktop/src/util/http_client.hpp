// The shared HTTP client (libcurl): every network request of the program goes through it.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace pxl {

class HttpClient {
 public:
  // Initialises the transport; the error text is the client's own.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create();
  ~HttpClient();

 private:
  HttpClient() = default;
};

}  // namespace pxl
