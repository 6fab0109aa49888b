"""End-to-end tests of the event loop itself on a real display: the loop of the Linux layer, with
loops of GTK's own nested in it. One scenario per run:

    test_event_loop.py <scenario> --exe <event_loop_nesting> --helper <x11 helper>
                       --artefacts <folder> --collector-port <port>
"""

import os
import subprocess
import sys

import harness
from harness import check


def an_exit_request_taken_in_a_nested_loop_ends_the_outermost_loop(args):
    # A modal dialog runs a GMainLoop of its own; a gtk_main run inside ours is the same for GTK
    # but is what gtk_main_quit finds first. Either way the nested loop runs until its owner ends
    # it, and then the host's loop ends with the first request's code; the second request, made
    # after the nested loop, changes nothing.
    expected = ["exit requested with 3", "nested loop ended by its owner", "loop ended with 3"]
    for kind in ("g_main_loop", "gtk_main"):
        with harness.Session(os.path.join(args.artefacts, kind), args.helper) as s:
            try:
                run = subprocess.run([args.exe, kind], env=s.environment(), capture_output=True,
                                     text=True, timeout=20)
            except subprocess.TimeoutExpired as timeout:
                printed = timeout.stdout or b""
                if isinstance(printed, bytes):
                    printed = printed.decode("utf-8", "replace")
                raise harness.Failure("%s: the loop did not end; it printed %r" % (kind, printed))
            lines = [line for line in run.stdout.splitlines() if line != "exit requested with 4"]
            check(run.returncode == 3 and lines == expected, "%s: exit code %d, printed %r, "
                  "stderr %r" % (kind, run.returncode, run.stdout, run.stderr))


SCENARIOS = {f.__name__: f for f in (
    an_exit_request_taken_in_a_nested_loop_ends_the_outermost_loop,
)}


if __name__ == "__main__":
    sys.exit(harness.run_scenario(SCENARIOS))
