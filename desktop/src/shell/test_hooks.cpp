// Test builds only (PXL_TEST_HOOKS): a page folder instead of the compiled-in page, in-page
// script run over a unix socket, and a trace of start-up milestones. Nothing here exists in a
// release build, and each hook acts only when its variable is set.
#ifdef PXL_TEST_HOOKS

#include <gio/gunixsocketaddress.h>

#include <fstream>

#include "platform/env.hpp"
#include "shell/shell_internal.hpp"

namespace pxl::shell {
namespace {

void write_and_close(GSocketConnection* connection, const std::string& text) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<GSocketConnection*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string text;
  if (!value) {
    text = std::string("ERROR ") + (error ? error->message : "unknown");
    if (error) g_error_free(error);
  } else {
    gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
  }
  write_and_close(connection, text);
}

// Reads the whole script (the client closes its sending side), then runs it as the body of an
// async function in the page, answering with the JSON of its result.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  std::string script;
  char buf[4096];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    script.append(buf, static_cast<size_t>(n));
  }
  g_object_ref(connection);
  Window* w = window();
  if (!w || !w->view) {
    write_and_close(connection, "ERROR no page");
    return TRUE;
  }
  webkit_web_view_call_async_javascript_function(w->view, script.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_script_done, connection);
  return TRUE;
}

}  // namespace

bool test_assets_enabled() { return platform::env_raw("PXL_TEST_UI_DIR").has_value(); }

bool test_asset(const std::string& name, GBytes** bytes, std::string* content_type) {
  std::string file = name.empty() || name == "/" ? "index.html" : name.substr(name[0] == '/');
  if (file.find("..") != std::string::npos) return false;
  std::string path = *platform::env_raw("PXL_TEST_UI_DIR") + "/" + file;
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return false;
  *bytes = g_bytes_new_take(data, size);
  if (file.ends_with(".html")) *content_type = "text/html; charset=utf-8";
  else if (file.ends_with(".js")) *content_type = "text/javascript; charset=utf-8";
  else if (file.ends_with(".css")) *content_type = "text/css; charset=utf-8";
  else if (file.ends_with(".png")) *content_type = "image/png";
  else *content_type = "application/octet-stream";
  return true;
}

void start_test_socket(Window&) {
  auto path = platform::env_raw("PXL_TEST_SOCKET");
  if (!path) return;
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path->c_str());
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    g_printerr("pictrel: test socket %s: %s\n", path->c_str(), error->message);
    g_error_free(error);
  }
  g_object_unref(address);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
  g_socket_service_start(service);
}

void test_trace(const char* milestone) {
  auto path = platform::env_raw("PXL_TEST_TRACE");
  if (!path) return;
  std::ofstream out(*path, std::ios::app);
  out << milestone << ' ' << g_get_real_time() << '\n';
}

}  // namespace pxl::shell

#endif
