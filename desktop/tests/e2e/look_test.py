#!/usr/bin/env python3
# The real window on a display without a graphics card, started with no environment switches:
# a stored dark theme is dark from the window's first frame (never a light rectangle), the page
# chooses still decorations and, once drawn, runs no animation while nothing happens. Leaves a
# screenshot for a person to look at.
#   look_test.py <pictrel> <screenshot.png>
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import App, Display, check, close_all, wait_until  # noqa: E402


def mean_colour(display, wid, x, y, size=16):
    """The mean colour of a square of the window, or None while it cannot be read."""
    grab = subprocess.run(["import", "-window", str(wid), "-crop", "%dx%d+%d+%d" % (size, size, x, y),
                           "+repage", "png:-"], env=display.env, capture_output=True)
    if grab.returncode != 0 or not grab.stdout:
        return None
    out = subprocess.run(["convert", "png:-", "-scale", "1x1!", "-depth", "8", "txt:-"],
                         input=grab.stdout, capture_output=True).stdout.decode()
    # "0,0: (12,10,20)  #0C0A14  srgb(12,10,20)"
    for line in out.splitlines():
        if line.startswith("0,0:") and "#" in line:
            hexa = line.split("#", 1)[1][:6]
            return tuple(int(hexa[i:i + 2], 16) for i in (0, 2, 4))
    return None


def luma(rgb):
    return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]


def main():
    exe, shot = sys.argv[1], sys.argv[2]
    display = Display(1600, 1000)
    app = None
    appdata = tempfile.mkdtemp(prefix="pxl-e2e-look-")
    try:
        os.makedirs(os.path.join(appdata, "Pictrel"))
        with open(os.path.join(appdata, "Pictrel", "settings.json"), "w") as f:
            json.dump({"theme": "dark"}, f)
        app = App(display, exe, {"APPDATA": appdata})
        wid = app.window_id()

        # From the moment it is mapped until two seconds after the page asked for its state (its
        # start sequence then applies the settings), every look at the window (an empty area at
        # the lower right, away from text) is dark: window, web view and page alike.
        samples = []
        deadline = time.time() + 60
        asked = None
        while time.time() < deadline:
            colour = mean_colour(display, wid, 1000, 650)
            if colour:
                samples.append(colour)
            if asked is None and any(l[0] == "get_state" for l in app.trace_lines()):
                asked = time.time()
            if asked is not None and time.time() > asked + 2 and len(samples) >= 5:
                break
            time.sleep(0.05)
        check(samples, "the window could not be read")
        light = [c for c in samples if luma(c) > 80]
        check(not light, "light frames in a dark theme: %s of %s, first %s" %
              (len(light), len(samples), light[:3]))

        # The program chose software drawing on its own; the page keeps its decorations still.
        state = app.wait_js("return document.documentElement.dataset.theme === 'dark' && "
                            "{rendering: window.pxlBridge.rendering, "
                            "motion: document.documentElement.dataset.motion || null}",
                            60, "the page in its dark theme")
        check(state == {"rendering": "software", "motion": "still"}, "drawing path %s" % state)
        time.sleep(1)  # the page's entry fade ends
        running = app.js("return document.getAnimations().filter((a) => a.playState === 'running')"
                         ".map((a) => a.animationName || String(a))")
        check(running == [], "animations running on an idle page: %s" % running)
        # The decorations are there, only still.
        blobs = app.js("return [...document.querySelectorAll('.blob')].map((b) => "
                       "getComputedStyle(b).backgroundImage.startsWith('radial-gradient'))")
        check(blobs == [True, True, True], "background discs %s" % blobs)

        display.screenshot(shot)
        print("screenshot: " + shot)
    finally:
        close_all(app, display)
        shutil.rmtree(appdata, ignore_errors=True)


if __name__ == "__main__":
    main()
