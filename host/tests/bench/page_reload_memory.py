"""The host's memory over many reloads with calls in flight: the real executable in a real window
(Xvfb) reloads its page again and again, each load having checked for an update and then started
a download of it (a signed package of 300 KB) with a channel and a second check, both still
running when the page reloads. Prints the host's resident memory after the first few reloads,
after all of them, and once more a while later.

    python3 host/tests/bench/page_reload_memory.py --build build/dev [--reloads 250] [--kib 300]

Uses the test build orlavie-desktop-bench-reload and the fixed ports of the end-to-end tests
(ORLAVIE_E2E_COLLECTOR_PORT, ORLAVIE_E2E_UPDATE_PORT of that build), so it must not run while
the end-to-end tests do.
"""

import argparse
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import harness  # noqa: E402
import update_service  # noqa: E402

PATH = "/api/v1/updates/desktop/linux/x86_64/0.10.2"
# How many reloads make "the first few", and how long the page waits before reloading: the
# service answers the package and checks later than that, so both calls are in flight.
FIRST = 5
AFTER_MS = 150
SLOW_MS = 600
SETTLE_S = 10


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        kib = int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))
    return kib / 1024.0


def sign(keys, path):
    subprocess.run(["minisign", "-S", "-s", os.path.join(keys, "minisign.key"), "-m", path,
                    "-x", path + ".minisig"], stdin=subprocess.DEVNULL, capture_output=True,
                   check=True, timeout=30)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode("ascii")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--reloads", type=int, default=250)
    parser.add_argument("--kib", type=int, default=300)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tests = os.path.join(build, "host", "tests")
    exe = os.path.join(tests, "orlavie-desktop-bench-reload")
    roots = os.path.join(tests, "bench_reload_roots", "roots.pem")
    collector_port = int(harness.cache_value(build, "ORLAVIE_E2E_COLLECTOR_PORT"))
    update_port = int(harness.cache_value(build, "ORLAVIE_E2E_UPDATE_PORT"))

    folder = tempfile.mkdtemp(prefix="orlavie-page-reload-bench-")
    package = os.path.join(folder, "package.zip")
    with open(package, "wb") as f:
        f.write(b"PK" + os.urandom(args.kib * 1024 - 2))
    manifest = {"version": "0.11.0", "url": "https://127.0.0.1:%d/package.zip" % update_port,
                "signature": sign(os.path.join(tests, "bench_reload_keys"), package)}
    authority = update_service.Authority(os.path.join(folder, "authority"))
    authority.write_root(roots)
    # The first check of each load is answered at once; the package and the second check only
    # after the page has reloaded.
    service = update_service.UpdateService(
        authority, update_port,
        routes={PATH: [{"json": manifest}, {"json": manifest, "delay_ms": SLOW_MS}] * 1000,
                "/package.zip": [{"file": package, "delay_ms": SLOW_MS}]})
    try:
        artefacts = os.path.join(build, "bench-artefacts", "page_reload")
        helper = os.path.join(tests, "orlavie_e2e_x11_helper")
        with harness.Session(artefacts, helper, collector_port) as s:
            app = s.start(exe, name="bench")
            app.window(30)
            ready = s.collector.wait_for("ready", 30)
            started = rss_mib(app.pid)
            s.collector.serve("/command/" + ready["token"], '{"reloads": %d, "after_ms": %d}'
                              % (args.reloads, AFTER_MS), "application/json")

            def loaded(number):
                return harness.wait_until(
                    lambda: any(r.get("number") == number for r in s.collector.reports("loaded"))
                    or s.collector.reports("broken"), 60 + number * 5)

            loaded(FIRST)
            first = rss_mib(app.pid)
            begun = time.monotonic()
            loaded(args.reloads)
            took = time.monotonic() - begun
            broken = s.collector.reports("broken")
            if broken:
                sys.exit("the page broke down: %s" % broken)
            last = rss_mib(app.pid)
            time.sleep(SETTLE_S)
            settled = rss_mib(app.pid)
            requests = service.requests()
            downloads = sum(1 for r in requests if r["path"] == "/package.zip")
            checks = sum(1 for r in requests if r["path"] == PATH)
    finally:
        service.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("host RSS: %.0f MiB at the page's start, %.0f MiB after %d reloads, %.0f MiB after %d "
          "(%.1f s), %.0f MiB %d s later: %+.1f MiB over %d reloads (goal: at most +10 MiB)"
          % (started, first, FIRST, last, args.reloads, took, settled, SETTLE_S,
             settled - first, args.reloads - FIRST))
    print("the service was asked %d checks and %d downloads for %d loads"
          % (checks, downloads, args.reloads))


if __name__ == "__main__":
    main()
