#!/usr/bin/env python3
# The window with a stand-in page: size, place, limits and title as the X server sees them,
# the command bridge and the event channel, the window operations (maximise, minimise, move,
# edge resize), the page kept on its own origin, the page's local storage across restarts,
# and a clean exit (0) when the window closes. Leaves a screenshot for a person to look at.
#   window_test.py <pictrel> <screenshot.png>
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import App, Display, check, wait_until  # noqa: E402

TITLE = "Pictrel 1.0.0 \u2014 by Torvane"
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testpage")


def drag(display, start, end, steps=10):
    display.run(["xdotool", "mousemove", "--sync", str(start[0]), str(start[1]), "mousedown", "1"])
    time.sleep(0.8)
    for step in range(1, steps + 1):
        display.run(["xdotool", "mousemove", str(start[0] + (end[0] - start[0]) * step // steps),
                     str(start[1] + (end[1] - start[1]) * step // steps)])
        time.sleep(0.05)
    time.sleep(0.3)
    display.run(["xdotool", "mouseup", "1"])


def main():
    exe, shot = sys.argv[1], sys.argv[2]
    display = Display(1600, 1000)
    apps = []
    try:
        app = App(display, exe, {"PXL_TEST_UI_DIR": PAGE})
        apps.append(app)
        wid = app.window_id()
        wait_until(lambda: app.title(wid) == TITLE, 30, "the title set by the setup step")

        info = wait_until(lambda: (lambda i: i if i.get("x") == 260 else None)(display.window_info(wid)),
                          30, "the window centred")
        check((info["width"], info["height"]) == (1080, 720), "size %s" % info)
        check((info["x"], info["y"]) == ((1600 - 1080) // 2, (1000 - 720) // 2), "centred %s" % info)
        hints = display.run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"])
        check("minimum size: 860 by 580" in hints, "minimum size hint: " + hints)

        # The bridge: get_state answered, events of "pxl" arrived after subscribing.
        state = app.wait_js("return window.seen && window.seen.state", 90, "get_state")
        check(state["app"] == "Pictrel" and state["version"] == "1.0.0", "state %s" % state)
        app.wait_js("return window.seen.pxl.some((e) => e.type === 'formats')", 20, "formats event")
        failed = app.js("return await window.pxlBridge.invoke('no_such').then(() => 'resolved', (e) => e)")
        check(failed == "Unknown command: no_such.", "unknown command answered %r" % failed)
        malformed = app.js("return await window.pxlBridge.invoke('open_path', {path: '/x'})"
                           ".then(() => 'resolved', (e) => e)")
        check(isinstance(malformed, str) and "select" in malformed, "malformed %r" % malformed)
        # A command answered on the pool and marshalled back: open_url is sync, pick_files async
        # (no dialog here: the script checks only that the table knows it).
        check(app.js("return typeof window.pxlBridge.invoke") == "function", "invoke")

        # The page cannot leave its origin nor open windows.
        app.js("window.location.href = 'http://127.0.0.1:9/'; return 1")
        app.js("window.location.href = 'file:///etc/hostname'; return 1")
        opened = app.js("return window.open('pxl://app/index.html') === null")
        check(opened, "window.open gave a window")
        app.wait_js("return new Promise((r) => setTimeout(() => r(true), 500))", 5, "a pause")
        href = app.js("return location.href")
        check(href == "pxl://app/index.html", "page navigated to " + href)
        check(app.js("return window.seen.state.app") == "Pictrel", "the page was reloaded")

        # Opening files, folders and links starts the desktop's programs with one argument
        # per path or URL; the failed file-manager call falls back to the parent folder.
        # A converted file opens in the desktop's program for its type that is not Pictrel.
        out = os.path.join(app.dir, "out dir")
        os.makedirs(out)
        image = os.path.join(out, "it's a b.png")
        with open(image, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        for call in ("invoke('open_url', {url: 'https://example.com/#help'})",
                     "invoke('open_url', {url: 'http://example.com/'})",
                     "invoke('open_path', {path: %r, select: false, play: true})" % image,
                     "invoke('open_path', {path: %r, select: true})" % image):
            check(app.js("return await window.pxlBridge." + call) is None, call)
        launched = wait_until(lambda: (lambda l: l if len(l) >= 4 else None)(app.launched()), 30,
                              "the programs started")
        # Each program runs on its own, so only the fallback's place (after gdbus) is fixed.
        check(len(launched) == 4, "launched %s" % launched)
        check(["xdg-open", "https://example.com/#help"] in launched, "url %s" % launched)
        # Pictrel is the default for PNG: the file opens in the other program for it.
        check(["viewer", image] in launched, "play %s" % launched)
        dbus = [i for i, a in enumerate(launched) if a[0] == "gdbus"]
        check(len(dbus) == 1 and launched[dbus[0]][-2] ==
              "['file://" + out.replace(" ", "%20") + "/it%27s%20a%20b.png']", "select %s" % launched)
        check(launched.index(["xdg-open", out]) > dbus[0], "fallback %s" % launched)

        # A link the user clicks opens in the browser, not in the window.
        rect = app.js("const r = document.getElementById('link').getBoundingClientRect();"
                      " return [r.left + r.width / 2, r.top + r.height / 2]")
        display.run(["xdotool", "mousemove", str(int(info["x"] + rect[0])),
                     str(int(info["y"] + rect[1])), "click", "1"])
        wait_until(lambda: ["xdg-open", "https://example.com/clicked"] in app.launched(), 30,
                   "the clicked link opened")
        check(app.js("return location.href") == "pxl://app/index.html", "the link navigated")

        display.screenshot(shot)
        print("screenshot: " + shot)

        # Window operations from the page.
        app.js("window.pxlBridge.toggleMaximize(); return 1")
        wait_until(lambda: display.window_info(wid)["width"] == 1600, 30, "maximised")
        app.js("window.pxlBridge.toggleMaximize(); return 1")
        wait_until(lambda: display.window_info(wid)["width"] == 1080, 30, "restored")
        wait_until(lambda: display.window_info(wid)["x"] == 260, 30, "restored in place")

        # Move: the page asks on mousedown in its title bar; the pointer drags the window.
        # The page's request travels through the web process, so the pointer waits for it.
        drag(display, (500, 160), (600, 210))
        moved = wait_until(lambda: (lambda i: i if i["x"] != 260 else None)(display.window_info(wid)),
                           30, "the window moved")
        check(moved["x"] > 260 and moved["y"] > 140, "moved to %s" % moved)

        # Resize from the right edge, then try to go below the minimum.
        right, mid = moved["x"] + moved["width"] - 2, moved["y"] + 300
        drag(display, (right, mid), (right + 100, mid))
        wait_until(lambda: display.window_info(wid)["width"] > 1080, 30, "wider after edge drag")
        display.run(["xdotool", "windowsize", str(wid), "400", "300"])
        small = wait_until(lambda: (lambda i: i if i["width"] < 1100 else None)(display.window_info(wid)),
                           30, "resized by the window manager")
        check(small["width"] >= 860 and small["height"] >= 580, "below the minimum: %s" % small)

        app.js("window.pxlBridge.minimize(); return 1")
        wait_until(lambda: "IsUnMapped" in display.run(["xwininfo", "-id", str(wid)]) or
                   "HIDDEN" in display.run(["xprop", "-id", str(wid), "_NET_WM_STATE"]),
                   30, "minimised")

        # The theme key survives a restart; closing from the page ends the program with 0.
        app.js("localStorage.setItem('pxl-theme', 'midnight');"
               " setTimeout(() => window.pxlBridge.close(), 100); return 1")
        code = app.wait_exit()
        check(code == 0, "exit code %s after close; stderr: %s" % (code, app.stop()))

        again = App(display, exe, {"PXL_TEST_UI_DIR": PAGE}, home=app.home)
        apps.append(again)
        wid2 = again.window_id()
        theme = again.wait_js("return window.seen && window.seen.state && window.seen.theme", 90,
                              "the stored theme")
        check(theme == "midnight", "theme after restart %r" % theme)
        # Closing through the window manager (Alt+F4 in openbox) ends it with 0 as well.
        display.run(["xdotool", "windowactivate", "--sync", str(wid2), "key", "alt+F4"])
        code = again.wait_exit()
        check(code == 0, "exit code %s after the window manager's close" % code)
        print("window test passed")
    finally:
        for a in apps:
            err = a.stop()
            if err.strip():
                print("--- program stderr ---\n" + err)
            a.cleanup()
        display.close()


if __name__ == "__main__":
    main()
