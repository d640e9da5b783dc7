// The web view: its own profile folder, the asset scheme, the bridge script and the command
// bridge, and the policy that keeps it on the page (no navigation away, no new windows, no
// context menu, no permission prompts).
#include "platform/launch_plan.hpp"
#include "shell/shell_internal.hpp"

namespace pxl::shell {
namespace {

// WebKit's transport for the page's bridge: a script message whose reply is the answer's text.
constexpr std::string_view WEBKIT_TRANSPORT = R"JS(
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pxl;
  if (!handler) return;
  const post = (message) => handler.postMessage(JSON.stringify(message));
)JS";

// One pending answer, holding one reference to the reply and one to its script context. Copying
// the struct adds no references, so however many copies exist, send_reply may run for only one of
// them.
struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Uses up both references in `r`; a second call for the same message would touch released objects.
void send_reply(Reply r, const std::string& text) {
  JSCValue* value = jsc_value_new_string(r.context, text.c_str());
  webkit_script_message_reply_return_value(r.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(r.reply);
  g_object_unref(r.context);
}

bool from_page(Window& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri && std::string(uri).starts_with(std::string(ORIGIN) + "/");
}

// The window's side of the page's requests.
class ShellHost : public page::PageHost {
 public:
  explicit ShellHost(Window& w) : w_(w) {}
  void window_action(const std::string& action) override { shell::window_action(w_, action); }
  void background(const std::string& css_colour) override { window_background(w_, css_colour); }
  void invoked(const std::string& name) override {
    // Only this command is tracked. The flag is set after the trace, so test builds record the
    // milestone once, however often the page asks again.
    if (name != "get_state") return;
#ifdef PXL_TEST_HOOKS
    if (!w_.got_state) test_trace("get_state");
#endif
    w_.got_state = true;
  }

 private:
  Window& w_;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  // The answer may be sent after this handler has returned, so both objects are referenced here
  // and released in send_reply.
  Reply r{webkit_script_message_reply_ref(reply),
          JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  Window* w = window();
  // Captures `r` by value, because a command may answer from another thread once this stack frame
  // is gone.
  auto answer = [r](std::string text) {
    if (on_main_thread()) {
      send_reply(r, text);
    } else {
      // Script values are created on the main thread only. Going through the outbox also places
      // the answer behind events posted earlier, so the page sees those first.
      post_to_main([r, text = std::move(text)] { send_reply(r, text); });
    }
  };
  // A refused message is still answered, which settles the page's promise and releases the
  // references taken above.
  if (!w || !from_page(*w) || !jsc_value_is_string(value)) {
    answer(page::answer_text(std::unexpected(std::string(page::NOT_HERE_TEXT))));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message = text;
  g_free(text);
  ShellHost host(*w);
  page::handle_message(message, *w->app, w->context->commands, w->channels, host, answer);
  return TRUE;
}

// Settles navigation and new-window requests itself: the page's own addresses load in place, other
// targets are ignored here and at most passed to open_link.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves responses to WebKit's default handling. It must come before the cast, which holds
  // only for the two navigation kinds.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      target.starts_with(std::string(ORIGIN) + "/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link the user clicked opens in the browser; nothing ever replaces the page.
  Window* w = window();
  // A link that asks for a new window arrives as a new-window action, so that type counts as a
  // click too. The gesture test below keeps script that acts without user input from launching the
  // browser.
  bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                     WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                 type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (w && clicked && webkit_navigation_action_is_user_gesture(action)) open_link(*w, target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, gpointer) { return TRUE; }

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Runs for reloads as well as the first load, so "pxl" events wait again until the new document
// listens.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_STARTED) return;
  // A new document is loading: nothing listens any more.
  if (Window* w = window()) w->channels.reset();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  // Counts over the whole process and is not reset by a successful load: crashes one to three
  // reload the page, the fourth leaves it down. The reason is tested first, so other terminations
  // do not use up a reload.
  static int reloads = 0;
  if (reason == WEBKIT_WEB_PROCESS_CRASHED && reloads++ < 3) webkit_web_view_reload(view);
}

}  // namespace

void open_link(Window& w, const std::string& uri) {
  auto plan = platform::open_url_plan(uri);
  // An empty argv means there is nothing to launch, and the link is dropped without a message.
  if (!plan.argv.empty() && w.app->desktop) w.app->desktop->launch(plan.argv);
}

// Needs `w.context` and `w.theme` set, and prepare_rendering already run, since all three are read
// here. The context, session and content manager are built first because the view accepts them
// only at construction. The caller still has to load the page.
WebKitWebView* create_web_view(Window& w) {
  WebKitWebContext* context = webkit_web_context_new();
  // One local page: no memory or disk cache worth keeping, and no page to go back to.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context);

  std::string data_dir = (w.context->profile_dir / "data").string();
  std::string cache_dir = (w.context->profile_dir / "cache").string();
  WebKitNetworkSession* session = webkit_network_session_new(data_dir.c_str(), cache_dir.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The rendering choice and theme are fixed into the script text here, so later changes to
  // `w.theme` do not reach it. Injection at document start puts the bridge in place before the
  // page's own scripts, on every load.
  const std::string bridge = page::bridge_script(WEBKIT_TRANSPORT, software_rendering(), w.theme);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The name must match both `messageHandlers.pxl` in WEBKIT_TRANSPORT and the detail of the
  // signal connected next; otherwise the page's messages do not reach on_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pxl", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::pxl", G_CALLBACK(on_message),
                   nullptr);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically",
               FALSE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures",
               FALSE, "enable-page-cache", FALSE, nullptr);
  // Keeps WebKit in step with GTK, for which prepare_rendering sets the cairo renderer in the same
  // case.
  if (software_rendering()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "network-session", session, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The view holds its own references to these two, so the local ones can go.
  g_object_unref(settings);
  g_object_unref(content);
  // The context and the session live as long as the process.

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

}  // namespace pxl::shell
