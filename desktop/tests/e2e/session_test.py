#!/usr/bin/env python3
# The end of the desktop session as GTK 4 sees it on X11: a session manager of our own
# (session_manager.py) owns org.gnome.SessionManager on the test's private bus, the program
# registers with it, and the test drives the session's end the way gnome-session does.
#   idle:   QueryEndSession is answered yes without holding anything, EndSession ends the
#           program (exit 0) and nothing of it stays behind.
#   batch:  the query holds the logout (the program inhibits it, with its reason and its
#           window, before it answers) while the batch goes on; EndSession (the user chose
#           to log out anyway) cancels every job: exit 0, no ".part", the finished files in
#           the history.
#   resume: the logout is cancelled and the batch ends by itself: the hold is released
#           (Uninhibit of that cookie), a later query holds nothing, and Stop ends the program.
#   session_test.py <pictrel>
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from close_test import noise_png, page_asks, parts_under  # noqa: E402
from harness import App, Display, check, log_events, skip, wait_until  # noqa: E402

IDENTIFIER = "com.torvane.pictrel"
REASON = "Images are still converting."
LOGOUT = 1


def gi_python():
    """An interpreter with GObject introspection (python3-gi is built for the system's one)."""
    for py in (sys.executable, "/usr/bin/python3"):
        if py and os.path.exists(py) and subprocess.run(
                [py, "-c", "import gi; gi.require_version('Gio', '2.0')"],
                capture_output=True).returncode == 0:
            return py
    skip("python3-gi is not installed (scripts/packages.txt)")


class Session:
    """The session manager stand-in, with the calls it recorded."""

    def __init__(self, display, python, folder, name):
        self.path = os.path.join(folder, "session-%s.jsonl" % name)
        self.err = open(os.path.join(folder, "session-%s-stderr.txt" % name), "w+")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "session_manager.py")
        self.proc = subprocess.Popen([python, script, self.path], stdin=subprocess.PIPE,
                                     env=display.env, stdout=self.err, stderr=self.err)
        self.wait(lambda r: r.get("event") == "ready", 30, "the session manager")

    def records(self):
        try:
            with open(self.path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def find(self, pred, since=0):
        return [r for r in self.records()[since:] if pred(r)]

    def wait(self, pred, timeout, what, since=0):
        """The first record from number `since` on that matches."""
        if self.proc.poll() is not None:
            raise AssertionError("the session manager ended: " + self.stderr())
        return wait_until(lambda: self.find(pred, since), timeout, what, step=0.05)[0]

    def send(self, command):
        """Has the session manager send a signal; returns the record of its sending."""
        since = len(self.records())
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        kind = {"query": "QueryEndSession", "end": "EndSession", "cancel": "CancelEndSession",
                "stop": "Stop"}[command.split()[0]]
        sent = self.wait(lambda r: r.get("signal") == kind, 10, kind, since)
        check(sent["clients"], "%s went to no registered client" % kind)
        return sent

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.stderr()
        if err.strip():
            print("--- session manager stderr ---\n" + err)


def process_tree(pid):
    """(pid, start time) of every process below `pid`, so a reused pid is never mistaken."""
    parent = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parent[int(name)] = (int(fields[1]), fields[19])
        except (OSError, IndexError, ValueError):
            pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        for child, (ppid, start) in parent.items():
            if ppid == p:
                found.append((child, start))
                todo.append(child)
    return found


def still_running(proc):
    pid, start = proc
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[19] == start and fields[0] != "Z"


def registered(session, app):
    """The program's registration, once its page is up."""
    reg = session.wait(lambda r: r.get("call") == "RegisterClient", 90, "RegisterClient")
    check(reg["args"] == [IDENTIFIER, ""], "registered as %r" % reg["args"])
    app.wait_js("return document.readyState === 'complete'", 60, "the page")
    return reg["sender"]


def answers(session, sender, after):
    """The program's EndSessionResponse calls after the record `after`."""
    return [r for r in session.records() if r.get("call") == "EndSessionResponse" and
            r["sender"] == sender and r["t"] >= after["t"]]


def query(session, sender):
    """Sends QueryEndSession and waits until the program answered it; returns the signal's
    record, the program's answer and the session manager's verdict."""
    sent = session.send("query")
    answer = session.wait(lambda r: r.get("call") == "EndSessionResponse" and
                          r["sender"] == sender and r["t"] >= sent["t"], 10,
                          "the answer to QueryEndSession")
    # GTK answers at once; a program that holds the logout does it through an inhibitor.
    check(answer["args"] == [True, ""], "the query was answered %r" % answer["args"])
    verdict = session.wait(lambda r: r.get("event") == "query-complete" and r["t"] >= sent["t"],
                           10, "the query to complete")
    return sent, answer, verdict


def end_session(session, app, sender, command):
    """Sends EndSession (or Stop) and waits for the program to end; returns the seconds from the
    signal to the program leaving the bus (its process gone) and its exit code."""
    tree = process_tree(app.proc.pid)
    sent = session.send(command)
    code = app.wait_exit(30)
    gone = session.wait(lambda r: r.get("event") == "name-gone" and r["sender"] == sender, 10,
                        "the program to leave the bus")
    if command.startswith("end"):
        check([r["args"] for r in answers(session, sender, sent)] == [[True, ""]],
              "EndSession answers: %r" % answers(session, sender, sent))
    unregistered = [r for r in session.records() if r.get("call") == "UnregisterClient" and
                    r["sender"] == sender and r["t"] >= sent["t"]]
    check(len(unregistered) == 1, "UnregisterClient calls after %s: %r" % (command,
                                                                         unregistered))
    # The web view's processes end with the program.
    wait_until(lambda: not any(still_running(p) for p in tree), 15,
               "the program's processes %s to end" % [p for p, _ in tree])
    return gone["t"] - sent["t"], code


def settings_for(work, name):
    appdata = os.path.join(work, "appdata-" + name)
    os.makedirs(os.path.join(appdata, "Pictrel"))
    with open(os.path.join(appdata, "Pictrel", "settings.json"), "w") as f:
        json.dump({"format": "webp", "quality": 100, "parallel": 2, "save_mode": "folder",
                   "folder": os.path.join(work, "out-" + name)}, f)
    return appdata


def history_files(appdata):
    path = os.path.join(appdata, "Pictrel", "history.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [e.get("file") for e in json.load(f)]


def leftovers(folder):
    """Half-written files: ".part" outputs and temporary files of the program's own writes."""
    found = parts_under(folder)
    for root, _, names in os.walk(folder):
        found += [os.path.join(root, n) for n in names if n.endswith((".tmp", "~"))]
    return found


def finish(app, session):
    err = app.stop()
    if app.proc.returncode not in (0, None) and err.strip():
        print("--- program stderr ---\n" + err)
    app.cleanup()
    session.close()


def idle(display, exe, python, work):
    appdata = settings_for(work, "idle")
    session = Session(display, python, work, "idle")
    app = App(display, exe, {"APPDATA": appdata})
    try:
        sender = registered(session, app)
        sent, answer, verdict = query(session, sender)
        check(not session.find(lambda r: r.get("call") == "Inhibit"), "an idle program inhibited")
        check(not verdict["held"], "an idle program held the logout: %r" % verdict)
        # The query only asks: the program goes on, and asks the user nothing.
        time.sleep(1)
        check(app.proc.poll() is None, "the query alone ended the program")
        check(not page_asks(app), "an idle program asked before the session ends")
        took, code = end_session(session, app, sender, "end")
        check(code == 0, "exit code %s after EndSession" % code)
        check(not leftovers(app.dir) and not leftovers(appdata),
              "left behind: %s" % (leftovers(app.dir) + leftovers(appdata)))
        print("idle: query answered in %.3f s; EndSession to exit %.2f s"
              % (answer["t"] - sent["t"], took))
    finally:
        finish(app, session)


def start_batch(display, exe, python, work, name, inputs):
    appdata = settings_for(work, name)
    log = os.path.join(work, "events-%s.log" % name)
    session = Session(display, python, work, name)
    app = App(display, exe, {"PXL_ADD": "|".join(inputs), "PXL_AUTOCONVERT": "1",
                             "PXL_LOG": log, "APPDATA": appdata})
    return appdata, log, session, app


def holds(session, app, sender, log):
    """Queries while the batch converts: the logout is held by the program's inhibitor, made
    before its answer, with its reason and its window; returns the inhibitor's cookie."""
    wid = app.window_id()
    wait_until(lambda: any(e.get("type") == "done" for e in log_events(log)), 90,
               "the first file to finish", step=0.2)
    sent, answer, verdict = query(session, sender)
    inhibits = session.find(lambda r: r.get("call") == "Inhibit")
    check(len(inhibits) == 1, "Inhibit calls: %r" % inhibits)
    inhibit = inhibits[0]
    check(inhibit["sender"] == sender and inhibit["args"] == [IDENTIFIER, wid, REASON, LOGOUT],
          "inhibited with %r from %s (window %d, client %s)" % (inhibit["args"],
                                                                inhibit["sender"], wid, sender))
    check(sent["t"] <= inhibit["t"] <= answer["t"],
          "the inhibitor came after the answer: the session manager would not see it")
    check(verdict["held"] and [i["reason"] for i in verdict["inhibitors"]] == [REASON],
          "the logout is not held: %r" % verdict)
    # Held, and nothing more: a query may still be cancelled, and the session's own dialog
    # asks the user, so the batch goes on and the window asks nothing.
    time.sleep(1)
    check(not page_asks(app), "the window asked on the query: %r" % page_asks(app))
    check(app.proc.poll() is None, "the program ended during the query")
    check(not any(e.get("type") == "cancelled" for e in log_events(log)),
          "the query cancelled a job")
    added = session.wait(lambda r: r.get("event") == "inhibitor-added", 1, "the inhibitor")
    return added["cookie"]


def batch(display, exe, python, work, inputs):
    appdata, log, session, app = start_batch(display, exe, python, work, "batch", inputs)
    try:
        sender = registered(session, app)
        holds(session, app, sender, log)
        # The user logs out anyway: gnome-session ends the session with the forced flag.
        took, code = end_session(session, app, sender, "end force")
        check(code == 0, "exit code %s after EndSession" % code)
        check(not leftovers(work), "left behind: %s" % leftovers(work))
        events = log_events(log)
        done = [e["out"] for e in events if e.get("type") == "done"]
        cancelled = [e["id"] for e in events if e.get("type") == "cancelled"]
        check(len(done) + len(cancelled) == len(inputs) and cancelled,
              "%d done and %d cancelled of %d" % (len(done), len(cancelled), len(inputs)))
        history = history_files(appdata)
        check(all(d in history for d in done), "history %s lacks some of %s" % (history, done))
        outputs = sorted(os.listdir(os.path.join(work, "out-batch")))
        check(outputs == sorted(os.path.basename(d) for d in done),
              "outputs %s are not the finished files %s" % (outputs, done))
        print("batch: %d done, %d cancelled; EndSession to exit %.2f s, no .part left"
              % (len(done), len(cancelled), took))
    finally:
        finish(app, session)


def resume(display, exe, python, work, inputs):
    appdata, log, session, app = start_batch(display, exe, python, work, "resume", inputs)
    try:
        sender = registered(session, app)
        cookie = holds(session, app, sender, log)
        # The user cancels the logout in the session's dialog.
        session.send("cancel")
        # Held while the batch goes on, whatever became of the logout.
        time.sleep(1)
        if not any(e.get("type") == "batch_done" for e in log_events(log)):
            check(not session.find(lambda r: r.get("call") == "Uninhibit"),
                  "released while the batch converts")
        wait_until(lambda: any(e.get("type") == "batch_done" for e in log_events(log)), 120,
                   "the batch to end", step=0.05)
        ended = time.monotonic()
        released = session.wait(lambda r: r.get("call") == "Uninhibit", 10, "Uninhibit")
        check(released["sender"] == sender and released["args"] == [cookie],
              "Uninhibit %r from %s, the cookie was %d" % (released["args"], released["sender"],
                                                          cookie))
        check(app.proc.poll() is None, "the program ended with its batch")
        events = log_events(log)
        done = [e["out"] for e in events if e.get("type") == "done"]
        check(len(done) == len(inputs), "%d of %d done" % (len(done), len(inputs)))
        check(all(d in history_files(appdata) for d in done), "history lacks a finished file")
        # Nothing is held any more: the next query holds nothing, and Stop ends the program.
        _, _, verdict = query(session, sender)
        check(not verdict["held"], "held after the batch: %r" % verdict)
        check(len(session.find(lambda r: r.get("call") == "Inhibit")) == 1,
              "inhibited again after the batch")
        check(not page_asks(app), "asked after the batch")
        took, code = end_session(session, app, sender, "stop")
        check(code == 0, "exit code %s after Stop" % code)
        check(not leftovers(work), "left behind: %s" % leftovers(work))
        print("resume: released %+.2f s from the batch's end as seen here; Stop to exit %.2f s"
              % (released["t"] - ended, took))
    finally:
        finish(app, session)


def main():
    exe = sys.argv[1]
    python = gi_python()
    display = Display(1600, 1000)
    work = tempfile.mkdtemp(prefix="pxl-e2e-session-")
    try:
        os.makedirs(os.path.join(work, "in"))
        small = os.path.join(work, "in", "a-small.png")
        noise_png(small, 64, 48)
        first = os.path.join(work, "in", "noise-00.png")
        noise_png(first, 3000, 2000)
        # About half a second each, two at a time: the batch outlasts the checks made during
        # the hold. Links keep the many copies small on disk.
        for i in range(1, 32):
            os.link(first, os.path.join(work, "in", "noise-%02d.png" % i))
        names = sorted(os.listdir(os.path.join(work, "in")))
        inputs = [os.path.join(work, "in", n) for n in names]
        idle(display, exe, python, work)
        batch(display, exe, python, work, inputs)
        resume(display, exe, python, work, inputs[:13])
        print("session test passed")
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
