"""The page's side of a large download: the real executable in a real window (Xvfb) downloads a
package from the local HTTPS update service through the bridge, with a channel for its events,
while its page measures how late its zero-delay timers and animation frames run. Prints the
worst stall of the page's event loop, the events that reached the page and the download's time.

    python3 host/tests/bench/page_download_bench.py --build build/dev [--mib 256] [--runs 3]

Uses the test build orlavie-desktop-bench-download and the fixed ports of the end-to-end tests
(ORLAVIE_E2E_COLLECTOR_PORT, ORLAVIE_E2E_UPDATE_PORT of that build), so it must not run while
the end-to-end tests do.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import harness  # noqa: E402
import update_service  # noqa: E402

PATH = "/api/v1/updates/desktop/linux/x86_64/0.10.2"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    exe = os.path.join(build, "host", "tests", "orlavie-desktop-bench-download")
    roots = os.path.join(build, "host", "tests", "bench_download_roots", "roots.pem")
    collector_port = int(harness.cache_value(build, "ORLAVIE_E2E_COLLECTOR_PORT"))
    update_port = int(harness.cache_value(build, "ORLAVIE_E2E_UPDATE_PORT"))

    folder = tempfile.mkdtemp(prefix="orlavie-page-download-bench-")
    package = os.path.join(folder, "package.zip")
    with open(package, "wb") as f:
        f.write(os.urandom(args.mib << 20))
    authority = update_service.Authority(os.path.join(folder, "authority"))
    authority.write_root(roots)
    manifest = {"version": "0.11.0", "url": "https://127.0.0.1:%d/package.zip" % update_port,
                "signature": "c2ln"}
    service = update_service.UpdateService(
        authority, update_port, routes={PATH: [{"status": 200, "json": manifest}],
                                        "/package.zip": [{"file": package}]})
    results = []
    try:
        for run in range(args.runs):
            artefacts = os.path.join(build, "bench-artefacts", "page_download", str(run))
            helper = os.path.join(build, "host", "tests", "orlavie_e2e_x11_helper")
            with harness.Session(artefacts, helper, collector_port) as s:
                app = s.start(exe, name="bench")
                app.window(30)
                ready = s.collector.wait_for("ready", 30)
                s.collector.serve("/command/" + ready["token"], "{}", "application/json")
                measured = s.collector.wait_for("measured", 300)
                results.append(measured)
                print("run %d: download %.0f ms, %d events (%s) reached the page, worst timer gap "
                      "%.1f ms over %d timers, worst frame gap %.1f ms over %d frames; answer %s"
                      % (run + 1, measured["took"], measured["events"]["count"],
                         measured["events"]["names"], measured["gaps"]["timer"],
                         measured["gaps"]["ticks"], measured["gaps"]["frame"],
                         measured["gaps"]["frames"], measured["outcome"]))
    finally:
        service.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("%d MiB, median of %d runs: worst timer gap %.1f ms, worst frame gap %.1f ms, "
          "download %.0f ms as the page saw it"
          % (args.mib, len(results), statistics.median(r["gaps"]["timer"] for r in results),
             statistics.median(r["gaps"]["frame"] for r in results),
             statistics.median(r["took"] for r in results)))


if __name__ == "__main__":
    main()
