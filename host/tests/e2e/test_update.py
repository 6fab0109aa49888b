"""End-to-end tests of the update road: the real executable in a real window, the local HTTPS
update service, packages signed at test time with the test builds' own minisign keys, and
installers that are small stand-ins. One scenario per run:

    test_update.py <scenario> --exe <orlavie-desktop-e2e-update>
                   --untrusted-exe <orlavie-desktop-e2e-update-untrusted>
                   --web-build-exe <orlavie-desktop-e2e-update-web-build>
                   --keys <the test page build's key folder>
                   --web-build-keys <the web build's key folder>
                   --roots <the trusted builds' roots file> --update-port <port>
                   --helper <x11 helper> --artefacts <folder> --collector-port <port>

Two kinds of page run the road:
  - the test page (host/tests/fixtures/e2e_update) in a copy of the web build: it loads the web
    build's own updater and core chunks, reports "ready", then takes its commands from the
    collector (how many checks to make, or a list of steps: check, download, install,
    download_and_install) and reports every outcome and every download event;
  - the web build itself, unchanged (--web-build-exe): its update prompt checks when the window
    opens and installs what it finds at once; it reports nothing, so what it did is read from the
    update service's requests, the installer's records and the processes.
The service is the one the integration tests use (host/tests/support/update_service.py); each
test makes a fresh certificate authority and writes its root where the trusted builds read their
roots.

The stand-in installer is a Python script named like a Windows program. It records how it was
started (its own path and its arguments, which the host's launch split by the Windows rules) in
$HOME/installer-runs.jsonl, waits until no instance of the installed host runs in its process
group, and, when the host asked for a restart ("/ARGS"), starts the host again with the
arguments after "/ARGS", as an NSIS installer does. Each host gets TMPDIR inside the session's
home, so its updater folders land where the test looks.
"""

import base64
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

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


# --- The road after the check: packages, signatures, stand-in installers ---------------------

VERSION = "0.11.0"
DOWNLOAD = "/downloads/Orlavie-%s" % VERSION
UPDATER_FOLDER = re.compile(r"Orlavie-0\.11\.0-updater-[A-Za-z0-9]{6}")
NSIS_RESTART = ["/P", "/UPDATE", "/R", "/ARGS"]
# A host started with these must get them back, each whole, from the installer's restart.
AWKWARD_ARGUMENTS = ["--branch=Douala Akwa", "", 'dit "bonjour"', "C:\\dossier client\\", "a/b",
                     "simple", "na\u00efve \u2603", 'a\\"b']
MSI_HEADER = bytes.fromhex("D0CF11E0A1B11AE1")
# What a crash or an abnormal end leaves on standard error.
CRASH_SIGNS = re.compile(r"fatal error on thread|terminate called|Segmentation fault|"
                         r"double free|corrupted|stack smashing|core dumped|Aborted|"
                         r"AddressSanitizer|runtime error:")
STAND_IN = r"""#!%(python)s
# A stand-in installer: records how it was started, waits until the installed host no longer
# runs in its process group, and restarts the host as an NSIS installer does when asked to.
import json, os, subprocess, sys, time

INSTALLED = %(installed)r


def running_hosts():
    group = os.getpgrp()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if os.getpgid(int(entry)) != group or os.readlink("/proc/%%s/exe" %% entry) != INSTALLED:
                continue
        except OSError:
            continue  # gone, or a zombie
        found.append(int(entry))
    return found


record = {"program": sys.argv[0], "arguments": sys.argv[1:], "hosts": running_hosts()}
deadline = time.monotonic() + 30
while running_hosts() and time.monotonic() < deadline:
    time.sleep(0.01)
record["hosts_ended"] = not running_hosts()
arguments = sys.argv[1:]
if record["hosts_ended"] and "/ARGS" in arguments:
    again = [INSTALLED] + arguments[arguments.index("/ARGS") + 1:]
    record["started"] = subprocess.Popen(again, stdin=subprocess.DEVNULL).pid
with open(os.path.join(os.environ["HOME"], "installer-runs.jsonl"), "a") as records:
    records.write(json.dumps(record) + "\n")
"""


def stand_in_installer(installed):
    """The stand-in's text, for a host installed at `installed`."""
    return STAND_IN % {"python": sys.executable, "installed": os.path.realpath(installed)}


def write_zip(path, entries):
    """A ZIP archive of (name, bytes, mode) entries, with their Unix modes."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2025, 3, 1, 8, 30, 0))
            info.create_system = 3  # Unix, so the mode counts
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return path


def sign(key_folder, path, legacy=False, trusted_comment=None):
    """The manifest's signature for the file: its minisign signature file in base64."""
    command = ["minisign", "-S", "-s", os.path.join(key_folder, "minisign.key"), "-m", path,
               "-x", path + ".minisig"]
    if legacy:
        command.append("-l")
    if trusted_comment is not None:
        command += ["-t", trusted_comment]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30)
    check(done.returncode == 0, "minisign failed: %s" % done.stderr)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode("ascii")


def release(args, name, signature):
    """A manifest announcing 0.11.0 for this machine, its package at DOWNLOAD/<name>."""
    return {
        "version": VERSION,
        "notes": "Nouvelle version.",
        "pub_date": "2025-03-01T08:30:00Z",
        "platforms": {"linux-x86_64": {
            "url": "https://127.0.0.1:%d%s/%s" % (args.update_port, DOWNLOAD, name),
            "signature": signature,
        }},
    }


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def installer_runs(s):
    path = os.path.join(s.home, "installer-runs.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def wait_for_runs(s, count, timeout):
    harness.wait_until(lambda: len(installer_runs(s)) >= count, timeout)
    runs = installer_runs(s)
    check(len(runs) == count, "installer runs: %s, expected %d" % (runs, count))
    return runs


def updater_folders(temp):
    """{name: {entry: bytes}} of the folders in `temp`; entries below the top level by path."""
    out = {}
    for name in sorted(os.listdir(temp)):
        folder = os.path.join(temp, name)
        files = {}
        for root, _, names in os.walk(folder):
            for entry in names:
                path = os.path.join(root, entry)
                files[os.path.relpath(path, folder)] = read_bytes(path)
        out[name] = files
    return out


def check_updater_folder(temp, name, expected):
    check(UPDATER_FOLDER.fullmatch(name), "updater folder named %r" % name)
    mode = stat.S_IMODE(os.stat(os.path.join(temp, name)).st_mode)
    check(mode == 0o700, "updater folder %s has mode %o" % (name, mode))
    files = updater_folders(temp)[name]
    check(files == expected, "updater folder %s holds %s, expected %s"
          % (name, sorted(files), sorted(expected)))


def argv_of(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return [a.decode("utf-8", "surrogateescape") for a in f.read().split(b"\0")[:-1]]


def children_of(pid):
    """The ids of the process's children."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except OSError:
                pass
    return out


def running(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_adopted(pid, timeout):
    """The exit code of a relaunched instance: once the stand-in that started it has ended, it is
    the test's (the harness adopts orphans), and the test reaps it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            reaped, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            reaped = 0  # not the test's child yet
        else:
            if reaped == pid:
                return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    raise harness.Failure("instance %d did not end within %d s" % (pid, timeout))


def window_of(s, pid, timeout=30):
    def found():
        out = s.x("xdotool", "search", "--all", "--pid", str(pid), "--name",
                  "^" + harness.WINDOW_TITLE + "$").stdout.split()
        return int(out[0]) if out else None
    wid = harness.wait_until(found, timeout)
    check(wid, "no window for the instance %d within %d s" % (pid, timeout))
    return wid


def check_no_crash(app, what):
    signs = sorted(set(CRASH_SIGNS.findall(app.stderr())))
    check(not signs, "%s: standard error shows %s:\n%s" % (what, signs, app.stderr()))


def requests_in_order(service):
    """The service's requests as "check" and "download <name>"."""
    out = []
    for request in service.requests():
        if request["path"] == PATH:
            out.append("check")
        elif request["path"].startswith(DOWNLOAD + "/"):
            out.append("download " + request["path"][len(DOWNLOAD) + 1:])
        else:
            out.append(request["path"])
    return out


def check_download_requests(args, service):
    for request in service.requests():
        if request["path"].startswith(DOWNLOAD):
            lines = header_lines(request)
            check(lines == [("Host", "127.0.0.1:%d" % args.update_port),
                            ("user-agent", USER_AGENT), ("accept", "application/octet-stream")],
                  "download header lines: %s" % lines)


def road_environment(s, extra=None):
    temp = os.path.join(s.home, "tmp")
    os.makedirs(temp, exist_ok=True)
    env = {"TMPDIR": temp}
    env.update(extra or {})
    return temp, env


def start_page(s, command_line, env):
    app = s.start(command_line, env, name="host")
    app.window()
    ready = s.collector.wait_for("ready", 30)
    check(ready["bridge"] == "object", "the bridge is missing from the test page: %s" % ready)
    return app, ready


def run_steps(s, ready, steps, part=1):
    """Serves the page its `part`-th command: these steps."""
    path = "/command/" + ready["token"] + ("" if part == 1 else "/%d" % part)
    s.collector.serve(path, json.dumps({"steps": steps}), "application/json")


def step_reports(s, ready, part=1):
    """{index: report} of the steps of the page's `part`-th command."""
    return {r["index"]: r for r in s.collector.reports("step")
            if r["token"] == ready["token"] and r["part"] == part}


def wait_for_done(s, ready, part, timeout=60):
    def done():
        reports = [r for r in s.collector.reports("done") if r["token"] == ready["token"]]
        return reports if len(reports) >= part else None
    check(harness.wait_until(done, timeout), "the page did not finish its steps; reports: %s"
          % s.collector.reports())
    broken = s.collector.reports("broken")
    check(not broken, "the test page broke down: %s" % broken)


def download_events(s, ready, step, part=1):
    reports = [r for r in s.collector.reports("download-event")
               if r["token"] == ready["token"] and r["part"] == part and r["step"] == step]
    return sorted(reports, key=lambda r: r["index"])


def check_complete_events(events, size, content_length, what):
    """A whole download's events: Started with the length, Progress chunks adding up to the
    package's size, Finished last."""
    indexes = [e["index"] for e in events]
    check(indexes == list(range(len(events))), "%s: event indexes %s" % (what, indexes))
    messages = [e["message"] for e in events]
    check(len(messages) >= 3, "%s: events %s" % (what, messages))
    check(messages[0] == {"event": "Started", "data": {"contentLength": content_length}},
          "%s: first event %s, expected Started with contentLength %s"
          % (what, messages[0], content_length))
    check(messages[-1] == {"event": "Finished"}, "%s: last event %s" % (what, messages[-1]))
    check_progress(messages[1:-1], what)
    total = sum(m["data"]["chunkLength"] for m in messages[1:-1])
    check(total == size, "%s: chunk lengths add up to %d, the package has %d" % (what, total, size))


def check_progress(messages, what):
    for message in messages:
        check(list(message) == ["event", "data"] and message["event"] == "Progress"
              and list(message["data"]) == ["chunkLength"]
              and isinstance(message["data"]["chunkLength"], int)
              and message["data"]["chunkLength"] > 0, "%s: not a Progress event: %s"
              % (what, message))


def check_events_so_far(events, size, what):
    """What arrived of a download whose host may have ended before the page reported the rest:
    in the host's order and well formed."""
    messages = {e["index"]: e["message"] for e in events}
    if not messages:
        return
    if 0 in messages:
        check(messages[0] == {"event": "Started", "data": {"contentLength": size}},
              "%s: first event %s" % (what, messages[0]))
    finished = [i for i, m in messages.items() if m == {"event": "Finished"}]
    check(len(finished) <= 1 and (not finished or finished[0] == max(messages)),
          "%s: Finished is not the last event: %s" % (what, messages))
    check_progress([m for i, m in messages.items() if i != 0 and m != {"event": "Finished"}], what)
    if finished and len(messages) == finished[0] + 1:
        total = sum(m["data"]["chunkLength"] for i, m in messages.items() if m["event"] == "Progress")
        check(total == size, "%s: chunk lengths add up to %d, the package has %d"
              % (what, total, size))


class RoadSession(UpdateSession):
    """An update session whose packages live in its own folder."""

    def package(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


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


def scenario_the_web_build_installs_a_found_update_at_once_and_the_installer_restarts_it(args):
    """The shipped page drives the road five times over: each instance's first check finds the
    release, its prompt installs it at once, the host ends with 0, and the stand-in starts the
    next instance with the first one's arguments; the sixth instance finds nothing and stays."""
    runs = 5
    update = RoadSession(args, {})
    try:
        with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
            installer = stand_in_installer(args.web_build_exe).encode("utf-8")
            notes = "Notes de version 0.11.0\n".encode("utf-8")
            package = write_zip(os.path.join(update.folder, "Orlavie-0.11.0.zip"), [
                ("Orlavie-0.11.0-setup.exe", installer, 0o755),
                ("LISEZMOI.txt", notes, 0o644),
            ])
            manifest = release(args, "Orlavie-0.11.0.zip", sign(args.web_build_keys, package))
            update.service.set_routes({
                PATH: [{"json": manifest}] * runs + [{"status": 204}],
                DOWNLOAD + "/Orlavie-0.11.0.zip": [{"file": package}],
            })
            temp, env = road_environment(s)
            first = s.start([args.web_build_exe] + AWKWARD_ARGUMENTS, env, name="web-build")
            first.window()

            code = first.wait(60)
            check(code == 0, "the first instance ended with %s; stderr: %s" % (code, first.stderr()))
            records = wait_for_runs(s, runs, 20 * runs)
            codes = [code] + [wait_adopted(r["started"], 60) for r in records[:-1]]
            check(codes == [0] * runs, "the instances that installed ended with %s" % codes)
            check_no_crash(first, "the instances that installed")

            folders = set()
            for number, record in enumerate(records, 1):
                what = "installer run %d" % number
                folder, program = os.path.split(record["program"])
                check(os.path.dirname(folder) == temp and program == "Orlavie-0.11.0-setup.exe",
                      "%s: the installer started was %s" % (what, record["program"]))
                folders.add(os.path.basename(folder))
                check(record["arguments"] == NSIS_RESTART + AWKWARD_ARGUMENTS,
                      "%s: the installer's arguments were %r" % (what, record["arguments"]))
                check(record["hosts_ended"], "%s: the host did not end: %s" % (what, record))
                check("started" in record, "%s: nothing was started again" % what)

            # Every installation has a fresh folder of its own, which stays with the archive's files.
            check(sorted(os.listdir(temp)) == sorted(folders) and len(folders) == runs,
                  "updater folders %s, installers started from %s" % (os.listdir(temp), folders))
            for name in folders:
                check_updater_folder(temp, name, {"Orlavie-0.11.0-setup.exe": installer,
                                                  "LISEZMOI.txt": notes})

            # The last instance started with the first one's arguments, checked and found nothing.
            last = records[-1]["started"]
            harness.wait_until(lambda: len(requests_in_order(update.service)) == 2 * runs + 1, 30)
            order = requests_in_order(update.service)
            check(order == ["check", "download Orlavie-0.11.0.zip"] * runs + ["check"],
                  "the service's requests: %s" % order)
            check_download_requests(args, update.service)
            argv = argv_of(last)
            check(argv[1:] == AWKWARD_ARGUMENTS and os.path.samefile(argv[0], args.web_build_exe),
                  "the last instance runs %r" % argv)
            wid = window_of(s, last)
            check(s.is_viewable(wid), "the last instance's window is not shown")
            time.sleep(1)
            check(running(last), "the last instance ended")
            print("%d installations from %s; each instance ended with 0; instance %d shows its "
                  "window" % (runs, sorted(folders), last))
    finally:
        update.close()


def scenario_download_reports_every_event_and_install_starts_the_installer_which_restarts_the_host(args):
    """The test page downloads the package twice (chunked without a length, then with one), sees
    every event of each before it goes on, and installs the second download: the host ends with
    0 and its web engine's processes with it, the installer gets the NSIS restart arguments, and
    the host runs again with its own."""
    update = RoadSession(args, {})
    try:
        with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
            installer = stand_in_installer(args.exe).encode("utf-8")
            data = os.urandom(96 * 1024)  # does not compress: the package arrives in many chunks
            package = write_zip(os.path.join(update.folder, "Orlavie-0.11.0.zip"), [
                ("Orlavie-0.11.0-setup.exe", installer, 0o755),
                ("donnees/base.bin", data, 0o644),
            ])
            size = os.path.getsize(package)
            # The legacy form, with the release's version among the trusted comment's fields.
            signature = sign(args.keys, package, legacy=True,
                             trusted_comment="timestamp:1740814200\tversion:" + VERSION)
            update.service.set_routes({
                PATH: [{"json": release(args, "Orlavie-0.11.0.zip", signature)}],
                DOWNLOAD + "/Orlavie-0.11.0.zip": [{"file": package, "chunk_size": 8192},
                                                   {"file": package}],
            })
            temp, env = road_environment(s)
            app, ready = start_page(s, [args.exe] + AWKWARD_ARGUMENTS, env)
            engine = children_of(app.pid)
            check(engine, "the host runs no web engine process")
            run_steps(s, ready, [{"do": "check"}, {"do": "download", "update": 0},
                                 {"do": "download", "update": 0},
                                 {"do": "install", "update": 0, "bytes": 1}])

            code = app.wait(60)
            check(code == 0, "the host ended with %s; stderr: %s" % (code, app.stderr()))
            check_no_crash(app, "the host")
            # The web engine's processes notice the end of the host and end too.
            check(harness.wait_until(lambda: not [pid for pid in engine if running(pid)], 15),
                  "the web engine's processes %s outlived the host" % engine)
            steps = step_reports(s, ready)
            check(sorted(steps) == [0, 1, 2], "steps reported: %s" % steps)
            check(steps[0]["ok"] and steps[0]["value"]["version"] == VERSION, "check: %s" % steps[0])
            for index in (1, 2):
                check(steps[index]["ok"] and isinstance(steps[index]["value"], int),
                      "download %d: %s" % (index, steps[index]))
                check(steps[index]["events"] == len(download_events(s, ready, index)),
                      "download %d: the page saw %d events, %d were reported"
                      % (index, steps[index]["events"], len(download_events(s, ready, index))))
            check(steps[1]["value"] != steps[2]["value"], "two downloads, one id: %s" % steps)
            check_complete_events(download_events(s, ready, 1), size, None, "chunked download")
            check_complete_events(download_events(s, ready, 2), size, size, "download")

            record, = wait_for_runs(s, 1, 30)
            folder, program = os.path.split(record["program"])
            check(os.path.dirname(folder) == temp and program == "Orlavie-0.11.0-setup.exe",
                  "the installer started was %s" % record["program"])
            check(record["arguments"] == NSIS_RESTART + AWKWARD_ARGUMENTS,
                  "the installer's arguments were %r" % record["arguments"])
            check(record["hosts_ended"] and "started" in record,
                  "the installer did not restart the host: %s" % record)
            check(os.listdir(temp) == [os.path.basename(folder)], "updater folders %s"
                  % os.listdir(temp))
            check_updater_folder(temp, os.path.basename(folder), {
                "Orlavie-0.11.0-setup.exe": installer, os.path.join("donnees", "base.bin"): data})

            # The host runs again, with its own arguments, and shows its page.
            again = record["started"]
            harness.wait_until(lambda: [r for r in s.collector.reports("ready")
                                        if r["token"] != ready["token"]], 30)
            check(len(s.collector.reports("ready")) == 2, "pages shown: %s"
                  % s.collector.reports("ready"))
            argv = argv_of(again)
            check(argv[1:] == AWKWARD_ARGUMENTS and os.path.samefile(argv[0], args.exe),
                  "the host started again runs %r" % argv)
            window_of(s, again)
            order = requests_in_order(update.service)
            check(order == ["check"] + ["download Orlavie-0.11.0.zip"] * 2, "requests: %s" % order)
            check_download_requests(args, update.service)
            # Every event the host sent before it answered reaches the page before the answer.
            late = [e for step in (1, 2) for e in download_events(s, ready, step) if e["afterAnswer"]]
            check(not late, "events that reached the page after the download's answer: %s" % late)
    finally:
        update.close()


def scenario_the_msi_road_starts_msiexec_from_the_path_or_from_systemroot(args):
    """An MSI package, installed by the web build's downloadAndInstall from the test page, is
    written as Orlavie-0.11.0-installer.msi and started through msiexec: plain "msiexec.exe",
    found in PATH, while SYSTEMROOT is unset; "C:\\Windows\\System32\\msiexec.exe" with SYSTEMROOT
    set to C:\\Windows (a name without a "/", so it is looked up in PATH too). A stand-in of each
    name waits in PATH; the host ends with 0 and nothing restarts it."""
    os.environ.pop("SYSTEMROOT", None)
    host_arguments = ["--branch=Douala Akwa", ""]
    cases = [("SYSTEMROOT unset", None, "msiexec.exe"),
             ("SYSTEMROOT set", "C:\\Windows", "C:\\Windows\\System32\\msiexec.exe")]
    for name, system_root, program in cases:
        update = RoadSession(args, {})
        try:
            with harness.Session(os.path.join(args.artefacts, name.replace(" ", "-")), args.helper,
                                 args.collector_port) as s:
                data = MSI_HEADER + os.urandom(64 * 1024)
                package = update.package("Orlavie-0.11.0.msi", data)
                update.service.set_routes({
                    PATH: [{"json": release(args, "Orlavie-0.11.0.msi", sign(args.keys, package))}],
                    DOWNLOAD + "/Orlavie-0.11.0.msi": [{"file": package}],
                })
                folder = os.path.join(s.home, "bin")
                os.makedirs(folder)
                for stand_in in ("msiexec.exe", "C:\\Windows\\System32\\msiexec.exe"):
                    path = os.path.join(folder, stand_in)
                    with open(path, "w") as f:
                        f.write(stand_in_installer(args.exe))
                    os.chmod(path, 0o755)
                extra = {"PATH": folder + os.pathsep + os.environ["PATH"]}
                if system_root is not None:
                    extra["SYSTEMROOT"] = system_root
                temp, env = road_environment(s, extra)
                app, ready = start_page(s, [args.exe] + host_arguments, env)
                run_steps(s, ready, [{"do": "check"}, {"do": "download_and_install", "update": 0}])

                code = app.wait(60)
                check(code == 0, "%s: the host ended with %s; stderr: %s"
                      % (name, code, app.stderr()))
                check_no_crash(app, name)
                record, = wait_for_runs(s, 1, 30)
                check(record["program"] == os.path.join(folder, program),
                      "%s: the program started was %r" % (name, record["program"]))
                folders = os.listdir(temp)
                check(len(folders) == 1, "%s: updater folders %s" % (name, folders))
                check_updater_folder(temp, folders[0], {"Orlavie-0.11.0-installer.msi": data})
                installer = os.path.join(temp, folders[0], "Orlavie-0.11.0-installer.msi")
                expected = ["/i", installer, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                            'LAUNCHAPPARGS=--branch="Douala Akwa" ""']
                check(record["arguments"] == expected, "%s: msiexec's arguments were %r, "
                      "expected %r" % (name, record["arguments"], expected))
                check(record["hosts_ended"] and "started" not in record,
                      "%s: the stand-in's record: %s" % (name, record))

                steps = step_reports(s, ready)
                check(sorted(steps) == [0] and steps[0]["ok"], "%s: steps %s" % (name, steps))
                events = download_events(s, ready, 1)
                check_events_so_far(events, len(data), name)
                print("%s: %d download events reached the collector before the host ended"
                      % (name, len(events)))
        finally:
            update.close()


def scenario_install_repeats_after_a_failure_before_the_launch_and_an_unrunnable_installer_hides_the_host(args):
    """The test page downloads and installs through "download" and "install". An archive without
    a top-level installer fails before the launch: the same ids install again, with the same
    text, the window stays, and each failure takes its folder with it. An "MZ" package, which
    this system cannot run, fails at the launch with code 11's text after the page resources
    were released: its folder is removed, the window is hidden, both ids are gone, and the host
    goes on."""
    update = RoadSession(args, {})
    try:
        with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
            readme = b"Aucun installateur ici.\n"
            inner = stand_in_installer(args.exe).encode("utf-8")
            archive = write_zip(os.path.join(update.folder, "Orlavie-0.11.0.zip"), [
                ("LISEZMOI.txt", readme, 0o644),
                ("outils/Orlavie-0.11.0-setup.exe", inner, 0o755),
            ])
            nsis = update.package("Orlavie-0.11.0-setup.exe", b"MZ" + os.urandom(16 * 1024))
            zip_release = release(args, "Orlavie-0.11.0.zip", sign(args.keys, archive))
            nsis_release = release(args, "Orlavie-0.11.0-setup.exe", sign(args.keys, nsis))
            update.service.set_routes({
                PATH: [{"json": zip_release}, {"json": nsis_release}],
                DOWNLOAD + "/Orlavie-0.11.0.zip": [{"file": archive}],
                DOWNLOAD + "/Orlavie-0.11.0-setup.exe": [{"file": nsis}],
            })
            temp, env = road_environment(s)
            app, ready = start_page(s, [args.exe], env)
            wid = app.window()

            # An archive without an installer at its top level, installed twice with the same ids.
            no_installer = "binary for the current target not found in the archive"
            run_steps(s, ready, [{"do": "check"}, {"do": "download", "update": 0},
                                 {"do": "install", "update": 0, "bytes": 0},
                                 {"do": "install", "update": 0, "bytes": 0}])
            wait_for_done(s, ready, 1)
            steps = step_reports(s, ready, 1)
            check(steps[0]["ok"] and steps[1]["ok"], "check and download: %s, %s"
                  % (steps[0], steps[1]))
            for index in (2, 3):
                check(not steps[index]["ok"] and steps[index]["value"] == no_installer,
                      "install %d of the archive: %s" % (index - 1, steps[index]))
            check(s.is_viewable(wid), "the window was hidden by a failure before the launch")
            check(os.listdir(temp) == [], "updater folders after two failed installs: %s"
                  % updater_folders(temp))

            # An installer this system cannot run: the launch fails after the release.
            cannot_run = "An attempt was made to load a program with an incorrect format. (os error 11)"
            run_steps(s, ready, [{"do": "check"}, {"do": "download", "update": 1},
                                 {"do": "install", "update": 1, "bytes": 1},
                                 {"do": "install", "update": 1, "bytes": 1},
                                 {"do": "check"},
                                 {"do": "install", "update": 2, "bytes": 1},
                                 {"do": "install", "update": 0, "bytes": 0}], part=2)
            wait_for_done(s, ready, 2)
            steps = step_reports(s, ready, 2)
            done = [r for r in s.collector.reports("done") if r["token"] == ready["token"]][-1]
            rids = [u["rid"] for u in done["updates"]]
            packages = done["packages"]
            expected = {
                2: cannot_run,
                3: "The resource id %d is invalid." % rids[1],
                5: "The resource id %d is invalid." % packages[1],
                6: "The resource id %d is invalid." % rids[0],
            }
            for index, text in expected.items():
                check(not steps[index]["ok"] and steps[index]["value"] == text,
                      "step %d: %s, expected the failure %r" % (index, steps[index], text))
            check(steps[4]["ok"] and steps[4]["value"]["version"] == VERSION,
                  "a check after the failed launch: %s" % steps[4])
            check(harness.wait_until(lambda: not s.is_viewable(wid), 10),
                  "the window is still shown after the failed launch")
            check(os.listdir(temp) == [], "updater folders after the failed launch: %s"
                  % updater_folders(temp))
            check(app.process.poll() is None, "the host ended: %s" % app.stderr())
            check(installer_runs(s) == [], "an installer ran: %s" % installer_runs(s))
            order = requests_in_order(update.service)
            check(order == ["check", "download Orlavie-0.11.0.zip", "check",
                            "download Orlavie-0.11.0-setup.exe", "check"], "requests: %s" % order)
    finally:
        update.close()


def scenario_silent_checks_leave_the_pages_files_and_a_time_limit_working(args):
    # A service that takes the connection and the request, then never answers: far more checks
    # without a time limit than the host has workers (2 to 8) wait on it at once.
    silent = 32
    update = UpdateSession(args, {PATH: [{"hang": True}]})
    try:
        with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
            app = s.start(args.exe, name="host")
            wid = app.window()
            ready = s.collector.wait_for("ready", 30)
            check(ready["bridge"] == "object", "the bridge is missing from the test page: %s"
                  % ready)
            s.collector.serve("/command/" + ready["token"],
                              json.dumps({"silent": silent, "file": "/update_page.js",
                                          "timeout": 1500}), "application/json")
            s.collector.wait_for("silent", 30)
            harness.wait_until(lambda: len(update.service.requests()) >= silent, 30)

            # The page's own file is still served, and a check with a time limit ends with it.
            file = s.collector.wait_for("file", 20)
            check(file.get("ok") and file["status"] == 200 and file["size"] > 0,
                  "the page's own file: %s" % file)
            limited = s.collector.wait_for("limited", 20)
            check(not limited["ok"] and limited["value"].startswith(
                "request to https://127.0.0.1:%d%s failed: timed out after 1500 ms"
                % (args.update_port, PATH)), "the limited check: %s" % limited)
            check(len(update.service.requests()) >= silent + 1, "requests: %d"
                  % len(update.service.requests()))
            outcomes = s.collector.reports("silent-outcome")
            check(not outcomes, "a check without a time limit settled: %s" % outcomes[:3])

            # Closing the window ends the host at once, while the checks still wait.
            app.close(wid)
            code = app.wait(20)
            check(code == 0, "the host ended with %s; stderr: %s" % (code, app.stderr()))
            check_no_crash(app, "the host")
    finally:
        update.close()


# A remote page that records, from its start, every channel event it receives and every lookup
# of its bridge's tables for a call id it never made (a replaced Map.prototype.get hands any
# answer for such an id to the record); when the tests serve /proceed, it fetches the queue of the
# channel they name itself and reports "stray" with all it saw.
STRAY_REMOTE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Remote</title></head><body><script>
const stray = { events: [], lookups: [], answers: [] };
window.addEventListener("orlavie-channel", (event) => stray.events.push(event.detail));
const realGet = Map.prototype.get;
Map.prototype.get = function (key) {
  const value = realGet.call(this, key);
  if (value !== undefined || typeof key !== "number") return value;
  stray.lookups.push(key);
  return (ok, answer) => stray.answers.push({ key, ok, answer: String(answer) });
};
function report(event, data) {
  return fetch("/report", { method: "POST", headers: { "Content-Type": "text/plain" },
    body: JSON.stringify(Object.assign({ event }, data)) }).catch(() => {});
}
function proceed() {
  fetch("/proceed").then((r) => (r.status === 200 ? r.json() : null)).then((command) => {
    if (!command) return setTimeout(proceed, 100);
    window.__ORLAVIE_IPC__.invoke("plugin:__CHANNEL__|fetch", { id: command.channel },
      (value) => report("stray", Object.assign({ fetched: { ok: true, value } }, stray)),
      (value) => report("stray", Object.assign({ fetched: { ok: false, value } }, stray)));
  }, () => setTimeout(proceed, 100));
}
report("remote-ready", { href: location.href }).then(proceed);
</script></body></html>"""


def leave_while_calls_run(args, to_remote):
    """The test page checks, then starts a download with a channel (its package drips for about
    two seconds) and a check that the service answers after three seconds, and leaves 300 ms
    later: for a remote page, or by a reload. Once the host has done with both calls, the page
    that came next reports what reached it, and what it gets from fetching the channel's queue
    itself."""
    update = RoadSession(args, {})
    try:
        with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
            package = update.package("Orlavie-0.11.0.zip", b"PK" + os.urandom(1024))
            announced = release(args, "Orlavie-0.11.0.zip", sign(args.keys, package))
            update.service.set_routes({
                PATH: [{"json": announced}, {"json": announced, "delay_ms": 3000}],
                DOWNLOAD + "/Orlavie-0.11.0.zip": [{"drip": "x" * 1024, "count": 300,
                                                    "every_ms": 7}],
            })
            s.collector.serve("/stray.html", STRAY_REMOTE_PAGE)
            remote = "http://127.0.0.1:%d/stray.html" % args.collector_port
            temp, env = road_environment(s)
            app, ready = start_page(s, [args.exe], env)
            run_steps(s, ready, [{"do": "check"},
                                 {"do": "leave", "update": 0, "wait_ms": 300,
                                  "to": remote if to_remote else "reload"}])
            leaving = s.collector.wait_for("leaving", 30)

            if to_remote:
                came = s.collector.wait_for("remote-ready", 30)
                check(came["href"] == remote, "the page went to %s" % came["href"])
            else:
                def reloaded():
                    return [r for r in s.collector.reports("ready") if r["token"] != ready["token"]]
                check(harness.wait_until(reloaded, 30), "the page did not come back after the reload")
                came = reloaded()[0]
                check(came["href"].endswith("#stray"), "the page came back as %s" % came["href"])

            # Both calls reach the service within a second; the check's answer comes after three,
            # the package's last byte after about two. Then the host verifies and answers.
            def all_asked():
                asked = requests_in_order(update.service)
                return asked if len(asked) >= 3 else None
            check(harness.wait_until(all_asked, 15), "the service was asked %s"
                  % requests_in_order(update.service))
            time.sleep(4)
            if to_remote:
                s.collector.serve("/proceed", json.dumps({"channel": leaving["channel"]}),
                                  "application/json")
            else:
                path = "/command/" + came["token"]
                s.collector.serve(path, json.dumps({"stray": {"channel": leaving["channel"]}}),
                                  "application/json")
            saw = s.collector.wait_for("stray", 30)
            check(saw["events"] == [], "the next page received the events of a channel it never "
                  "made: %d of them, first %s" % (len(saw["events"]), saw["events"][:1]))
            check(saw["answers"] == [] and saw["lookups"] == [],
                  "the next page was handed answers of calls it never made: %s, lookups %s"
                  % (saw["answers"], saw["lookups"]))
            check(saw["fetched"] == {"ok": True, "value": []},
                  "fetching the left page's channel gave %s" % saw["fetched"])
            asked = sorted(requests_in_order(update.service))
            check(asked == ["check", "check", "download Orlavie-0.11.0.zip"],
                  "every call was to reach the service once, it was asked %s" % asked)
            check_no_crash(app, "the host")
    finally:
        update.close()


def scenario_a_page_that_leaves_for_a_remote_one_hands_it_nothing_of_its_calls(args):
    leave_while_calls_run(args, to_remote=True)


def scenario_a_page_that_reloads_hands_its_next_document_nothing_of_its_calls(args):
    leave_while_calls_run(args, to_remote=False)


def with_port_number(scenario):
    def run(args):
        args.update_port = int(args.update_port)
        scenario(args)
    return run


SCENARIOS = {name[len("scenario_"):]: with_port_number(fn) for name, fn in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(harness.run_scenario(SCENARIOS, ("--untrusted-exe", "--web-build-exe", "--keys",
                                              "--web-build-keys", "--roots", "--update-port")))
