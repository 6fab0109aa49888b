"""Update check benchmark: "plugin:updater|check" from the call to its answer against the local
HTTPS update service, beside a plain `curl` GET of the same address, in the same run.

The check (update_check_bench, through the real updater plugin) opens a new connection per call,
so each call connects, shakes hands, sends the GET, reads and parses the manifest, keeps the found
update and writes the page's answer. curl is started once per request and reports its own
time_total (connect, TLS, GET, body), which leaves out its process start. Prints every figure's
median of --runs (20) and the ratio. Not a ctest: figures, not assertions.

    python3 host/tests/bench/update_check_bench.py --build build/dev [--runs 20]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import update_service  # noqa: E402

PATH = "/api/v1/updates/desktop/linux/x86_64/0.10.2"
TEMPLATE = "/api/v1/updates/desktop/{{target}}/{{arch}}/{{current_version}}"
MANIFEST = {
    "version": "0.10.3",
    "notes": "Corrections et améliorations.",
    "pub_date": "2025-03-01T08:30:00.500+01:00",
    "platforms": {
        "linux-x86_64": {"url": "https://dl.example/orlavie_0.10.3_amd64.deb",
                         "signature": "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQ=="},
        "windows-x86_64-nsis": {"url": "https://dl.example/Orlavie_0.10.3_x64-setup.exe",
                                "signature": "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQ=="},
    },
}


def median_ms(values):
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder, e.g. build/dev")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    tests = os.path.join(args.build, "host", "tests")
    helper = os.path.join(tests, "update_check_bench")
    roots = os.path.join(tests, "update_bench", "roots.pem")
    curl = shutil.which("curl")
    if curl is None:
        sys.exit("curl is not installed (scripts/setup.sh installs it)")

    folder = tempfile.mkdtemp(prefix="orlavie-update-bench-")
    try:
        authority = update_service.Authority(folder)
        authority.write_root(roots)
        service = update_service.UpdateService(authority, routes={PATH: [{"json": MANIFEST}]})
        try:
            run = subprocess.run([helper, "--endpoint", service.url(TEMPLATE), "--runs",
                                  str(args.runs)], capture_output=True, text=True, check=True)
            lines = run.stdout.strip().splitlines()
            check_ms = [float(line.split()[0]) for line in lines[:-1]]
            if not lines[-1].startswith("answer: {"):
                sys.exit("the check did not find the release: " + lines[-1])
            curl_ms = []
            for _ in range(args.runs):
                out = subprocess.run([curl, "-sS", "-o", os.devnull, "--cacert", authority.ca_path,
                                      "-H", "Accept: application/json", "-w", "%{time_total}",
                                      service.url(PATH)], capture_output=True, text=True,
                                     check=True)
                curl_ms.append(float(out.stdout) * 1000.0)
        finally:
            service.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    check, plain = median_ms(check_ms), median_ms(curl_ms)
    print("update check, call to answer : median %.2f ms of %d (min %.2f, max %.2f)"
          % (check, len(check_ms), min(check_ms), max(check_ms)))
    print("curl GET of the same address : median %.2f ms of %d (min %.2f, max %.2f)"
          % (plain, len(curl_ms), min(curl_ms), max(curl_ms)))
    print("ratio check / curl           : %.2f" % (check / plain))
    print("answer: " + json.dumps(json.loads(lines[-1][len("answer: "):]))[:160] + "...")


if __name__ == "__main__":
    main()
