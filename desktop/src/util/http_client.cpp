// libcurl set-up; requests are added by the network features that use them.
#include "util/http_client.hpp"

#include <curl/curl.h>

namespace pxl {

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
  return std::shared_ptr<HttpClient>(new HttpClient());
}

HttpClient::~HttpClient() = default;

}  // namespace pxl
