// The page-side half of the bridge: window.pxlBridge, defined before any page script runs.
#include "shell/shell_internal.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace pxl::shell {

// Builds the JavaScript that gives the page its bridge to the shell, then fills in the rendering
// mode and theme. Calls travel out as JSON text through the pxl message handler; invoke turns the
// reply's ok, value and error fields into a resolved or rejected promise. Events travel the other
// way, through __pxlDeliver to the handlers that listen stored for the channel. The script does
// nothing if the bridge already exists or the message handler is absent.
std::string bridge_script(const std::string& theme) {
  // Each payload goes to a copy of the handler set, so a handler may stop itself or others during
  // delivery, and one that throws is logged without holding up the rest. Stopping a handler
  // changes only the page's set; the shell is not told.
  std::string script = R"JS((() => {
  'use strict';
  if (window.pxlBridge || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.pxl) {
    return;
  }
  const handler = window.webkit.messageHandlers.pxl;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const listeners = new Map();

  // Called by the shell with a JSON array of payloads for one channel.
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
    // Ends the program; while images convert the shell first asks the page ("window" channel,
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
  // Replaces the first occurrence only, and the mark must be present: a failed find would make
  // replace throw.
  auto fill = [&script](const std::string& mark, const std::string& value) {
    script.replace(script.find(mark), mark.size(), value);
  };
  fill("%RENDERING%", software_rendering() ? "software" : "gpu");
  // The value lands inside a quoted JavaScript string, so only names listed in THEMES are
  // inserted; any other text leaves the theme empty and cannot break the script.
  fill("%THEME%", list_contains(THEMES, theme) ? theme : "");
  return script;
}

}  // namespace pxl::shell
