"""End-to-end tests of the application's lifecycle: restart, closing, SIGTERM and the refused exit
commands. One scenario per run:

    test_lifecycle.py <scenario> --exe <lifecycle test build> --helper <x11 helper>
                      --artefacts <folder> --collector-port <port>

The test page (host/tests/fixtures/e2e_lifecycle) reports "ready" with a token of its own, then
asks the collector for GET /command/<token> until the test serves it the calls to make.
Instances are told apart by process group: the harness starts each run in a group of its own,
and a relaunched instance stays in the group of the run that started it.
"""

import json
import os
import shutil
import signal
import sys
import time

import harness
from harness import check

RESTART = {"cmd": "plugin:process|restart", "args": {}}
CHECK = {"cmd": "plugin:updater|check", "args": {}}
# A relaunched instance showed its page about 0.4 s after the old process ended, here: a page
# that has not shown up after this long is taken as none.
QUIET = 3.0


def command(s, ready, calls):
    """Tells the page that reported `ready` to make `calls`, and waits until it has made them."""
    s.collector.serve("/command/" + ready["token"], json.dumps({"calls": calls}),
                      "application/json")
    harness.wait_until(lambda: [r for r in s.collector.reports("called")
                                if r["token"] == ready["token"]], 20)
    check([r for r in s.collector.reports("called") if r["token"] == ready["token"]],
          "the page did not make its calls")


def outcomes(s, ready):
    return sorted((r for r in s.collector.reports("outcome") if r["token"] == ready["token"]),
                  key=lambda r: r["index"])


def other_pages(s, ready):
    """The "ready" reports of pages other than the one that reported `ready`."""
    return [r for r in s.collector.reports("ready") if r["token"] != ready["token"]]


def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        # The fields after the command name, which is in parentheses and may hold anything.
        return f.read().rsplit(")", 1)[1].split()


def instances(app, exe_name):
    """{pid: argv} of the live processes of app's process group that run a file named exe_name,
    app's own process excepted."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == app.pid:
            continue
        pid = int(entry)
        try:
            fields = stat_fields(pid)
            exe = os.readlink("/proc/%d/exe" % pid)
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue  # gone, or a zombie
        if int(fields[2]) != app.pid or fields[0] == "Z":
            continue
        if os.path.basename(exe.removesuffix(" (deleted)")) != exe_name:
            continue
        found[pid] = [a.decode("utf-8", "surrogateescape") for a in cmdline.split(b"\0")[:-1]]
    return found


def descriptors(pid):
    """What each of the process's descriptors refers to."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


def environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return [v.decode("utf-8", "surrogateescape") for v in f.read().split(b"\0")[:-1]]


def end(pid):
    """Kills an instance the test found; it was adopted by the test process, so reap it too."""
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


def restart_and_find_the_new_instance(s, app, ready, exe, calls):
    """Makes the page call `calls` (restarts), checks that the old process ends with 0 and that one
    new instance starts and shows its page; gives that instance's pid and argv."""
    command(s, ready, calls)
    code = app.wait(20)
    check(code == 0, "the old process ended with %s, expected 0; stderr: %s"
          % (code, app.stderr()))
    harness.wait_until(lambda: other_pages(s, ready), 20)
    check(other_pages(s, ready), "no new instance showed its page; stderr: %s" % app.stderr())
    found = instances(app, os.path.basename(exe))
    check(len(found) == 1, "instances after the restart: %s" % found)
    (pid, argv), = found.items()
    return pid, argv


def start_in(s, folder, command, extra_env, pass_fds):
    """Starts the executable with `folder` as its working folder."""
    test_folder = os.getcwd()
    os.chdir(folder)
    try:
        return s.start(command, extra_env, pass_fds=pass_fds)
    finally:
        os.chdir(test_folder)


def count(fds, target):
    return sum(1 for t in fds.values() if t == target)


def restart_starts_a_new_instance_with_the_same_arguments(args):
    cases = [
        ("no arguments", []),
        ("spaces quotes and an empty one",
         ["a b", 'say "hi"', "", "it's", "--zoom=2", "na\u00efve \u2603"]),
    ]
    variable, value = "ORLAVIE_E2E_INHERITED", "kept as it was"
    for name, arguments in cases:
        with harness.Session(os.path.join(args.artefacts, name.replace(" ", "-")), args.helper,
                             args.collector_port) as s:
            # The old instance runs in a folder of its own, with a variable of its own and a pipe
            # its launcher left open. The new one must get the folder and the variable, and of
            # the descriptors only the standard handles.
            folder = os.path.join(s.home, "working folder")
            os.makedirs(folder)
            read_end, write_end = os.pipe()
            pipe = "pipe:[%d]" % os.fstat(write_end).st_ino
            app = start_in(s, folder, [args.exe] + arguments, {variable: value}, (write_end,))
            os.close(write_end)
            ready = s.collector.wait_for("ready")
            old_fds = descriptors(app.pid)
            check(pipe in old_fds.values(), "%s: the pipe did not reach the old instance: %s"
                  % (name, old_fds))

            pid, argv = restart_and_find_the_new_instance(s, app, ready, args.exe, [RESTART])
            try:
                check(argv[1:] == arguments, "%s: the new instance's arguments are %r, expected %r"
                      % (name, argv[1:], arguments))
                check(os.path.samefile(argv[0], args.exe), "%s: the new instance runs %r"
                      % (name, argv[0]))
                cwd = os.readlink("/proc/%d/cwd" % pid)
                check(cwd == folder, "%s: the new instance works in %s" % (name, cwd))
                check("%s=%s" % (variable, value) in environment(pid),
                      "%s: %s is not in the new instance's environment" % (name, variable))
                new_fds = descriptors(pid)
                for fd in (0, 1, 2):
                    check(new_fds.get(fd) == old_fds.get(fd), "%s: standard handle %d is %r, the "
                          "old instance's was %r" % (name, fd, new_fds.get(fd), old_fds.get(fd)))
                check(pipe not in new_fds.values(), "%s: the new instance holds the pipe: %s"
                      % (name, new_fds))
                # The web engine keeps /dev/urandom open without close-on-exec: a new instance
                # that got the old one's would hold more than the old one did.
                check(count(new_fds, "/dev/urandom") <= count(old_fds, "/dev/urandom"),
                      "%s: the new instance holds %s, the old one held %s"
                      % (name, new_fds, old_fds))
                # The answer races the old process's end: when the page saw it, it was null.
                seen = outcomes(s, ready)
                for outcome in seen:
                    check(outcome["ok"] is True and outcome["value"] is None,
                          "%s: the restart call was answered with %s" % (name, outcome))
                print("%s: the page saw %s" % (name, "the answer null" if seen else "no answer"))
            finally:
                end(pid)
                os.close(read_end)


def two_restart_calls_start_one_new_instance(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        app = s.start([args.exe, "twice"])
        ready = s.collector.wait_for("ready")
        pid, argv = restart_and_find_the_new_instance(s, app, ready, args.exe, [RESTART, RESTART])
        try:
            check(argv[1:] == ["twice"], "the new instance's arguments are %r" % argv[1:])
            time.sleep(QUIET)
            found = instances(app, os.path.basename(args.exe))
            check(list(found) == [pid], "instances %s, expected only %d" % (found, pid))
            check(len(other_pages(s, ready)) == 1, "pages shown after the restart: %s"
                  % other_pages(s, ready))
        finally:
            end(pid)


def restart_after_the_executable_moved_away_starts_nothing(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        name = os.path.basename(args.exe)
        installed = os.path.join(s.home, "installed", name)
        moved = os.path.join(s.home, "moved", name)
        os.makedirs(os.path.dirname(installed))
        os.makedirs(os.path.dirname(moved))
        shutil.copy2(args.exe, installed)
        app = s.start([installed, "moved"])
        ready = s.collector.wait_for("ready")
        os.rename(installed, moved)

        command(s, ready, [RESTART])
        code = app.wait(20)
        check(code == 0, "the process ended with %s, expected 0; stderr: %s"
              % (code, app.stderr()))
        check(not instances(app, name), "an instance started: %s" % instances(app, name))
        time.sleep(QUIET)
        check(not other_pages(s, ready), "a page was shown after the restart: %s"
              % other_pages(s, ready))
        check(not instances(app, name), "an instance started: %s" % instances(app, name))


def closing_the_window_ends_with_0_and_starts_nothing(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        app = s.start([args.exe, "closed"])
        ready = s.collector.wait_for("ready")
        app.close(app.window())
        code = app.wait(15)
        check(code == 0, "exit code %s; stderr: %s" % (code, app.stderr()))
        check(not instances(app, os.path.basename(args.exe)), "an instance started")
        time.sleep(QUIET)
        check(not other_pages(s, ready), "a page was shown after the window closed: %s"
              % other_pages(s, ready))


def ended_by_signal(s, app, signal_number):
    """Sends the signal to an instance showing its page; gives the exit code and whether its
    window was unmapped before the server began to destroy the windows of the instance's
    connection, that is while the instance still ran."""
    s.collector.wait_for("ready")
    visible = harness.wait_until(app.visible_windows, 20)
    check(visible, "no visible window")
    window = visible[0]
    watcher = s.spawn(s.helper, "watch")
    check(harness.wait_until(lambda: "ready" in watcher.lines, 10),
          "the window watcher did not start")
    os.kill(app.pid, signal_number)
    code = app.wait(15)
    destroyed = "destroy %d" % window
    check(harness.wait_until(lambda: destroyed in watcher.lines, 10),
          "the window was never destroyed: %s" % watcher.lines)
    # X resource ids carry the connection's client number above their low 21 bits (Xvfb's
    # default of 256 clients).
    events = [line.split() for line in watcher.lines if line != "ready"]
    first = next(e for e in events if int(e[1]) >> 21 == window >> 21)
    return code, first == ["unmap", str(window)]


def sigterm_runs_the_exit_steps_and_ends_with_0(args):
    # SIGKILL is the control: with no exit steps run, the server unmaps the window only while it
    # destroys the windows of the closed connection, after the first of them.
    cases = [("SIGTERM", signal.SIGTERM, 0, True),
             ("SIGKILL", signal.SIGKILL, -signal.SIGKILL, False)]
    for name, signal_number, expected_code, expected_hidden in cases:
        with harness.Session(os.path.join(args.artefacts, name), args.helper,
                             args.collector_port) as s:
            app = s.start([args.exe, "signalled"])
            code, hidden_first = ended_by_signal(s, app, signal_number)
            check(code == expected_code, "%s: exit code %s, expected %s; stderr: %s"
                  % (name, code, expected_code, app.stderr()))
            check(hidden_first is expected_hidden, "%s: the window was %shidden before its "
                  "connection closed" % (name, "" if hidden_first else "not "))
            check(not instances(app, os.path.basename(args.exe)), "%s: an instance started" % name)


def exit_commands_are_refused_and_the_window_stays_open(args):
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        app = s.start([args.exe])
        ready = s.collector.wait_for("ready")
        shown = harness.wait_until(app.visible_windows, 20)
        check(shown, "no visible window")
        calls = [{"cmd": "plugin:process|exit", "args": {"code": 3}},
                 {"cmd": "plugin:app|exit", "args": {"code": 3}}]
        command(s, ready, calls)
        harness.wait_until(lambda: len(outcomes(s, ready)) == len(calls), 10)
        answers = [(o["cmd"], o["ok"], o["value"]) for o in outcomes(s, ready)]
        expected = [(c["cmd"], False, "Command %s not allowed by ACL" % c["cmd"]) for c in calls]
        check(answers == expected, "answers %s, expected %s" % (answers, expected))
        time.sleep(1)
        check(app.process.poll() is None, "the process ended with %s" % app.process.returncode)
        check(app.visible_windows() == shown, "visible windows %s, before the calls %s"
              % (app.visible_windows(), shown))


# The page's image from the collector is held back this long, so the page is still loading
# while a test acts.
HELD = 15.0
# Lone calls made during the load: enough rounds in one run that a pass is not timing luck.
LONE_ROUNDS = 10


def hold_the_load(s):
    s.collector.serve("/held-image", b"", "image/png", delay=HELD)


def reap_ended_instances(app, exe_name):
    """Reaps the instances of app's process group that have ended since the last call, app's own
    process excepted, and gives their exit codes. An ended instance waits as a zombie of the test
    process, which adopted it when the instance that started it ended."""
    codes = []
    for pid in harness.children():
        if pid == app.pid:
            continue
        try:
            fields = stat_fields(pid)
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
        except OSError:
            continue
        # A zombie keeps its name, at most 15 bytes of it, but no longer its executable.
        if fields[0] != "Z" or int(fields[2]) != app.pid or comm != exe_name[:15]:
            continue
        _, status = os.waitpid(pid, 0)
        codes.append(os.waitstatus_to_exitcode(status))
    return codes


def a_lone_restart_made_while_the_page_loads_is_carried_out(args):
    # Every instance's page restarts as soon as the collector has answered its "ready" report,
    # its first network answer, while its image is held back, and makes no other request and no
    # timer: each restart starts the next instance, LONE_ROUNDS times in a row.
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        name = os.path.basename(args.exe)
        hold_the_load(s)
        s.collector.answer_reports("ready", RESTART, times=LONE_ROUNDS)
        app = s.start([args.exe, "alone"])
        codes = []
        for round_number in range(1, LONE_ROUNDS + 1):
            shown = harness.wait_until(
                lambda: len(s.collector.reports("ready")) > round_number, 20)
            codes += reap_ended_instances(app, name)
            check(shown, "restart %d: no new page within 20 s; instances still running: %s"
                  % (round_number, instances(app, name)))
        check(app.wait(20) == 0, "the first instance ended with %s; stderr: %s"
              % (app.process.returncode, app.stderr()))
        time.sleep(QUIET)
        codes += reap_ended_instances(app, name)
        check(codes == [0] * (LONE_ROUNDS - 1), "exit codes of the relaunched instances that "
              "restarted: %s" % codes)
        readies = s.collector.reports("ready")
        check(len(readies) == LONE_ROUNDS + 1, "pages shown: %d, expected %d"
              % (len(readies), LONE_ROUNDS + 1))
        check(all(r["readyState"] != "complete" for r in readies),
              "a page had finished loading before its call: %s" % readies)
        found = instances(app, name)
        check(len(found) == 1 and list(found.values())[0][1:] == ["alone"],
              "instances after the last restart: %s" % found)
        # The answer races the old process's end: when a page saw it, it was null.
        for outcome in s.collector.reports("outcome"):
            check(outcome["ok"] is True and outcome["value"] is None,
                  "a restart call was answered with %s" % outcome)
        print("%d lone restarts, %d answers seen by the pages"
              % (LONE_ROUNDS, len(s.collector.reports("outcome"))))


def lone_calls_made_while_the_page_loads_settle(args):
    # The update banner's first check is such a call, made at the first display; the test build's
    # endpoint is a local port where nothing listens, so the check settles with the client's
    # refusal. The window's title read goes to another plugin. Each round is a fresh instance.
    refused = "request to https://127.0.0.1:1/api/v1/updates/desktop/linux/x86_64/0.10.2 failed"
    cases = [
        (CHECK, False, lambda value: value.startswith(refused)),
        ({"cmd": "plugin:window|title", "args": {}}, False,
         lambda value: value == "Command title not found"),
    ]
    with harness.Session(args.artefacts, args.helper, args.collector_port) as s:
        hold_the_load(s)
        for call, ok, value in cases:
            for round_number in range(1, LONE_ROUNDS + 1):
                s.collector.clear()
                s.collector.answer_reports("ready", call)
                app = s.start([args.exe])
                s.collector.wait_for("ready")
                settled = harness.wait_until(lambda: s.collector.reports("outcome"), 10)
                check(settled, "%s, round %d: the call never settled" % (call["cmd"],
                                                                         round_number))
                (outcome,) = settled
                check(outcome["ok"] == ok and value(outcome["value"]),
                      "%s, round %d: settled with %s" % (call["cmd"], round_number, outcome))
                check(outcome["readyState"] != "complete", "%s, round %d: the page had finished "
                      "loading before the call" % (call["cmd"], round_number))
                app.stop()


def closing_the_window_or_sigterm_while_the_page_loads_ends_with_0(args):
    def close(app):
        app.close(app.window())

    def terminate(app):
        os.kill(app.pid, signal.SIGTERM)

    for name, end_it in [("closed", close), ("SIGTERM", terminate)]:
        with harness.Session(os.path.join(args.artefacts, name), args.helper,
                             args.collector_port) as s:
            hold_the_load(s)
            app = s.start([args.exe, "loading"])
            ready = s.collector.wait_for("ready")
            check(harness.wait_until(app.visible_windows, 20), "%s: no visible window" % name)
            end_it(app)
            code = app.wait(15)
            check(code == 0, "%s: exit code %s; stderr: %s" % (name, code, app.stderr()))
            check(not s.collector.reports("loaded"), "%s: the page had finished loading" % name)
            check(not instances(app, os.path.basename(args.exe)), "%s: an instance started" % name)
            time.sleep(QUIET)
            check(not other_pages(s, ready), "%s: a page was shown afterwards: %s"
                  % (name, other_pages(s, ready)))


SCENARIOS = {f.__name__: f for f in (
    a_lone_restart_made_while_the_page_loads_is_carried_out,
    lone_calls_made_while_the_page_loads_settle,
    closing_the_window_or_sigterm_while_the_page_loads_ends_with_0,
    restart_starts_a_new_instance_with_the_same_arguments,
    two_restart_calls_start_one_new_instance,
    restart_after_the_executable_moved_away_starts_nothing,
    closing_the_window_ends_with_0_and_starts_nothing,
    sigterm_runs_the_exit_steps_and_ends_with_0,
    exit_commands_are_refused_and_the_window_stays_open,
)}


if __name__ == "__main__":
    sys.exit(harness.run_scenario(SCENARIOS))
