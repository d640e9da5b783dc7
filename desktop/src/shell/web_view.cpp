// The web view: its own profile folder, the asset scheme, the bridge script and the command
// bridge, and the policy that keeps it on the page (no navigation away, no new windows, no
// context menu, no permission prompts).
#include "platform/launch_plan.hpp"
#include "shell/shell_internal.hpp"
#include "util/json_file.hpp"

namespace pxl::shell {
namespace {

using nlohmann::json;

// Builds the web view, then serves the messages its page sends. create_web_view connects the
// handlers before it returns the view; after that the page's JSON text arrives in on_message,
// which acts at once or passes a command on to invoke. A Reply carries one reference to the reply
// handle and one to the script context, and send_reply drops both, so each Reply must be sent
// exactly once. Navigation takes a separate path through on_decide_policy, which can hand a
// clicked link to open_link.
struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Wraps a result in the envelope the page gets: a value 5 becomes {"ok":true,"value":5}, an error
// becomes {"ok":false,"error":...}. Invalid UTF-8 is replaced in the output, because the default
// handler would throw while dumping.
std::string answer_text(const CommandResult& result) {
  json answer = result ? json{{"ok", true}, {"value", *result}}
                       : json{{"ok", false}, {"error", result.error()}};
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Consumes the references held by r, so neither pointer may be used afterwards. It creates a value
// in the page's script context, which is why invoke brings it back to the main thread.
void send_reply(Reply r, const std::string& text) {
  JSCValue* value = jsc_value_new_string(r.context, text.c_str());
  webkit_script_message_reply_return_value(r.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(r.reply);
  g_object_unref(r.context);
}

// The slash after the origin matters: without it, an address whose host merely begins with the
// same text would pass the prefix test. A view with no address yet counts as not being the page.
bool from_page(Window& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri && std::string(uri).starts_with(std::string(ORIGIN) + "/");
}

void invoke(Window& w, const std::string& name, const json& args, Reply reply) {
#ifdef PXL_TEST_HOOKS
  // Must run before the flag is set on the next statement, so that only the first get_state leaves
  // a trace line.
  if (name == "get_state" && !w.got_state) test_trace("get_state");
#endif
  if (name == "get_state") w.got_state = true;
  // The callback may run on another thread and after this function has returned, so it captures
  // the Reply by value. The text is built where the result arrives; only the sending is moved to
  // the main thread.
  w.context->commands.dispatch(*w.app, name, args, [reply](CommandResult result) {
    std::string text = answer_text(result);
    if (on_main_thread()) {
      send_reply(reply, text);
    } else {
      post_to_main([reply, text = std::move(text)] { send_reply(reply, text); });
    }
  });
}

// Returning TRUE tells WebKit that the reply is handled here, even when a command answers later.
// The branches below therefore all end in one send_reply, either directly or through invoke.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  // Both references are taken before any check, since the refusal below also goes through
  // send_reply, which releases them.
  Reply r{webkit_script_message_reply_ref(reply),
          JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  Window* w = window();
  if (!w || !from_page(*w) || !jsc_value_is_string(value)) {
    send_reply(r, answer_text(std::unexpected(std::string("The bridge is not available here."))));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  // Text that does not parse becomes JSON null, which leaves op empty. The && tests below then
  // stop before message[...] is used on something that is not an object.
  json message = parse_json(text).value_or(nullptr);
  g_free(text);
  std::string op = message.is_object() ? message.value("op", "") : "";
  if (op == "invoke" && message["name"].is_string()) {
    invoke(*w, message["name"].get<std::string>(), message.value("args", json::object()), r);
    return TRUE;
  }
  if (op == "listen" && message["channel"].is_string()) {
    page_listens(message["channel"].get<std::string>());
  } else if (op == "window" && message["action"].is_string()) {
    window_action(*w, message["action"].get<std::string>());
  } else if (op == "background" && message["colour"].is_string()) {
    window_background(*w, message["colour"].get<std::string>());
  }
  // Reached by the window and listen operations, and also by an unknown op or a field of the wrong
  // type: the page gets ok with a null value in all these cases.
  send_reply(r, answer_text(json(nullptr)));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves responses to WebKit's default handling. It must come first, because the cast
  // below is valid only for navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  // Only navigation within the view may use the origin; a new-window request for the same origin
  // falls through and is ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      target.starts_with(std::string(ORIGIN) + "/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link the user clicked opens in the browser; nothing ever replaces the page.
  Window* w = window();
  bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                     WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                 type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // The gesture test keeps script from opening the browser by itself, for instance with a
  // simulated click.
  if (w && clicked && webkit_navigation_action_is_user_gesture(action)) open_link(*w, target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// TRUE marks the signal as handled, so no menu is shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, gpointer) { return TRUE; }

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// A new load discards the script state of the old page, so page_reset runs at the start of it,
// before the new page can send its own listen messages.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) page_reset();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  static int reloads = 0;
  // The && counts crashes only. The first three crashes reload the page (reloads is 0, 1, 2); the
  // fourth does not, which ends a crash loop. The count is never set back.
  if (reason == WEBKIT_WEB_PROCESS_CRASHED && reloads++ < 3) webkit_web_view_reload(view);
}

}  // namespace

// An empty argument list in the plan means nothing is launched, and the same goes for an app
// without a desktop object.
void open_link(Window& w, const std::string& uri) {
  auto plan = platform::open_url_plan(uri);
  if (!plan.argv.empty() && w.app->desktop) w.app->desktop->launch(plan.argv);
}

WebKitWebView* create_web_view(Window& w) {
  WebKitWebContext* context = webkit_web_context_new();
  // One local page: no memory or disk cache worth keeping, and no page to go back to.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The scheme belongs to the context, so it is registered before a view using that context can
  // load anything.
  register_asset_scheme(context);

  std::string data_dir = (w.context->profile_dir / "data").string();
  std::string cache_dir = (w.context->profile_dir / "cache").string();
  WebKitNetworkSession* session = webkit_network_session_new(data_dir.c_str(), cache_dir.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so the bridge exists before the page's own scripts run, and into
  // the top frame only. The theme is fixed into the script text here; a later change to w.theme
  // does not alter it.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(w.theme).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pxl", nullptr);
  // The part after :: must match the handler name registered above, or on_message is never called.
  g_signal_connect(content, "script-message-with-reply-received::pxl", G_CALLBACK(on_message),
                   nullptr);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically",
               FALSE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures",
               FALSE, "enable-page-cache", FALSE, nullptr);
  if (software_rendering()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // These objects are passed at construction because the context, session and content manager are
  // construct-only properties of the view.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "network-session", session, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The view holds its own references by now, so the local ones are dropped.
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
