"""What name lookups cost the host once their checks have ended without them.

Runs abandoned_lookups_bench in new user, mount and network namespaces of its own, where
/etc/resolv.conf names one name server on 127.0.0.1 that reads every query and answers none, as a
dead office name server or a dropped VPN does. The system's resolver (glibc's getaddrinfo, as
libcurl calls it) keeps its own time-outs and attempts, so the figures show how long an abandoned
lookup lives on this system and what it holds meanwhile. Needs unprivileged user namespaces (or
root) and `unshare` and `ip`; changes nothing outside the namespaces. Not a ctest: figures, not
assertions.

    python3 host/tests/bench/abandoned_lookups_bench.py --build build/dev [--checks 200]
        [--timeout-ms 200] [--resolver-options "timeout:5 attempts:2"]
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading


def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.NamedTemporaryFile("w", suffix=".resolv.conf", delete=False) as conf:
        conf.write("nameserver 127.0.0.1\n")
        if args.resolver_options:
            conf.write("options %s\n" % args.resolver_options)
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)

    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    queries = [0]

    def swallow():
        while True:
            server.recv(4096)
            queries[0] += 1

    threading.Thread(target=swallow, daemon=True).start()
    bench = os.path.join(os.path.abspath(args.build), "host", "tests", "abandoned_lookups_bench")
    result = subprocess.run([bench, "--checks", str(args.checks),
                             "--timeout-ms", str(args.timeout_ms)])
    print("the silent name server read %d queries" % queries[0])
    os.unlink(conf.name)
    return result.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--checks", type=int, default=200)
    parser.add_argument("--timeout-ms", type=int, default=200)
    parser.add_argument("--resolver-options", default="",
                        help="an 'options' line for the namespace's resolv.conf")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        return inside(args)
    command = ["unshare", "--user", "--map-root-user", "--mount", "--net",
               sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:]
    return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main())
