"""Tests of the package builder: each package type's layout, modes and owners, the manifest and its
hostile variants, hostile archive entries. Run with `python3 -m unittest discover -s tools`."""

import base64
import contextlib
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

import kivo_pack

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kivo_pack.py")
SCRIPTS = {"kpkg": ("pre_unpack.sh", "post_unpack.sh", "pre_remove.sh", "post_remove.sh"),
           "ipk": ("preinst", "postinst", "prerm", "postrm"),
           "deb": ("preinst", "postinst", "prerm", "postrm")}


def pack(*argv):
    """Runs the builder in this process; its exit status and what it wrote on standard error."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        status = kivo_pack.main([str(a) for a in argv])
    return status, err.getvalue()


def tar_entries(data):
    """The members of a (possibly compressed) tar archive in order, and name -> file content."""
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as tar:
        members = tar.getmembers()
        return members, {m.name: tar.extractfile(m).read() for m in members if m.isfile()}


def member(members, part):
    return next(d for n, d in members if part in n)


class PackTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.repo = os.path.join(self.dir, "repo")
        self.data = os.path.join(self.dir, "data")
        os.makedirs(os.path.join(self.data, "bin"))
        os.makedirs(os.path.join(self.data, "etc"))
        for name, content, mode in (("bin/tool", "#!/bin/sh\n", 0o750),
                                    ("etc/app.conf", "a=1\n", 0o600)):
            path = os.path.join(self.data, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
            os.chmod(path, mode)
        os.symlink("tool", os.path.join(self.data, "bin", "link"))

    def scripts(self, ptype):
        """A control directory with the type's four scripts, the last one not executable."""
        path = tempfile.mkdtemp(dir=self.dir)
        for i, name in enumerate(SCRIPTS[ptype]):
            with open(os.path.join(path, name), "w", encoding="utf-8") as f:
                f.write(f"#!/bin/sh\necho {name}\n")
            os.chmod(os.path.join(path, name), 0o644 if i == 3 else 0o755)
        return path

    def version_dir(self, version):
        return os.path.join(self.repo, "packages", "APP", version)

    def build(self, ptype, version, *extra):
        status, err = pack("build", "--type", ptype, "--app", "APP", "--version", version,
                           "--repo", self.repo, *extra)
        self.assertEqual(status, 0, err)

    def read_manifest(self, version):
        with open(os.path.join(self.version_dir(version), "kpkg_config.json"),
                  encoding="utf-8") as f:
            return json.load(f)


class BuildTest(PackTestCase):
    def test_each_type_has_its_layout_modes_and_manifest(self):
        # type, extra options, file name, outer magic, outer members
        cases = (
            ("kpkg", [], "APP_1.0.kpkg", b"", ["data.tar", "control.tar"]),
            ("kpkg", ["--gzip"], "APP_1.1.kpkg", b"\x1f\x8b", ["data.tar", "control.tar"]),
            ("ipk", [], "APP_1.2_arm64.ipk", b"!<arch>\n",
             ["debian-binary", "control.tar.gz", "data.tar.gz"]),
            ("ipk", ["--ipk-outer", "tar"], "APP_1.3_arm64.ipk", b"\x1f\x8b",
             ["./debian-binary", "./control.tar.gz", "./data.tar.gz"]),
            ("deb", [], "APP_1.4_arm64.deb", b"!<arch>\n",
             ["debian-binary", "control.tar.xz", "data.tar.xz"]),
        )
        for i, (ptype, extra, filename, magic, outer) in enumerate(cases):
            with self.subTest(ptype=ptype, extra=extra):
                version = f"1.{i}"
                self.build(ptype, version, "--data", self.data, "--control", self.scripts(ptype),
                           "--architecture", "arm64", "--installation-path", "/opt/app",
                           "--preserve", "etc/app.conf", "--conflict", "OTHER", *extra)
                path = os.path.join(self.version_dir(version), filename)
                with open(path, "rb") as f:
                    content = f.read()
                self.assertTrue(content.startswith(magic))
                members = kivo_pack.outer_members(path)
                self.assertEqual([n for n, _ in members], outer)

                entries, files = tar_entries(member(members, "data.tar"))
                # dpkg-deb puts symbolic links last; the other builds keep the tree's order.
                self.assertEqual(sorted(m.name for m in entries),
                                 [".", "./bin", "./bin/link", "./bin/tool", "./etc",
                                  "./etc/app.conf"])
                modes = {m.name: (m.type, stat.S_IMODE(m.mode)) for m in entries}
                self.assertEqual(modes["./bin/tool"], (tarfile.REGTYPE, 0o750))
                self.assertEqual(modes["./etc/app.conf"], (tarfile.REGTYPE, 0o600))
                self.assertEqual(modes["./bin/link"][0], tarfile.SYMTYPE)
                self.assertEqual(files["./bin/tool"], b"#!/bin/sh\n")
                self.assertEqual({(m.uname, m.gname, m.uid, m.gid) for m in entries},
                                 {("root", "root", 0, 0)})

                entries, files = tar_entries(member(members, "control.tar"))
                scripts = {os.path.basename(m.name): stat.S_IMODE(m.mode)
                           for m in entries if m.isfile()}
                expected = dict(zip(SCRIPTS[ptype], (0o755, 0o755, 0o755, 0o644)))
                if ptype != "kpkg":
                    self.assertIn(f"Version: {version}\n", files["./control"].decode())
                    expected["control"] = 0o644
                self.assertEqual(scripts, expected)

                self.assertEqual(self.read_manifest(version), {
                    "app_name": "APP", "version": version, "filename": filename,
                    "md5sum": hashlib.md5(content).hexdigest(),
                    "sha256sum": hashlib.sha256(content).hexdigest(),
                    "size": len(content), "unpacked_size": len("#!/bin/sh\n") + len("a=1\n"),
                    "installation_path": "/opt/app", "priority": 0, "package_type": ptype,
                    "architecture": "arm64", "section": "base",
                    "preserve_paths": ["etc/app.conf"], "conflicting_apps": ["OTHER"]})

    def test_owner_option_and_deb_assembled_without_dpkg_deb(self):
        self.build("deb", "2.0", "--data", self.data, "--control", self.scripts("deb"),
                   "--owner", "nobody", "--group", "nogroup", "--filename", "app.deb")
        path = os.path.join(self.version_dir("2.0"), "app.deb")
        entries, _ = tar_entries(member(kivo_pack.outer_members(path), "data.tar.xz"))
        self.assertEqual({(m.uname, m.gname) for m in entries}, {("nobody", "nogroup")})
        # The assembled deb is one that the Debian tools read.
        listing = subprocess.run(["dpkg-deb", "--contents", path], capture_output=True,
                                 text=True, check=True).stdout
        self.assertIn("nobody/nogroup", listing)
        self.assertIn("./bin/tool", listing)

    def test_hostile_manifest_options(self):
        self.build("kpkg", "3.0", "--data", self.data, "--upper-digests", "--corrupt", "sha256sum",
                   "--omit", "md5sum", "--omit", "installation_path", "--set", "priority=\"high\"",
                   "--set", "preserve_paths=[\"a\", 5]", "--set", "extra={\"x\": null}",
                   "--data-url", "https://127.0.0.1/data.tar")
        path = os.path.join(self.version_dir("3.0"), "APP_3.0.kpkg")
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest().upper()
        m = self.read_manifest("3.0")
        self.assertNotIn("md5sum", m)
        self.assertNotIn("installation_path", m)
        self.assertNotEqual(m["sha256sum"], digest)
        self.assertEqual(m["sha256sum"][:-1], digest[:-1])
        self.assertEqual((m["priority"], m["preserve_paths"], m["extra"]),
                         ("high", ["a", 5], {"x": None}))
        self.assertEqual((m["data_type"], m["data_url"]), ("url", "https://127.0.0.1/data.tar"))

    def test_manifest_for_an_existing_package(self):
        self.build("ipk", "4.0", "--data", self.data)
        built = os.path.join(self.version_dir("4.0"), "APP_4.0_all.ipk")
        elsewhere = os.path.join(self.dir, "other.ipk")
        shutil.copyfile(built, elsewhere)
        status, err = pack("manifest", "--app", "APP", "--version", "5.0", "--repo", self.repo,
                           "--installation-path", "", elsewhere)
        self.assertEqual(status, 0, err)
        with open(elsewhere, "rb") as f:
            content = f.read()
        with open(os.path.join(self.version_dir("5.0"), "other.ipk"), "rb") as f:
            self.assertEqual(f.read(), content)
        m = self.read_manifest("5.0")
        self.assertEqual((m["filename"], m["package_type"], m["installation_path"], m["size"],
                          m["md5sum"], m["unpacked_size"]),
                         ("other.ipk", "ipk", "", len(content), hashlib.md5(content).hexdigest(),
                          14))

    def test_manifest_of_a_deb_or_ipk_takes_what_its_control_says(self):
        # A package's own architecture, and its paths from the root, unless the options say else.
        for ptype in ("deb", "ipk"):
            self.build(ptype, "9.0", "--data", self.data, "--architecture", "amd64")
            built = os.path.join(self.version_dir("9.0"), f"APP_9.0_amd64.{ptype}")
            cases = (([], "amd64", "/"),
                     (["--architecture", "arm64", "--installation-path", "/opt/x"], "arm64",
                      "/opt/x"))
            for i, (extra, arch, install) in enumerate(cases):
                version = f"9.{i + 1}-{ptype}"
                status, err = pack("manifest", "--app", "APP", "--version", version, "--repo",
                                   self.repo, *extra, built)
                self.assertEqual(status, 0, err)
                m = self.read_manifest(version)
                self.assertEqual((m["architecture"], m["installation_path"]), (arch, install),
                                 (ptype, extra))

    def test_deb_conffiles_are_not_preserve_paths(self):
        control = tempfile.mkdtemp(dir=self.dir)
        with open(os.path.join(control, "conffiles"), "w", encoding="utf-8") as f:
            f.write("/opt/APP/etc/app.conf\nremove-on-upgrade /etc/outside.conf\n")
        self.build("deb", "6.0", "--data", self.data, "--control", control)
        self.assertEqual(self.read_manifest("6.0")["preserve_paths"], [])
        built = os.path.join(self.version_dir("6.0"), "APP_6.0_all.deb")
        cases = (([], "/opt/APP", []),
                 ([], "", []),
                 (["--preserve", "mine.conf"], "/opt/APP", ["mine.conf"]))
        for i, (extra, install, expected) in enumerate(cases):
            version = f"7.{i}"
            status, err = pack("manifest", "--app", "APP", "--version", version, "--repo",
                               self.repo, "--installation-path", install, *extra, built)
            self.assertEqual(status, 0, err)
            self.assertEqual(self.read_manifest(version)["preserve_paths"], expected, install)
        self.build("ipk", "8.0", "--data", self.data, "--control", control)
        self.assertEqual(self.read_manifest("8.0")["preserve_paths"], [])

    def test_refusals(self):
        cases = (
            ["build", "--type", "kpkg", "--app", "../x", "--version", "1", "--repo", "{repo}"],
            ["build", "--type", "kpkg", "--app", "A", "--version", "1", "--repo", "{repo}",
             "--filename", "../x"],
            ["build", "--type", "ipk", "--app", "A", "--version", "1", "--repo", "{repo}",
             "--entry", '{"type": "dir", "name": "d", "archive": "outer"}'],
            ["manifest", "--app", "A", "--version", "1", "--repo", "{repo}", "{repo}/x.zip"],
        )
        for argv in cases:
            with self.subTest(argv=argv):
                status, err = pack(*[a.replace("{repo}", self.repo) for a in argv])
                self.assertEqual(status, 1)
                self.assertIn("kivo_pack: ", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x")))


class SigningTest(PackTestCase):
    def verify(self, public, version):
        """Whether openssl verifies the signature file of VERSION against its manifest."""
        d = self.version_dir(version)
        with open(os.path.join(d, "kpkg_config.json.sig"), encoding="ascii") as f:
            line = f.read()
        self.assertTrue(line.endswith("\n") and line.count("\n") == 1, line)
        raw = os.path.join(self.dir, "sig.bin")
        with open(raw, "wb") as f:
            f.write(base64.b64decode(line.rstrip("\n"), validate=True))
        done = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public,
                               "-rawin", "-in", os.path.join(d, "kpkg_config.json"),
                               "-sigfile", raw], capture_output=True, check=False)
        return done.returncode == 0

    def test_keygen_sign_and_verify(self):
        keys = os.path.join(self.dir, "keys")
        status, err = pack("keygen", keys)
        self.assertEqual(status, 0, err)
        private = os.path.join(keys, "package_key.pem")
        public = os.path.join(keys, "package_key.pub.pem")
        self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o600)
        with open(public, encoding="ascii") as f:
            self.assertTrue(f.read().startswith("-----BEGIN PUBLIC KEY-----\n"))
        # A key pair is never overwritten.
        status, err = pack("keygen", keys)
        self.assertEqual(status, 1)
        self.assertIn("never overwritten", err)

        data = os.path.join(self.dir, "data.tar")
        with open(data, "wb") as f:
            f.write(b"data")
        self.build("kpkg", "1.0", "--data", self.data, "--sign-key", private,
                   "--data-url", "https://127.0.0.1/data.tar", "--data-file", data)
        self.assertTrue(self.verify(public, "1.0"))
        self.assertEqual(self.read_manifest("1.0")["data_sha256sum"],
                         hashlib.sha256(b"data").hexdigest())
        # Changed after signing, the manifest no longer verifies.
        path = os.path.join(self.version_dir("1.0"), "kpkg_config.json")
        with open(path, "a", encoding="utf-8") as f:
            f.write(" ")
        self.assertFalse(self.verify(public, "1.0"))
        # Written again unsigned, the old signature goes.
        package = os.path.join(self.version_dir("1.0"), "APP_1.0.kpkg")
        status, err = pack("manifest", "--app", "APP", "--version", "1.0", "--repo", self.repo,
                           package)
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(path + ".sig"))
        status, err = pack("manifest", "--app", "APP", "--version", "1.0", "--repo", self.repo,
                           "--sign-key", public, package)
        self.assertEqual(status, 1)
        self.assertIn("kivo_pack: openssl", err)


class HostileEntryTest(PackTestCase):
    ENTRIES = [
        {"type": "file", "name": "../escape", "content": "up", "mode": "0600"},
        {"type": "file", "name": "/etc/absolute", "content": "abs"},
        {"type": "symlink", "name": "./link", "target": "/tmp"},
        {"type": "file", "name": "./link/through", "content": "via link", "mode": 0o755},
        {"type": "hardlink", "name": "./hard", "target": "/etc/passwd"},
        {"type": "dir", "name": "./d/", "mode": "0700"},
    ]

    def test_data_archive_holds_exactly_the_entries_asked(self):
        spec = os.path.join(self.dir, "entries.json")
        with open(spec, "w", encoding="utf-8") as f:
            json.dump(self.ENTRIES[1:], f)
        for ptype in ("kpkg", "ipk", "deb"):
            with self.subTest(ptype=ptype):
                self.build(ptype, ptype, "--entry", json.dumps(self.ENTRIES[0]),
                           "--entries", spec, "--filename", "p")
                members = kivo_pack.outer_members(os.path.join(self.version_dir(ptype), "p"))
                entries, files = tar_entries(member(members, "data.tar"))
                self.assertEqual(
                    [(m.name, m.type, m.linkname, stat.S_IMODE(m.mode)) for m in entries],
                    [("../escape", tarfile.REGTYPE, "", 0o600),
                     ("/etc/absolute", tarfile.REGTYPE, "", 0o644),
                     ("./link", tarfile.SYMTYPE, "/tmp", 0o777),
                     ("./link/through", tarfile.REGTYPE, "", 0o755),
                     ("./hard", tarfile.LNKTYPE, "/etc/passwd", 0o644),
                     ("./d", tarfile.DIRTYPE, "", 0o700)])
                self.assertEqual((files["../escape"], files["./link/through"]),
                                 (b"up", b"via link"))
                self.assertEqual(self.read_manifest(ptype)["unpacked_size"], 2 + 3 + 8)

    def test_entries_for_the_control_and_outer_archives(self):
        cases = (("kpkg", [], ["data.tar", "control.tar", "../outer"]),
                 ("ipk", [], ["debian-binary", "control.tar.gz", "data.tar.gz", "extra"]),
                 ("ipk", ["--ipk-outer", "tar"],
                  ["./debian-binary", "./control.tar.gz", "./data.tar.gz", "../outer"]))
        for i, (ptype, extra, outer) in enumerate(cases):
            with self.subTest(ptype=ptype, extra=extra):
                self.build(ptype, f"6.{i}", "--control", self.scripts(ptype), "--entry",
                           json.dumps({"type": "file", "name": outer[-1], "content": "o",
                                       "archive": "outer"}),
                           "--entry", json.dumps({"type": "symlink", "name": "../ctl",
                                                  "target": "/", "archive": "control"}),
                           "--filename", "p", *extra)
                members = kivo_pack.outer_members(os.path.join(self.version_dir(f"6.{i}"), "p"))
                self.assertEqual([n for n, _ in members], outer)
                self.assertEqual(members[-1][1], b"o")
                entries, _ = tar_entries(member(members, "control.tar"))
                self.assertEqual((entries[-1].name, entries[-1].linkname), ("../ctl", "/"))
                self.assertEqual(tar_entries(member(members, "data.tar"))[0], [])


class CommandLineTest(unittest.TestCase):
    def test_help_documents_types_entries_and_manifest(self):
        for argv in (["--help"], ["build", "--help"], ["manifest", "--help"]):
            out = subprocess.run([sys.executable, SCRIPT, *argv], capture_output=True, text=True,
                                 check=True).stdout
            for word in ("kpkg", "ipk", "deb", "hardlink", "--corrupt", "unpacked_size"):
                self.assertIn(word, out)


if __name__ == "__main__":
    unittest.main()
