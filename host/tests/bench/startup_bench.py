"""Start-up benchmark: orlavie-desktop-e2e against a bare GTK + WebKitGTK program.

Both show the same test page (the e2e page folder) in a 1360 x 860 window under Xvfb: the host
from its embedded table through the file server, the gate's scripts, the policy and the nonces;
the bare program from the folder on disk through a custom scheme with nothing else. For each run,
from just before exec:

  - first contentful paint, the headline figure: the engine's paint timing entry of that name,
    which the page reports to the loopback collector as wall-clock time (performance.timeOrigin
    + startTime);
  - first frame: the first animation frame the page's deferred script asks for, reported with
    its wall clock (performance.timeOrigin + now()). The host's document-start scripts can push
    that script past the first paint, and the frame then waits for the web process's first
    composite, so this figure says when the script ran more than when the page was seen;
  - peak RSS of the UI process (VmHWM in /proc/<pid>/status), read 2 s after the first frame
    (or when the wait for a late paint entry ends), just before the window is closed.

A run whose page reports no first contentful paint within 5 s of its first frame says so and is
left out of that median (never counted as zero); if no run of a program has one, the summary says
so instead of giving a ratio.

The two programs alternate, each with its own home kept across its runs (the first run of each,
which creates the data folders, is a warm-up and not counted). Prints the medians and the ratios
(goal: first contentful paint ratio <= 1.10, RSS difference <= +8 MiB), and last the line
"first contentful paint: host <s> s, bare <s> s, ratio <r> (goal <= 1.10)". Not a ctest: figures,
not assertions.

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
PAINT_WAIT_AFTER_FIRST_FRAME = 5.0


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise harness.Failure("no VmHWM for pid %d" % pid)


def one_run(session, command_line, title):
    """The run's first contentful paint (None when the page reported none), first frame, both in
    seconds from exec, and peak RSS in KiB."""
    session.collector.clear()
    app = session.start(command_line, name=os.path.basename(command_line[0]))
    frame = session.collector.wait_for("first-frame", 30)
    frame_seen = time.monotonic()
    first_frame = frame["wall_clock_ms"] / 1000.0 - app.started_at
    paints = harness.wait_until(lambda: session.collector.reports("first-contentful-paint"),
                                PAINT_WAIT_AFTER_FIRST_FRAME)
    paint = paints[0]["wall_clock_ms"] / 1000.0 - app.started_at if paints else None
    time.sleep(max(0.0, frame_seen + SETTLE_AFTER_FIRST_FRAME - time.monotonic()))
    rss = peak_rss_kib(app.pid)
    out = session.x("xdotool", "search", "--all", "--pid", str(app.pid), "--name", title).stdout
    app.close(int(out.split()[0]))
    app.wait(20)
    return paint, first_frame, rss


def seconds(value):
    return "none" if value is None else "%.3f" % value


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
                    paint, first_frame, rss = one_run(session, command_line, title)
                    if run > 0:
                        results[name].append((paint, first_frame, rss))
                    if paint is None:
                        paint_text = ("no first contentful paint within %.0f s of the first frame"
                                      % PAINT_WAIT_AFTER_FIRST_FRAME)
                    else:
                        paint_text = "first contentful paint %.3f s" % paint
                    print("%s run %d: %s, first frame %.3f s, peak RSS %.1f MiB%s"
                          % (name, run, paint_text, first_frame, rss / 1024.0,
                             " (warm-up)" if run == 0 else ""), flush=True)
    finally:
        for home in homes.values():
            shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(artefacts, ignore_errors=True)

    # A run without a paint entry has no figure to count, so it is left out of the paint median.
    paints = {name: [r[0] for r in results[name] if r[0] is not None] for name in results}
    paint = {name: statistics.median(paints[name]) if paints[name] else None for name in results}
    frame = {name: statistics.median(r[1] for r in results[name]) for name in results}
    rss = {name: statistics.median(r[2] for r in results[name]) / 1024.0 for name in results}
    paint_ratio = None
    if paint["host"] is not None and paint["bare"] is not None:
        paint_ratio = paint["host"] / paint["bare"]

    print()
    print("median of %d runs (host: orlavie-desktop-e2e, bare: bare GTK + WebKitGTK)" % args.runs)
    print("                             host       bare   ratio / difference       goal")
    print("first contentful paint (s) %6s     %6s   %18s   %8s"
          % (seconds(paint["host"]), seconds(paint["bare"]),
             "none" if paint_ratio is None else "%.3f" % paint_ratio, "<= 1.100"))
    print("first frame (s)            %6.3f     %6.3f   %18.3f"
          % (frame["host"], frame["bare"], frame["host"] / frame["bare"]))
    print("peak RSS (MiB)             %6.1f     %6.1f   %+18.1f   %8s"
          % (rss["host"], rss["bare"], rss["host"] - rss["bare"], "<= +8.0"))
    for name in ("host", "bare"):
        if 0 < len(paints[name]) < args.runs:
            print("%s: %d of %d runs reported a first contentful paint; its median counts only"
                  " those" % (name, len(paints[name]), args.runs))
    if paint_ratio is None:
        missing = " nor of ".join(program for name, program in
                                  (("host", "the host"), ("bare", "the bare web view"))
                                  if paint[name] is None)
        print("first contentful paint: no run of %s reported one, so there is no ratio" % missing)
    else:
        print("first contentful paint: host %.3f s, bare %.3f s, ratio %.3f (goal <= 1.10)"
              % (paint["host"], paint["bare"], paint_ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
