"""End-to-end harness: the real executable in a real window under Xvfb.

Every test gets its own X server (Xvfb chooses a free display number and reports it through
-displayfd, so tests can run in parallel) and its own HOME, with XDG_DATA_HOME, XDG_CACHE_HOME and
XDG_CONFIG_HOME inside it, in a fresh temporary folder.

Test pages report to a loopback collector, an HTTP server on 127.0.0.1 that takes JSON reports
posted to /report, answering each with nothing or with what the test gives for that kind of
report (Collector.answer_reports), and answers GET with the pages a test gives it, at once or
after a delay (Collector.serve). The port cannot be chosen per test: it is fixed when the test
build is configured (CMake cache variable ORLAVIE_E2E_COLLECTOR_PORT, default 47311) and written
into the test pages' scripts (host/tests/fixtures/e2e_page/*.js.in, e2e_bridge/*.js.in,
e2e_lifecycle/*.in) before the folders are embedded into the test builds. Every test that runs a
test build therefore carries the ctest property RESOURCE_LOCK "collector", so two of them never
run at the same time; tests that need no reports run the shipped executable, whose page reports
nothing, and run in parallel.

Every run of the executable starts a process group of its own, and the test process adopts the
orphans among its descendants (it makes itself a child subreaper): an instance started by one
that has since ended, such as a relaunched one, is still the test's to find, and when the session
ends, passed or failed, every process of those groups and every adopted one is killed and reaped.

Tools: Xvfb, xdotool, xwininfo and xprop (x11-utils), ImageMagick's import and convert, and the
test tree's x11 helper (close a window as a window manager's close button does, act as the
source of a file drag).
"""

import argparse
import ctypes
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import traceback

WINDOW_TITLE = "Orlavie \u2014 Personnel"
SCREEN = "3840x2160x24"


class Failure(AssertionError):
    pass


class Skipped(Exception):
    """The machine cannot run the scenario; the message says why."""


# The exit status of a skipped scenario (ctest's SKIP_RETURN_CODE).
SKIPPED = 77


def check(condition, message):
    if not condition:
        raise Failure(message)


def cache_value(build, name):
    """The value of a variable in a build folder's CMake cache."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        match = re.search(r"^%s:\w+=(.*)$" % name, f.read(), re.M)
    return match.group(1)


def wait_until(predicate, timeout, interval=0.1):
    """The first truthy value of predicate() within timeout seconds, or None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans():
    """Makes this process the new parent of its descendants' orphans."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")


def children():
    """The ids of this process's children, adopted ones among them."""
    me = os.getpid()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The fields after the command name, which is in parentheses and may hold anything.
        if int(stat.rsplit(")", 1)[1].split()[1]) == me:
            out.append(int(entry))
    return out


def end_adopted(keep):
    """Kills and reaps every child not in keep: the adopted orphans, and theirs after them."""
    for _ in range(20):
        left = [pid for pid in children() if pid not in keep]
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


class XServer:
    """An Xvfb server on a display number of its own choosing."""

    def __init__(self, log_path):
        read_end, write_end = os.pipe()
        self._log = open(log_path, "wb")
        # -noreset: by default the server resets when its last client leaves, and refuses
        # connections meanwhile. A restart leaves it without clients for a moment (the old
        # instance has gone, the new one not yet connected), so the new instance's connection
        # would be refused now and then.
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdout=self._log, stderr=subprocess.STDOUT)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number:
            self.stop()
            raise Failure("Xvfb did not report a display number (see %s)" % log_path)
        self.display = ":" + number

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


class Collector:
    """Receives the test page's reports on 127.0.0.1:<port>."""

    def __init__(self, port):
        self._reports = []
        self._changed = threading.Condition()
        self._pages = {}
        self._answers = {}  # report event -> [JSON text, how many more reports get it]
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _headers(self, status):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_OPTIONS(self):  # noqa: N802 (the handler's naming)
                self._headers(204)

            def do_GET(self):  # noqa: N802
                page = collector._pages.get(self.path)
                if page is not None:
                    body, content_type, delay = page
                    time.sleep(delay)
                    self.send_response(200)
                    self.send_header("Content-Type", content_type)
                    self.send_header("Access-Control-Allow-Origin", "*")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                # A page of another origin that a test page can navigate to.
                if self.path != "/away":
                    self._headers(404)
                    return
                body = (b"<!DOCTYPE html><title>Another origin</title><script>"
                        b"fetch('/report', {method: 'POST', body: JSON.stringify("
                        b"{event: 'away-page', href: location.href, title: document.title})});"
                        b"</script>")
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):  # noqa: N802
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                try:
                    report = json.loads(body)
                except ValueError:
                    report = {"event": "unreadable", "body": body.decode("utf-8", "replace")}
                report["received_at"] = time.time()
                with collector._changed:
                    collector._reports.append(report)
                    collector._changed.notify_all()
                    answer = collector._answers.get(report.get("event"))
                    if answer is not None and answer[1] > 0:
                        answer[1] -= 1
                        body = answer[0]
                    else:
                        body = None
                if body is None:
                    self._headers(204)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def serve(self, path, body, content_type="text/html; charset=utf-8", delay=0):
        """Answers GET <path> with body (text or bytes), readable from any origin, after delay
        seconds."""
        self._pages[path] = (body.encode("utf-8") if isinstance(body, str) else body, content_type,
                             delay)

    def answer_reports(self, event, value, times=1):
        """Answers the next `times` reports of `event` with `value` as JSON (200) instead of the
        empty 204."""
        with self._changed:
            self._answers[event] = [json.dumps(value).encode("utf-8"), times]

    def reports(self, event=None):
        with self._changed:
            return [r for r in self._reports if event is None or r.get("event") == event]

    def clear(self):
        with self._changed:
            self._reports.clear()

    def wait_for(self, event, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for report in self._reports:
                    if report.get("event") == event:
                        return report
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise Failure("no %r report within %.0f s; reports: %s"
                                  % (event, timeout, json.dumps(self._reports)))
                self._changed.wait(remaining)

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


class App:
    """One run of the executable."""

    def __init__(self, session, command, extra_env, name, pass_fds=()):
        self.session = session
        self.name = name
        env = session.environment()
        env.update(extra_env)
        self.stdout_path = os.path.join(session.artefacts, name + ".stdout.log")
        self.stderr_path = os.path.join(session.artefacts, name + ".stderr.log")
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.started_at = time.time()
        self.process = subprocess.Popen(command, env=env, stdout=self._stdout,
                                        stderr=self._stderr, stdin=subprocess.DEVNULL,
                                        start_new_session=True, pass_fds=pass_fds)
        self.pid = self.process.pid

    def x(self, *args, timeout=20):
        return self.session.x(*args, timeout=timeout)

    def window(self, timeout=20):
        """The id of the executable's window with the product title."""
        def found():
            if self.process.poll() is not None:
                raise Failure("%s ended with %s before its window appeared; stderr: %s"
                              % (self.name, self.process.returncode, self.stderr()))
            out = self.x("xdotool", "search", "--all", "--pid", str(self.pid), "--name",
                         "^" + WINDOW_TITLE + "$").stdout.split()
            return int(out[0]) if out else None
        wid = wait_until(found, timeout, 0.1)
        check(wid, "no window titled %r for pid %d within %d s" % (WINDOW_TITLE, self.pid, timeout))
        return wid

    def visible_windows(self):
        out = self.x("xdotool", "search", "--onlyvisible", "--pid", str(self.pid)).stdout.split()
        return [int(w) for w in out]

    def close(self, wid):
        """Asks the window to close as a window manager's close button does."""
        self.x(self.session.helper, "close", str(wid))

    def wait(self, timeout=20):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not end within %d s" % (self.name, timeout))

    def stderr(self):
        self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """Kills the run and whatever remains of its process group (the web engine's processes,
        instances it started)."""
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self._stdout.close()
        self._stderr.close()


class Session:
    """An X server, a fresh home and, when asked, the collector; cleans up after itself."""

    def __init__(self, artefacts, helper, collector_port=None, home=None):
        self.artefacts = artefacts
        self.helper = helper
        os.makedirs(artefacts, exist_ok=True)
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="orlavie-e2e-")
        self.xserver = None
        self.collector = None
        self._collector_port = collector_port
        self._apps = []
        self._others = []

    def __enter__(self):
        adopt_orphans()
        self.xserver = XServer(os.path.join(self.artefacts, "xvfb.log"))
        if self._collector_port is not None:
            self.collector = Collector(self._collector_port)
        return self

    def __exit__(self, *exc):
        for app in self._apps:
            app.stop()
        for process in self._others:
            if process.poll() is None:
                process.kill()
                process.wait()
        end_adopted(keep={self.xserver.process.pid})
        if self.collector:
            self.collector.stop()
        self.xserver.stop()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)
        return False

    @property
    def data_home(self):
        return os.path.join(self.home, ".local", "share")

    @property
    def cache_home(self):
        return os.path.join(self.home, ".cache")

    @property
    def config_home(self):
        return os.path.join(self.home, ".config")

    def environment(self):
        env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_SCALE", "GDK_BACKEND"):
            env.pop(name, None)
        env.update({
            "DISPLAY": self.xserver.display,
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_RUNTIME_DIR": self.home,
            "NO_AT_BRIDGE": "1",
        })
        return env

    def x(self, *args, timeout=20):
        return subprocess.run(list(args), env=self.environment(), capture_output=True, text=True,
                              timeout=timeout)

    def start(self, command, extra_env=None, name="app", pass_fds=()):
        """Starts the executable (a path, or a list with its arguments). The descriptors of
        pass_fds stay open in it, at the same numbers."""
        command = [command] if isinstance(command, str) else list(command)
        app = App(self, command, extra_env or {}, "%s-%d" % (name, len(self._apps) + 1), pass_fds)
        self._apps.append(app)
        return app

    def spawn(self, *args):
        """A helper process whose standard output lines are collected as they come."""
        process = subprocess.Popen(list(args), env=self.environment(), stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        self._others.append(process)
        process.lines = []

        def read():
            for line in process.stdout:
                process.lines.append(line.strip())
        threading.Thread(target=read, daemon=True).start()
        return process

    def geometry(self, wid):
        out = self.x("xwininfo", "-id", str(wid)).stdout
        width = int(re.search(r"Width: (\d+)", out).group(1))
        height = int(re.search(r"Height: (\d+)", out).group(1))
        return width, height

    def is_viewable(self, wid):
        """Whether the window is mapped and shown."""
        out = self.x("xwininfo", "-id", str(wid)).stdout
        return "Map State: IsViewable" in out

    def minimum_size(self, wid):
        out = self.x("xprop", "-id", str(wid), "WM_NORMAL_HINTS").stdout
        match = re.search(r"program specified minimum size: (\d+) by (\d+)", out)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def title(self, wid):
        out = self.x("xprop", "-id", str(wid), "-notype", "_NET_WM_NAME").stdout
        match = re.search(r'= "(.*)"', out)
        return match.group(1) if match else None

    def screenshot(self, wid, name):
        path = os.path.join(self.artefacts, name)
        self.x("import", "-window", str(wid), path, timeout=30)
        return path

    def click(self, wid, x, y):
        self.x("xdotool", "mousemove", "--window", str(wid), str(int(x)), str(int(y)),
               "click", "1")


def standard_deviation(png_path):
    """The image's standard deviation over all channels, from 0 (one flat colour) to 1."""
    out = subprocess.run(["convert", png_path, "-format", "%[fx:standard_deviation]", "info:"],
                         capture_output=True, text=True, timeout=30)
    return float(out.stdout.strip() or "0")


def run_scenario(scenarios, extra_options=()):
    """Runs the scenario named on the command line; the exit status says whether it passed."""
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(scenarios))
    parser.add_argument("--exe", required=True)
    for option in extra_options:
        parser.add_argument(option, required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--collector-port", type=int, required=True)
    args = parser.parse_args()
    args.artefacts = os.path.join(args.artefacts, args.scenario)
    try:
        scenarios[args.scenario](args)
    except Skipped as reason:
        print("SKIPPED %s: %s" % (args.scenario, reason))
        return SKIPPED
    except Failure as failure:
        print("FAILED %s: %s" % (args.scenario, failure))
        return 1
    except Exception:  # a tool that broke down: report it as the test's failure
        traceback.print_exc()
        print("FAILED %s: the harness broke down (see above)" % args.scenario)
        return 1
    print("passed %s" % args.scenario)
    return 0
