"""`make run` benchmark: the time from `make run` to the application's window, on a built tree.

Runs `make run` from the repository's root under an Xvfb server of its own (DISPLAY set, so make
starts the program directly), polls for a visible window with the product title, prints the
seconds from the start of make to that window, then ends make and the program. Scenarios:

  unchanged    nothing changed since the last build;
  web-touched  one web source's time stamp moved (its content unchanged);
  web-edited   one web source's content changed (a rule appended to the stylesheet), so the
               embedded files change; the file is put back when the benchmark ends;
  host-touched one host source's time stamp moved.

A warm-up run first brings the tree up to date; each scenario then runs --runs times and its
median is printed. Not a ctest: figures, not assertions.

    python3 host/tests/bench/make_run_bench.py [--runs 5] [--scenarios unchanged,host-touched]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
WEB_SOURCE = "web/src/App.tsx"
STYLESHEET = "web/src/styles.css"
HOST_SOURCE = "host/src/assets/serve.cpp"
SCENARIOS = ("unchanged", "web-touched", "web-edited", "host-touched")


def window_found(env):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                          "^" + harness.WINDOW_TITLE + "$"],
                         env=env, capture_output=True, text=True, timeout=20).stdout
    return bool(out.split())


def end(make, keep):
    """Ends make and the program it started (their process group), then any orphan left but
    those in keep."""
    try:
        os.killpg(make.pid, signal.SIGTERM)
        make.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(make.pid, signal.SIGKILL)
        make.wait()
    except ProcessLookupError:
        make.wait()
    harness.end_adopted(keep)


def one_run(env, log, timeout, keep):
    started = time.monotonic()
    make = subprocess.Popen(["make", "run"], cwd=ROOT, env=env, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        while not window_found(env):
            if make.poll() is not None:
                raise harness.Failure("make run ended with %s before the window appeared (see %s)"
                                      % (make.returncode, log.name))
            if time.monotonic() - started > timeout:
                raise harness.Failure("no window within %d s (see %s)" % (timeout, log.name))
            time.sleep(0.05)
        return time.monotonic() - started
    finally:
        end(make, keep)


def prepare(scenario, run):
    if scenario in ("web-touched", "host-touched"):
        os.utime(os.path.join(ROOT, WEB_SOURCE if scenario == "web-touched" else HOST_SOURCE))
    elif scenario == "web-edited":
        with open(os.path.join(ROOT, STYLESHEET), "a") as stylesheet:
            stylesheet.write(".make-run-bench-%d { --run: %d; }\n" % (run, run))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scenarios", default=",".join(SCENARIOS))
    parser.add_argument("--timeout", type=int, default=900)
    args = parser.parse_args()
    scenarios = args.scenarios.split(",")
    for scenario in scenarios:
        if scenario not in SCENARIOS:
            parser.error("unknown scenario %s (one of %s)" % (scenario, ", ".join(SCENARIOS)))

    harness.adopt_orphans()
    scratch = tempfile.mkdtemp(prefix="orlavie-make-run-bench-")
    xserver = harness.XServer(os.path.join(scratch, "xvfb.log"))
    env = dict(os.environ)
    for name in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    env.update({"DISPLAY": xserver.display, "NO_AT_BRIDGE": "1",
                "XDG_DATA_HOME": os.path.join(scratch, "data"),
                "XDG_CACHE_HOME": os.path.join(scratch, "cache"),
                "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
                "XDG_RUNTIME_DIR": scratch})
    with open(os.path.join(ROOT, STYLESHEET), "rb") as stylesheet:
        original_stylesheet = stylesheet.read()
    results = {}
    keep = {xserver.process.pid}
    try:
        with open(os.path.join(scratch, "make.log"), "wb") as log:
            print("warm-up: %.2f s" % one_run(env, log, args.timeout, keep), flush=True)
            for scenario in scenarios:
                results[scenario] = []
                for run in range(args.runs):
                    prepare(scenario, run)
                    seconds = one_run(env, log, args.timeout, keep)
                    results[scenario].append(seconds)
                    print("%s run %d: %.2f s" % (scenario, run + 1, seconds), flush=True)
    finally:
        # Put back the stylesheet's bytes; its new time stamp makes the next build use them.
        with open(os.path.join(ROOT, STYLESHEET), "wb") as stylesheet:
            stylesheet.write(original_stylesheet)
        xserver.stop()

    print()
    print("median of %d runs   make run to window (s)" % args.runs)
    for scenario, seconds in results.items():
        print("%-18s %10.2f" % (scenario, statistics.median(seconds)))
    print("make's output: %s" % os.path.join(scratch, "make.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
