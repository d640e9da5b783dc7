#!/usr/bin/env python3
# The file and folder dialogs behind pick_files and choose_folder, driven with real key presses:
# their titles, the chosen paths coming back, cancelling (empty array / null), one chooser at a
# time and attached to the window, the output
# folder dialog starting in the folder setting, and the page answering commands while a dialog
# is open.
#   dialog_test.py <pictrel>
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import App, Display, check, close_all, wait_until  # noqa: E402

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testpage")


def dialog(display, title):
    def find():
        out = display.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                          check=False)
        return out.split()[0] if out.split() else None
    return wait_until(find, 60, "the dialog " + title)


def keys(display, wid, *args):
    display.run(["xdotool", "windowactivate", "--sync", wid])
    time.sleep(0.5)
    display.run(["xdotool"] + list(args))


def start(app, call):
    """Starts a command in the page without waiting; its answer lands in window.answers."""
    app.js("window.answers = window.answers || {}; const k = %r;"
           " window.pxlBridge.invoke%s.then((v) => { window.answers[k] = {v}; },"
           " (e) => { window.answers[k] = {e}; }); return 1" % (call, call))


def answer(app, call):
    return app.wait_js("return window.answers && window.answers[%r]" % call, 60, call)


def main():
    exe = sys.argv[1]
    display = Display(1600, 1000)
    app = None
    try:
        app = App(display, exe, {"PXL_TEST_UI_DIR": PAGE})
        main_wid = app.window_id()
        app.wait_js("return window.seen && window.seen.state", 90, "the page")
        pics = os.path.join(app.dir, "pics")
        os.makedirs(pics)
        image = os.path.join(pics, "Holiday ONE.JPG")
        open(image, "wb").close()

        # Add images: type the file's path, confirm.
        call = "('pick_files', {folder: false})"
        start(app, call)
        wid = dialog(display, "Add images")
        # Attached to the window (opens over it, not behind it at 0,0).
        transient = display.run(["xprop", "-id", wid, "WM_TRANSIENT_FOR"])
        check(transient.strip().endswith(hex(main_wid)), "the dialog is not the window's: %s vs %s"
              % (transient.strip(), hex(main_wid)))
        # A second press while one is open opens nothing and answers as a cancelled one.
        second = "('pick_files', {folder: false}) "
        start(app, second)
        check(answer(app, second) == {"v": []}, "a second chooser opened")
        ids = display.run(["xdotool", "search", "--onlyvisible", "--name", "^Add images$"],
                          check=False).split()
        check(len(ids) == 1, "choosers open: %s" % ids)
        # The page keeps answering while the dialog is open.
        check(app.js("return (await window.pxlBridge.invoke('get_state')).app") == "Pictrel",
              "the page is blocked while a dialog is open")
        keys(display, wid, "key", "ctrl+l")
        keys(display, wid, "type", "--delay", "20", image)
        keys(display, wid, "key", "Return")
        got = answer(app, call)
        check(got == {"v": [image]}, "pick_files answered %s" % got)

        # Add a folder, cancelled: the empty array.
        call = "('pick_files', {folder: true})"
        start(app, call)
        wid = dialog(display, "Add a folder of images")
        keys(display, wid, "key", "Escape")
        got = answer(app, call)
        check(got == {"v": []}, "cancelled folder pick answered %s" % got)

        # Save to: starts in the folder setting; accepting at once chooses that folder.
        saved = app.js("return await window.pxlBridge.invoke('save_settings', {patch: {folder: %r}})"
                       % pics)
        check(saved["folder"] == pics, "settings %s" % saved)
        call = "('choose_folder', {})"
        start(app, call)
        wid = dialog(display, "Save converted files to")
        keys(display, wid, "key", "alt+s")  # the Select button's mnemonic
        got = answer(app, call)
        check(got == {"v": pics}, "choose_folder answered %s" % got)

        # Cancelled: null.
        call = "('choose_folder', {}) "
        start(app, call)
        wid = dialog(display, "Save converted files to")
        keys(display, wid, "key", "Escape")
        got = answer(app, call)
        check(got == {"v": None}, "cancelled choose_folder answered %s" % got)
        print("dialog test passed")
    finally:
        close_all(app, display)


if __name__ == "__main__":
    main()
