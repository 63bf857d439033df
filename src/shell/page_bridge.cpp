#include "shell/page_bridge.hpp"

namespace shell {

namespace {

std::string dump(const app::Json& value) {
    // ASCII only, so the text is safe inside any script whatever it holds.
    return value.dump(-1, ' ', true, app::Json::error_handler_t::replace);
}

} // namespace

const std::string& channel_script() {
    // invoke(cmd, args) answers the command's value or fails with its error
    // text as a plain string; an error of a kind the page acts on fails with
    // { text, kind } instead. Event listeners are page callbacks registered
    // under an id and named to the program with "plugin:event|listen"; the
    // program delivers each event to the callbacks it was given.
    static const std::string script = R"JS((() => {
  if (window.corbellane) return;
  const channel = window.webkit.messageHandlers.corbellane;
  const callbacks = new Map();
  let nextCallback = 1;
  const answer = (text) => {
    const envelope = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(envelope, "error")) {
      if (typeof envelope.errorKind === "string") throw { text: envelope.error, kind: envelope.errorKind };
      throw envelope.error;
    }
    return envelope.ok;
  };
  const invoke = (cmd, args) =>
    channel.postMessage({ kind: "invoke", cmd: String(cmd), args: args === undefined ? {} : args }).then(answer);
  const registerCallback = (callback) => {
    const id = nextCallback++;
    callbacks.set(id, callback);
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const listen = (event, handler) => {
    const name = String(event);
    const id = registerCallback(handler);
    let eventId = null;
    let removed = false;
    const unlisten = () => invoke("plugin:event|unlisten", { event: name, eventId }).catch(() => {});
    invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler: id }).then(
      (answered) => { eventId = answered; if (removed) unlisten(); },
      (error) => console.error(error));
    return () => {
      if (removed) return;
      removed = true;
      unregisterCallback(id);
      if (eventId !== null) unlisten();
    };
  };
  Object.defineProperty(window, "__corbellaneDeliver", {
    value: (event, listeners, payloadText) => {
      const payload = JSON.parse(payloadText);
      for (const [eventId, callbackId] of listeners) {
        const callback = callbacks.get(callbackId);
        if (!callback) continue;
        try { callback({ event, id: eventId, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(window, "corbellane", {
    value: Object.freeze({ invoke, listen, registerCallback, unregisterCallback }),
  });
})();)JS";
    return script;
}

std::string release_service_script(const std::string& feed, const std::string& pages) {
    return "Object.defineProperty(window, \"corbellaneRelease\", { value: Object.freeze({ feed: " +
           dump(app::Json(feed)) + ", pages: " + dump(app::Json(pages)) + " }) });";
}

std::string event_delivery_script(const std::string& event, const std::vector<EventListener>& listeners,
                                  const app::Json& payload) {
    app::Json pairs = app::Json::array();
    for (const auto& l : listeners) pairs.push_back(app::Json::array({l.event_id, l.callback_id}));
    return "window.__corbellaneDeliver && window.__corbellaneDeliver(" + dump(app::Json(event)) + ", " + dump(pairs) +
           ", " + dump(app::Json(dump(payload))) + ");";
}

std::string answer_envelope(const platform::Result<app::Json>& answer) {
    app::Json envelope = app::Json::object();
    if (answer.ok()) envelope["ok"] = answer.value();
    else {
        envelope["error"] = answer.error();
        if (auto kind = platform::error_kind_name(answer.error_kind()); !kind.empty()) envelope["errorKind"] = kind;
    }
    return dump(envelope);
}

} // namespace shell
