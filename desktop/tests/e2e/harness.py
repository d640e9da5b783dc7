# Runs the real desktop program under a private X server (Xvfb) with a window manager
# (openbox), and gives tests the means to look at it: X window facts, screenshots, and
# in-page script through the program's test socket (test builds only).
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def wait_until(pred, timeout, what, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SessionBus:
    """A private session bus: the program's single instance is per bus, so concurrent test
    runs never hand files to each other's windows. It starts no services."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pxl-bus-")
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % self.dir)
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                      "--print-address=1"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise AssertionError("dbus-daemon did not start")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Display:
    """A private Xvfb screen with openbox on it, and a private session bus."""

    def __init__(self, width=1600, height=1000):
        for tool in ("Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "dbus-daemon"):
            if not shutil.which(tool):
                skip(tool + " is not installed (scripts/packages.txt)")
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.bus = self.wm = None
        # A start that fails leaves nothing running behind it.
        try:
            number = b""
            with os.fdopen(read_fd, "rb") as r:
                while not number.endswith(b"\n"):
                    chunk = r.read(1)
                    if not chunk:
                        raise AssertionError("Xvfb did not start")
                    number += chunk
            self.name = ":" + number.decode().strip()
            self.bus = SessionBus()
            self.env = dict(os.environ, DISPLAY=self.name,
                            DBUS_SESSION_BUS_ADDRESS=self.bus.address)
            self.env.pop("WAYLAND_DISPLAY", None)
            self.wm_log = tempfile.TemporaryFile("w+")
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                       stdout=self.wm_log, stderr=self.wm_log)
            wait_until(self.wm_ready, 60, "openbox")
        except BaseException:
            self.close()
            raise

    def wm_ready(self):
        if self.wm.poll() is not None:
            self.wm_log.seek(0)
            raise AssertionError("openbox ended at start (status %s): %s"
                                 % (self.wm.returncode, self.wm_log.read().strip()))
        return self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                        check=False).find("window id") >= 0

    def run(self, argv, check=True):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError("%s failed: %s" % (argv, r.stderr))
        return r.stdout

    def window_info(self, wid):
        info = {}
        for line in self.run(["xwininfo", "-id", str(wid)]).splitlines():
            line = line.strip()
            for key, name in (("Absolute upper-left X:", "x"), ("Absolute upper-left Y:", "y"),
                              ("Width:", "width"), ("Height:", "height")):
                if line.startswith(key):
                    info[name] = int(line[len(key):])
        return info

    def screenshot(self, path):
        if shutil.which("import"):
            self.run(["import", "-window", "root", path])
        else:
            self.run(["xwd", "-root", "-out", path])
        return path

    def close(self):
        for p in (self.wm, self.xvfb):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.bus:
            self.bus.close()


class App:
    """The program, started with its user folders in a fresh temporary folder."""

    def __init__(self, display, exe, extra_env=None, home=None, args=(), cwd=None):
        self.display = display
        self.dir = tempfile.mkdtemp(prefix="pxl-e2e-")
        self.home = home or os.path.join(self.dir, "home")
        os.makedirs(self.home, exist_ok=True)
        self.socket = os.path.join(self.dir, "hook.sock")
        self.trace = os.path.join(self.dir, "trace")
        env = dict(display.env)
        for k in list(env):
            if k.startswith("PXL_") or k.startswith("XDG_"):
                del env[k]
        env.update({
            "HOME": self.home,
            "APPDATA": os.path.join(self.dir, "appdata"),
            "LOCALAPPDATA": os.path.join(self.dir, "localappdata"),
            "USERPROFILE": os.path.join(self.dir, "profile"),
            "PXL_NO_ENGINE": "1",
            # The update check and any engine install only ever reach a closed local port.
            "PXL_DOWNLOAD_HOST": "http://127.0.0.1:9",
            "PXL_RELEASES_API": "http://127.0.0.1:9",
            "PXL_TEST_SOCKET": self.socket,
            "PXL_TEST_TRACE": self.trace,
            # Headless X server without direct rendering: the program itself must choose
            # software drawing, so no renderer is named here.
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        # Programs the window starts (opener, file manager call) are stand-ins that record
        # their arguments; the file manager call fails, as on a desktop without one.
        self.bin = os.path.join(self.dir, "bin")
        self.launch_log = os.path.join(self.dir, "launched.jsonl")
        os.makedirs(self.bin)
        for name, code in (("xdg-open", 0), ("gdbus", 1)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!%s\nimport json, sys\nwith open(%r, 'a') as f:\n"
                        "    f.write(json.dumps([%r] + sys.argv[1:]) + '\\n')\nsys.exit(%d)\n"
                        % (sys.executable, self.launch_log, name, code))
            os.chmod(path, 0o755)
        env["PATH"] = self.bin + os.pathsep + env.get("PATH", "")
        # The desktop's programs for images: Pictrel itself is the default for PNG (as after
        # installing its package) and a stand-in viewer, which records its arguments, is the
        # other; the system's own programs stay out of sight.
        viewer = os.path.join(self.bin, "viewer")
        with open(viewer, "w") as f:
            f.write("#!%s\nimport json, sys\nwith open(%r, 'a') as f:\n"
                    "    f.write(json.dumps(['viewer'] + sys.argv[1:]) + '\\n')\n"
                    % (sys.executable, self.launch_log))
        os.chmod(viewer, 0o755)
        apps = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        for name, exe_line in (("com.torvane.pictrel.desktop", "pictrel %F"),
                               ("viewer.desktop", viewer + " %f")):
            with open(os.path.join(apps, name), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=%s\n"
                        "MimeType=image/png;image/jpeg;\n" % (name, exe_line))
        with open(os.path.join(apps, "mimeinfo.cache"), "w") as f:
            f.write("[MIME Cache]\nimage/png=com.torvane.pictrel.desktop;viewer.desktop;\n"
                    "image/jpeg=com.torvane.pictrel.desktop;viewer.desktop;\n")
        os.makedirs(os.path.join(self.home, ".config"), exist_ok=True)
        with open(os.path.join(self.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nimage/png=com.torvane.pictrel.desktop\n")
        # Everything of the system's data (schemas, icons, the MIME database) but its programs.
        system = os.path.join(self.dir, "system-data")
        os.makedirs(system)
        for name in os.listdir("/usr/share"):
            if name != "applications":
                os.symlink(os.path.join("/usr/share", name), os.path.join(system, name))
        env["XDG_DATA_DIRS"] = system
        env["XDG_CONFIG_DIRS"] = os.path.join(self.dir, "no-system-config")
        # A value of None removes the variable.
        for k, v in (extra_env or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        self.env = env
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "w+")
        self.proc = subprocess.Popen([exe] + list(args), env=env, cwd=cwd, stdout=self.stderr,
                                     stderr=self.stderr)

    def window_id(self, timeout=90):
        def find():
            out = self.display.run(["xdotool", "search", "--pid", str(self.proc.pid),
                                    "--onlyvisible", "--name", "Pictrel"], check=False)
            ids = [int(x) for x in out.split()]
            return ids[0] if ids else None
        return wait_until(find, timeout, "the window")

    def title(self, wid):
        return self.display.run(["xdotool", "getwindowname", str(wid)]).strip()

    def js(self, body, timeout=60):
        """Runs `body` as an async function in the page; returns its JSON result."""
        wait_until(lambda: os.path.exists(self.socket), timeout, "the test socket")
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(timeout)
        s.connect(self.socket)
        s.sendall(body.encode())
        s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        s.close()
        text = out.decode()
        if text.startswith("ERROR "):
            raise AssertionError("page script failed: " + text)
        return json.loads(text)

    def wait_js(self, body, timeout, what):
        return wait_until(lambda: self.js(body), timeout, what, step=0.25)

    def launched(self):
        try:
            with open(self.launch_log) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def trace_lines(self):
        try:
            with open(self.trace) as f:
                return [l.split() for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.seek(0)
        return self.stderr.read()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def close_all(app, display):
    """Stops the program (showing what it wrote to stderr) and closes the display."""
    if app:
        err = app.stop()
        if err.strip():
            print("--- program stderr ---\n" + err)
        app.cleanup()
    display.close()


def log_events(path):
    """The events of a PXL_LOG file so far."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def check(cond, message):
    if not cond:
        raise AssertionError(message)
