// The "pxl" URI scheme: the page's files served from the bytes compiled into the program,
// with an explicit Content-Security-Policy. No file is read from disk and no port is opened.
#include "assets/assets.hpp"
#include "page/page_policy.hpp"
#include "shell/shell_internal.hpp"

namespace pxl::shell {
namespace {

// Answers the page's requests for its own scheme from memory. register_asset_scheme installs
// on_request, which checks the window and origin, finds the bytes and type for the path, and sends
// them with the headers that page::asset_headers builds from the type and policy. Whatever cannot
// be served ends in fail, so a request is finished exactly once, with a response or an error.
void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  Window* w = window();
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The window must exist because its context supplies the policy below. The added slash stops a
  // longer host that merely begins with ORIGIN from matching.
  if (!w || !uri.starts_with(std::string(ORIGIN) + "/")) return fail(request, "Not found");
  std::string path = webkit_uri_scheme_request_get_path(request);
  GBytes* bytes = nullptr;
  std::string type;
  std::string csp = w->context->csp;
#ifdef PXL_TEST_HOOKS
  if (test_assets_enabled()) {
    // With test assets on, a path they lack fails here and does not fall back to the compiled-in
    // files.
    if (!test_asset(path, &bytes, &type)) return fail(request, "Not found");
    if (type.starts_with("text/html")) {
      gsize size = 0;
      auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      csp = page::content_security_policy(std::string_view(data, size));
    }
  }
#endif
  if (!bytes) {
    auto asset = find_asset(path);
    if (!asset) return fail(request, "Not found");
    // Wraps the asset's bytes without copying, so they must outlive the response.
    bytes = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
    type = asset->content_type;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Setting headers replaces the content type given above, so it is repeated among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page::asset_headers(type, csp)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of the headers, so they are not released here, unlike the objects
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, SCHEME, on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
}

}  // namespace pxl::shell
