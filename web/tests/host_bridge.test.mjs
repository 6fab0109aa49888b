// Exercises the shipped command chunks (web-dist/assets) against a stand-in for the bridge object the
// host injects, in Node's own EventTarget and CustomEvent. Run `npm run build` first.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { afterEach, before, describe, test } from "node:test";

const assetsDir = fileURLToPath(new URL("../../web-dist/assets/", import.meta.url));

let core;
let updater;
let process_;

// The command chunks are the index-<hash>.js files other than the main module that index.html loads.
function commandChunkUrls() {
  const html = readFileSync(join(assetsDir, "..", "index.html"), "utf8");
  const main = /<script type="module"[^>]*src="\/assets\/([^"]+)"/.exec(html)?.[1];
  return readdirSync(assetsDir)
    .filter((file) => /^index-[\w-]+\.js$/.test(file) && file !== main)
    .map((file) => pathToFileURL(join(assetsDir, file)).href);
}

// The stand-in answers like the host: JSON-able arguments travel as JSON text, errors as bare text.
function installBridge(answer) {
  const calls = [];
  window.__ORLAVIE_IPC__ = Object.freeze({
    invoke(cmd, args, onResult, onError) {
      calls.push({ cmd, json: JSON.stringify(args) });
      Promise.resolve()
        .then(() => answer(cmd, args))
        .then(onResult, (error) => onError(String(error)));
    },
  });
  return calls;
}

function sendOnChannel(id, message) {
  window.dispatchEvent(new CustomEvent("orlavie-channel", { detail: { id, message } }));
}

before(async () => {
  assert.ok(existsSync(assetsDir), "web-dist/assets is missing: run npm run build first");
  globalThis.window = new EventTarget();
  const [corePath] = readdirSync(assetsDir).filter((file) => /^core-[\w-]+\.js$/.test(file));
  core = await import(pathToFileURL(join(assetsDir, corePath)).href);
  for (const href of commandChunkUrls()) {
    const chunk = await import(href);
    if ("check" in chunk) updater = chunk;
    if ("relaunch" in chunk) process_ = chunk;
  }
  assert.ok(updater && process_, "the updater and process chunks were not found");
});

afterEach(() => {
  delete window.__ORLAVIE_IPC__;
});

describe("invoke", () => {
  test("outside_host_rejects_with_french_text_and_reports_no_host", async () => {
    assert.equal(core.isHostPresent(), false);
    const error = await core.invoke("plugin:updater|check").then(
      () => assert.fail("invoke resolved without a host"),
      (reason) => reason,
    );
    assert.equal(typeof error, "string");
    assert.match(error, /application de bureau Orlavie/);
  });

  test("forwards_command_and_arguments_and_settles_with_host_answer", async () => {
    const cases = [
      { args: undefined, json: "{}", answer: () => 42, expect: { value: 42 } },
      { args: { a: [1, "b"] }, json: '{"a":[1,"b"]}', answer: () => null, expect: { value: null } },
      { args: {}, json: "{}", answer: () => Promise.reject("accès refusé"), expect: { error: "accès refusé" } },
    ];
    for (const { args, json, answer, expect } of cases) {
      const calls = installBridge(answer);
      assert.equal(core.isHostPresent(), true);
      const outcome = await core.invoke("demo|cmd", args).then(
        (value) => ({ value }),
        (error) => ({ error }),
      );
      assert.deepEqual(outcome, expect);
      assert.deepEqual(calls, [{ cmd: "demo|cmd", json }]);
    }
  });

  test("raw_bytes_reach_the_bridge_untouched", async () => {
    let received;
    installBridge((_cmd, args) => {
      received = args;
    });
    const bytes = new Uint8Array([0, 255, 7]);
    await core.invoke("demo|bytes", bytes);
    assert.equal(received, bytes);
  });
});

describe("Channel", () => {
  test("serialises_as_channel_marker_with_unsigned_32_bit_id", () => {
    const channel = new core.Channel();
    try {
      assert.ok(Number.isInteger(channel.id) && channel.id >= 1 && channel.id <= 0xffffffff, String(channel.id));
      assert.equal(JSON.stringify({ onEvent: channel }), `{"onEvent":"__CHANNEL__:${channel.id}"}`);
    } finally {
      channel.close();
    }
  });

  test("live_channels_never_share_an_id", () => {
    const channels = Array.from({ length: 2000 }, () => new core.Channel());
    try {
      assert.equal(new Set(channels.map((channel) => channel.id)).size, channels.length);
    } finally {
      channels.forEach((channel) => channel.close());
    }
  });

  test("delivers_only_its_own_messages_in_order_until_closed", () => {
    const first = new core.Channel();
    const second = new core.Channel();
    const seen = { first: [], second: [] };
    first.onmessage = (message) => seen.first.push(message);
    second.onmessage = (message) => seen.second.push(message);

    sendOnChannel(first.id, { step: 1 });
    sendOnChannel(second.id, "autre");
    sendOnChannel(first.id, { step: 2 });
    window.dispatchEvent(new CustomEvent("orlavie-channel"));
    first.close();
    sendOnChannel(first.id, { step: 3 });
    second.close();
    sendOnChannel(second.id, "après");

    assert.deepEqual(seen, { first: [{ step: 1 }, { step: 2 }], second: ["autre"] });
  });
});

describe("update commands", () => {
  const update = { rid: 7, currentVersion: "1.0.0", version: "1.1.0", rawJson: { version: "1.1.0" } };

  test("check_sends_empty_arguments_and_returns_host_answer", async () => {
    for (const answer of [null, update]) {
      const calls = installBridge(() => answer);
      assert.deepEqual(await updater.check(), answer);
      assert.deepEqual(calls, [{ cmd: "plugin:updater|check", json: "{}" }]);
    }
  });

  test("download_and_install_streams_progress_then_stops_listening", async () => {
    let channelId;
    const calls = installBridge((cmd, args) => {
      if (cmd !== "plugin:updater|download_and_install") return undefined;
      channelId = Number(JSON.parse(JSON.stringify(args.onEvent)).split(":")[1]);
      sendOnChannel(channelId, { event: "Started", data: { contentLength: 10 } });
      sendOnChannel(channelId, { event: "Progress", data: { chunkLength: 10 } });
      sendOnChannel(channelId, { event: "Finished" });
      return null;
    });
    const events = [];
    await updater.downloadAndInstall(update, (event) => events.push(event.event));
    sendOnChannel(channelId, { event: "Progress", data: { chunkLength: 1 } });

    assert.deepEqual(calls, [
      { cmd: "plugin:updater|download_and_install", json: `{"onEvent":"__CHANNEL__:${channelId}","rid":7}` },
    ]);
    assert.deepEqual(events, ["Started", "Progress", "Finished"]);
  });

  test("download_failure_reaches_caller_as_host_text", async () => {
    installBridge(() => Promise.reject("signature invalide"));
    await assert.rejects(updater.downloadAndInstall(update, () => {}), (error) => error === "signature invalide");
  });

  test("relaunch_sends_restart_command", async () => {
    const calls = installBridge(() => null);
    await process_.relaunch();
    assert.deepEqual(calls, [{ cmd: "plugin:process|restart", json: "{}" }]);
  });
});
