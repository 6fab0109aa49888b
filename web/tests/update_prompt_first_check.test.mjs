// The update prompt of the shipped page when the first check, as the window opens, finds an update.
import assert from "node:assert/strict";
import { test } from "node:test";
import { INSTALL, banner, commands, deferred, openPage, settle, until, update } from "./prompt_page.mjs";

test("first_check_that_finds_an_update_installs_it_at_once_without_a_banner", async () => {
  const install = deferred();
  const page = await openPage((cmd) => {
    if (cmd === "plugin:updater|check") return update(7);
    if (cmd === "plugin:updater|download_and_install") return install.promise;
    return null;
  });
  await until(() => commands(page.calls).includes("plugin:updater|download_and_install"),
    "the found update is installed");
  await settle();

  assert.equal(page.calls[0].cmd, "plugin:updater|check");
  assert.equal(page.calls[0].json, "{}");
  assert.equal(page.calls[1].cmd, "plugin:updater|download_and_install");
  assert.match(page.calls[1].json, /^\{"onEvent":"__CHANNEL__:\d+","rid":7\}$/);
  assert.equal(page.calls.length, 2);
  assert.equal(banner(page.document), null);
  assert.ok(!page.document.body.textContent.includes(INSTALL));

  // Had the host answered instead of ending, the page would ask for a restart.
  install.resolve(null);
  await until(() => page.calls.length === 3, "a restart after the installation");
  assert.deepEqual(page.calls[2], { cmd: "plugin:process|restart", json: "{}" });
});
