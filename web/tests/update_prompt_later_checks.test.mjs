// The update prompt of the shipped page when the first check finds nothing and later ones, every
// 6 hours, do.
import assert from "node:assert/strict";
import { after, mock, test } from "node:test";
import {
  INSTALL, LATER, SIX_HOURS_MS, banner, button, commands, deferred, openPage, settle, until, update,
} from "./prompt_page.mjs";

after(() => mock.timers.reset());

test("a_check_six_hours_later_offers_the_update_and_installs_only_when_asked", async () => {
  const checks = [null, update(9), update(10, "0.11.1")];
  const installs = [];
  const page = await openPage((cmd) => {
    if (cmd === "plugin:updater|check") return checks.shift();
    if (cmd === "plugin:updater|download_and_install") {
      const install = deferred();
      installs.push(install);
      return install.promise;
    }
    return null;
  });
  const { document } = page;
  await until(() => page.calls.length === 1, "the first check");
  await settle();
  assert.equal(banner(document), null, "a first check without an update shows nothing");
  assert.deepEqual(commands(page.calls), ["plugin:updater|check"]);

  mock.timers.tick(SIX_HOURS_MS - 1);
  await settle();
  assert.equal(page.calls.length, 1, "checked again before 6 hours");

  mock.timers.tick(1);
  await until(() => banner(document) !== null, "the banner after the second check");
  assert.deepEqual(commands(page.calls), ["plugin:updater|check", "plugin:updater|check"]);
  assert.equal(banner(document).getAttribute("role"), "status");
  assert.equal(banner(document).querySelector("p").textContent,
    "La version 0.11.0 d’Orlavie est disponible.");
  assert.deepEqual([...banner(document).querySelectorAll("button")].map((b) => b.textContent),
    [INSTALL, LATER]);

  button(document, LATER).click();
  await until(() => banner(document) === null, "the banner goes on Plus tard");
  await settle();
  assert.equal(page.calls.length, 2, "Plus tard installed or checked");

  mock.timers.tick(SIX_HOURS_MS);
  await until(() => banner(document) !== null, "the banner after the third check");
  assert.equal(banner(document).querySelector("p").textContent,
    "La version 0.11.1 d’Orlavie est disponible.");
  assert.equal(page.calls.length, 3);

  button(document, INSTALL).click();
  await until(() => installs.length === 1, "the installation after Installer et redémarrer");
  assert.deepEqual(page.calls[3].cmd, "plugin:updater|download_and_install");
  assert.match(page.calls[3].json, /^\{"onEvent":"__CHANNEL__:\d+","rid":10\}$/);
  await until(() => button(document, INSTALL).disabled, "the buttons are disabled while installing");
  assert.equal(button(document, LATER).disabled, true);

  // A failed installation leaves the offer, with its buttons usable again, and no restart.
  installs[0].reject("The signature verification failed");
  await until(() => !button(document, INSTALL).disabled, "the buttons come back after a failure");
  assert.equal(button(document, LATER).disabled, false);
  await settle();
  assert.deepEqual(commands(page.calls), ["plugin:updater|check", "plugin:updater|check",
    "plugin:updater|check", "plugin:updater|download_and_install"]);
});
