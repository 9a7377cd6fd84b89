#!/usr/bin/env python3
"""The daemon's main job end to end on one machine; scripts/run starts it once the daemon is built.

Makes a throw-away certificate authority, server certificate, signing key and install path; builds
two versions of a sample app "web" with tools/kivo_pack.py (1.0 a kpkg with control scripts and a
preserved configuration file, 2.0 a deb built by dpkg-deb); starts the reference server and the
daemon; queues through the server's admin interface the install of 1.0, then (after an operator's
edit of the configuration file and PRESERVE_CONF set through the command client) the upgrade to
2.0, then a version 2.1 whose package was replaced after signing (refused: every package is
signed with a package key made here, which the daemon holds), then the uninstall. It prints every
task status change, the installed tree after each task, the configuration file across the upgrade,
the daemon's reason for refusing 2.1 and a summary table.

It runs in a mount namespace of its own with a fresh /tmp (where the daemon's command socket
lives), so it never meets a daemon already running; without root, in a user namespace that maps
the user to root. --keep leaves the server and the daemon running and says how to reach them.
Standard library only.
"""

import argparse
import contextlib
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# KIVO_UPDATER names another build of the daemon, say build/asan/updater/kivo_updater.
UPDATER = os.path.abspath(
    os.environ.get("KIVO_UPDATER", os.path.join(REPO, "build/plain/updater/kivo_updater")))
TOOLS = os.path.join(REPO, "tools")
NODE = "demo-node"
APP = "web"
TASK_DEADLINE = 60  # seconds; the task processor runs every 10 s, so a task takes 10 to 20
STATUS_NAMES = {
    -8: "PRE_UNPACKING_FAILED", -7: "POST_UNPACKING_FAILED", -6: "PRE_REMOVAL_FAILED",
    -5: "POST_REMOVAL_FAILED", -4: "DOWNLOAD_FAILED", -3: "UNPACKING_FAILED",
    -2: "REMOVAL_FAILED", -1: "ERROR", 0: "WAIT", 1: "INSTALLED", 2: "UNINSTALLED", 3: "MERGED",
    4: "DOWNLOADING", 5: "PRE_UNPACKING", 6: "UNPACKING", 7: "POST_UNPACKING", 8: "PRE_REMOVING",
    9: "REMOVING", 10: "POST_REMOVING",
}
FINAL = {"ERROR", "INSTALLED", "UNINSTALLED", "MERGED"}
ANSI = re.compile(r"\x1b\[[0-9;]*m")
LOG_LINE = re.compile(r"^ ?\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")
SANITIZER = re.compile(r"^(WARNING|ERROR|SUMMARY): \w*Sanitizer")


class Interrupted(Exception):
    """Ctrl-C, or SIGTERM or SIGHUP: the demo stops without a failure report."""


class DemoError(Exception):
    pass


def run(cmd, **kw):
    """Runs CMD; its output, or DemoError with the output when it fails."""
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise DemoError(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r.stdout


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def enter_namespace(argv):
    """Re-executes this script in a mount namespace of its own; there, mounts a tmpfs on /tmp."""
    if os.environ.get("KIVO_DEMO_NAMESPACE"):
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"])
        if r.returncode != 0:
            sys.exit("demo: could not mount a private /tmp in the demo's mount namespace")
        return
    ns = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        # The daemon wants its settings owned by root and its command client to be root.
        ns[1:1] = ["--user", "--map-root-user"]
        if subprocess.run(ns + ["true"], capture_output=True).returncode != 0:
            sys.exit("demo: needs root, or user namespaces for this user, to run the daemon in a "
                     "mount namespace of its own with a private /tmp (its command socket lives "
                     "there, and its server.json must be owned by root)")
    os.environ["KIVO_DEMO_NAMESPACE"] = "root" if os.geteuid() == 0 else "user"
    os.execvp(ns[0], ns + [sys.executable, os.path.abspath(__file__)] + argv)


class Scratch:
    """The throw-away files: certificates, keys, package sources and repository, install path."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kivo-demo.", dir="/var/tmp")  # mode 0700
        self.root = self.path("root")  # the daemon's --install_path
        self.conf = self.path("root/etc/kivo/kivo_updater")
        self.app_dir = self.path("root/opt", APP)
        self.trace = self.path("scripts.log")  # the control scripts append to it
        self.private_key = self.path("keys", "package_key.pem")  # signs the packages
        self.public_key = self.path("keys", "package_key.pub.pem")  # the daemon's package_key

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def make_certificates(self):
        """A certificate authority and a certificate for 127.0.0.1 that it signed."""
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        p = self.path
        write(p("ext.cnf"), "subjectAltName=IP:127.0.0.1\n")
        run(["openssl", "req", "-x509", *ec, "-days", "2", "-subj", "/CN=kivo demo CA",
             "-keyout", p("ca.key"), "-out", p("ca.pem")])
        run(["openssl", "req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", p("server.key"),
             "-out", p("server.csr")])
        run(["openssl", "x509", "-req", "-days", "2", "-in", p("server.csr"), "-CA", p("ca.pem"),
             "-CAkey", p("ca.key"), "-CAcreateserial", "-extfile", p("ext.cnf"),
             "-out", p("server.pem")])

    def make_package_key(self):
        run([sys.executable, os.path.join(TOOLS, "kivo_pack.py"), "keygen", self.path("keys")])

    def pack(self, kind, version, files, scripts):
        """Builds version VERSION of the sample app as a KIND package into the repository, signed
        with the package key."""
        src = self.path("src", f"{version}-{kind}")
        for name, text, mode in files:
            write(os.path.join(src, "data", name), text, mode)
        for name in scripts:
            write(os.path.join(src, "control", name),
                  f'#!/bin/sh\necho "  {name} $APP_NAME $VERSION" >> {self.trace}\n', 0o755)
        run([sys.executable, os.path.join(TOOLS, "kivo_pack.py"), "build", "--type", kind,
             "--app", APP, "--version", version, "--repo", self.path("repo"),
             "--data", os.path.join(src, "data"), "--control", os.path.join(src, "control"),
             "--installation-path", self.app_dir, "--preserve", "etc/web.conf",
             "--sign-key", self.private_key])

    def tamper(self, version):
        """Replaces the package file of VERSION after signing and puts its digests in the
        manifest, as a hostile mirror would: everything matches but the signature."""
        d = self.path("repo", "packages", APP, version)
        manifest_path = os.path.join(d, "kpkg_config.json")
        m = json.loads(read(manifest_path))
        package = os.path.join(d, m["filename"])
        with open(package, "ab") as f:
            f.write(b"\0" * 1024)
        with open(package, "rb") as f:
            content = f.read()
        m["md5sum"] = hashlib.md5(content).hexdigest()
        m["sha256sum"] = hashlib.sha256(content).hexdigest()
        m["size"] = len(content)
        write(manifest_path, json.dumps(m, indent=4) + "\n")


def web_program(version):
    """bin/web of VERSION."""
    return f"#!/bin/sh\necho 'web {version}'\n"


def sample_files(version, conf):
    return [("bin/web", web_program(version), 0o755),
            ("etc/web.conf", conf, 0o644),
            ("share/web/index.html", f"<h1>web {version}</h1>\n", 0o644)]


CONF_1 = "# web settings, as packaged in 1.0\nport = 8080\n"
CONF_2 = "# web settings, as packaged in 2.0\nport = 8080\nworkers = 4\n"
CONF_EDITED = "# web settings, edited by the operator\nport = 9090\n"


class Processes:
    """The processes the demo started; stop() ends them all."""

    def __init__(self):
        self.procs = {}

    def start(self, name, cmd, log):
        with open(log, "w") as out:
            # A session of their own: a Ctrl-C reaches the demo alone, which stops them in order.
            self.procs[name] = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                                stderr=subprocess.STDOUT, start_new_session=True)
        return self.procs[name]

    def check_alive(self):
        for name, p in self.procs.items():
            if p.poll() is not None:
                raise DemoError(f"the {name} ended (status {p.returncode}) before the demo did")

    def stop(self):
        """Ends them all (the daemon first: it may be reporting to the server); their statuses."""
        statuses = []
        for name in ("daemon", "server"):
            p = self.procs.pop(name, None)
            if p is None:
                continue
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            rc = p.returncode
            how = f"exit status {rc}" if rc >= 0 else signal.Signals(-rc).name
            statuses.append(f"{name} stopped ({how})")
        return statuses


def wait_for(cond, seconds, what, procs):
    """Polls COND until it holds; DemoError naming WHAT after SECONDS or when a process ended."""
    deadline = time.monotonic() + seconds
    while not cond():
        procs.check_alive()
        if time.monotonic() > deadline:
            raise DemoError(f"{what} (waited {seconds} s)")
        time.sleep(0.25)


class Server:
    """The reference server's admin interface."""

    def __init__(self, url, token, cafile):
        self.url, self.token = url, token
        self.ctx = ssl.create_default_context(cafile=cafile)

    def admin(self, method, what, body=None):
        req = urllib.request.Request(
            f"{self.url}/admin/nodes/{NODE}/{what}", method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"X-Kivo-Admin-Token": self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.ctx, timeout=10) as r:
            text = r.read()
        return json.loads(text) if text else None


class Progress:
    """Follows the tasks' statuses and prints each change. Every step is saved to tasks.json; a
    finished task leaves it once reported, so the final statuses come from the server's reports
    too."""

    def __init__(self, server, tasks_json, t0):
        self.server, self.tasks_json, self.t0 = server, tasks_json, t0
        self.tasks = {}  # id -> {"label", "action", "queued", "status", "error", "seconds"}
        self.reports_read = 0

    def queue(self, task, label):
        self.server.admin("POST", "tasks", [task])
        action = {1: "install", 2: "uninstall"}[task["action"]]
        if "app_target_version" in task:
            action += " " + task["app_target_version"]
        self.tasks[task["id"]] = {"label": label, "action": action, "queued": time.monotonic(),
                                  "status": None, "error": "", "seconds": None}
        self.line(f"task {task['id']} queued: {label}")

    def line(self, text):
        print(f"{time.monotonic() - self.t0:7.1f} s  {text}", flush=True)

    def poll(self):
        seen = []
        reports = self.server.admin("GET", "reports") or []
        for report in reports[self.reports_read:]:
            for t in json.loads(report["body"]).get("completed", []):
                seen.append((t["id"], STATUS_NAMES.get(t["status"], "ERROR"), t.get("error_msg"),
                             True))
        self.reports_read = len(reports)
        try:  # read after the reports: never older than them
            with open(self.tasks_json) as f:
                doc = json.load(f)
            for done in (False, True):
                for t in doc.get("completed" if done else "pending", []):
                    seen.append((t.get("id"), t.get("status"), t.get("error_msg"), done))
        except (OSError, ValueError):
            pass
        for task_id, status, error, done in seen:
            t = self.tasks.get(task_id)
            # A pending task shows its final status before apps.json is saved; it is done once
            # it is in the completed list.
            if t is None or t["status"] in FINAL or t["status"] == status or (
                    status in FINAL and not done):
                continue
            t["status"], t["error"] = status, error or ""
            if status in FINAL:
                t["seconds"] = time.monotonic() - t["queued"]
            self.line(f"task {task_id} {status}" + (f" ({error})" if error else ""))

    def wait(self, task_id, expected, procs):
        t = self.tasks[task_id]
        wait_for(lambda: self.poll() or t["status"] in FINAL, TASK_DEADLINE,
                 f"task {task_id} ({t['label']}) did not finish; last status {t['status']}", procs)
        if t["status"] != expected:
            raise DemoError(f"task {task_id} ({t['label']}) ended {t['status']}, not {expected}"
                            + (f": {t['error']}" if t["error"] else ""))

    def summary(self):
        print(f"\n{'task':<6}{'action':<14}{'final status':<14}{'seconds':>8}")
        for task_id, t in self.tasks.items():
            seconds = f"{t['seconds']:.1f}" if t["seconds"] is not None else "-"
            print(f"{task_id:<6}{t['action']:<14}{t['status'] or '-':<14}{seconds:>8}")


class Demo:
    def __init__(self):
        self.t0 = time.monotonic()
        self.scratch = Scratch()
        self.procs = Processes()
        self.trace_read = 0

    def heading(self, text):
        print(f"\n== {text}", flush=True)

    def prepare(self):
        s = self.scratch
        self.heading(f"scratch directory {s.dir}")
        s.make_certificates()
        self.signing_key = secrets.token_urlsafe(15)
        self.token = secrets.token_urlsafe(15)
        write(s.path("signing.key"), self.signing_key + "\n", 0o600)
        write(s.path("admin.token"), self.token + "\n", 0o600)
        s.make_package_key()
        s.pack("kpkg", "1.0", sample_files("1.0", CONF_1),
               ["pre_unpack.sh", "post_unpack.sh", "pre_remove.sh", "post_remove.sh"])
        s.pack("deb", "2.0", sample_files("2.0", CONF_2) + [
            ("share/web/changelog", "2.0: the workers setting\n", 0o644)],
               ["preinst", "postinst", "prerm", "postrm"])
        s.pack("kpkg", "2.1", sample_files("2.1", CONF_2),
               ["pre_unpack.sh", "post_unpack.sh", "pre_remove.sh", "post_remove.sh"])
        s.tamper("2.1")
        write(s.trace, "")
        print("certificate authority, server certificate for 127.0.0.1, signing key, package key "
              "pair (every package signed; 2.1 altered after signing)")
        for dirpath, _, names in sorted(os.walk(s.path("repo", "packages"))):
            for n in sorted(names):
                print(f"package repository: {os.path.relpath(os.path.join(dirpath, n), s.dir)}")

    def start(self):
        s = self.scratch
        port_file = s.path("server.port")
        self.procs.start("server", [
            sys.executable, os.path.join(TOOLS, "kivo_server.py"), "serve", "--host", "127.0.0.1",
            "--port", "0", "--port-file", port_file, "--cert", s.path("server.pem"),
            "--key", s.path("server.key"), "--signing-key-file", s.path("signing.key"),
            "--admin-token-file", s.path("admin.token"), "--packages", s.path("repo")],
            s.path("kivo_server.log"))
        wait_for(lambda: (read(port_file) or "").strip(), 15, "the reference server did not start",
                 self.procs)
        self.url = f"https://127.0.0.1:{read(port_file).strip()}"
        self.server = Server(self.url, self.token, s.path("ca.pem"))

        settings = os.path.join(s.conf, "server.json")
        write(settings, json.dumps({"server_url": self.url, "signing_key": self.signing_key,
                                    "ca_file": s.path("ca.pem"),
                                    "package_key": s.public_key}), 0o600)
        self.daemon_log = s.path("kivo_updater.out")
        self.daemon = self.procs.start("daemon", [
            UPDATER, "-d", "--install_path", s.root, "--node_id", NODE,
            "--check_update_time", "1", "--reporte_task_time", "1"], self.daemon_log)
        wait_for(lambda: "Event loop start!" in (read(self.daemon_log) or ""), 15,
                 "the daemon did not start", self.procs)
        print(f"reference server {self.url} (pid {self.procs.procs['server'].pid})")
        print(f"daemon pid {self.daemon.pid}: --install_path {s.root} --node_id {NODE}, "
              "an update check and a task report every second")
        self.progress = Progress(self.server, os.path.join(s.conf, "tasks.json"), self.t0)

    def run_task(self, task, label, expected):
        self.heading(label)
        self.progress.queue(task, label)
        self.progress.wait(task["id"], expected, self.procs)
        self.show_scripts()
        self.show_installed()

    def show_scripts(self):
        text = read(self.scratch.trace) or ""
        print("control scripts run:\n" + (text[self.trace_read:] or "  (none)\n"), end="")
        self.trace_read = len(text)

    def show_installed(self):
        s = self.scratch
        print(f"installed tree {os.path.relpath(s.app_dir, s.dir)}:")
        entries = []
        for dirpath, dirnames, names in os.walk(s.app_dir):
            for n in dirnames + names:
                full = os.path.join(dirpath, n)
                st = os.lstat(full)
                size = "" if stat.S_ISDIR(st.st_mode) else f"{st.st_size} B"
                entries.append(f"  {stat.filemode(st.st_mode)} {size:>6}  "
                               f"{os.path.relpath(full, s.app_dir)}")
        print("\n".join(sorted(entries, key=lambda e: e.split()[-1])) if entries else "  (empty)")
        store = os.path.join(s.conf, "packages", APP)
        versions = sorted(os.listdir(store)) if os.path.isdir(store) else []
        print(f"package store: {', '.join(APP + '/' + v for v in versions) or '(empty)'}")
        apps = json.loads(read(os.path.join(s.conf, "apps.json")) or '{"apps": []}')
        for a in apps.get("apps", []):
            if a.get("name") == APP:
                print(f"apps.json: {APP} {a.get('version')}, history {a.get('history_version')}, "
                      f"flags {a.get('flags')}")
                break
        else:
            print(f"apps.json: no {APP}")

    def set_flag(self, flag):
        out = run([UPDATER, "set-flag", APP, flag])
        print(f"$ kivo_updater set-flag {APP} {flag}\n" + ANSI.sub("", out).rstrip())
        apps_json = os.path.join(self.scratch.conf, "apps.json")
        wait_for(lambda: flag in (read(apps_json) or ""), 15,
                 f"the daemon did not record {flag} in apps.json", self.procs)

    def run(self):
        s = self.scratch
        self.prepare()
        self.start()
        conf = os.path.join(s.app_dir, "etc/web.conf")
        self.run_task({"id": 1, "app_name": APP, "app_target_version": "1.0", "action": 1,
                       "app_src": self.url}, "install web 1.0 (kpkg)", "INSTALLED")
        if read(conf) != CONF_1:
            raise DemoError(f"{conf} does not hold what the 1.0 package installed")

        self.heading("the operator edits the configuration, PRESERVE_CONF through the client")
        write(conf, CONF_EDITED)
        print(f"{os.path.relpath(conf, s.dir)} now:\n{CONF_EDITED}", end="")
        self.set_flag("PRESERVE_CONF")

        self.run_task({"id": 2, "app_name": APP, "app_target_version": "2.0", "action": 1,
                       "app_src": self.url}, "upgrade web to 2.0 (deb)", "INSTALLED")
        after = read(conf)
        print(f"{os.path.relpath(conf, s.dir)} after the upgrade:\n{after}", end="")
        if after != CONF_EDITED:
            raise DemoError("the operator's configuration did not survive the upgrade")
        print("the operator's edit survived; the 2.0 package's own copy would have been:\n"
              + CONF_2, end="")
        if read(os.path.join(s.app_dir, "bin/web")) != web_program("2.0"):
            raise DemoError("bin/web is not the one of 2.0")

        self.run_task({"id": 3, "app_name": APP, "app_target_version": "2.1", "action": 1,
                       "app_src": self.url}, "a tampered package: web 2.1 altered after signing",
                      "ERROR")
        reasons = [ANSI.sub("", line).split("ERROR[4]: ", 1)[-1] for line in
                   (read(self.daemon_log) or "").splitlines()
                   if "package signature invalid: " + APP + " 2.1" in line]
        if not reasons:
            raise DemoError("the daemon logged no reason for refusing the tampered package")
        print(f"the daemon's reason: {reasons[-1]}")
        if read(os.path.join(s.app_dir, "bin/web")) != web_program("2.0"):
            raise DemoError("bin/web changed although the tampered package was refused")
        print("nothing of 2.1 was downloaded or installed; web 2.0 stays")

        self.run_task({"id": 4, "app_name": APP, "action": 2}, "uninstall web", "UNINSTALLED")
        if os.path.exists(os.path.join(s.app_dir, "bin/web")):
            raise DemoError("bin/web is still there after the uninstall")
        self.progress.summary()

    def print_keep(self):
        s, pid = self.scratch, self.daemon.pid
        curl = f"curl --cacert {s.path('ca.pem')} -H 'X-Kivo-Admin-Token: {self.token}'"
        nodes = f"{self.url}/admin/nodes/{NODE}"
        task = json.dumps([{"id": 4, "app_name": APP, "app_target_version": "1.0", "action": 1,
                            "app_src": self.url}], separators=(",", ":"))
        user = " -U" if os.environ.get("KIVO_DEMO_NAMESPACE") == "user" else ""
        print("\n".join([
            f"\nleft running; stop both with: kill {pid} {self.procs.procs['server'].pid}",
            f"reference server {self.url}, admin token {self.token}",
            f"  log {s.path('kivo_server.log')}; the admin interface:",
            f"  {curl} {nodes}/reports",
            f"  {curl} -X POST -d '{task}' {nodes}/tasks",
            f"daemon pid {pid}, install path {s.root}, debug output {self.daemon_log}",
            "  its command socket is in the demo's mount namespace; the client:",
            f"  nsenter -t {pid}{user} -m {UPDATER} update"]))

    def fail(self, message):
        print(f"\nFAILED: {message}", file=sys.stderr)
        lines, keep, sanitizer = [], True, []
        for line in ANSI.sub("", read(getattr(self, "daemon_log", "")) or "").splitlines():
            if LOG_LINE.match(line):  # a line of its own, or the dump that follows it
                keep = " DEBUG[" not in line
            if keep:
                lines.append(line)
            if SANITIZER.match(line):
                sanitizer.append(line)
        if lines:
            print(f"--- the daemon's last 30 lines above DEBUG, from {self.daemon_log}",
                  file=sys.stderr)
            print("\n".join(lines[-30:]), file=sys.stderr)
        if sanitizer:
            print("--- its sanitizer reports (in full in the same file)", file=sys.stderr)
            print("\n".join(sanitizer), file=sys.stderr)
        if hasattr(self, "progress"):
            self.progress.summary()
        print(f"--- files kept in {self.scratch.dir}", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description="The daemon's main job end to end.")
    parser.add_argument("--keep", action="store_true",
                        help="leave the server and the daemon running and say how to reach them")
    args = parser.parse_args()
    if not os.access(UPDATER, os.X_OK):
        sys.exit(f"demo: {UPDATER} is missing; run scripts/run, which builds it")
    enter_namespace(sys.argv[1:])

    def stop_on_signal(signum, _frame):
        raise Interrupted(signal.Signals(signum).name)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop_on_signal)
    demo = Demo()
    ok = False
    interrupted = False
    try:
        demo.run()
        ok = True
    except Interrupted:
        # An interruption is no failure: everything stops and, unless kept, goes.
        interrupted = True
    except (DemoError, OSError, ValueError) as e:  # a request to the server, a scratch file
        with contextlib.suppress(OSError):
            demo.fail(str(e) if isinstance(e, DemoError) else f"{type(e).__name__}: {e}")
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)  # cleaning up is not interrupted
        # Nothing is printed before every process is stopped: the output may have gone away.
        statuses = [] if ok and args.keep else demo.procs.stop()
        if (ok or interrupted) and not args.keep:
            shutil.rmtree(demo.scratch.dir, ignore_errors=True)
    if interrupted:
        with contextlib.suppress(OSError):
            kept = f" (files kept in {demo.scratch.dir})" if args.keep else ""
            print(f"\ninterrupted{kept}", file=sys.stderr)
        return 130
    with contextlib.suppress(OSError):
        if ok and args.keep:
            demo.print_keep()
        print("\n" + "\n".join(statuses + [f"{'done' if ok else 'failed'} in "
                                           f"{time.monotonic() - demo.t0:.1f} s"]))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
