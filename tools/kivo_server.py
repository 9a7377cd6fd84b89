#!/usr/bin/env python3
"""Reference management server and package source for kivo_updater.

Speaks the node exchanges over HTTPS:
  POST  /v1/upgrade/nodes/NODE/apps:check      signed list of installed apps -> {"tasks": ...}
  PATCH /v1/upgrade/nodes/NODE/apps/-/tasks    signed task report -> 200 (or the status set by
                                               an admin call)
  GET   /packages/APP/VERSION/FILE             files of the package directory (no signature);
                                               "Range: bytes=N-" (or N-M, -N) gives 206 with
                                               Content-Range, a range past the end 416
Admin calls (header "X-Kivo-Admin-Token" with the token of --admin-token-file; disabled without):
  POST  /admin/nodes/NODE/tasks                JSON array of task objects, queued for NODE
  GET   /admin/nodes/NODE/checks               checks received from NODE: [{"body", "signature"}]
  GET   /admin/nodes/NODE/reports              reports received from NODE: [{"body", "status"}]
  PUT   /admin/nodes/NODE/report-status        {"status": N}: status answered to NODE's reports
  PUT   /admin/cuts                            {"path": P, "after": N, "times": K}: replies to
                                               request paths matching the shell pattern P (say
                                               "/packages/*", "/v1/upgrade/nodes/*/apps:check")
                                               stop after N body bytes and the connection is
                                               closed; K replies (omitted: all); "after": null
                                               drops P's rule
  GET   /admin/cuts                            the cut rules in force
Queued tasks are handed out once, by the next check of their node. Every exchange is logged on one
line on standard error before its reply goes out (path, node, status, Range asked, cut). Standard
library only.
"""

import argparse
import fnmatch
import hashlib
import hmac
import http.server
import io
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse

SIGNATURE_HEADER = "X-Kivo-Signature"
ADMIN_HEADER = "X-Kivo-Admin-Token"
MAX_BODY = 16 * 1024 * 1024
# A node, app or version name as it appears, decoded, in a path segment: RFC 3986's unreserved
# characters, sub-delimiters, ":", "@" and "%" (apt-get download names a file of a version with an
# epoch "PKG_E%3aV_ARCH.deb"). Never "/", and "." and ".." are refused apart.
SEGMENT = re.compile(r"^[A-Za-z0-9_.~!$&'()*+,;=:@%-]{1,255}$")
RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


def sign(body: bytes, key: str) -> str:
    """Signature of BODY under KEY, or "" when BODY is too short to give a MAC key.

    The MAC key is the body's last 4 bytes and the key's last 4 (the body's last 8 when the key is
    shorter than 4), cut at its first NUL; the inner digest enters the outer hash as hex text and
    the outer pad byte is 0x6a."""
    key_bytes = key.encode()
    if len(key_bytes) >= 4:
        if len(body) < 4:
            return ""
        mac_key = body[-4:] + key_bytes[-4:]
    else:
        if len(body) < 8:
            return ""
        mac_key = body[-8:]
    mac_key = mac_key.split(b"\0", 1)[0]
    block = mac_key.ljust(64, b"\0")
    inner = bytes(b ^ 0x36 for b in block)
    outer = bytes(b ^ 0x6a for b in block)
    inner_hex = hashlib.sha256(inner + body).hexdigest().encode()
    return hashlib.sha256(outer + inner_hex).hexdigest()


def safe_segment(text: str) -> bool:
    return bool(SEGMENT.match(text)) and text not in (".", "..")


def parse_range(header, size):
    """The inclusive (first, last) byte positions that a single "bytes=" range asks of SIZE bytes;
    None for a missing or malformed header (the whole file is sent), () when unsatisfiable."""
    m = RANGE.match(header or "")
    if not m or m.groups() == ("", ""):
        return None
    first, last = m.groups()
    if not first:
        count = int(last)
        return (max(0, size - count), size - 1) if count and size else ()
    first = int(first)
    if last and int(last) < first:
        return None
    if first >= size:
        return ()
    return first, min(int(last), size - 1) if last else size - 1


class NodeState:
    """What the server knows of one node. Guarded by ServerState.lock."""

    def __init__(self):
        self.tasks = []
        self.checks = []
        self.reports = []
        self.report_status = 200


class ServerState:
    def __init__(self, signing_key, admin_token, packages_dir):
        self.signing_key = signing_key
        self.admin_token = admin_token
        self.packages_dir = packages_dir
        self.lock = threading.Lock()
        self.nodes = {}
        self.cuts = []  # [{"path": pattern, "after": N, "times": K or None}]

    def node(self, node_id):
        """Caller holds self.lock."""
        return self.nodes.setdefault(node_id, NodeState())

    def set_cut(self, pattern, after, times=None):
        """Replaces PATTERN's cut rule; AFTER None drops it."""
        with self.lock:
            self.cuts = [c for c in self.cuts if c["path"] != pattern]
            if after is not None:
                self.cuts.append({"path": pattern, "after": after, "times": times})

    def take_cut(self, path, length):
        """Bytes of a LENGTH-byte reply to PATH to send before cutting it, or None; counts the cut
        against its rule."""
        with self.lock:
            for c in self.cuts:
                if fnmatch.fnmatchcase(path, c["path"]) and c["after"] < length:
                    if c["times"] is not None:
                        c["times"] -= 1
                        if c["times"] <= 0:
                            self.cuts.remove(c)
                    return c["after"]
        return None

    def load_tasks(self, path):
        with open(path, "rb") as f:
            data = json.load(f)
        if not isinstance(data, dict) or not all(isinstance(v, list) for v in data.values()):
            raise ValueError("tasks file must map node identifiers to arrays of tasks")
        with self.lock:
            for node_id, tasks in data.items():
                self.node(node_id).tasks.extend(tasks)


CHECK_PATH = re.compile(r"^/v1/upgrade/nodes/([^/]+)/apps:check$")
REPORT_PATH = re.compile(r"^/v1/upgrade/nodes/([^/]+)/apps/-/tasks$")
ADMIN_PATH = re.compile(r"^/admin/nodes/([^/]+)/(tasks|checks|reports|report-status)$")
CUTS_PATH = re.compile(r"^/admin/cuts$")
PACKAGE_PATH = re.compile(r"^/packages/([^/]+)/([^/]+)/([^/]+)$")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kivo-reference/1"

    def log_message(self, fmt, *args):  # the one line per exchange is written by log_exchange
        pass

    def log_exchange(self, status, node="-", note=""):
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
        line = f"{stamp} {self.client_address[0]} {self.command} {self.path} node={node} " \
               f"status={status}"
        if note:
            line += f" {note}"
        print(line, file=sys.stderr, flush=True)

    def answer(self, status, body=b"", node="-", note="", headers=(),
               content_type="application/json"):
        """Logs the exchange, then replies. BODY is bytes or (open file at the body's start,
        length). A cut rule for the path ends the body early and closes the connection."""
        source, length = (io.BytesIO(body), len(body)) if isinstance(body, bytes) else body
        cut = self.state.take_cut(urllib.parse.urlsplit(self.path).path, length)
        if cut is not None:
            note = f"{note} cut={cut}".lstrip()
            self.close_connection = True
        self.log_exchange(status, node, note)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        remaining = length if cut is None else cut
        while remaining > 0:
            chunk = source.read(min(remaining, 1 << 16))
            if not chunk:
                break
            self.wfile.write(chunk)
            remaining -= len(chunk)

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit() or int(length) > MAX_BODY:
            return None
        return self.rfile.read(int(length))

    @property
    def state(self) -> ServerState:
        return self.server.kivo_state

    def route(self):
        path = urllib.parse.urlsplit(self.path).path
        for pattern, method, handler in (
                (CHECK_PATH, "POST", self.handle_check),
                (REPORT_PATH, "PATCH", self.handle_report),
                (ADMIN_PATH, None, self.handle_admin),
                (CUTS_PATH, None, self.handle_cuts),
                (PACKAGE_PATH, "GET", self.handle_package)):
            m = pattern.match(path)
            if m and (method is None or method == self.command):
                if not all(safe_segment(urllib.parse.unquote(g)) for g in m.groups()):
                    break
                handler(*[urllib.parse.unquote(g) for g in m.groups()])
                return
        self.read_body()
        self.answer(404, b'{"error":"not found"}', note="unknown path")

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = route

    def signed_body(self, node):
        """The body when its signature is right; otherwise answers 400 or 401 and gives None."""
        body = self.read_body()
        if body is None:
            self.answer(400, b'{"error":"body missing or too large"}', node,
                        "body missing or too large")
            return None
        given = self.headers.get(SIGNATURE_HEADER, "")
        expected = sign(body, self.state.signing_key)
        if not given or not expected or not hmac.compare_digest(given, expected):
            self.answer(401, b'{"error":"bad signature"}', node,
                        "signature missing" if not given else "signature wrong")
            return None
        return body

    def signed_document(self, node, arrays, what):
        """The signed body and its JSON object when the object holds the named arrays; otherwise
        answers 400 or 401 and gives (None, None)."""
        body = self.signed_body(node)
        if body is None:
            return None, None
        try:
            doc = json.loads(body)
        except ValueError:
            doc = None
        if not isinstance(doc, dict) or not all(isinstance(doc.get(a), list) for a in arrays):
            self.answer(400, b'{"error":"bad body"}', node, f"bad {what} body")
            return None, None
        return body, doc

    def handle_check(self, node):
        body, doc = self.signed_document(node, ("apps",), "check")
        if body is None:
            return
        with self.state.lock:
            st = self.state.node(node)
            st.checks.append({"body": body.decode("utf-8", "replace"),
                              "signature": self.headers.get(SIGNATURE_HEADER)})
            tasks, st.tasks = st.tasks, []
        out = json.dumps({"tasks": tasks if tasks else None}).encode()
        self.answer(200, out, node, f"apps={len(doc['apps'])} tasks={len(tasks)}")

    def handle_report(self, node):
        body, doc = self.signed_document(node, ("pending", "completed"), "report")
        if body is None:
            return
        with self.state.lock:
            st = self.state.node(node)
            status = st.report_status
            st.reports.append({"body": body.decode("utf-8", "replace"), "status": status})
        self.answer(status, b"{}", node,
                    f"pending={len(doc['pending'])} completed={len(doc['completed'])}")

    def admin_document(self, node="-"):
        """(True, the JSON body or None) for an admin call with the right token; otherwise answers
        403 and gives (False, None)."""
        body = self.read_body() if self.command in ("POST", "PUT") else b""
        token = self.headers.get(ADMIN_HEADER, "")
        if not self.state.admin_token or not hmac.compare_digest(token, self.state.admin_token):
            self.answer(403, b'{"error":"admin token missing or wrong"}', node, "admin refused")
            return False, None
        try:
            return True, json.loads(body) if body else None
        except ValueError:
            return True, None

    def handle_admin(self, node, what):
        allowed, doc = self.admin_document(node)
        if not allowed:
            return
        with self.state.lock:
            st = self.state.node(node)
            if what == "tasks" and self.command == "POST" and isinstance(doc, list):
                st.tasks.extend(doc)
                out = {"queued": len(st.tasks)}
            elif what == "checks" and self.command == "GET":
                out = st.checks
            elif what == "reports" and self.command == "GET":
                out = st.reports
            elif what == "report-status" and self.command == "PUT" and isinstance(doc, dict) \
                    and isinstance(doc.get("status"), int) and 100 <= doc["status"] <= 599:
                st.report_status = doc["status"]
                out = {"status": st.report_status}
            else:
                out = None
        if out is None:
            self.answer(400, b'{"error":"bad admin call"}', node, "bad admin call")
            return
        self.answer(200, json.dumps(out).encode(), node, f"admin {what}")

    def handle_cuts(self):
        allowed, doc = self.admin_document()
        if not allowed:
            return
        if self.command == "PUT" and isinstance(doc, dict) and isinstance(doc.get("path"), str) \
                and (doc.get("after") is None or is_count(doc["after"])) \
                and (doc.get("times") is None or is_count(doc["times"]) and doc["times"] > 0):
            self.state.set_cut(doc["path"], doc.get("after"), doc.get("times"))
        elif self.command != "GET":
            self.answer(400, b'{"error":"bad admin call"}', note="bad admin call")
            return
        with self.state.lock:
            out = json.dumps(self.state.cuts).encode()
        self.answer(200, out, note="admin cuts")

    def handle_package(self, app, version, filename):
        root = self.state.packages_dir
        path = os.path.join(root, "packages", app, version, filename) if root else None
        if not path or not os.path.isfile(path):
            self.answer(404, b'{"error":"no such package file"}', note="package file missing")
            return
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            asked = self.headers.get("Range")
            span = parse_range(asked, size)
            note = f"range={asked.replace(' ', '')} " if asked else ""
            headers = [("Accept-Ranges", "bytes")]
            if span == ():
                self.answer(416, b"", note=note + "unsatisfiable",
                            headers=headers + [("Content-Range", f"bytes */{size}")],
                            content_type="application/octet-stream")
                return
            status, (first, last) = (200, (0, size - 1)) if span is None else (206, span)
            if span is not None:
                headers.append(("Content-Range", f"bytes {first}-{last}/{size}"))
            f.seek(first)
            self.answer(status, (f, last - first + 1), note=f"{note}bytes={last - first + 1}",
                        headers=headers, content_type="application/octet-stream")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, state, tls_context):
        self.kivo_state = state
        self.tls_context = tls_context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a slow or failing peer holds
        # up nobody else.
        request.settimeout(30)
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
            print(f"{stamp} {client_address[0]} - - node=- status=- TLS handshake failed: "
                  f"{getattr(e, 'reason', None) or e}", file=sys.stderr, flush=True)
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def cut_rule(text):
    pattern, sep, after = text.rpartition("=")
    if not sep or not pattern or not after.isdigit():
        raise argparse.ArgumentTypeError("expected PATTERN=BYTES")
    return pattern, int(after)


def read_secret(path):
    with open(path, "r", encoding="utf-8") as f:
        return f.read().strip()


def make_server(host, port, cert, key, signing_key, admin_token="", packages_dir=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    state = ServerState(signing_key, admin_token, packages_dir)
    return Server((host, port), state, ctx)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Reference management server and package source for kivo_updater.",
        epilog=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve", help="run the HTTPS server")
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on")
    serve.add_argument("--port", type=int, default=0, help="port (0 picks a free one)")
    serve.add_argument("--cert", required=True, help="PEM certificate chain of the server")
    serve.add_argument("--key", required=True, help="PEM private key of the server")
    serve.add_argument("--signing-key-file", required=True,
                       help="file holding the signing key shared with the nodes")
    serve.add_argument("--admin-token-file", help="file holding the admin token")
    serve.add_argument("--tasks", help="JSON file {NODE: [task, ...]} queued at start")
    serve.add_argument("--packages", help="directory holding packages/APP/VERSION/FILE")
    serve.add_argument("--port-file", help="write the port chosen to this file once listening")
    serve.add_argument("--cut", action="append", default=[], type=cut_rule,
                       metavar="PATTERN=BYTES",
                       help="cut every reply to a path matching PATTERN after BYTES body bytes "
                            "(repeatable; see PUT /admin/cuts)")
    signer = sub.add_parser("sign", help="print the signature of standard input")
    signer.add_argument("--signing-key-file", required=True)
    args = parser.parse_args(argv)

    if args.command == "sign":
        print(sign(sys.stdin.buffer.read(), read_secret(args.signing_key_file)))
        return 0

    server = make_server(args.host, args.port, args.cert, args.key,
                         read_secret(args.signing_key_file),
                         read_secret(args.admin_token_file) if args.admin_token_file else "",
                         args.packages)
    if args.tasks:
        server.kivo_state.load_tasks(args.tasks)
    for pattern, after in args.cut:
        server.kivo_state.set_cut(pattern, after)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(f"listening on https://{args.host}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
