/*
 * Builds the script that defines window.pxlBridge and handles the messages its methods post. A
 * method call arrives as JSON text with an op field; handle_message routes it to the command
 * table, the channels or the host, and answer_text wraps the outcome, which the script's invoke
 * unwraps into a resolved or rejected promise. Events travel the other way, through __pxlDeliver
 * to the handlers that listen stored. Those handlers live in the script; the C++ functions here
 * keep nothing between calls.
 */
#include "page/page_bridge.hpp"

#include "util/json_file.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace pxl::page {

using nlohmann::json;

std::string bridge_script(std::string_view transport, bool software, const std::string& theme) {
  // The early return keeps the first bridge and its listeners when the script runs again in the
  // same page.
  std::string script = "(() => {\n  'use strict';\n  if (window.pxlBridge) return;\n";
  script += transport;
  // listen stores the handler before it posts, so payloads sent in response find it. deliver walks
  // a copy of the set, so handlers may come and go while it runs.
  script += R"JS(
  const listeners = new Map();

  // Called by the window with a JSON array of payloads for one channel.
  const deliver = (channel, payloads) => {
    const set = listeners.get(channel);
    if (!set) return;
    for (const payload of JSON.parse(payloads)) {
      for (const h of Array.from(set)) {
        try { h(payload); } catch (e) { console.error(e); }
      }
    }
  };

  const bridge = {
    // Resolves with the command's result; rejects with its failure text.
    invoke(name, args) {
      const message = { op: 'invoke', name: String(name), args: args === undefined ? {} : args };
      let sent;
      try { sent = post(message); } catch (e) { return Promise.reject(String(e && e.message || e)); }
      return sent.then((reply) => {
        if (typeof reply !== 'string') throw 'The command ' + name + ' got no answer.';
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      }, (e) => { throw String(e && e.message || e); });
    },
    // Calls handler(payload) for every event of the channel; returns a function that stops it.
    listen(channel, h) {
      channel = String(channel);
      let set = listeners.get(channel);
      if (!set) {
        set = new Set();
        listeners.set(channel, set);
      }
      set.add(h);
      post({ op: 'listen', channel });
      return () => { set.delete(h); };
    },
    minimize() { post({ op: 'window', action: 'minimize' }); },
    toggleMaximize() { post({ op: 'window', action: 'toggle-maximize' }); },
    // Ends the program; while images convert the window first asks the page ("window" channel,
    // {type: "close-request"}), which answers with quit() once the user agrees.
    close() { post({ op: 'window', action: 'close' }); },
    quit() { post({ op: 'window', action: 'quit' }); },
    // Call from a mousedown on a drag region: moves the window while the button stays down.
    startDragging() { post({ op: 'window', action: 'drag' }); },
    // The page's background colour (CSS text), shown under it while it draws or the window grows.
    setBackground(colour) { post({ op: 'background', colour: String(colour) }); },
    // "software" when the window draws without a graphics card: decorations then stand still.
    rendering: '%RENDERING%',
    // The theme choice of the settings when the window opened, for the page's first paint.
    theme: '%THEME%',
  };
  Object.defineProperty(window, '__pxlDeliver', { value: deliver });
  Object.defineProperty(window, 'pxlBridge', { value: Object.freeze(bridge), enumerable: true });
})();
)JS";
  // Replaces the first occurrence only, so the transport text, which comes earlier, must not
  // contain a mark. A mark that is absent makes replace throw std::out_of_range.
  auto fill = [&script](const std::string& mark, const std::string& value) {
    script.replace(script.find(mark), mark.size(), value);
  };
  fill("%RENDERING%", software ? "software" : "gpu");
  // The value lands unescaped inside a quoted JavaScript literal, so only a listed theme gets in;
  // any other becomes ''.
  fill("%THEME%", list_contains(THEMES, theme) ? theme : "");
  return script;
}

std::string answer_text(const CommandResult& result) {
  json answer = result ? json{{"ok", true}, {"value", *result}}
                       : json{{"ok", false}, {"error", result.error()}};
  // With the replace handler, invalid UTF-8 in a result or error becomes U+FFFD; the default
  // handler would throw and leave the page without an answer.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

void handle_message(std::string_view text, AppState& app, const CommandTable& commands,
                    PageChannels& channels, PageHost& host,
                    std::function<void(std::string)> answer) {
  // Text that does not parse becomes null, which has no fields and so falls through to the last
  // line.
  json message = parse_json(text).value_or(nullptr);
  const json* field = nullptr;
  auto text_field = [&](const char* key) -> const std::string* {
    // The order matters: operator[] throws on most non-objects and would insert a missing key. The
    // returned pointer refers into message and is valid only while message lives unchanged.
    if (!message.is_object() || !message.contains(key) || !(field = &message[key])->is_string())
      return nullptr;
    return field->get_ptr<const std::string*>();
  };
  const std::string* op = text_field("op");
  if (op && *op == "invoke") {
    if (const std::string* name = text_field("name")) {
      host.invoked(*name);
      commands.dispatch(
          app, *name, message.value("args", json::object()),
          [answer = std::move(answer)](CommandResult result) { answer(answer_text(result)); });
      // answer was moved into the callback above, so control must not reach the call below.
      return;
    }
  } else if (op && *op == "listen") {
    if (const std::string* channel = text_field("channel")) channels.listen(*channel);
  } else if (op && *op == "window") {
    if (const std::string* action = text_field("action")) host.window_action(*action);
  } else if (op && *op == "background") {
    if (const std::string* colour = text_field("colour")) host.background(*colour);
  }
  // An invoke without a string name also ends here: {"op":"invoke"} gets {"ok":true,"value":null},
  // a success.
  answer(answer_text(json(nullptr)));
}

}  // namespace pxl::page
