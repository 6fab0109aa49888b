// The page's bridge to the host. Runs at document start in the top frame only, before any page
// script, once per page load. The invoke key lives in this closure and nowhere the page can read
// it: what touches the key is captured before the page runs (fetch, JSON.stringify, the message
// channel), the objects that carry it have no prototype a page could hook, and the key reaches
// JSON.stringify only as a bare string, which calls no toJSON.
//
// The host reads the body only of requests that carry the key, because the engine fails hard on
// some bodies a page can send (a Blob's). So a request with the key must carry text or a
// Uint8Array, whatever the page did to its globals: what builds the body is captured too
// (Uint8Array, ArrayBuffer.isView), and the encoded body has no prototype either.
//
// window.__ORLAVIE_IPC__.invoke(cmd, args, onResult, onError) sends one call. Arguments that are
// raw bytes (an ArrayBuffer or a typed array) travel as bytes, everything else as JSON.
//
// Every page load is a document of its own: the bridge draws a random token when it starts, sends
// it to the host alone first (over window.__ORLAVIE_POST__: {"document": <token>,
// "Orlavie-Invoke-Key": <key>}), and then with every call, and the host answers only the document
// a call came from. Each call has an id, drawn from a counter that starts at a random point.
//
// Transport: a POST to ipc://localhost/<encodeURIComponent(cmd)> with the headers
// "Orlavie-Invoke-Key", "Orlavie-Document" (the token), "Orlavie-Call" (the call id) and
// "Content-Type" ("application/json" or "application/octet-stream"). The answer carries
// "Orlavie-Response" ("ok" or "error") and the value as JSON text, or as bytes with
// "application/octet-stream", which the callback receives as an ArrayBuffer. An error value is
// the host's bare text.
//
// Once such a request fails (fetch rejects), a warning goes to the console and this call and
// every later one of this page load go over window.__ORLAVIE_POST__ as one JSON text:
//   {"document": <token>, "id": <call id>, "cmd": <cmd>, "Orlavie-Invoke-Key": <key>,
//    "json": <args>}
// or with "bytes": [<byte>, ...] instead of "json". The host answers by evaluating
// window.__ORLAVIE_IPC_ANSWER__(token, id, ok, value, isBytes); an answer for another document is
// dropped before anything a page can replace is called. The engine also rejects the requests of a
// page that is leaving, as the next page arrives: once the page has been told it unloads, a failed
// request is sent again only if the page is still there a while later. The host knows a call
// that comes twice by its document and id, and runs it once.
//
// Channels: the host queues messages under a channel id and calls
// window.__ORLAVIE_CHANNEL_NOTIFY__(token, id); the bridge then collects the queued messages with
// the channel-data fetch command and dispatches each, in order, as the window event
// "orlavie-channel" with detail {id, message}. One collection per channel runs at a time, and a
// notification during one starts another afterwards, so order is kept. A call's answer and its
// channels' messages travel apart, so the answer of a call whose arguments name channels
// ("__CHANNEL__:<id>") is held until those channels have been collected once more: every message
// the host sent before answering reaches the page before the answer does.
(function () {
  "use strict";
  const invokeKey = __ORLAVIE_INVOKE_KEY__;
  const channelFetch = __ORLAVIE_CHANNEL_FETCH__;
  // The argument encoder this template implements ("bytes-or-json") and the operating system's
  // name; the page has no use for either.
  const argsEncoder = __ORLAVIE_ARGS_ENCODER__;
  const osName = __ORLAVIE_OS_NAME__;
  void argsEncoder;
  void osName;

  const nativeFetch = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const post = window.__ORLAVIE_POST__;
  const Bytes = Uint8Array;
  const isView = ArrayBuffer.isView;

  const setTimer = window.setTimeout.bind(window);

  const token = Array.from(crypto.getRandomValues(new Uint8Array(16)), (byte) =>
    byte.toString(16).padStart(2, "0"),
  ).join("");
  const pending = new Map();
  let nextId = crypto.getRandomValues(new Uint32Array(1))[0];
  let useChannel = false;
  let leaving = false;
  // How long a request that failed while the page was leaving waits before it is sent again: a
  // page that has gone runs no timer, so its calls are never sent twice.
  const leavingGrace = 2000;

  post.postMessage('{"document":"' + token + '","Orlavie-Invoke-Key":' + stringify(invokeKey) + "}");
  window.addEventListener("beforeunload", () => {
    leaving = true;
  });

  function encode(args) {
    if (args instanceof ArrayBuffer) return { __proto__: null, bytes: new Bytes(args) };
    if (isView(args)) {
      return { __proto__: null, bytes: new Bytes(args.buffer, args.byteOffset, args.byteLength) };
    }
    const json = stringify(args === undefined ? {} : args);
    return { __proto__: null, json: json === undefined ? "null" : json };
  }

  async function readAnswer(response) {
    const ok = response.headers.get("Orlavie-Response") === "ok";
    const type = response.headers.get("Content-Type") || "";
    const value = type.startsWith("application/octet-stream")
      ? await response.arrayBuffer()
      : JSON.parse(await response.text());
    return [ok, value];
  }

  function overHttp(cmd, body, id, settle) {
    const headers = {
      __proto__: null,
      "Orlavie-Invoke-Key": invokeKey,
      "Orlavie-Document": token,
      "Orlavie-Call": String(id),
      "Content-Type": body.bytes ? "application/octet-stream" : "application/json",
    };
    const init = { __proto__: null, method: "POST", headers, body: body.bytes || body.json };
    nativeFetch("ipc://localhost/" + encodeURIComponent(cmd), init).then(
      (response) =>
        readAnswer(response).then(
          ([ok, value]) => settle(ok, value),
          (error) => settle(false, String(error)),
        ),
      (error) => {
        const fallBack = () => {
          console.warn("IPC request failed, using the message channel from now on:", error);
          useChannel = true;
          overChannel(cmd, body, id, settle);
        };
        if (!leaving) {
          fallBack();
          return;
        }
        setTimer(() => {
          leaving = false;
          fallBack();
        }, leavingGrace);
      },
    );
  }

  function overChannel(cmd, body, id, settle) {
    pending.set(id, settle);
    const payload = body.bytes ? ',"bytes":' + stringify(Array.from(body.bytes)) : ',"json":' + body.json;
    post.postMessage(
      '{"document":"' + token + '","id":' + id + ',"cmd":' + stringify(cmd) +
        ',"Orlavie-Invoke-Key":' + stringify(invokeKey) + payload + "}",
    );
  }

  function send(cmd, args, onResult, onError) {
    let body;
    try {
      body = encode(args);
    } catch (error) {
      onError(String(error));
      return;
    }
    const deliver = (ok, value) => (ok ? onResult(value) : onError(value));
    const channels = body.json === undefined ? [] : channelsNamed(body.json);
    const settle =
      channels.length === 0 ? deliver : (ok, value) => afterCollecting(channels, () => deliver(ok, value));
    const id = nextId++;
    if (useChannel) overChannel(cmd, body, id, settle);
    else overHttp(cmd, body, id, settle);
  }

  // The channel ids that arguments written as JSON name.
  function channelsNamed(json) {
    const ids = [];
    const pattern = /"__CHANNEL__:(\d+)"/g;
    for (let match = pattern.exec(json); match !== null; match = pattern.exec(json)) {
      const id = Number(match[1]);
      if (!ids.includes(id)) ids.push(id);
    }
    return ids;
  }

  // Runs `then` once each channel of `ids` has been collected by a collection that started after
  // this call.
  function afterCollecting(ids, then) {
    let left = ids.length;
    for (const id of ids) {
      collect(id, () => {
        left -= 1;
        if (left === 0) then();
      });
    }
  }

  // channel id -> {again: whether another collection is due, then: what waits for this one,
  // next: what waits for the one after it}
  const collecting = new Map();
  function collect(id, then) {
    const running = collecting.get(id);
    if (running !== undefined) {
      running.again = true;
      if (then) running.next.push(then);
      return;
    }
    start(id, then ? [then] : []);
  }

  function start(id, waiting) {
    const state = { again: false, then: waiting, next: [] };
    collecting.set(id, state);
    const done = () => {
      collecting.delete(id);
      if (state.again) start(id, state.next);
      for (const then of state.then) then();
    };
    send(
      channelFetch,
      { id },
      (messages) => {
        for (const message of messages) {
          window.dispatchEvent(new CustomEvent("orlavie-channel", { detail: { id, message } }));
        }
        done();
      },
      (error) => {
        console.warn("channel " + id + " could not be read:", error);
        done();
      },
    );
  }

  Object.defineProperty(window, "__ORLAVIE_IPC_ANSWER__", {
    value: Object.freeze(function (document, id, ok, value, isBytes) {
      if (document !== token) return;
      const settle = pending.get(id);
      if (settle === undefined) return;
      pending.delete(id);
      settle(ok, isBytes ? new Uint8Array(value).buffer : value);
    }),
  });
  Object.defineProperty(window, "__ORLAVIE_CHANNEL_NOTIFY__", {
    value: Object.freeze((document, id) => {
      if (document === token) collect(id, null);
    }),
  });
  Object.defineProperty(window, "__ORLAVIE_IPC__", {
    value: Object.freeze({
      invoke(cmd, args, onResult, onError) {
        send(String(cmd), args, onResult, onError);
      },
    }),
  });
})();
