#!/usr/bin/env python3
# Native file drop with real input: a second program offers a file and a folder (names with
# blanks and non-ASCII letters) as a file list; xdotool drags them onto the window. The page
# must get drag-enter and then drag-drop with exactly those paths, and stay on its page.
#   drop_test.py <pictrel> <drag source program>
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import App, Display, check, close_all, wait_until  # noqa: E402

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testpage")


def main():
    exe, source_exe = sys.argv[1], sys.argv[2]
    display = Display(1600, 1000)
    app = None
    source = None
    try:
        app = App(display, exe, {"PXL_TEST_UI_DIR": PAGE})
        wid = app.window_id()
        app.wait_js("return window.seen && window.seen.state", 90, "the page")
        info = wait_until(lambda: (lambda i: i if i.get("x") == 260 else None)(display.window_info(wid)),
                          30, "the window in place")

        folder = os.path.join(app.dir, "drop \u00e9t\u00e9")
        os.makedirs(os.path.join(folder, "inner"))
        image = os.path.join(folder, "photo one.png")
        open(image, "wb").close()
        paths = [image, os.path.join(folder, "inner")]

        source = subprocess.Popen([source_exe] + paths, env=app.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sid = wait_until(lambda: (display.run(["xdotool", "search", "--onlyvisible", "--name",
                                               "pxl-drag-source"], check=False).split() or [None])[0],
                         20, "the drag source window")
        display.run(["xdotool", "windowmove", "--sync", sid, "20", "20"])
        time.sleep(0.5)

        # Press on the source, move in small steps over the window, let go there.
        display.run(["xdotool", "mousemove", "--sync", "100", "100", "mousedown", "1"])
        x, y = 100, 100
        target = (info["x"] + 500, info["y"] + 400)
        for step in range(1, 41):
            nx = 100 + (target[0] - 100) * step // 40
            ny = 100 + (target[1] - 100) * step // 40
            display.run(["xdotool", "mousemove", str(nx), str(ny)])
            time.sleep(0.03)
        time.sleep(0.5)
        display.run(["xdotool", "mousemove", str(target[0] + 3), str(target[1] + 3)])
        time.sleep(0.3)
        display.run(["xdotool", "mouseup", "1"])

        drops = app.wait_js("return window.seen.drops.some((d) => d.name === 'drag-drop')"
                            " && window.seen.drops", 15, "the drop event")
        names = [d["name"] for d in drops]
        check(names[0] == "drag-enter", "events %s" % names)
        dropped = [d for d in drops if d["name"] == "drag-drop"]
        check(len(dropped) == 1 and dropped[0]["payload"] == {"paths": paths},
              "drop %s, expected %s" % (dropped, paths))
        check(app.js("return location.href") == "pxl://app/index.html", "the drop navigated")
        check(app.js("return document.body.innerText.includes('photo one')") is False,
              "the web view inserted the dropped file")
        print("drop test passed: " + " | ".join(paths))
    finally:
        if source and source.poll() is None:
            source.kill()
            source.wait()
        close_all(app, display)


if __name__ == "__main__":
    main()
