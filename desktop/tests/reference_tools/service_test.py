#!/usr/bin/env python3
# The reference tool service: refuses requests without its token or addressed to another host,
# programs off its list and python3 with anything but the tests' own scripts; runs the rest
# without a shell, arguments unchanged, with the exit status and both streams apart or merged;
# start reuses a running service and stop ends only its owner's.
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "service.py")
DATA = os.path.join(HERE, "..", "data")
SKIP = 77


def service(*args):
    r = subprocess.run([sys.executable, SERVICE, *args], capture_output=True, text=True, timeout=60)
    return r.returncode, dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pxl-reference-tools-")
        cls.state = os.path.join(cls.tmp, "state")
        status, cls.env = service("start", "--state", cls.state, "--owner", "test")
        assert status == 0, "the service did not start"
        cls.port = int(cls.env["PXL_REFERENCE_TOOLS"].split(":")[1])

    @classmethod
    def tearDownClass(cls):
        service("stop", "--state", cls.state, "--owner", "test")
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def post(self, path, body, token=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {"Authorization": "Bearer " + (self.env["PXL_REFERENCE_TOOLS_TOKEN"] if token is None else token)}
        if host:
            headers["Host"] = host
        c.request("POST", path, json.dumps(body), headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def run_tool(self, argv, stderr="capture"):
        r, data = self.post("/run", {"argv": argv, "stderr": stderr})
        self.assertEqual(r.status, 200, data)
        n = int(r.getheader("X-Stdout-Length"))
        return int(r.getheader("X-Exit-Status")), data[:n], data[n:]

    def test_address_and_token_are_private(self):
        self.assertEqual(self.env["PXL_REFERENCE_TOOLS"].split(":")[0], "127.0.0.1")
        self.assertGreaterEqual(len(self.env["PXL_REFERENCE_TOOLS_TOKEN"]), 64)
        self.assertEqual(os.stat(self.state).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(self.state, "endpoint")).st_mode & 0o777, 0o600)

    def test_requests_without_the_token_or_for_another_host_are_refused(self):
        argv = {"argv": ["identify", "-version"]}
        for token, host in [("", None), ("wrong", None), (self.env["PXL_REFERENCE_TOOLS_TOKEN"][:-1], None),
                            (None, "evil.example:%d" % self.port), (None, "127.0.0.1:1")]:
            r, _ = self.post("/run", argv, token=token, host=host)
            self.assertEqual(r.status, 403, (token, host))

    def test_only_the_listed_programs_run(self):
        script = os.path.join(HERE, "pillow", "rgba_dump.py")
        outside = os.path.join(self.tmp, "evil.py")
        with open(outside, "w") as f:
            f.write("print('ran')\n")
        for argv in (["sh", "-c", "echo ran"], ["/bin/sh", "-c", "echo ran"], ["bash"], ["/tmp/convert"],
                     ["convert;echo", "ran"], ["python3", "-c", "print('ran')"], ["/usr/bin/python3", outside],
                     ["python3", "-S", script], ["python3", os.path.join(HERE, "service.py")],
                     ["python3", os.path.join(HERE, "pillow", "..", "service.py")], ["python3"], []):
            r, body = self.post("/run", {"argv": argv})
            self.assertIn(r.status, (400, 403), (argv, body))
        r, _ = self.post("/run", {"argv": "identify -version"})
        self.assertEqual(r.status, 400)

    def test_arguments_reach_the_tool_unchanged(self):
        if shutil.which("identify") is None:
            self.skipTest("ImageMagick is not installed")
        odd = os.path.join(self.tmp, "it's a \"name\" $(x) ü;|.bmp")
        shutil.copy(os.path.join(DATA, "bmp", "bmpsuite-g-pal8.bmp"), odd)
        status, out, err = self.run_tool(["identify", "-format", "%w %h|%f", odd + "[0]"])
        self.assertEqual((status, out, err), (0, ("127 64|" + os.path.basename(odd)).encode(), b""))

    def test_status_and_streams_come_back_apart_or_merged(self):
        if shutil.which("identify") is None:
            self.skipTest("ImageMagick is not installed")
        missing = os.path.join(self.tmp, "nothing-here.png")
        status, out, err = self.run_tool(["identify", missing])
        self.assertNotEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertIn(b"nothing-here.png", err)
        status, out, err = self.run_tool(["identify", missing], stderr="merge")
        self.assertNotEqual(status, 0)
        self.assertIn(b"nothing-here.png", out)
        self.assertEqual(err, b"")

    def test_pillow_runs_the_tests_own_script(self):
        r, data = self.post("/missing", {"programs": ["/usr/bin/python3", "bash"]})
        missing = json.loads(data)["missing"]
        self.assertIn("bash (not one of the reference tools)", missing)
        if any("python3" in m for m in missing):
            self.skipTest("no Pillow here: %s" % missing)
        status, out, _ = self.run_tool(["/usr/bin/python3", os.path.join(HERE, "pillow", "rgba_dump.py"),
                                        os.path.join(DATA, "bmp", "bmpsuite-g-pal8.bmp")])
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(b"127 64\n"))
        self.assertEqual(len(out), len(b"127 64\n") + 127 * 64 * 4)

    def test_start_reuses_a_running_service_and_stop_ends_only_its_owners(self):
        status, again = service("start", "--state", self.state, "--owner", "test")
        self.assertEqual((status, again), (0, self.env))
        service("stop", "--state", self.state, "--owner", "someone-else")
        r, _ = self.post("/missing", {"programs": []})
        self.assertEqual(r.status, 200)

        state = os.path.join(self.tmp, "second")
        status, env = service("start", "--state", state, "--owner", "x")
        self.assertEqual(status, 0)
        self.assertNotEqual(env["PXL_REFERENCE_TOOLS_TOKEN"], self.env["PXL_REFERENCE_TOOLS_TOKEN"])
        service("stop", "--state", state, "--owner", "x")
        self.assertFalse(os.path.exists(os.path.join(state, "endpoint")))
        port = int(env["PXL_REFERENCE_TOOLS"].split(":")[1])
        with self.assertRaises(OSError):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("POST", "/missing", "{}")
            c.getresponse()


if __name__ == "__main__":
    unittest.main()
