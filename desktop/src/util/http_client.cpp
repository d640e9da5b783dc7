// GET over libcurl: one easy handle per request, so requests on different threads never share
// transport state. The head is reported lazily, at the first body byte or at the end.
#include "util/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "platform/process_names.hpp"

namespace pxl {
namespace {

// A transfer that moves less than one byte per second for this long is given up, so a server
// that stops answering never holds a check or an install forever.
constexpr long STALL_SECONDS = 120;
// Never reserve more than this up front, whatever a server announces.
constexpr uint64_t MAX_RESERVE = 256ull << 20;

// What the write callback needs during one request. It lives on the stack of get and only borrows
// the handlers, so it must not outlive that call. After the transfer, head_sent tells whether the
// head was already reported, and stopped tells a caller's refusal from a transport error.
struct Transfer {
  CURL* curl = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  const HttpChunkHandler* on_chunk = nullptr;
  HttpHead head;
  bool head_sent = false;
  bool stopped = false;
};

void read_head(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl also gives -1 for an unknown size, so content_length then stays empty, while a
  // declared length of 0 is kept as 0.
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.head.status = status;
  t.head.reason = std::string(http_reason_phrase(status));
  if (length >= 0) t.head.content_length = static_cast<uint64_t>(length);
}

// Reports the head once; false when the caller asked to stop.
bool send_head(Transfer& t) {
  if (t.head_sent) return true;
  // Set before the handler runs, so the call at the end of the request does not report the head a
  // second time.
  t.head_sent = true;
  read_head(t);
  // An empty std::function counts as consent; calling it would throw.
  if (*t.on_head && !(*t.on_head)(t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

// libcurl calls this for each piece of the body. It does not pass on the bodies of redirects it
// follows, so the first piece already belongs to the final response. Returning fewer bytes than
// were offered makes the transfer fail with a write error, which is how a refusal by either
// handler ends the request.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!send_head(t)) return 0;
  if (*t.on_chunk && !(*t.on_chunk)(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
  // The static local runs the global setup once, however many clients are created; later calls see
  // the first result again, a failure included.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<HttpClient>(new HttpClient());
}

HttpClient::~HttpClient() = default;

void HttpClient::trust_extra_ca(const std::string& pem_file) {
  std::lock_guard lock(mu_);
  extra_ca_ = pem_file;
}

// Returns a copy made under the lock, so a running request keeps its own text while another thread
// changes the setting.
std::string HttpClient::extra_ca() const {
  std::lock_guard lock(mu_);
  return extra_ca_;
}

std::expected<HttpOutcome, std::string> HttpClient::get(const std::string& url,
                                                         const HttpOptions& options,
                                                         const HttpHeadHandler& on_head,
                                                         const HttpChunkHandler& on_chunk) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("The network client could not start."));
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.curl = curl;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, platform::USER_AGENT);
  // libcurl may otherwise use signals to time out name lookups, which can crash a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Other schemes libcurl may support, such as file, are refused.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // An encrypted request is never redirected to an unencrypted address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                   url.starts_with("https://") ? "https" : "http,https");
  // The first setting checks the certificate's chain, the second that the certificate names the
  // host asked for; neither covers the other.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = extra_ca();
  if (!ca.empty()) {
    // The extra authority replaces the bundle file; the system's certificate folder stays.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // libcurl may be built without a default certificate folder, so the path is set only when it
    // reports one.
    if (info != nullptr && info->capath != nullptr) {
      curl_easy_setopt(curl, CURLOPT_CAPATH, info->capath);
    }
  }
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
  // Left unset, libcurl applies no limit to the whole request, so a long download may go on as
  // long as bytes keep moving.
  if (options.total_limit) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.total_limit->count()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  // Blocks until the transfer ends; the handlers run inside this call, on the calling thread.
  CURLcode rc = curl_easy_perform(curl);
  // When the connection closed before the first body byte, on_write never ran and the head is
  // still unread. The branches below need its content_length to tell a short body from a broken
  // connection.
  if (!t.head_sent && rc == CURLE_PARTIAL_FILE) read_head(t);
  std::expected<HttpOutcome, std::string> result;
  // Tested first, because a refusal also leaves an error code in rc.
  if (t.stopped) {
    result = HttpOutcome{t.head, true, false};
  } else if (rc == CURLE_OK) {
    // Reports the head of an empty body, for which on_write never ran, and does nothing otherwise.
    // The handler can still refuse here, so stopped is read only afterwards.
    send_head(t);
    result = HttpOutcome{t.head, t.stopped, false};
  } else if (rc == CURLE_PARTIAL_FILE && t.head.content_length) {
    // A clean close before the declared length is a short body for the caller to judge; without
    // a declared length (an unfinished chunked body) it is a broken connection.
    send_head(t);
    result = HttpOutcome{t.head, t.stopped, !t.stopped};
  } else {
    // The buffer holds the more detailed text, but libcurl may leave it empty, and then the
    // general text for the code is used.
    result = std::unexpected(errbuf[0] != '\0' ? std::string(errbuf)
                                               : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_cleanup(curl);
  return result;
}

std::expected<HttpBody, std::string> HttpClient::get_body(const std::string& url,
                                                          const HttpOptions& options) const {
  HttpBody out;
  auto done = get(
      url, options,
      [&](const HttpHead& head) {
        // Only a head start for the string: a declared 300 MiB reserves 256 MiB, and append grows
        // it further if the bytes really come.
        if (head.content_length) out.body.reserve(std::min(*head.content_length, MAX_RESERVE));
        return true;
      },
      [&](std::string_view chunk) {
        out.body.append(chunk);
        return true;
      });
  if (!done) return std::unexpected(done.error());
  // Neither handler above refuses, so a short body is the one unfinished outcome left to turn into
  // an error.
  if (done->cut_short) return std::unexpected(std::string("The connection closed too early."));
  out.head = done->head;
  return out;
}

// The views point at string literals and stay valid for the whole run. A code without an entry,
// such as 299, or the 0 libcurl gives when no response came, yields an empty text.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace pxl
