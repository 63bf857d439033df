#include "shell/page_bridge.hpp"

namespace shell {

namespace {

std::string dump(const app::Json& value) {
    // ASCII only, so the text is safe inside any script whatever it holds.
    return value.dump(-1, ' ', true, app::Json::error_handler_t::replace);
}

}  // namespace

const std::string& channel_script() {
    static const std::string script = R"JS((() => {
  if (window.corbellane) return;
  const channel = window.webkit.messageHandlers.corbellane;
  const handlers = new Map();
  const answer = (text) => {
    const envelope = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(envelope, "error")) throw envelope.error;
    return envelope.ok;
  };
  const invoke = (cmd, args) =>
    channel.postMessage({ kind: "invoke", cmd: String(cmd), args: args === undefined ? {} : args }).then(answer);
  const listen = (event, handler) => {
    const name = String(event);
    let set = handlers.get(name);
    if (!set) handlers.set(name, (set = new Set()));
    set.add(handler);
    channel.postMessage({ kind: "listen", event: name }).then(answer);
    return () => { set.delete(handler); };
  };
  Object.defineProperty(window, "__corbellaneDeliver", {
    value: (event, payloadText) => {
      const set = handlers.get(event);
      if (!set) return;
      const payload = JSON.parse(payloadText);
      for (const handler of [...set]) {
        try { handler({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(window, "corbellane", { value: Object.freeze({ invoke, listen }) });
})();)JS";
    return script;
}

std::string event_delivery_script(const std::string& event, const app::Json& payload) {
    return "window.__corbellaneDeliver && window.__corbellaneDeliver(" + dump(app::Json(event)) + ", " +
           dump(app::Json(dump(payload))) + ");";
}

std::string answer_envelope(const platform::Result<app::Json>& answer) {
    app::Json envelope = app::Json::object();
    if (answer.ok())
        envelope["ok"] = answer.value();
    else
        envelope["error"] = answer.error();
    return dump(envelope);
}

}  // namespace shell
