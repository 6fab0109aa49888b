"""Start-up benchmark: orlavie-desktop-e2e against a bare GTK + WebKitGTK program.

Both show the same test page (the e2e page folder) in a 1360 x 860 window under Xvfb: the host
from its embedded table through the file server, the gate's scripts, the policy and the nonces;
the bare program from the folder on disk through a custom scheme with nothing else. For each run:

  - start-up time: from just before exec to the page's first animation frame, which the page
    reports to the loopback collector with its wall clock (performance.timeOrigin + now());
  - peak RSS of the UI process (VmHWM in /proc/<pid>/status), read 2 s after the first frame,
    just before the window is closed.

The two programs alternate, each with its own home kept across its runs (the first run of each,
which creates the data folders, is a warm-up and not counted). Prints the medians and the ratios
(goal: time ratio <= 1.10, RSS difference <= +8 MiB). Not a ctest: figures, not assertions.

    python3 host/tests/bench/startup_bench.py --build build/dev [--runs 10]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

SETTLE_AFTER_FIRST_FRAME = 2.0


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise harness.Failure("no VmHWM for pid %d" % pid)


def one_run(session, command_line, title):
    session.collector.clear()
    app = session.start(command_line, name=os.path.basename(command_line[0]))
    frame = session.collector.wait_for("first-frame", 30)
    startup = frame["wall_clock_ms"] / 1000.0 - app.started_at
    time.sleep(SETTLE_AFTER_FIRST_FRAME)
    rss = peak_rss_kib(app.pid)
    out = session.x("xdotool", "search", "--all", "--pid", str(app.pid), "--name", title).stdout
    app.close(int(out.split()[0]))
    app.wait(20)
    return startup, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--collector-port", type=int, default=47311)
    args = parser.parse_args()
    tests = os.path.join(os.path.abspath(args.build), "host", "tests")
    host = [os.path.join(tests, "orlavie-desktop-e2e")]
    bare = [os.path.join(tests, "orlavie_bare_webview"), os.path.join(tests, "e2e_page")]
    helper = os.path.join(tests, "orlavie_e2e_x11_helper")
    artefacts = tempfile.mkdtemp(prefix="orlavie-bench-")
    homes = {name: tempfile.mkdtemp(prefix="orlavie-bench-home-") for name in ("host", "bare")}
    results = {"host": [], "bare": []}
    try:
        with harness.Session(artefacts, helper, args.collector_port) as session:
            for run in range(args.runs + 1):
                for name, command_line, title in (("host", host, harness.WINDOW_TITLE),
                                                  ("bare", bare, "Bare web view")):
                    session.home = homes[name]
                    startup, rss = one_run(session, command_line, title)
                    if run > 0:
                        results[name].append((startup, rss))
                    print("%s run %d: start-up %.3f s, peak RSS %.1f MiB%s"
                          % (name, run, startup, rss / 1024.0, " (warm-up)" if run == 0 else ""),
                          flush=True)
    finally:
        for home in homes.values():
            shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(artefacts, ignore_errors=True)

    def medians(name):
        return (statistics.median(r[0] for r in results[name]),
                statistics.median(r[1] for r in results[name]) / 1024.0)
    host_time, host_rss = medians("host")
    bare_time, bare_rss = medians("bare")
    print()
    print("median of %d runs        start-up (s)   peak RSS (MiB)" % args.runs)
    print("orlavie-desktop-e2e      %12.3f   %14.1f" % (host_time, host_rss))
    print("bare GTK + WebKitGTK     %12.3f   %14.1f" % (bare_time, bare_rss))
    print("ratio / difference       %12.3f   %+14.1f" % (host_time / bare_time, host_rss - bare_rss))
    print("goal                     %12s   %14s" % ("<= 1.100", "<= +8.0"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
