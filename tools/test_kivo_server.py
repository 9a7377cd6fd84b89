"""Tests of the reference server: signature rule, check and report exchanges, admin calls, package
files, Range answers and cut transfers. Run with `python3 -m unittest discover -s tools`."""

import contextlib
import http.client
import io
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

import kivo_server

KEY = "Abcdefghij0123456789"
TOKEN = "admin-secret"
PACKAGE = bytes(range(256)) * 4


def make_cert(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


class SignatureTest(unittest.TestCase):
    def test_shape_and_key_rule(self):
        body = b'{"apps":[]}'
        sig = kivo_server.sign(body, KEY)
        self.assertRegex(sig, r"^[0-9a-f]{64}$")
        self.assertEqual(sig, kivo_server.sign(body, "zzzzzzzzzzzzzzzz6789"))
        self.assertNotEqual(sig, kivo_server.sign(body, KEY[:-1] + "8"))
        self.assertNotEqual(sig, kivo_server.sign(b'{"apps":[ ]}', KEY))

    def test_short_key_uses_body_only(self):
        body = b'{"pending":[],"completed":[]}'
        self.assertEqual(kivo_server.sign(body, "ab"), kivo_server.sign(body, "xy"))

    def test_too_short_body_has_no_signature(self):
        self.assertEqual(kivo_server.sign(b"abc", KEY), "")
        self.assertEqual(kivo_server.sign(b"abcdefg", "ab"), "")


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.cert, key = make_cert(cls.dir)
        pkg = os.path.join(cls.dir, "packages", "APP", "1.0")
        os.makedirs(pkg)
        with open(os.path.join(pkg, "kpkg_config.json"), "w", encoding="utf-8") as f:
            f.write('{"app_name":"APP"}')
        with open(os.path.join(pkg, "app.kpkg"), "wb") as f:
            f.write(PACKAGE)
        cls.server = kivo_server.make_server("127.0.0.1", 0, cls.cert, key, KEY, TOKEN, cls.dir)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.ctx = ssl.create_default_context(cafile=cls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.dir)

    def request(self, method, path, body=b"", headers=None, with_headers=False):
        conn = http.client.HTTPSConnection("127.0.0.1", self.server.server_address[1],
                                           context=self.ctx, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            if with_headers:
                return resp.status, resp.read(), resp.headers
            return resp.status, resp.read()
        finally:
            conn.close()

    def signed(self, method, path, body):
        return self.request(method, path, body, {"X-Kivo-Signature": kivo_server.sign(body, KEY)})

    def admin(self, method, node, what, body=b""):
        return self.request(method, f"/admin/nodes/{node}/{what}", body,
                            {"X-Kivo-Admin-Token": TOKEN})

    def test_check_needs_right_signature(self):
        body = b'{"apps":[]}'
        self.assertEqual(self.request("POST", "/v1/upgrade/nodes/n1/apps:check", body)[0], 401)
        self.assertEqual(self.request("POST", "/v1/upgrade/nodes/n1/apps:check", body,
                                      {"X-Kivo-Signature": "0" * 64})[0], 401)
        status, reply = self.signed("POST", "/v1/upgrade/nodes/n1/apps:check", body)
        self.assertEqual((status, json.loads(reply)), (200, {"tasks": None}))

    def test_queued_tasks_are_handed_out_once(self):
        task = {"id": 3, "app_name": "APP", "action": 1, "app_target_version": "1.0",
                "app_src": "https://127.0.0.1"}
        self.assertEqual(self.admin("POST", "n2", "tasks", json.dumps([task]).encode())[0], 200)
        status, reply = self.signed("POST", "/v1/upgrade/nodes/n2/apps:check", b'{"apps":[]}')
        self.assertEqual((status, json.loads(reply)), (200, {"tasks": [task]}))
        status, reply = self.signed("POST", "/v1/upgrade/nodes/n2/apps:check", b'{"apps":[]}')
        self.assertEqual(json.loads(reply), {"tasks": None})
        checks = json.loads(self.admin("GET", "n2", "checks")[1])
        self.assertEqual([c["body"] for c in checks], ['{"apps":[]}', '{"apps":[]}'])

    def test_reports_recorded_with_status_set_by_admin(self):
        body = b'{"pending":[],"completed":[{"id":1,"action":1,"status":9}]}'
        self.assertEqual(self.signed("PATCH", "/v1/upgrade/nodes/n3/apps/-/tasks", body)[0], 200)
        self.admin("PUT", "n3", "report-status", b'{"status":500}')
        self.assertEqual(self.signed("PATCH", "/v1/upgrade/nodes/n3/apps/-/tasks", body)[0], 500)
        reports = json.loads(self.admin("GET", "n3", "reports")[1])
        self.assertEqual([(r["body"], r["status"]) for r in reports],
                         [(body.decode(), 200), (body.decode(), 500)])

    def test_bad_bodies_and_admin_without_token(self):
        self.assertEqual(self.signed("POST", "/v1/upgrade/nodes/n4/apps:check", b"[1,2,3]")[0], 400)
        self.assertEqual(self.request("GET", "/admin/nodes/n4/checks")[0], 403)
        self.assertEqual(self.request("GET", "/v1/upgrade/nodes/n4/other")[0], 404)

    def test_package_files(self):
        status, body = self.request("GET", "/packages/APP/1.0/kpkg_config.json")
        self.assertEqual((status, body), (200, b'{"app_name":"APP"}'))
        self.assertEqual(self.request("GET", "/packages/APP/1.0/missing")[0], 404)
        self.assertEqual(self.request("GET", "/packages/APP/%2E%2E/kpkg_config.json")[0], 404)
        self.assertEqual(self.request("GET", "/packages/APP/1.0/..%2F..%2Fcert.pem")[0], 404)

    def test_names_with_path_marks(self):
        # A node "edge:7" and a version "1.0+b1" as the daemon writes them, and percent-encoded.
        pkg = os.path.join(self.dir, "packages", "APP", "1.0+b1@x")
        os.makedirs(pkg, exist_ok=True)
        with open(os.path.join(pkg, "f"), "wb") as f:
            f.write(b"plus")
        for path in ("/packages/APP/1.0+b1@x/f", "/packages/APP/1.0%2Bb1%40x/f"):
            self.assertEqual(self.request("GET", path), (200, b"plus"), path)
        for node in ("edge:7", "edge%3A7"):
            status, _ = self.signed("POST", f"/v1/upgrade/nodes/{node}/apps:check", b'{"apps":[]}')
            self.assertEqual(status, 200, node)
        self.assertEqual(len(json.loads(self.admin("GET", "edge:7", "checks")[1])), 2)
        for bad in ("%2F", "a%2Fb", ".", "%2E", "..", "a%20b", "a%0Ab"):
            self.assertEqual(self.request("GET", f"/packages/APP/{bad}/f")[0], 404, bad)


    def cut(self, rule):
        status, rules = self.request("PUT", "/admin/cuts", json.dumps(rule).encode(),
                                     {"X-Kivo-Admin-Token": TOKEN})
        self.assertEqual(status, 200)
        return json.loads(rules)

    def test_range_answers_are_logged_before_the_reply(self):
        # Range asked, status, body, Content-Range
        cases = ((None, 200, PACKAGE, None),
                 ("bytes=100-", 206, PACKAGE[100:], "bytes 100-1023/1024"),
                 ("bytes=10-19", 206, PACKAGE[10:20], "bytes 10-19/1024"),
                 ("bytes=1000-5000", 206, PACKAGE[1000:], "bytes 1000-1023/1024"),
                 ("bytes=-4", 206, PACKAGE[-4:], "bytes 1020-1023/1024"),
                 ("bytes=1023-", 206, PACKAGE[-1:], "bytes 1023-1023/1024"),
                 ("bytes=1024-", 416, b"", "bytes */1024"),
                 ("bytes=-0", 416, b"", "bytes */1024"),
                 ("bytes=20-10", 200, PACKAGE, None),
                 ("items=0-", 200, PACKAGE, None))
        for asked, status, body, content_range in cases:
            with self.subTest(asked=asked):
                log = io.StringIO()
                with contextlib.redirect_stderr(log):
                    got = self.request("GET", "/packages/APP/1.0/app.kpkg",
                                       headers={"Range": asked} if asked else {},
                                       with_headers=True)
                    # The line is there as soon as the reply is.
                    line = log.getvalue()
                self.assertEqual(got[:2], (status, body))
                self.assertEqual(got[2].get("Content-Range"), content_range)
                self.assertIn(f"GET /packages/APP/1.0/app.kpkg node=- status={status} ", line)
                self.assertEqual(f"range={asked}" in line, asked is not None)

    def test_cut_transfers_stop_part_way(self):
        self.assertEqual(self.cut({"path": "/packages/APP/1.0/app.kpkg", "after": 100,
                                   "times": 1}),
                         [{"path": "/packages/APP/1.0/app.kpkg", "after": 100, "times": 1}])
        with self.assertRaises(http.client.IncompleteRead) as cm:
            self.request("GET", "/packages/APP/1.0/app.kpkg")
        self.assertEqual(cm.exception.partial, PACKAGE[:100])
        self.assertEqual(self.request("GET", "/packages/APP/1.0/app.kpkg"), (200, PACKAGE))

        # Every package file and check reply until dropped; a reply shorter than the cut is whole.
        self.cut({"path": "/packages/*", "after": 5})
        self.cut({"path": "/v1/upgrade/nodes/*/apps:check", "after": 3})
        for method, path, body in (("GET", "/packages/APP/1.0/app.kpkg", b""),
                                   ("GET", "/packages/APP/1.0/kpkg_config.json", b""),
                                   ("POST", "/v1/upgrade/nodes/n5/apps:check", b'{"apps":[]}')):
            with self.subTest(path=path), self.assertRaises(http.client.IncompleteRead) as cm:
                self.signed(method, path, body)
            self.assertEqual(len(cm.exception.partial), 3 if "check" in path else 5)
        self.cut({"path": "/packages/*", "after": 2000})
        self.assertEqual(self.request("GET", "/packages/APP/1.0/app.kpkg"), (200, PACKAGE))
        self.assertEqual(self.cut({"path": "/packages/*", "after": None}),
                         [{"path": "/v1/upgrade/nodes/*/apps:check", "after": 3, "times": None}])
        self.cut({"path": "/v1/upgrade/nodes/*/apps:check", "after": None})
        self.assertEqual(self.signed("POST", "/v1/upgrade/nodes/n5/apps:check", b'{"apps":[]}'),
                         (200, b'{"tasks": null}'))

    def test_bad_cut_calls(self):
        for rule in ({"path": 5, "after": 1}, {"path": "/x", "after": -1},
                     {"path": "/x", "after": 1, "times": 0}, {"after": 1}):
            with self.subTest(rule=rule):
                self.assertEqual(self.request("PUT", "/admin/cuts", json.dumps(rule).encode(),
                                              {"X-Kivo-Admin-Token": TOKEN})[0], 400)
        self.assertEqual(self.request("GET", "/admin/cuts")[0], 403)


class TasksFileTest(unittest.TestCase):
    def test_tasks_file_queues_per_node(self):
        state = kivo_server.ServerState(KEY, TOKEN, None)
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump({"n1": [{"id": 1}], "n2": [{"id": 2}, {"id": 3}]}, f)
            f.flush()
            state.load_tasks(f.name)
        self.assertEqual(state.nodes["n1"].tasks, [{"id": 1}])
        self.assertEqual(len(state.nodes["n2"].tasks), 2)
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write('[{"id": 1}]')
            f.flush()
            with self.assertRaises(ValueError):
                state.load_tasks(f.name)


class CommandLineTest(unittest.TestCase):
    def test_help_and_sign(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kivo_server.py")
        out = subprocess.run([sys.executable, script, "--help"], capture_output=True, text=True,
                             check=True).stdout
        self.assertIn("serve", out)
        with tempfile.NamedTemporaryFile("w", suffix=".key") as key:
            key.write(KEY + "\n")
            key.flush()
            sig = subprocess.run([sys.executable, script, "sign", "--signing-key-file", key.name],
                                 input=b'{"apps":[]}', capture_output=True, check=True).stdout
        self.assertEqual(sig.decode().strip(), kivo_server.sign(b'{"apps":[]}', KEY))

    def test_cut_option(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kivo_server.py")
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_cert(d)
            os.makedirs(os.path.join(d, "packages", "A", "1"))
            with open(os.path.join(d, "packages", "A", "1", "a.kpkg"), "wb") as f:
                f.write(PACKAGE)
            with open(os.path.join(d, "signing.key"), "w", encoding="utf-8") as f:
                f.write(KEY)
            with open(os.path.join(d, "log"), "wb") as log:
                server = subprocess.Popen(
                    [sys.executable, script, "serve", "--cert", cert, "--key", key,
                     "--signing-key-file", os.path.join(d, "signing.key"), "--packages", d,
                     "--cut", "/packages/*/a.kpkg=10"],
                    stdout=subprocess.PIPE, stderr=log, text=True)
            try:
                port = int(server.stdout.readline().rsplit(":", 1)[1])
                conn = http.client.HTTPSConnection(
                    "127.0.0.1", port, context=ssl.create_default_context(cafile=cert), timeout=30)
                conn.request("GET", "/packages/A/1/a.kpkg", headers={"Range": "bytes=1-"})
                with self.assertRaises(http.client.IncompleteRead) as cm:
                    conn.getresponse().read()
                conn.close()
            finally:
                server.terminate()
                server.wait()
                server.stdout.close()
            self.assertEqual(cm.exception.partial, PACKAGE[1:11])
            with open(os.path.join(d, "log"), encoding="utf-8") as f:
                self.assertIn("status=206 range=bytes=1- bytes=1023 cut=10", f.read())


if __name__ == "__main__":
    unittest.main()
