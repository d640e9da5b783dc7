#!/usr/bin/env python3
# Ending the program while a batch converts, every way a user or the system does it: SIGTERM
# (no question), the window manager's close (Alt+F4) and Ctrl+Q (the page asks; Escape keeps
# converting, Enter stops and quits), and the X server going away (a session that ends without a
# session manager; no question). Each way ends with exit code 0 (1, GDK's, for the lost display),
# no ".part" file anywhere, and every conversion that finished in the history.
#   close_test.py <pictrel>
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import zlib
import struct

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import App, Display, check, close_all, log_events, wait_until  # noqa: E402


def noise_png(path, width, height):
    """A PNG of random pixels: large and slow to encode, so a batch of them keeps running."""
    row = width * 3
    raw = bytearray()
    noise = os.urandom(row * 64)
    for y in range(height):
        start = (y * 7919) % (len(noise) - row)
        raw += b"\0" + noise[start:start + row]

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 1)))
        f.write(chunk(b"IEND", b""))


def parts_under(folder):
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.join(root, n) for n in names if n.endswith(".part")]
    return found


def page_asks(app):
    return app.js("const d = document.getElementById('askDialog');"
                  " return !d.hidden && document.getElementById('askText').textContent")


def run(display, exe, work, way):
    out = os.path.join(work, "out-" + way)
    appdata = os.path.join(work, "appdata-" + way)
    os.makedirs(os.path.join(appdata, "Pictrel"))
    with open(os.path.join(appdata, "Pictrel", "settings.json"), "w") as f:
        json.dump({"format": "webp", "quality": 100, "parallel": 2, "save_mode": "folder",
                   "folder": out}, f)
    inputs = [os.path.join(work, "in", n) for n in sorted(os.listdir(os.path.join(work, "in")))]
    log = os.path.join(work, "events-%s.log" % way)
    app = App(display, exe, {"PXL_ADD": "|".join(inputs), "PXL_AUTOCONVERT": "1",
                             "PXL_LOG": log, "APPDATA": appdata})
    try:
        wid = app.window_id()
        # The small picture is done, the large ones are converting.
        wait_until(lambda: any(e.get("type") == "done" for e in log_events(log)), 90,
                   "the first file to finish", step=0.2)
        if way == "sigterm":
            started = time.monotonic()
            app.proc.send_signal(signal.SIGTERM)
        elif way == "display":
            started = time.monotonic()
            display.xvfb.kill()
        else:
            key = "alt+F4" if way == "alt+f4" else "ctrl+q"
            display.run(["xdotool", "windowactivate", "--sync", str(wid), "key", key])
            asked = wait_until(lambda: page_asks(app), 30, "the question")
            check(asked == "Images are still converting. Quit anyway?", "asked %r" % asked)
            if way == "ctrl+q":
                # Escape keeps converting.
                display.run(["xdotool", "key", "Escape"])
                wait_until(lambda: not page_asks(app), 10, "the question to close")
                time.sleep(0.5)
                check(app.proc.poll() is None, "Escape ended the program")
                display.run(["xdotool", "key", key])
                wait_until(lambda: page_asks(app), 30, "the question again")
            started = time.monotonic()
            display.run(["xdotool", "key", "Return"])
        code = app.wait_exit(30)
        took = time.monotonic() - started
        check(code == (1 if way == "display" else 0), "%s: exit code %s" % (way, code))
        left = parts_under(work)
        check(not left, "%s left %s" % (way, left))
        done = [e["out"] for e in log_events(log) if e.get("type") == "done"]
        history_path = os.path.join(appdata, "Pictrel", "history.json")
        history = []
        if os.path.exists(history_path):
            with open(history_path) as f:
                history = [e.get("file") for e in json.load(f)]
        check(done and all(d in history for d in done),
              "%s: history %s lacks some of %s" % (way, history, done))
        print("%s: ended in %.2f s, %d finished before, no .part left" % (way, took, len(done)))
    finally:
        err = app.stop()
        if app.proc.returncode not in (0, None) and err.strip():
            print("--- program stderr ---\n" + err)
        app.cleanup()


def main():
    exe = sys.argv[1]
    display = Display(1600, 1000)
    work = tempfile.mkdtemp(prefix="pxl-e2e-close-")
    try:
        os.makedirs(os.path.join(work, "in"))
        noise_png(os.path.join(work, "in", "a-small.png"), 64, 48)
        first = os.path.join(work, "in", "noise-0.png")
        noise_png(first, 3000, 2000)
        for i in range(1, 8):
            shutil.copyfile(first, os.path.join(work, "in", "noise-%d.png" % i))
        for way in ("sigterm", "alt+f4", "ctrl+q"):
            run(display, exe, work, way)
        # Its own screen, which goes away.
        lost = Display(1600, 1000)
        try:
            run(lost, exe, work, "display")
        finally:
            lost.close()
        print("close test passed")
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
