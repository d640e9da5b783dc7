// The "pxl" URI scheme: the page's files served from the bytes compiled into the program,
// with an explicit Content-Security-Policy. No file is read from disk and no port is opened.
#include <algorithm>
#include <cctype>

#include "assets/assets.hpp"
#include "shell/shell_internal.hpp"

namespace pxl::shell {
namespace {

// Answers the web view's requests for the page's files and works out the policy sent with them.
// register_asset_scheme ties on_request to the web context; on_request checks the address, looks
// up the path and ends the request with a 200 response or an error. The usual policy comes ready
// from the window's context, where build_context put it, so the window must be set before a
// request can succeed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A CSP hash source is the base64 of the raw digest, not of its hex text: 32 bytes become 44
// characters.
std::string sha256_base64(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  // Goes in as the room in `digest` and comes back as the number of bytes written.
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = b64;
  g_free(b64);
  return out;
}

void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  Window* w = window();
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!w || !uri.starts_with(std::string(ORIGIN) + "/")) return fail(request, "Not found");
  std::string path = webkit_uri_scheme_request_get_path(request);
  GBytes* bytes = nullptr;
  std::string type;
  std::string csp = w->context->csp;
#ifdef PXL_TEST_HOOKS
  if (test_assets_enabled()) {
    // A miss in the test folder is final; the compiled-in files are not tried.
    if (!test_asset(path, &bytes, &type)) return fail(request, "Not found");
    if (type.starts_with("text/html")) {
      gsize size = 0;
      auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      // The page from the folder has its own inline scripts, so the digests of the compiled-in
      // page would not fit.
      csp = content_security_policy(std::string_view(data, size));
    }
  }
#endif
  if (!bytes) {
    auto asset = find_asset(path);
    if (!asset) return fail(request, "Not found");
    // Points at the asset's bytes without copying them, so they must outlive the response.
    bytes = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
    type = asset->content_type;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Setting headers replaces the content type given above, so it is repeated here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes over the headers, so they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::string content_security_policy(std::string_view html) {
  std::string scripts = "'self'";
  // Lowering byte by byte keeps the length, so offsets found here also hold in `html`, whose
  // original letters must be hashed.
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    std::string_view tag(low.data() + pos, tag_end - pos);
    if (tag.find(" src") == std::string_view::npos) {
      // For "<script>a()</script>", tag_end is 7 and close is 11, so the 3 characters from 8 on,
      // "a()", are hashed.
      scripts += " 'sha256-" + sha256_base64(html.substr(tag_end + 1, close - tag_end - 1)) + "'";
    }
    pos = close;
  }
  return "default-src 'none'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:;"
         " connect-src 'none'; media-src 'self' data: blob:; object-src 'none'; frame-src 'none';"
         " base-uri 'none'; form-action 'none'";
}

void register_asset_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, SCHEME, on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
}

}  // namespace pxl::shell
