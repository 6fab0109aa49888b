"""End-to-end tests of the web view's data folder: one copy of the program owns it at a time, a
later copy hands over to the running one, a restart keeps what the page stored, and a folder that
cannot be written ends the start. One scenario per run:

    test_data_folder.py <scenario> --exe <storage test build> --shipped-exe <shipped executable>
                        --helper <x11 helper> --artefacts <folder> --collector-port <port>

The test page (host/tests/fixtures/e2e_storage) reports "ready" with a token of its own and the
localStorage keys and IndexedDB records it finds, writes keys and records of its own and reports
"written" with those it was told were stored, then asks the collector for GET /command/<token>
until the test serves it the calls to make.
"""

import json
import os
import re
import signal
import subprocess
import sys

import harness
from harness import check

# Rounds of two copies started together: every round of the unguarded program lost writes.
ROUNDS = 4
# The keys and the records each page writes.
WRITES = 20
IDENTIFIER = "com.orlavie.desktop"
RESTART = {"cmd": "plugin:process|restart", "args": {}}


def pages_settled(s, copies):
    """Every copy has either ended or shown its page, and every page shown has written: the
    ready and written reports, or None while that is not so."""
    running = [app for app in copies if app.process.poll() is None]
    ready = s.collector.reports("ready")
    written = s.collector.reports("written")
    if not ready or len(ready) != len(running) or len(written) != len(ready):
        return None
    return ready, written


def missing(kept, found):
    return sorted(kept - set(found))


def check_reads(what, ready, kept_keys, kept_records):
    check(not ready["errors"], "%s: the page saw storage errors: %s" % (what, ready["errors"]))
    lost_keys = missing(kept_keys, ready["local"])
    lost_records = missing(kept_records, ready["records"])
    check(not lost_keys and not lost_records,
          "%s: %d of %d stored localStorage keys and %d of %d stored IndexedDB records are gone: "
          "%s %s" % (what, len(lost_keys), len(kept_keys), len(lost_records), len(kept_records),
                     lost_keys[:5], lost_records[:5]))


def two_copies_started_at_once_keep_every_completed_write(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        kept_keys, kept_records = set(), set()
        rounds = []
        for number in range(1, ROUNDS + 1):
            s.collector.clear()
            pair = [s.start(args.exe, name="round-%d" % number) for _ in range(2)]
            settled = harness.wait_until(lambda: pages_settled(s, pair), 60)
            check(settled, "round %d: the copies did not settle: running %s, reports %s"
                  % (number, [app.process.poll() is None for app in pair],
                     json.dumps(s.collector.reports())))
            ready, written = settled
            for report in ready:
                check_reads("round %d" % number, report, kept_keys, kept_records)
            for report in written:
                kept_writes("round %d" % number, report, kept_keys, kept_records)
            ended = [app.process.returncode for app in pair if app.process.poll() is not None]
            rounds.append((len(ready), ended))
            for app in pair:
                if app.process.poll() is None:
                    app.close(app.window())
                    check(app.wait(15) == 0, "round %d: a copy ended with %s; stderr: %s"
                          % (number, app.process.returncode, app.stderr()))

        s.collector.clear()
        reader = s.start(args.exe, name="reader")
        check_reads("the copy started after the rounds", s.collector.wait_for("ready", 30),
                    kept_keys, kept_records)
        reader.stop()
        # One page per round; the other copy handed over and ended with 0 before any window of
        # the round was closed.
        check(all(pages == 1 and ended == [0] for pages, ended in rounds),
              "pages shown and exit codes of the copies that ended, per round: %s" % rounds)


def focused_window(s):
    return int(s.x("xdotool", "getwindowfocus").stdout.strip() or 0)


def a_second_copy_brings_the_running_window_to_the_front_and_ends_with_0(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        first = s.start(args.exe, name="first")
        ready = s.collector.wait_for("ready")
        wid = first.window()
        # The focus goes elsewhere, as to another program's window (no window manager runs).
        root = int(re.search(r"Window id: (0x[0-9a-f]+)", s.x("xwininfo", "-root").stdout)
                   .group(1), 16)
        s.x("xdotool", "windowfocus", "--sync", str(root))
        check(focused_window(s) == root, "the focus stayed on %s" % focused_window(s))

        second = s.start(args.exe, name="second")
        code = second.wait(30)
        check(code == 0, "the second copy ended with %s; stderr: %s" % (code, second.stderr()))
        check(focused_window(s) == wid, "the focus is on %s, not on the running window %s"
              % (focused_window(s), wid))
        check(s.is_viewable(wid), "the running window is not shown")
        check([r["token"] for r in s.collector.reports("ready")] == [ready["token"]],
              "the second copy showed a page: %s" % s.collector.reports("ready"))
        check(first.process.poll() is None, "the first copy ended with %s"
              % first.process.returncode)


def report_of(s, event, token, timeout=30):
    """The `event` report of the page with `token`."""
    found = harness.wait_until(
        lambda: [r for r in s.collector.reports(event) if r["token"] == token], timeout)
    check(found, "no %r report of page %s within %d s; reports: %s"
          % (event, token, timeout, json.dumps(s.collector.reports())))
    return found[0]


def a_new_page(s, seen, timeout=30):
    """The first "ready" report of a page whose token is not in `seen`."""
    found = harness.wait_until(
        lambda: [r for r in s.collector.reports("ready") if r["token"] not in seen], timeout)
    check(found, "no new page within %d s; reports: %s"
          % (timeout, json.dumps(s.collector.reports())))
    return found[0]


def kept_writes(what, written, kept_keys, kept_records):
    check(not written["errors"] and len(written["local"]) == len(written["records"]) == WRITES,
          "%s: the page stored %d keys and %d records; errors: %s"
          % (what, len(written["local"]), len(written["records"]), written["errors"]))
    kept_keys.update(written["local"])
    kept_records.update(written["records"])


RESTARTS = 3


def a_restart_keeps_the_stored_data(args):
    # Each new instance starts while the old one is still ending, and reads what it wrote.
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        kept_keys, kept_records = set(), set()
        first = s.start([args.exe, "restarted"])
        ready = s.collector.wait_for("ready")
        seen = {ready["token"]}
        for number in range(1, RESTARTS + 1):
            kept_writes("instance %d" % number, report_of(s, "written", ready["token"]),
                        kept_keys, kept_records)
            s.collector.serve("/command/" + ready["token"], json.dumps({"calls": [RESTART]}),
                              "application/json")
            ready = a_new_page(s, seen)
            seen.add(ready["token"])
            check_reads("after restart %d" % number, ready, kept_keys, kept_records)
        check(first.wait(20) == 0, "the first instance ended with %s; stderr: %s"
              % (first.process.returncode, first.stderr()))


def window_type(s, wid):
    return s.x("xprop", "-id", str(wid), "-notype", "_NET_WM_WINDOW_TYPE").stdout


def an_owner_that_does_not_answer_is_reported_and_a_killed_one_leaves_no_claim(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        owner = s.start(args.exe, name="owner")
        ready = s.collector.wait_for("ready")
        kept_keys, kept_records = set(), set()
        kept_writes("the owner", report_of(s, "written", ready["token"]), kept_keys, kept_records)

        # The owner runs and holds the folder, but answers nothing.
        os.kill(owner.pid, signal.SIGSTOP)
        second = s.start(args.exe, name="second")
        dialog = second.window(60)
        check("_NET_WM_WINDOW_TYPE_DIALOG" in window_type(s, dialog),
              "the second copy's window is no dialog: %s" % window_type(s, dialog))
        s.screenshot(dialog, "already-open.png")
        second.close(dialog)
        code = second.wait(15)
        check(code == 0, "the second copy ended with %s after its dialog; stderr: %s"
              % (code, second.stderr()))
        check(len(s.collector.reports("ready")) == 1, "the second copy showed a page: %s"
              % s.collector.reports("ready"))

        # A crash: the owner ends without a step of its own.
        os.kill(owner.pid, signal.SIGKILL)
        check(owner.wait(15) == -signal.SIGKILL, "the owner ended with %s"
              % owner.process.returncode)
        s.start(args.exe, name="after-the-crash")
        check_reads("the copy started after the crash", a_new_page(s, {ready["token"]}),
                    kept_keys, kept_records)


# Makes the folder given first read-only with a bind mount, then runs the command that follows,
# in a user and mount namespace of its own: the tests run as root, whom file modes do not stop.
READ_ONLY = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'


def read_only(folder, command):
    return ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", READ_ONLY, "sh",
            folder] + command


def make_read_only_or_skip(scratch):
    probe = subprocess.run(read_only(scratch, ["sh", "-c", '! touch "$0/probe"', scratch]),
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        raise harness.Skipped("this machine cannot make a folder read-only in a user and mount "
                              "namespace (%s): %s" % (probe.returncode, probe.stderr.strip()))


def a_data_folder_that_cannot_be_written_ends_the_start(args):
    cases = [
        ("data folder", lambda s: s.data_home),
        ("cache folder", lambda s: s.cache_home),
    ]
    for name, parent in cases:
        with harness.Session(os.path.join(args.artefacts, name.replace(" ", "-")),
                             args.helper) as s:
            make_read_only_or_skip(s.home)
            folder = os.path.join(parent(s), IDENTIFIER)
            os.makedirs(folder)
            app = s.start(read_only(folder, [args.shipped_exe]))
            code = app.wait(20)
            check(code == -signal.SIGABRT, "%s: exit code %s, expected the abort signal; stderr: %s"
                  % (name, code, app.stderr()))
            expected = ("Failed to setup app: failed to write to the web view %s %s: Read-only file "
                        "system" % (name, folder))
            check(expected in app.stderr(), "%s: stderr: %s" % (name, app.stderr()))
            windows = s.x("xdotool", "search", "--pid", str(app.pid)).stdout.split()
            check(not windows, "%s: windows remain: %s" % (name, windows))


SCENARIOS = {f.__name__: f for f in (
    two_copies_started_at_once_keep_every_completed_write,
    a_second_copy_brings_the_running_window_to_the_front_and_ends_with_0,
    an_owner_that_does_not_answer_is_reported_and_a_killed_one_leaves_no_claim,
    a_restart_keeps_the_stored_data,
    a_data_folder_that_cannot_be_written_ends_the_start,
)}


if __name__ == "__main__":
    sys.exit(harness.run_scenario(SCENARIOS, ("--shipped-exe",)))
