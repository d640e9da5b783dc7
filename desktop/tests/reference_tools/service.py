#!/usr/bin/env python3
# Runs the reference tools that the codec tests compare against (ImageMagick, Pillow, dcmtk) for
# test programs that cannot start them: the Windows tests under Wine, where a Linux program cannot
# be started from a Windows one. An HTTP service on 127.0.0.1 only; every request must carry the
# token it was started with and name the host and port it listens on; only the programs of
# PROGRAMS run, python3 only with a script of the tests' own, never through a shell.
#
#   service.py start --state DIR --scripts DIR [--owner NAME]
#       starts one in the background unless the one DIR names still answers, and prints its
#       variables (PXL_REFERENCE_TOOLS=127.0.0.1:PORT, PXL_REFERENCE_TOOLS_TOKEN=...)
#   service.py stop --state DIR [--owner NAME]
#       stops DIR's service (only one started with the same owner, when one is named)
#   service.py serve --state DIR --scripts DIR [--owner NAME] [--idle SECONDS]
#       what start runs in the background
#
# Requests (Authorization: Bearer TOKEN):
#   POST /run      {"argv": [program, arg, ...], "stderr": "capture" | "merge"}
#                  -> 200, X-Exit-Status (a signal's death is minus its number), X-Stdout-Length;
#                     the body is the standard output followed by the standard error
#   POST /missing  {"programs": [program, ...]} -> {"missing": ["what is not installed", ...]}
#   POST /stop
import argparse
import fcntl
import hmac
import http.server
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

# The programs a test may name, as it names them, and the package that has each.
PROGRAMS = {
    "convert": "imagemagick",
    "identify": "imagemagick",
    "magick": "imagemagick 7",
    "/usr/bin/convert": "imagemagick",
    "/usr/bin/identify": "imagemagick",
    "/usr/bin/magick": "imagemagick 7",
    "python3": "python3-pil",
    "/usr/bin/python3": "python3-pil",
    "dump2dcm": "dcmtk",
    "dcmcjpeg": "dcmtk",
    "dcmdjpeg": "dcmtk",
}
PYTHONS = {"python3", "/usr/bin/python3"}
RUN_LIMIT = 300  # seconds, CTest's limit for one test
MAX_REQUEST = 1 << 20


class Refused(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


def check_argv(argv, scripts):
    """The command to run for `argv`, or Refused."""
    if not isinstance(argv, list) or not argv or not all(isinstance(a, str) and "\0" not in a for a in argv):
        raise Refused(400, "argv must be a list of strings")
    program = argv[0]
    if program not in PROGRAMS:
        raise Refused(403, "%s is not one of the reference tools" % program)
    if program in PYTHONS:
        # Only the tests' own scripts, named first, with no interpreter options before them.
        script = os.path.realpath(argv[1]) if len(argv) > 1 else ""
        if not script.endswith(".py") or os.path.dirname(script) != scripts or not os.path.isfile(script):
            raise Refused(403, "python3 runs only the scripts in %s" % scripts)
    path = shutil.which(program)
    if path is None:
        raise Refused(404, "%s is not installed here (%s)" % (program, PROGRAMS[program]))
    return [path] + argv[1:]


def run(argv, merge):
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT if merge else subprocess.PIPE, start_new_session=True)
    try:
        out, err = p.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        err = (err or b"") + b"\nreference tool service: killed after %d s\n" % RUN_LIMIT
    return p.returncode, out, err or b""


def missing(programs):
    out = []
    for program in programs:
        if program not in PROGRAMS:
            out.append("%s (not one of the reference tools)" % program)
        elif shutil.which(program) is None:
            out.append("%s (%s)" % (program, PROGRAMS[program]))
        elif program in PYTHONS and subprocess.run([program, "-c", "import PIL"], capture_output=True).returncode:
            out.append("Pillow for %s (python3-pil)" % program)
    return out


def make_handler(token, scripts, server_state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.reply(405, b"POST only\n")

        def do_POST(self):
            server_state["last"] = time.monotonic()
            port = self.server.server_address[1]
            given = self.headers.get("Authorization", "")
            if self.headers.get("Host") not in ("127.0.0.1:%d" % port, "localhost:%d" % port):
                return self.reply(403, b"wrong host\n")
            if not hmac.compare_digest(given.encode(), ("Bearer " + token).encode()):
                return self.reply(403, b"wrong token\n")
            try:
                length = int(self.headers.get("Content-Length", "0"))
                if not 0 <= length <= MAX_REQUEST:
                    raise Refused(413, "request too large")
                body = json.loads(self.rfile.read(length) or b"{}")
                if self.path == "/run":
                    argv = check_argv(body.get("argv"), scripts)
                    status, out, err = run(argv, body.get("stderr") == "merge")
                    self.reply(200, out + err, [("X-Exit-Status", str(status)), ("X-Stdout-Length", str(len(out))),
                                                ("Content-Type", "application/octet-stream")])
                elif self.path == "/missing":
                    programs = body.get("programs")
                    if not isinstance(programs, list) or not all(isinstance(p, str) for p in programs):
                        raise Refused(400, "programs must be a list of strings")
                    self.reply(200, json.dumps({"missing": missing(programs)}).encode(),
                               [("Content-Type", "application/json")])
                elif self.path == "/stop":
                    self.reply(200, b"stopping\n")
                    threading.Thread(target=self.server.shutdown, daemon=True).start()
                else:
                    self.reply(404, b"no such request\n")
            except Refused as e:
                self.reply(e.status, (str(e) + "\n").encode())
            except (ValueError, AttributeError) as e:
                self.reply(400, ("bad request: %s\n" % e).encode())

    return Handler


def endpoint_file(state):
    return os.path.join(state, "endpoint")


def read_endpoint(state):
    try:
        with open(endpoint_file(state)) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return {}


def write_endpoint(state, values):
    tmp = endpoint_file(state) + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in values.items()))
    os.replace(tmp, endpoint_file(state))


def post(endpoint, path, body, timeout=5):
    req = urllib.request.Request("http://%s%s" % (endpoint["PXL_REFERENCE_TOOLS"], path), data=json.dumps(body).encode(),
                                 headers={"Authorization": "Bearer " + endpoint["PXL_REFERENCE_TOOLS_TOKEN"]})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.read()


def answers(endpoint):
    try:
        return "PXL_REFERENCE_TOOLS" in endpoint and post(endpoint, "/missing", {"programs": []}) is not None
    except OSError:
        return False


def private_dir(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)


def serve(args):
    private_dir(args.state)
    token = secrets.token_hex(32)
    server_state = {"last": time.monotonic()}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(token, os.path.realpath(args.scripts),
                                                                             server_state))
    server.daemon_threads = True
    # A run whose cleanup never came (CTest stopped) leaves no service behind for long.
    def watch_idle():
        while time.monotonic() - server_state["last"] < args.idle:
            time.sleep(5)
        server.shutdown()

    threading.Thread(target=watch_idle, daemon=True).start()
    write_endpoint(args.state, {"PXL_REFERENCE_TOOLS": "127.0.0.1:%d" % server.server_address[1],
                                "PXL_REFERENCE_TOOLS_TOKEN": token, "pid": str(os.getpid()), "owner": args.owner})
    try:
        server.serve_forever()
    finally:
        if read_endpoint(args.state).get("pid") == str(os.getpid()):
            os.unlink(endpoint_file(args.state))


def print_variables(endpoint):
    for k in ("PXL_REFERENCE_TOOLS", "PXL_REFERENCE_TOOLS_TOKEN"):
        print("%s=%s" % (k, endpoint[k]))


def start(args):
    private_dir(args.state)
    with open(os.path.join(args.state, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        endpoint = read_endpoint(args.state)
        if answers(endpoint):
            print_variables(endpoint)
            return 0
        with open(os.path.join(args.state, "log"), "ab") as log:
            child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", "--state", args.state,
                                      "--scripts", args.scripts, "--owner", args.owner, "--idle", str(args.idle)],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and child.poll() is None:
            endpoint = read_endpoint(args.state)
            if endpoint.get("pid") == str(child.pid) and answers(endpoint):
                print_variables(endpoint)
                return 0
            time.sleep(0.05)
        if child.poll() is None:
            child.kill()
        print("the reference tool service did not start (%s)" % os.path.join(args.state, "log"), file=sys.stderr)
        return 1


def stop(args):
    endpoint = read_endpoint(args.state)
    if not endpoint or (args.owner and endpoint.get("owner") != args.owner):
        return 0
    try:
        post(endpoint, "/stop", {})
    except OSError:
        return 0
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and read_endpoint(args.state).get("pid") == endpoint.get("pid"):
        time.sleep(0.05)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["start", "stop", "serve"])
    parser.add_argument("--state", required=True)
    parser.add_argument("--scripts", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "pillow"))
    parser.add_argument("--owner", default="")
    parser.add_argument("--idle", type=int, default=1800)
    args = parser.parse_args()
    args.state = os.path.abspath(args.state)
    return {"start": start, "stop": stop, "serve": serve}[args.command](args) or 0


if __name__ == "__main__":
    sys.exit(main())
