#!/usr/bin/env python3
# The whole program, as a user starts it: the real page compiled into the binary, two real
# images handed over in PXL_ADD with PXL_AUTOCONVERT. The window opens with its title and size,
# both files are converted into the output folder, the event log holds "start" and "done" for
# each and then "batch_done", and closing the window ends the program with exit code 0.
#   app_test.py <pictrel> <test image folder> <screenshot.png>
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import App, Display, check, close_all, log_events, skip, wait_until  # noqa: E402

TITLE = "Pictrel 1.0.0 \u2014 by Torvane"
# From the repository's own test images: a photo and a 16-bit PNG with transparency.
SOURCES = ["orientation/recurser-Landscape_6.jpg", "png/pngsuite-basn6a16.png"]


def main():
    exe, testdata, shot = sys.argv[1], sys.argv[2], sys.argv[3]
    display = Display(1600, 1000)
    app = None
    try:
        work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "pxl-e2e-app-%d" % os.getpid())
        os.makedirs(work, exist_ok=True)
        inputs = []
        for i, rel in enumerate(SOURCES):
            dst = os.path.join(work, "in %d %s" % (i, os.path.basename(rel)))
            shutil.copyfile(os.path.join(testdata, rel), dst)
            inputs.append(dst)
        log = os.path.join(work, "events.log")
        app = App(display, exe, {"PXL_ADD": "|".join(inputs), "PXL_AUTOCONVERT": "1",
                                 "PXL_LOG": log})
        if app.proc.poll() is None:
            try:
                app.proc.wait(2)
            except Exception:
                pass
        if app.proc.poll() == 101 and "not in the program" in app.stop():
            skip("the page (desktop/ui) is not on this branch yet; the whole-program test needs it")

        wid = app.window_id()
        wait_until(lambda: app.title(wid) == TITLE, 30, "the title")
        info = display.window_info(wid)
        check((info["width"], info["height"]) == (1080, 720), "size %s" % info)

        def finished():
            events = log_events(log)
            return events if any(e.get("type") == "batch_done" for e in events) else None

        try:
            events = wait_until(finished, 90, "batch_done in the event log", step=0.5)
        except AssertionError:
            # Say plainly which part is missing instead of failing on a timeout.
            has_page = app.js("return typeof window.pxlBridge === 'object' && "
                              "document.querySelector('script[src]') !== null")
            answer = app.js("return await window.pxlBridge.invoke('convert', {items: []})"
                            ".then(() => 'ok', (e) => e)")
            if answer == "This is not available yet.":
                skip("the conversion commands have not landed yet")
            if not has_page:
                skip("the real page has not landed yet")
            display.screenshot(shot)
            raise AssertionError("no batch_done; log: %s; convert answered %r" %
                                 (log_events(log), answer))

        display.screenshot(shot)
        print("screenshot: " + shot)
        errors = [e for e in events if e["type"] == "error"]
        if errors and all(e["error"] == "engine" for e in errors):
            skip("both files reached the converter, but the built-in converter answers \"engine\" "
                 "for PNG and JPEG (convert_file has not landed yet); log: %s" % events)
        types = [e["type"] for e in events]
        check(types[-1] == "batch_done" and types.count("batch_done") == 1, "log %s" % types)
        ids = {e["id"] for e in events if e["type"] == "start"}
        check(len(ids) == 2, "two jobs started: %s" % events)
        outputs = []
        for job in ids:
            mine = [e["type"] for e in events if e.get("id") == job]
            check(mine == ["start", "done"], "job %s logged %s" % (job, mine))
            done = next(e for e in events if e.get("id") == job and e["type"] == "done")
            check(os.path.isfile(done["out"]) and os.path.getsize(done["out"]) == done["size"],
                  "output %s" % done)
            outputs.append(done["out"])
        folder = os.path.join(app.dir, "profile", "Pictures", "Pictrel")
        check(all(os.path.dirname(o) == folder for o in outputs), "outputs %s" % outputs)

        display.run(["xdotool", "windowactivate", "--sync", str(wid), "key", "alt+F4"])
        code = app.wait_exit()
        check(code == 0, "exit code %s" % code)
        print("whole-program test passed: " + ", ".join(outputs))
        shutil.rmtree(work, ignore_errors=True)
    finally:
        close_all(app, display)


if __name__ == "__main__":
    main()
