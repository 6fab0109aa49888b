"""End-to-end tests of the bridge and the gate: the test build's page calls through the bridge
(and around it) in the real window, and the answers it reports are checked here. One scenario per
run:

    test_bridge.py <scenario> --exe <orlavie-desktop-e2e-bridge> --helper <x11 helper>
                   --artefacts <folder> --collector-port <port>

The page asks the collector for its plan (GET /plan) and reports what came back (POST /report).
"""

import json
import re
import sys
import time

import harness
from harness import check

UNKNOWN_RID = 4294967295
INVALID_RID = "invalid args `rid` for command `close`: expected an unsigned 32-bit integer"
MISMATCH = re.compile(r'^Orlavie-Invoke-Key mismatch: expected "(.*)", received "(.*)"$', re.M)


def refused(key):
    return "Command %s not allowed by ACL" % key


# The calls the page makes and what each must settle with: (command key, arguments, whether it
# succeeds, value). Arguments given as {"bytes": [...]} travel as raw bytes.
ANSWERS = [
    # Granted: the resource table's own text shows the call reached the plugin.
    ("plugin:resources|close", {"rid": UNKNOWN_RID}, False,
     "resource id %d not found" % UNKNOWN_RID),
    ("plugin:resources|close", {"bytes": [1, 2, 3]}, False, INVALID_RID),
    # Granted: the updater's own text for an argument of the wrong type.
    ("plugin:updater|check", {"timeout": "soon"}, False,
     "invalid args `timeout` for command `check`: expected an unsigned integer (milliseconds)"),
    # The channel-data fetch command passes without a grant; nothing is queued on channel 7.
    ("plugin:__CHANNEL__|fetch", {"id": 7}, True, []),
    ("plugin:process|exit", {"code": 3}, False, refused("plugin:process|exit")),
    ("plugin:app|exit", {"code": 3}, False, refused("plugin:app|exit")),
    ("plugin:window|close", {}, False, refused("plugin:window|close")),
    # Granted, but no tray plugin is registered.
    ("plugin:tray|new", {}, False, "plugin tray not found"),
    # An application command from the local origin.
    ("check", {}, False, "Command check not found"),
    # Keys are looked up as sent, and before any plugin.
    ("plugin:Updater|check", {}, False, refused("plugin:Updater|check")),
    ("plugin:nothere|x", {}, False, refused("plugin:nothere|x")),
]

# What a page on any other origin gets, whatever the command.
REMOTE_ANSWERS = [
    ("plugin:updater|check", refused("plugin:updater|check")),
    ("check", refused("check")),
]

REMOTE_PAGE = """<!DOCTYPE html>
<title>Remote page</title>
<script>
(async function () {
  const calls = %s;
  const bridge = window.__ORLAVIE_IPC__;
  function call(cmd) {
    return new Promise(function (resolve) {
      const outcome = {cmd: cmd, settled: false};
      const settle = function (ok) {
        return function (value) {
          Object.assign(outcome, {settled: true, ok: ok, type: typeof value, value: value});
          resolve(outcome);
        };
      };
      bridge.invoke(cmd, {}, settle(true), settle(false));
      setTimeout(function () { resolve(outcome); }, 5000);
    });
  }
  const answers = [];
  if (bridge !== undefined) {
    for (const cmd of calls) answers.push(await call(cmd));
  }
  await fetch("/report", {method: "POST", body: JSON.stringify(
    {event: "remote-answers", href: location.href, has_bridge: bridge !== undefined,
     answers: answers})});
  // The same page on the other name of the loopback host.
  if (location.hostname === "127.0.0.1") {
    location.href = "http://localhost:" + location.port + "/remote.html";
  }
})();
</script>
"""


TOO_DEEP = "IPC call whose arguments are nested deeper than 512 levels"
TOO_LARGE = "IPC call whose body is larger than 1 MiB"
LONG_TEXT = 64 * 1024 * 1024

# A page of another origin that posts to the message channel what once ended the host, then calls
# through the bridge, which attaches the invoke key. The texts posted straight to the channel
# carry keys of their own, so the diagnostic lines tell which of them reached the gate.
HOSTILE_PAGE = """<!DOCTYPE html>
<title>Hostile page</title>
<script>
(async function () {
  const channel = window.webkit.messageHandlers.orlavie;
  const bridge = window.__ORLAVIE_IPC__;
  const sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  function post(id, cmd, key, tail) {
    channel.postMessage('{"id":' + id + ',"cmd":"' + cmd + '","Orlavie-Invoke-Key":"' + key +
                        '",' + tail + '}');
  }
  function nested(depth) {
    let value = [];
    for (let level = 1; level < depth; level++) value = [value];
    return value;
  }
  function call(cmd, args) {
    return new Promise(function (resolve) {
      const outcome = {settled: false};
      const settle = function (ok) {
        return function (value) {
          Object.assign(outcome, {settled: true, ok: ok, type: typeof value, value: value});
          resolve(outcome);
        };
      };
      bridge.invoke(cmd, args, settle(true), settle(false));
      setTimeout(function () { resolve(outcome); }, 10000);
    });
  }

  post(1, "plugin:window|title", "nope", '"json":' + "[".repeat(2000000) + "]".repeat(2000000));
  post(2, "plugin:window|title", "nope-long", '"json":"' + "a".repeat(%(long_text)d) + '"');
  post(3, "plugin:window|title", "nope-bytes", '"bytes":[' + "7,".repeat(1999999) + "7]");
  post(4, "c".repeat(3000000), "nope-cmd", '"json":{}');
  await sleep(1500);

  const answers = [await call("plugin:updater|check", nested(512)),
                   await call("plugin:updater|check", nested(513)),
                   await call("plugin:updater|check", new Uint8Array(1024 * 1024)),
                   await call("plugin:updater|check", new Uint8Array(1024 * 1024 + 1))];
  const longKey = "plugin:updater|" + "c".repeat(2000000);
  const long = await call(longKey, {});
  answers.push({settled: long.settled, ok: long.ok,
                refused_with_the_key: long.value === "Command " + longKey + " not allowed by ACL"});
  await fetch("/report", {method: "POST", body: JSON.stringify(
    {event: "hostile-sent", href: location.href, answers: answers})});
  while (!(await fetch("/proceed")).ok) await sleep(100);
  location.href = "orlavie://localhost/index.html";
})();
</script>
""" % {"long_text": LONG_TEXT}

# What the local page gets once it is back.
AFTER_HOSTILE = [
    ("plugin:resources|close", {"rid": UNKNOWN_RID}, False,
     "resource id %d not found" % UNKNOWN_RID),
    ("plugin:resources|close", json.loads("[" * 512 + "]" * 512), False, INVALID_RID),
    ("plugin:resources|close", json.loads("[" * 513 + "]" * 513), False, TOO_DEEP),
]


def plan_calls(cases):
    calls = []
    for cmd, args, _, _ in cases:
        if "bytes" in args:
            calls.append({"cmd": cmd, "bytes": args["bytes"]})
        else:
            calls.append({"cmd": cmd, "args": args})
    return calls


def start(s, args, plan):
    s.collector.serve("/plan", json.dumps(plan), "application/json")
    return s.start(args.exe, name="bridge")


def check_answers(answers, cases, where):
    check(len(answers) == len(cases), "%s: %d answers for %d calls: %s"
          % (where, len(answers), len(cases), answers))
    for answer, (cmd, _, ok, value) in zip(answers, cases):
        check(answer["cmd"] == cmd,
              "%s: answer for %r where %r was called" % (where, answer["cmd"], cmd))
        check(answer["settled"], "%s: %s never settled" % (where, cmd))
        check(answer["ok"] is ok and answer["value"] == value,
              "%s: %s settled %s with %r, expected %s with %r"
              % (where, cmd, "ok" if answer["ok"] else "error", answer["value"],
                 "ok" if ok else "error", value))
        # Errors reach the page as bare texts, results as the values themselves.
        if not ok:
            check(answer["type"] == "string", "%s: %s was rejected with a value of type %s"
                  % (where, cmd, answer["type"]))
        elif isinstance(value, list):
            check(answer["is_array"], "%s: %s did not settle with an array" % (where, cmd))


def wait_for(s, app, event, timeout):
    """The page's first report of that kind; fails at once when the host has ended."""
    def reported():
        if app.process.poll() is not None:
            raise harness.Failure("the host ended with %s before the %r report; stderr: %s"
                                  % (app.process.returncode, event, app.stderr()[-3000:]))
        found = s.collector.reports(event)
        return found[0] if found else None
    report = harness.wait_until(reported, timeout, 0.1)
    check(report, "no %r report within %d s; reports: %s"
          % (event, timeout, json.dumps(s.collector.reports())))
    return report


def check_still_running(s, app, wid):
    time.sleep(1)  # an exit that slipped through would have started by now
    check(app.process.poll() is None, "the host ended with %s; stderr: %s"
          % (app.process.returncode, app.stderr()))
    check(s.is_viewable(wid), "the window is no longer shown")


def mismatch_lines(app):
    return MISMATCH.findall(app.stderr())


def granted_calls_reach_their_plugins_and_refusals_carry_their_texts(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        app = start(s, args, {"name": "answers", "calls": plan_calls(ANSWERS)})
        wid = app.window()
        answers = wait_for(s, app, "answers", 60)["answers"]
        check_answers(answers, ANSWERS, "IPC endpoint")
        check_still_running(s, app, wid)
        check(not mismatch_lines(app), "the bridge's own calls were taken for calls with a wrong "
              "key: %s" % mismatch_lines(app))


def a_call_with_a_wrong_invoke_key_never_settles(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        wrong_key = "not-the-invoke-key"
        app = start(s, args, {"name": "wrong-key", "cmd": "plugin:resources|close",
                              "args": {"rid": UNKNOWN_RID}, "key": wrong_key, "wait_ms": 1500})
        report = wait_for(s, app, "wrong-key", 30)
        check(report["state"] == "pending",
              "a request with a wrong key ended: %s" % report["state"])
        after = report["after"]
        check(after["settled"] and after["value"] == "resource id %d not found" % UNKNOWN_RID,
              "the bridge's call after it: %s" % after)
        lines = mismatch_lines(app)
        check(len(lines) == 1,
              "%d mismatch lines on standard error: %s" % (len(lines), app.stderr()))
        expected, received = lines[0]
        check(received == wrong_key, "the line names %r as the received key" % received)
        check(len(expected) == 20 and expected != wrong_key,
              "the line names %r as the expected key" % expected)


def bodies_a_page_sends_itself_never_end_the_host(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        prefix = "not-the-key:"
        app = start(s, args, {"name": "bodies", "cmd": "plugin:resources|close",
                              "args": {"rid": UNKNOWN_RID}, "key_prefix": prefix, "wait_ms": 3000})
        wid = app.window()
        report = wait_for(s, app, "bodies", 30)
        check_still_running(s, app, wid)
        states = report["states"]
        unsettled = {kind: state for kind, state in states.items() if state != "pending"}
        check(not unsettled, "requests without the key were answered: %s" % unsettled)
        received = [key for _, key in mismatch_lines(app)]
        for kind in states:
            check(received.count(prefix + kind) == 1, "the %s request reached the gate %d times; "
                  "keys received: %s" % (kind, received.count(prefix + kind), received))
        after = report["after"]
        check(after["settled"] and after["value"] == "resource id %d not found" % UNKNOWN_RID,
              "the bridge's call after them: %s" % after)


def replaced_globals_cannot_give_a_bridge_call_another_body(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        cases = ANSWERS[:2]
        app = start(s, args, {"name": "tampered-bridge", "cmd": cases[0][0],
                              "args": cases[0][1], "bytes": cases[1][1]["bytes"]})
        wid = app.window()
        report = wait_for(s, app, "tampered-bridge", 30)
        check_still_running(s, app, wid)
        check_answers(report["answers"], cases, "tampered page")


def calls_over_the_message_channel_get_the_same_answers_until_a_reload(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        app = start(s, args, {"name": "fallback", "calls": plan_calls(ANSWERS)})
        wid = app.window()
        first = wait_for(s, app, "fallback-answers", 60)
        check(first["href"] == "orlavie://localhost/fallback.html", "page %s" % first["href"])
        check(first["blocked_control_requests"] == 2,
              "the page saw %s of its own two blocked requests reported"
              % first["blocked_control_requests"])
        check_answers(first["answers"], ANSWERS, "message channel")
        # Only the first call tried the IPC endpoint; every later one went over the channel.
        check(first["blocked_bridge_requests"] == 1, "the bridge's requests to the IPC endpoint: "
              "%s, expected 1" % first["blocked_bridge_requests"])
        check_still_running(s, app, wid)

        reloaded = wait_for(s, app, "fallback-reloaded", 30)
        check_answers(reloaded["answers"], ANSWERS[:2], "message channel after a reload")
        check(reloaded["blocked_bridge_requests"] == 1, "after the reload the bridge tried the IPC "
              "endpoint %s times, expected once" % reloaded["blocked_bridge_requests"])
        check(not mismatch_lines(app), "wrong keys: %s" % mismatch_lines(app))


def replaced_globals_never_see_a_message_channel_text(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        cases = ANSWERS[:4]
        app = start(s, args, {"name": "channel-hooks", "calls": plan_calls(cases)})
        report = wait_for(s, app, "channel-hooks", 60)
        check(report["string_replaced"] and report["webkit_replaced"],
              "the page could not replace String or window.webkit: %s" % report)
        check(not report["key_seen"], "a replaced global saw a message with the invoke key")
        check_answers(report["answers"], cases, "message channel with replaced globals")


def remote_pages_are_refused_by_the_gate(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        cmds = [cmd for cmd, _ in REMOTE_ANSWERS]
        s.collector.serve("/remote.html", REMOTE_PAGE % json.dumps(cmds))
        first_remote = "http://127.0.0.1:%d/remote.html" % args.collector_port
        app = start(s, args, {"name": "remote", "next": first_remote})
        app.window()
        expected_pages = [first_remote, "http://localhost:%d/remote.html" % args.collector_port]
        harness.wait_until(lambda: len(s.collector.reports("remote-answers")) == 2
                           or app.process.poll() is not None, 40)
        reports = s.collector.reports("remote-answers")
        check([r["href"] for r in reports] == expected_pages,
              "remote pages reported: %s" % [r["href"] for r in reports])
        for report in reports:
            check(report["has_bridge"], "%s has no bridge" % report["href"])
            answers = report["answers"]
            check(len(answers) == len(REMOTE_ANSWERS), "%s: answers %s" % (report["href"], answers))
            for answer, (cmd, text) in zip(answers, REMOTE_ANSWERS):
                check(answer["cmd"] == cmd and answer["settled"] and answer["ok"] is False
                      and answer["type"] == "string" and answer["value"] == text,
                      "%s: %s settled as %s, expected the error %r"
                      % (report["href"], cmd, answer, text))


def hostile_texts_from_a_remote_page_never_end_the_host(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        s.collector.serve("/hostile.html", HOSTILE_PAGE)
        hostile = "http://127.0.0.1:%d/hostile.html" % args.collector_port
        app = start(s, args, {"name": "remote", "next": hostile})
        wid = app.window()
        sent = wait_for(s, app, "hostile-sent", 90)
        check(sent["href"] == hostile, "the report came from %s" % sent["href"])
        *answers, long_key = sent["answers"]
        expected = [("arguments 512 levels deep", refused("plugin:updater|check")),
                    ("arguments 513 levels deep", TOO_DEEP),
                    ("a body of 1 MiB", refused("plugin:updater|check")),
                    ("a body of 1 MiB and a byte", TOO_LARGE)]
        check(len(answers) == len(expected), "answers from the remote page: %s" % answers)
        for answer, (what, text) in zip(answers, expected):
            check(answer == {"settled": True, "ok": False, "type": "string", "value": text},
                  "%s from the remote page settled as %s, expected the error %r"
                  % (what, answer, text))
        check(long_key == {"settled": True, "ok": False, "refused_with_the_key": True},
              "a command key of megabytes from the remote page: %s" % long_key)

        s.collector.serve("/plan", json.dumps({"name": "after-hostile", "path_length": 4000000,
                                               "calls": plan_calls(AFTER_HOSTILE)}),
                          "application/json")
        s.collector.serve("/proceed", "", "text/plain")
        after = wait_for(s, app, "after-hostile", 60)
        check(after["href"] == "orlavie://localhost/index.html", "page %s" % after["href"])
        check(after["long_path"] == {"status": 200, "entry_page": True},
              "a path of megabytes on the local origin: %s" % after["long_path"])
        check_answers(after["answers"], AFTER_HOSTILE, "the local page after the remote one")
        check_still_running(s, app, wid)
        # The texts without the key that could be read reached the gate, which dropped them; the
        # one past the size limit was never read.
        received = [key for _, key in mismatch_lines(app)]
        check(received == ["nope", "nope-bytes", "nope-cmd"],
              "keys that reached the gate: %s" % received)


SCENARIOS = {f.__name__: f for f in (
    granted_calls_reach_their_plugins_and_refusals_carry_their_texts,
    a_call_with_a_wrong_invoke_key_never_settles,
    bodies_a_page_sends_itself_never_end_the_host,
    replaced_globals_cannot_give_a_bridge_call_another_body,
    calls_over_the_message_channel_get_the_same_answers_until_a_reload,
    replaced_globals_never_see_a_message_channel_text,
    remote_pages_are_refused_by_the_gate,
    hostile_texts_from_a_remote_page_never_end_the_host,
)}


if __name__ == "__main__":
    sys.exit(harness.run_scenario(SCENARIOS))
