"""End-to-end tests of the update check: the real executable in a real window, the web build's
own updater code (its check()) in a test page, and the local HTTPS update service. One scenario
per run:

    test_update.py <scenario> --exe <orlavie-desktop-e2e-update>
                   --untrusted-exe <orlavie-desktop-e2e-update-untrusted>
                   --roots <the trusted build's roots file> --update-port <port>
                   --helper <x11 helper> --artefacts <folder> --collector-port <port>

The test page (host/tests/fixtures/e2e_update) reports "ready", then takes its command from the
collector: how many checks to make and whether to close the first update found. The service is
the one the integration tests use (host/tests/support/update_service.py); each test makes a fresh
certificate authority and writes its root where the trusted build reads its roots.
"""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
import update_service  # noqa: E402
from harness import check  # noqa: E402

PATH = "/api/v1/updates/desktop/linux/x86_64/0.10.2"
USER_AGENT = "orlavie-updater/0.10.2"
MANIFEST = {
    "version": "v0.10.3",
    "notes": "Corrections et améliorations.",
    "pub_date": "2025-03-01T08:30:00.500+01:00",
    "extra": {"b": 1, "a": 2},
    "platforms": {
        "linux-x86_64": {"url": "https://dl.example/orlavie_0.10.3_amd64.deb", "signature": "c2ln"},
    },
}


class UpdateSession:
    """A harness session with the update service on its fixed port and a fresh authority."""

    def __init__(self, args, routes, certificate="good"):
        self.args = args
        self.folder = tempfile.mkdtemp(prefix="orlavie-update-e2e-")
        self.authority = update_service.Authority(self.folder)
        self.authority.write_root(args.roots)
        self.service = update_service.UpdateService(self.authority, args.update_port, certificate,
                                                    routes)

    def close(self):
        self.service.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def run_checks(s, exe, checks, close=False, timeout=30):
    """Starts exe, has its page make `checks` checks, and gives the app and the outcomes."""
    app = s.start(exe, name=os.path.basename(exe))
    app.window()
    ready = s.collector.wait_for("ready", 30)
    check(ready["bridge"] == "object", "the bridge is missing from the test page: %s" % ready)
    s.collector.serve("/command/" + ready["token"], json.dumps({"checks": checks, "close": close}),
                      "application/json")
    s.collector.wait_for("done", timeout)
    broken = s.collector.reports("broken")
    check(not broken, "the test page broke down: %s" % broken)
    outcomes = sorted(s.collector.reports("outcome"), key=lambda r: r["index"])
    check(len(outcomes) == checks, "outcomes: %s" % outcomes)
    return app, outcomes


def header_lines(request):
    return [(name, value) for name, value in request["headers"]]


def scenario_the_pages_check_reaches_the_service_and_its_summary_reaches_the_page(args):
    update = UpdateSession(args, {PATH: [{"json": MANIFEST}]})
    try:
        with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
            app, outcomes = run_checks(s, args.exe, 2, close=True)

            # What the service received: the same plain GET twice.
            requests = update.service.requests()
            check(len(requests) == 2, "requests: %s" % requests)
            for request in requests:
                check(request["method"] == "GET" and request["path"] == PATH
                      and request["version"] == "HTTP/1.1", "request: %s" % request)
                lines = header_lines(request)
                check(lines == [("Host", "127.0.0.1:%d" % args.update_port),
                                ("user-agent", USER_AGENT), ("accept", "application/json")],
                      "header lines: %s" % lines)

            # What reached the page.
            rids = []
            for outcome in outcomes:
                check(outcome["ok"], "the check failed: %s" % outcome)
                summary = outcome["value"]
                rids.append(summary["rid"])
                check(isinstance(summary["rid"], int) and 0 <= summary["rid"] < 2 ** 32,
                      "rid: %s" % summary)
                expected = {
                    "currentVersion": "0.10.2",
                    "version": "0.10.3",
                    "date": "2025-03-01T08:30:00.5+01:00",
                    "body": "Corrections et améliorations.",
                    "rawJson": MANIFEST,
                }
                for key, value in expected.items():
                    check(summary.get(key) == value, "%s: %r, expected %r" % (key, summary.get(key), value))
                check(list(summary) == ["rid", "currentVersion", "version", "date", "body",
                                        "rawJson"], "keys, in order: %s" % list(summary))
                raw = summary["rawJson"]
                check(list(raw) == sorted(raw) and list(raw["extra"]) == ["a", "b"],
                      "rawJson keys are not in ascending order: %s" % list(raw))
            check(rids[0] != rids[1], "two checks gave the same rid %s" % rids[0])

            # Each found update is the web view's until it is closed.
            closed = s.collector.wait_for("closed")
            check(closed["first"] == {"ok": True, "value": None}, "first close: %s" % closed)
            check(closed["again"] == {"ok": False, "value": "resource id %d not found" % rids[0]},
                  "second close: %s" % closed)
            check(closed["other"] == {"ok": True, "value": None}, "other close: %s" % closed)
            check(app.process.poll() is None, "the host ended: %s" % app.stderr())
            app.window()
    finally:
        update.close()


def scenario_hostile_answers_end_each_check_with_its_text_and_the_host_goes_on(args):
    url = "https://127.0.0.1:%d%s" % (args.update_port, PATH)
    answers = [
        {"status": 200, "json": {"version": "0.10.3", "platforms": {"linux-x86_64": {"url": "x"}}}},
        {"cut": '{"version": "0.10.3", "pla', "length": 5000},
        {"status": 200, "body": "[" * 100000},
        {"redirect": PATH},
    ]
    # The redirect answer repeats for the ten redirects, then the manifest.
    routes = {PATH: answers + [{"redirect": PATH}] * 10 + [{"status": 204}, {"json": MANIFEST}]}
    update = UpdateSession(args, routes)
    try:
        with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
            app, outcomes = run_checks(s, args.exe, 6)
            expected = [
                "invalid entry `linux-x86_64` of `platforms`: missing field `signature`",
                "request to %s failed: the answer's body ended early" % url,
                "error decoding the answer from %s: JSON nested deeper than 512 levels" % url,
                "request to %s failed: too many redirects (more than 10)" % url,
            ]
            for outcome, text in zip(outcomes, expected):
                check(not outcome["ok"] and outcome["value"].startswith(text),
                      "outcome %d: %s, expected a text beginning %r" % (outcome["index"], outcome, text))
            check(outcomes[4]["ok"] and outcomes[4]["value"] is None,
                  "a 204 after the failures: %s" % outcomes[4])
            check(outcomes[5]["ok"] and outcomes[5]["value"]["version"] == "0.10.3",
                  "a good manifest after the failures: %s" % outcomes[5])
            check(app.process.poll() is None, "the host ended: %s" % app.stderr())
            app.window()
    finally:
        update.close()


def scenario_the_shipped_trust_refuses_the_test_service(args):
    update = UpdateSession(args, {PATH: [{"json": MANIFEST}]})
    try:
        with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
            app, outcomes = run_checks(s, args.untrusted_exe, 1)
            outcome = outcomes[0]
            check(not outcome["ok"], "the untrusted build accepted the test service: %s" % outcome)
            check("certificate" in outcome["value"]
                  and outcome["value"].startswith("request to https://127.0.0.1:%d%s failed: "
                                                  % (args.update_port, PATH)),
                  "refusal: %s" % outcome["value"])
            check(update.service.requests() == [], "the service answered: %s"
                  % update.service.requests())
            check(app.process.poll() is None, "the host ended: %s" % app.stderr())
    finally:
        update.close()


def with_port_number(scenario):
    def run(args):
        args.update_port = int(args.update_port)
        scenario(args)
    return run


SCENARIOS = {name[len("scenario_"):]: with_port_number(fn) for name, fn in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(harness.run_scenario(SCENARIOS, ("--untrusted-exe", "--roots", "--update-port")))
