#!/usr/bin/env python3
# Files from the file manager: `pictrel a.png b.jpg` (relative names) with PXL_AUTOCONVERT
# converts both; a second `pictrel c.png` from the same session ends with exit code 0 within a
# few seconds, one window remains, and that window converts c.png. Without a session bus the
# program still opens its window, on its own.
#   instance_test.py <pictrel> <test image folder> <screenshot.png>
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import App, Display, check, close_all, log_events, wait_until  # noqa: E402

SOURCES = {"a.png": "png/pngsuite-basn6a16.png", "b.jpg": "orientation/recurser-Landscape_6.jpg",
           "c.png": "png/pngsuite-basn0g04.png"}


def done_sources(events, starts):
    """The source names of the finished jobs, by the output names their "start" gave."""
    return sorted(starts[e["id"]] for e in events if e["type"] == "done")


def windows(display, pid=None):
    argv = ["xdotool", "search", "--onlyvisible", "--name", "Pictrel"]
    if pid:
        argv[2:2] = ["--pid", str(pid)]
    out = display.run(argv, check=False)
    return [int(x) for x in out.split()]


def main():
    exe, testdata, shot = sys.argv[1], sys.argv[2], sys.argv[3]
    display = Display(1600, 1000)
    app = None
    work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "pxl-e2e-instance-%d" % os.getpid())
    try:
        os.makedirs(work, exist_ok=True)
        for name, rel in SOURCES.items():
            shutil.copyfile(os.path.join(testdata, rel), os.path.join(work, name))
        log = os.path.join(work, "events.log")
        app = App(display, exe, {"PXL_AUTOCONVERT": "1", "PXL_LOG": log},
                  args=["a.png", "b.jpg"], cwd=work)
        wid = app.window_id()

        def starts():
            return {e["id"]: os.path.basename(e["out"]).split(".")[0]
                    for e in log_events(log) if e["type"] == "start"}

        def batches(n):
            events = log_events(log)
            return events if sum(e["type"] == "batch_done" for e in events) >= n else None

        events = wait_until(lambda: batches(1), 90, "the first batch", step=0.25)
        check(done_sources(events, starts()) == ["a", "b"], "first batch: %s" % events)

        # The second start, from the same folder, hands c.png over and ends.
        began = time.monotonic()
        # Only the running program has PXL_AUTOCONVERT: converting c.png is its doing.
        second_env = {k: v for k, v in app.env.items() if k != "PXL_AUTOCONVERT"}
        second = subprocess.run([exe, "c.png"], cwd=work, env=second_env, capture_output=True,
                                text=True, timeout=30)
        took = time.monotonic() - began
        check(second.returncode == 0, "second start: exit %s, %s" % (second.returncode,
                                                                   second.stderr))
        check(took < 10, "the second start took %.1f s" % took)
        print("second start ended after %.2f s" % took)

        events = wait_until(lambda: batches(2), 60, "the handed-over file's batch", step=0.25)
        check(done_sources(events, starts()) == ["a", "b", "c"], "both batches: %s" % events)
        check(app.proc.poll() is None, "the first program is still running")
        check(windows(display) == [wid], "one window: %s" % windows(display))
        time.sleep(1)  # the rows' slide-in, for the screenshot
        display.screenshot(shot)
        print("screenshot: " + shot)
        app.stop()
        app.cleanup()
        app = None

        # No session bus: the program runs on its own and still shows its window.
        lone = App(display, exe, {"DBUS_SESSION_BUS_ADDRESS": None})
        app = lone
        lone.window_id(60)
        check(lone.proc.poll() is None, "the program without a bus is running")
        print("single-instance test passed in %s" % work)
    finally:
        close_all(app, display)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
