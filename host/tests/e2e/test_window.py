"""End-to-end tests of the window "main" and its web view. One scenario per run:

    test_window.py <scenario> --exe <shipped executable> --e2e-exe <test build> --helper <x11 helper>
                   --artefacts <folder> --collector-port <port>
"""

import os
import sys
import time

import harness
from harness import check

TITLE = harness.WINDOW_TITLE
SIZE = (1360, 860)
MINIMUM = (1100, 700)
# A screenshot of one flat colour has a standard deviation of 0; the real page's heading and
# tagline on its pale background measured about 0.03.
NOT_BLANK = 0.01


def window_opens_at_its_size(args, scale):
    with harness.Session(args.artefacts, args.helper) as s:
        app = s.start(args.exe, {"GDK_SCALE": str(scale)})
        wid = app.window()
        check(s.title(wid) == TITLE, "title is %r" % s.title(wid))
        expected = (SIZE[0] * scale, SIZE[1] * scale)
        check(s.geometry(wid) == expected, "size %s, expected %s" % (s.geometry(wid), expected))
        minimum = (MINIMUM[0] * scale, MINIMUM[1] * scale)
        # The window can be found by its title before GTK has written its size hints.
        harness.wait_until(lambda: s.minimum_size(wid), 10)
        check(s.minimum_size(wid) == minimum,
              "minimum size %s, expected %s" % (s.minimum_size(wid), minimum))


def window_opens_at_1360_by_860(args):
    window_opens_at_its_size(args, 1)


def window_opens_at_2720_by_1720_with_scale_2(args):
    window_opens_at_its_size(args, 2)


def real_page_is_painted(args):
    with harness.Session(args.artefacts, args.helper) as s:
        app = s.start(args.exe)
        wid = app.window()
        shots = []

        def painted():
            shots.append(s.screenshot(wid, "main-window.png"))
            return harness.standard_deviation(shots[-1]) > NOT_BLANK
        ok = harness.wait_until(painted, 20, 0.5)
        check(ok, "the screenshot %s stays blank (standard deviation %.4f)"
              % (shots[-1], harness.standard_deviation(shots[-1])))


def closing_the_window_ends_the_process_with_0(args):
    with harness.Session(args.artefacts, args.helper) as s:
        app = s.start(args.exe)
        wid = app.window()
        time.sleep(1)  # let the page start loading: closing must not wait for it
        app.close(wid)
        code = app.wait(15)
        check(code == 0, "exit code %s; stderr: %s" % (code, app.stderr()))


def unusable_data_folder_ends_the_process_abnormally(args):
    with harness.Session(args.artefacts, args.helper) as s:
        blocker = os.path.join(s.home, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("a file where the data folder's parent should be\n")
        app = s.start(args.exe, {"XDG_DATA_HOME": os.path.join(blocker, "share")})
        code = app.wait(20)
        check(code == -6, "exit code %s, expected the abort signal (-6)" % code)
        stderr = app.stderr()
        check("Failed to setup app: failed to create the web view data folder" in stderr,
              "stderr: %s" % stderr)
        out = s.x("xdotool", "search", "--pid", str(app.pid)).stdout.split()
        check(not out, "windows remain: %s" % out)


def storage_survives_a_restart(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        first = s.start(args.e2e_exe)
        ready = s.collector.wait_for("ready")
        check(ready["previous_local_storage"] is None and ready["previous_indexed_db"] is None,
              "a fresh home already had stored values: %s" % ready)
        for folder in (s.data_home, s.cache_home):
            path = os.path.join(folder, "com.orlavie.desktop")
            check(os.path.isdir(path), "%s was not created" % path)
        first.close(first.window())
        check(first.wait(15) == 0, "first run's exit code %s" % first.process.returncode)

        s.collector.clear()
        s.start(args.e2e_exe)
        again = s.collector.wait_for("ready")
        check(again["previous_local_storage"] == ready["token"],
              "localStorage after restart: %r, stored %r"
              % (again["previous_local_storage"], ready["token"]))
        check(again["previous_indexed_db"] == ready["token"],
              "IndexedDB after restart: %r, stored %r"
              % (again["previous_indexed_db"], ready["token"]))


def page_sees_message_channel_and_fixed_zoom(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        app = s.start(args.e2e_exe)
        ready = s.collector.wait_for("ready")
        check(ready["href"] == "orlavie://localhost/index.html", "page address %s" % ready["href"])
        check(ready["channel_type"] == "object" and ready["channel_frozen"] is True
              and ready["channel_writable"] is False,
              "the message channel global is not a frozen read-only object: %s" % ready)
        check((ready["inner_width"], ready["inner_height"]) == SIZE,
              "page viewport %sx%s" % (ready["inner_width"], ready["inner_height"]))
        check(ready["device_pixel_ratio"] == 1, "device pixel ratio %s" % ready["device_pixel_ratio"])

        wid = app.window()
        s.x("xdotool", "windowfocus", "--sync", str(wid))
        s.x("xdotool", "mousemove", "--window", str(wid), "600", "400")
        for keys in ("ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+0", "ctrl+KP_Add"):
            s.x("xdotool", "key", "--clearmodifiers", keys)
        s.x("xdotool", "keydown", "ctrl", "click", "--repeat", "3", "4", "click", "--repeat", "3",
            "5", "keyup", "ctrl")
        time.sleep(1.5)
        resized = s.collector.reports("resize")
        check(not resized, "the page was zoomed: %s" % resized)


def ipc_call_settles_and_a_call_without_key_stays_pending(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        s.start(args.e2e_exe)
        answer = s.collector.wait_for("ipc-answer")
        check(answer["settled"] is True, "the bridge call did not settle: %s" % answer)
        without_key = s.collector.wait_for("ipc-without-key", 10)
        check(without_key["settled"] is False, "a call without the invoke key was answered")


def new_window_requests_open_nothing(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        app = s.start(args.e2e_exe)
        ready = s.collector.wait_for("ready")
        wid = app.window()
        s.click(wid, ready["open_window"]["x"], ready["open_window"]["y"])
        opened = s.collector.wait_for("window-open", 10)
        check(opened["returned_null"] is True, "window.open returned a window")
        s.click(wid, ready["blank_link"]["x"], ready["blank_link"]["y"])
        s.collector.wait_for("blank-link-clicked", 10)
        time.sleep(2)
        check(not s.collector.reports("second-page"),
              "the second page loaded: %s" % s.collector.reports("second-page"))
        check(not s.collector.reports("page-hidden"), "the first page was left")
        windows = app.visible_windows()
        check(windows == [wid], "visible windows of the process: %s" % windows)


def link_to_another_origin_replaces_the_page_and_keeps_the_title(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        app = s.start(args.e2e_exe)
        ready = s.collector.wait_for("ready")
        wid = app.window()
        s.click(wid, ready["away_link"]["x"], ready["away_link"]["y"])
        away = s.collector.wait_for("away-page", 10)
        check(away["href"] == "http://127.0.0.1:%d/away" % args.collector_port,
              "the page went to %s" % away["href"])
        check(s.title(wid) == TITLE, "the window title became %r" % s.title(wid))


def dropped_file_never_reaches_the_page(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        app = s.start(args.e2e_exe)
        s.collector.wait_for("ready")
        app.window()
        dropped = os.path.join(s.home, "dropped.txt")
        with open(dropped, "w") as f:
            f.write("dropped from outside\n")
        source = s.spawn(args.helper, "drag-source", "100", "1000", dropped)
        started = harness.wait_until(lambda: source.lines and source.lines[0].startswith("ready"), 10)
        check(started, "the drag source did not start: %s" % source.lines)
        s.x("xdotool", "mousemove", "--sync", "200", "1050", "mousedown", "1")
        # XDND is a conversation between two clients: give each step time to be answered.
        for x, y in ((210, 1040), (240, 1000), (400, 800), (600, 500), (610, 505)):
            s.x("xdotool", "mousemove", "--sync", str(x), str(y))
            time.sleep(0.3)
        time.sleep(0.5)
        s.x("xdotool", "mouseup", "1")
        harness.wait_until(lambda: "drag-end" in source.lines, 10)
        check("data-requested" in source.lines, "the window did not take the drop: %s"
              % source.lines)
        time.sleep(1)
        check(not s.collector.reports("page-drag"),
              "the page saw the drag: %s" % s.collector.reports("page-drag"))
        check(not s.collector.reports("page-hidden"), "the page was replaced by the drop")


def dark_preference_reaches_the_page(args):
    cases = [("no preference", None, False), ("GTK prefers dark", "1", True)]
    for name, prefer_dark, expected in cases:
        with harness.Session(os.path.join(args.artefacts, name.replace(" ", "-")), args.helper,
                             args.collector_port) as s:
            if prefer_dark is not None:
                os.makedirs(os.path.join(s.config_home, "gtk-3.0"))
                with open(os.path.join(s.config_home, "gtk-3.0", "settings.ini"), "w") as f:
                    f.write("[Settings]\ngtk-application-prefer-dark-theme=%s\n" % prefer_dark)
            s.start(args.e2e_exe)
            ready = s.collector.wait_for("ready")
            check(ready["dark"] is expected, "%s: prefers-color-scheme dark is %s"
                  % (name, ready["dark"]))


SCENARIOS = {f.__name__: f for f in (
    window_opens_at_1360_by_860,
    window_opens_at_2720_by_1720_with_scale_2,
    real_page_is_painted,
    closing_the_window_ends_the_process_with_0,
    unusable_data_folder_ends_the_process_abnormally,
    storage_survives_a_restart,
    page_sees_message_channel_and_fixed_zoom,
    ipc_call_settles_and_a_call_without_key_stays_pending,
    new_window_requests_open_nothing,
    link_to_another_origin_replaces_the_page_and_keeps_the_title,
    dropped_file_never_reaches_the_page,
    dark_preference_reaches_the_page,
)}


if __name__ == "__main__":
    sys.exit(harness.run_scenario(SCENARIOS, ("--e2e-exe",)))
