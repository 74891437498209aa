/*
 * Holds the JavaScript that gives a page its side of the bridge. The core script builds the API
 * object, and the two plugin scripts hang their parts on it, so they must run after it; without it
 * they return and add nothing. Calls from all three go through the core's invoke, which posts JSON
 * text and unpacks the reply envelope. Including the header also matters for linkage: its extern
 * declarations keep these const objects from being local to this file.
 */
#include "bridge_scripts.hpp"

namespace corvale::desktop {

// The first check makes a second run in the same page harmless to listeners already registered.
// listen stores its handler before it asks the native side, so an event that arrives ahead of the
// reply still finds it, and a refused request takes it out again. deliver skips ids that are no
// longer registered and catches what a handler throws, so the remaining handlers still run.
// Without the message channel the API still exists, but invoke rejects with 'bridge unavailable'.
const std::string_view kCoreScript = R"JS((() => {
  'use strict';
  if (window.__CORVALE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corvale;
  const callbacks = new Map();
  let nextHandler = 1;

  // Resolves with the command's JSON result; rejects with its JSON rejection unchanged (an object
  // stays an object, a text stays a text).
  function invoke(cmd, args) {
    if (!channel) return Promise.reject('bridge unavailable');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return channel.postMessage(message).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  }

  function unlisten(event, eventId) {
    callbacks.delete(eventId);
    return invoke('plugin:event|unlisten', { event, eventId });
  }

  // The handler receives { event, id, payload }; resolves with a function that stops listening.
  async function listen(event, handler) {
    const id = nextHandler++;
    callbacks.set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (e) {
      callbacks.delete(id);
      throw e;
    }
    return () => unlisten(event, id);
  }

  function deliver(ids, message) {
    for (const id of ids) {
      const handler = callbacks.get(id);
      if (typeof handler !== 'function') continue;
      try {
        handler({ event: message.event, id, payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, '__CORVALE_DELIVER__', { value: deliver });

  const api = {
    core: { invoke },
    event: {
      listen,
      unlisten,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
      emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
    },
    app: {
      getName: () => invoke('plugin:app|name'),
      getVersion: () => invoke('plugin:app|version'),
      getIdentifier: () => invoke('plugin:app|identifier'),
      getFrameworkVersion: () => invoke('plugin:app|framework_version'),
      exit: (code) => invoke('plugin:app|exit', { code: code || 0 }),
    },
    window: {
      innerSize: () => invoke('plugin:window|inner_size'),
      outerSize: () => invoke('plugin:window|outer_size'),
      innerPosition: () => invoke('plugin:window|inner_position'),
      outerPosition: () => invoke('plugin:window|outer_position'),
      scaleFactor: () => invoke('plugin:window|scale_factor'),
      title: () => invoke('plugin:window|title'),
      theme: () => invoke('plugin:window|theme'),
      isResizable: () => invoke('plugin:window|is_resizable'),
      toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
      setSize: (width, height) => invoke('plugin:window|set_size', { width, height }),
      close: () => invoke('plugin:window|close'),
    },
    webview: {
      list: () => invoke('plugin:webview|list'),
      size: () => invoke('plugin:webview|size'),
    },
  };
  Object.defineProperty(window, '__CORVALE__', { value: api, enumerable: true });
})();
)JS";

// Options travel under a key of their own: open({ title: 'Pick' }) sends the arguments
// {"options":{"title":"Pick"}}, which is where FileDialogPlugin::handle looks for the title.
const std::string_view kDialogScript = R"JS((() => {
  'use strict';
  const api = window.__CORVALE__;
  if (!api || api.dialog) return;
  const invoke = api.core.invoke;
  api.dialog = {
    open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
    save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
    message: (message, options) => invoke('plugin:dialog|message', { message, options: options || {} }),
  };
})();
)JS";

// Unlike the dialog part, the options object is itself the argument object, so its keys arrive at
// the top level of the call's arguments; omitted options become an empty object.
const std::string_view kUpdaterScript = R"JS((() => {
  'use strict';
  const api = window.__CORVALE__;
  if (!api || api.updater) return;
  const invoke = api.core.invoke;
  api.updater = {
    check: (options) => invoke('plugin:updater|check', options || {}),
    download: (options) => invoke('plugin:updater|download', options || {}),
    install: (options) => invoke('plugin:updater|install', options || {}),
    downloadAndInstall: (options) => invoke('plugin:updater|download_and_install', options || {}),
  };
})();
)JS";

}  // namespace corvale::desktop
