"""Memory of the host around hostile input: the test build orlavie-desktop-e2e-bridge in a real
window under Xvfb, its page sending what a hostile page can send, each kind a few times over.

For each step the UI process's resident memory (VmRSS in /proc/<pid>/status; the web engine's
own processes are not counted) is read before the step, sampled while it runs for the highest
value, and read again once the step is over and the process has been left alone for a moment.
The figures show what a step costs while it runs and what it leaves behind; a last reading
after a longer rest shows what the web engine's own garbage collector gives back later (the
texts a page posts are held by the engine as script strings in this process until it collects
them). Not a ctest: figures, not assertions.

    python3 host/tests/bench/hostile_input_memory.py --build build/dev [--settle 3] [--idle 60]

The collector's port is the one the build was configured with (ORLAVIE_E2E_COLLECTOR_PORT).
"""

import argparse
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

MIB = 1024 * 1024

# (what, page, kind, size, repeat, extra): index steps first, then those over the channel.
STEPS = [
    ("endpoint: an ordinary call, for comparison", "index", "json", 0, 5,
     {"cmd": "plugin:resources|close"}),
    ("channel text 2,000,000 levels deep, no key", "index", "post-deep", 2000000, 5, {}),
    ("channel text of 256 MiB, no key", "index", "post-long", 256 * MIB, 3, {}),
    ("channel text of 16 MiB, no key", "index", "post-long", 16 * MIB, 5, {}),
    ("asset path of 8 MB", "index", "path", 8000000, 5, {}),
    ("endpoint: bytes of 1 MiB", "index", "bytes", MIB, 5, {"cmd": "plugin:resources|close"}),
    ("endpoint: bytes of 4 MiB (past the limit)", "index", "bytes", 4 * MIB, 5,
     {"cmd": "plugin:resources|close"}),
    ("endpoint: JSON array of 500,000 zeros", "index", "zeros", 500000, 5,
     {"cmd": "plugin:resources|close"}),
    ("endpoint: command key of 3 MB", "index", "json", 0, 5, {"cmd_length": 3000000}),
    ("channel: bytes of 2,000,000 entries", "fallback", "bytes", 2000000, 5,
     {"cmd": "plugin:resources|close"}),
    ("channel: JSON array of 2,000,000 zeros", "fallback", "zeros", 2000000, 5,
     {"cmd": "plugin:resources|close"}),
    ("channel: command key of 3 MB", "fallback", "json", 0, 5, {"cmd_length": 3000000}),
]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise harness.Failure("no VmRSS for pid %d" % pid)


class PeakSampler:
    """The highest VmRSS of a process while it runs, read every 10 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.01)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def configured_port(build):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        match = re.search(r"^ORLAVIE_E2E_COLLECTOR_PORT:\w+=(\d+)$", cache.read(), re.M)
    if not match:
        raise harness.Failure("no ORLAVIE_E2E_COLLECTOR_PORT in %s" % build)
    return int(match.group(1))


def settled_rss(pid, settle):
    time.sleep(settle)
    return rss_kib(pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds the process is left alone before a reading")
    parser.add_argument("--idle", type=float, default=60.0,
                        help="seconds the process is left alone before the last reading")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tests = os.path.join(build, "host", "tests")
    exe = os.path.join(tests, "orlavie-desktop-e2e-bridge")
    helper = os.path.join(tests, "orlavie_e2e_x11_helper")
    artefacts = tempfile.mkdtemp(prefix="orlavie-memory-")
    plan = {"name": "memory", "steps": [
        dict({"page": page, "kind": kind, "size": size, "repeat": repeat}, **extra)
        for _, page, kind, size, repeat, extra in STEPS]}
    rows = []
    try:
        with harness.Session(artefacts, helper, configured_port(build)) as session:
            session.collector.serve("/plan", json.dumps(plan), "application/json")
            app = session.start(exe, name="memory")
            app.window(30)
            time.sleep(2)
            for index, (what, _, _, _, repeat, _) in enumerate(STEPS):
                before = settled_rss(app.pid, args.settle)
                sampler = PeakSampler(app.pid)
                session.collector.serve("/start/%d" % index, "", "text/plain")
                reported = harness.wait_until(
                    lambda: [r for r in session.collector.reports("memory-step")
                             if r["index"] == index] or app.process.poll() is not None, 300)
                peak = sampler.stop()
                if app.process.poll() is not None:
                    raise harness.Failure("the host ended with %s during %r; stderr: %s"
                                          % (app.process.returncode, what, app.stderr()[-2000:]))
                if not reported:
                    raise harness.Failure("no report for %r" % what)
                after = settled_rss(app.pid, args.settle)
                outcome = reported[0]["outcomes"][-1]
                rows.append((what, repeat, before, peak, after))
                print("%-46s x%d  before %7.1f MiB  peak %7.1f MiB  after %7.1f MiB  (%+6.1f)  %s"
                      % (what, repeat, before / 1024, peak / 1024, after / 1024,
                         (after - before) / 1024, json.dumps(outcome)[:100]), flush=True)
            idle = settled_rss(app.pid, args.idle)
            app.stop()
    finally:
        shutil.rmtree(artefacts, ignore_errors=True)
    first, last = rows[0][2], rows[-1][4]
    print()
    print("UI process RSS: %.1f MiB before the first step, %.1f MiB after the last (%+.1f MiB), "
          "%.1f MiB after %.0f s more (%+.1f MiB)"
          % (first / 1024, last / 1024, (last - first) / 1024, idle / 1024, args.idle,
             (idle - first) / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
