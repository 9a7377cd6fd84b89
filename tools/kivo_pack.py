#!/usr/bin/env python3
"""Package builder for kivo_updater: kpkg, ipk and deb packages and their manifests.

  kivo_pack.py build --type T --app APP --version V --repo REPO [--data DIR] [--control DIR] ...
  kivo_pack.py manifest --app APP --version V --repo REPO PACKAGE ...
  kivo_pack.py keygen DIR

`build` packs DIR (the installed files, named relative to the installation path, entries "./",
"./bin/", "./bin/tool", ...) and the control scripts in DIR of --control (taken as they are named:
pre_unpack.sh, post_unpack.sh, pre_remove.sh, post_remove.sh for kpkg; preinst, postinst, prerm,
postrm for ipk and deb). Modes are kept; owner and group are root unless --owner/--group say else.
  kpkg  outer tar (tar.gz with --gzip) holding "data.tar" and "control.tar"
  ipk   outer ar (tar.gz with --ipk-outer tar) holding debian-binary, control.tar.gz, data.tar.gz
  deb   dpkg-deb --build: debian-binary, control.tar.xz, data.tar.xz; ipk and deb get a generated
        "control" file in their control archive. With --owner, --group or an --entry the deb is
        assembled here in the same layout, since dpkg-deb takes owners from the disk and cannot
        hold hostile names.
The package goes to REPO/packages/APP/VERSION/FILE (FILE from --filename, else APP_VERSION.kpkg,
APP_VERSION_ARCH.ipk or APP_VERSION_ARCH.deb) and the manifest "kpkg_config.json" beside it.
`manifest` copies an existing package there and writes its manifest only (type from the file
name's ending unless --type); for a deb or an ipk, architecture comes from its control file and
installation_path defaults to "/" (its paths are absolute) unless given.

Manifest members, in this order: app_name, version, filename, md5sum, sha256sum, size (of the
package file), unpacked_size (sum of the regular files of the data archive unless
--unpacked-size), installation_path, priority, package_type, architecture, section,
preserve_paths, conflicting_apps; then data_type "url" and data_url with --data-url, and
data_sha256sum of the file given by --data-file (the data served at that address).
preserve_paths are those given by --preserve only: a deb's conffiles are kept by the daemon as
dpkg keeps them, whatever preserve_paths and the app's flags say.

Signed packages: `keygen DIR` writes a new Ed25519 key pair, DIR/package_key.pem (the private key,
mode 0600: keep it on the build host) and DIR/package_key.pub.pem (the public key for the nodes'
"package_key"). With --sign-key PEM, `build` and `manifest` also write "kpkg_config.json.sig"
beside the manifest: the base64 of the Ed25519 signature over the manifest's bytes, one line.
Without it a signature left from an earlier run is removed. Signing runs the openssl tool.
For tests of hostile manifests: --omit MEMBER drops a member, --corrupt md5sum|sha256sum writes a
wrong digest, --upper-digests writes both digests in upper case, --set MEMBER=JSON puts any raw
JSON value in (or adds a member), applied in this order: digests, --set, --omit.

Hostile archives: --entry JSON (repeatable) or --entries FILE (a JSON array) adds entries after the
tree's, in the order given, names written exactly as given:
  {"type": "file"|"dir"|"symlink"|"hardlink", "name": "../x", "content": "text" (file),
   "target": "/etc" (symlink, hardlink), "mode": "0755" or 493, "archive": "data"|"control"|"outer"}
"archive" defaults to "data"; "outer" entries go into the outer archive (files only for ar).
Without --data the data archive holds only the entries asked for.
Standard library only (and dpkg-deb for deb, openssl for keys and signatures).
"""

import argparse
import base64
import contextlib
import grp
import hashlib
import io
import json
import os
import pwd
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from kivo_server import safe_segment

MANIFEST = "kpkg_config.json"
SIGNATURE = MANIFEST + ".sig"
PRIVATE_KEY = "package_key.pem"
PUBLIC_KEY = "package_key.pub.pem"
PACKAGE_TYPES = ("kpkg", "ipk", "deb")
ENTRY_TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
               "hardlink": tarfile.LNKTYPE}
ARCHIVES = ("data", "control", "outer")
DIGESTS = ("md5sum", "sha256sum")
AR_MAGIC = b"!<arch>\n"


class PackError(Exception):
    pass


# ---- archives ------------------------------------------------------------------------------

class Owner:
    """Owner and group written into every entry; ids from the node's tables, 65534 when unknown."""

    def __init__(self, user="root", group="root"):
        self.user, self.group = user, group
        try:
            self.uid = pwd.getpwnam(user).pw_uid
        except KeyError:
            self.uid = 65534
        try:
            self.gid = grp.getgrnam(group).gr_gid
        except KeyError:
            self.gid = 65534

    def apply(self, info):
        info.uid, info.gid, info.uname, info.gname = self.uid, self.gid, self.user, self.group
        return info


def parse_entry(entry):
    """Checks one hostile-entry object and fills its defaults."""
    if not isinstance(entry, dict) or entry.get("type") not in ENTRY_TYPES \
            or not isinstance(entry.get("name"), str):
        raise PackError(f"bad entry {json.dumps(entry)}: needs a type of "
                        f"{'/'.join(ENTRY_TYPES)} and a name")
    entry = dict(entry)
    entry.setdefault("archive", "data")
    if entry["archive"] not in ARCHIVES:
        raise PackError(f"bad entry archive {entry['archive']!r}")
    if entry["type"] in ("symlink", "hardlink") and not isinstance(entry.get("target"), str):
        raise PackError(f"entry {entry['name']!r} needs a target")
    mode = entry.get("mode", {"dir": 0o755, "symlink": 0o777}.get(entry["type"], 0o644))
    entry["mode"] = int(mode, 8) if isinstance(mode, str) else int(mode)
    content = entry.get("content", b"")
    entry["content"] = content.encode() if isinstance(content, str) else bytes(content)
    return entry


def make_tar(tree, entries, owner, compression=""):
    """A tar archive of TREE (as ".", recursively, modes kept) followed by ENTRIES."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:" + compression, format=tarfile.GNU_FORMAT) as tar:
        if tree:
            tar.add(tree, arcname=".", filter=owner.apply)
        for e in entries:
            info = owner.apply(tarfile.TarInfo(e["name"]))
            info.type, info.mode, info.mtime = ENTRY_TYPES[e["type"]], e["mode"], int(time.time())
            info.linkname = e.get("target", "")
            data = e["content"] if e["type"] == "file" else b""
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def file_entry(name, content, mode=0o644):
    return parse_entry({"type": "file", "name": name, "content": content, "mode": mode})


def make_ar(members):
    """An ar archive (the common format dpkg writes) of (name, bytes) MEMBERS."""
    out = [AR_MAGIC]
    stamp = int(time.time())
    for name, data in members:
        if len(name) > 16 or "/" in name:
            raise PackError(f"ar member name {name!r} longer than 16 or with '/'")
        out.append(f"{name:<16}{stamp:<12}{0:<6}{0:<6}{0o100644:<8o}{len(data):<10}`\n".encode())
        out.append(data + (b"\n" if len(data) % 2 else b""))
    return b"".join(out)


def read_ar(data):
    """The (name, bytes) members of an ar archive; names lose a trailing "/"."""
    if not data.startswith(AR_MAGIC):
        raise PackError("not an ar archive")
    members, pos = [], len(AR_MAGIC)
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        size = int(header[48:58].decode().strip())
        name = header[:16].decode().rstrip()
        if name.endswith("/") and name != "/":
            name = name[:-1]
        members.append((name, data[pos + 60:pos + 60 + size]))
        pos += 60 + size + size % 2
    return members


def outer_members(path):
    """The (name, bytes) regular-file members of a package's outer archive (ar or any tar)."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(AR_MAGIC):
        return read_ar(data)
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as tar:
        return [(m.name, tar.extractfile(m).read()) for m in tar.getmembers() if m.isfile()]


def unpacked_size(path):
    """Sum of the regular files of the package's data archive (the first member whose name holds
    "data.tar"); 0 when it cannot be read."""
    try:
        data = next(d for n, d in outer_members(path) if "data.tar" in n)
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as tar:
            return sum(m.size for m in tar.getmembers() if m.isfile())
    except (StopIteration, PackError, tarfile.TarError, OSError, EOFError, ValueError) as e:
        print(f"kivo_pack: unpacked size unknown, 0 written: {e or 'no data archive'}",
              file=sys.stderr)
        return 0


def control_member(path, member):
    """The text of MEMBER ("control", "conffiles") of the control archive of the deb or ipk at
    PATH; "" when it has none or cannot be read."""
    try:
        control = next(d for n, d in outer_members(path) if "control.tar" in n)
        with tarfile.open(fileobj=io.BytesIO(control), mode="r:*") as tar:
            found = next((m for m in tar.getmembers()
                          if m.isfile() and m.name.lstrip("./") == member), None)
            return tar.extractfile(found).read().decode() if found else ""
    except (StopIteration, PackError, tarfile.TarError, OSError, EOFError, ValueError) as e:
        print(f"kivo_pack: {member} unknown: {e or 'no control archive'}", file=sys.stderr)
        return ""


def control_value(text, field):
    """The value of FIELD (any case) in a control file's TEXT, or None."""
    for line in text.splitlines():
        name, sep, value = line.partition(":")
        if sep and not line[:1].isspace() and name.strip().lower() == field.lower():
            return value.strip()
    return None


# ---- package types -------------------------------------------------------------------------

def control_text(args):
    name = "".join(c if c.isalnum() or c in "+-." else "-" for c in args.app.lower())
    return (f"Package: {name}\nVersion: {args.version}\nArchitecture: {args.architecture}\n"
            f"Maintainer: kivo <kivo@localhost>\nSection: {args.section}\nPriority: optional\n"
            f"Description: {args.app} for kivo_updater\n")


def build_kpkg(args, owner, entries):
    data = make_tar(args.data, entries["data"], owner)
    control = make_tar(args.control, entries["control"], owner)
    inner = [file_entry("data.tar", data), file_entry("control.tar", control)]
    return make_tar(None, inner + entries["outer"], owner, "gz" if args.gzip else "")


def build_debian_layout(args, owner, entries, compression):
    """ipk, or a deb assembled here: debian-binary, control.tar.*, data.tar.* in ar or tar.gz."""
    control = make_tar(args.control, [file_entry("./control", control_text(args))] +
                       entries["control"], owner, compression)
    data = make_tar(args.data, entries["data"], owner, compression)
    members = [("debian-binary", b"2.0\n"), (f"control.tar.{compression}", control),
               (f"data.tar.{compression}", data)]
    if args.type == "ipk" and args.ipk_outer == "tar":
        inner = [file_entry("./" + name, content) for name, content in members]
        return make_tar(None, inner + entries["outer"], owner, "gz")
    for e in entries["outer"]:
        if e["type"] != "file":
            raise PackError(f"ar holds files only, not {e['type']} {e['name']!r}")
    return make_ar(members + [(e["name"], e["content"]) for e in entries["outer"]])


def build_deb_with_dpkg(args, out):
    with tempfile.TemporaryDirectory() as stage:
        root = os.path.join(stage, "root")
        if args.data:
            shutil.copytree(args.data, root, symlinks=True)
        else:
            os.mkdir(root, 0o755)
        debian = os.path.join(root, "DEBIAN")
        os.mkdir(debian, 0o755)
        if args.control:
            for name in sorted(os.listdir(args.control)):
                shutil.copy2(os.path.join(args.control, name), os.path.join(debian, name))
        with open(os.path.join(debian, "control"), "w", encoding="utf-8") as f:
            f.write(control_text(args))
        run = subprocess.run(["dpkg-deb", "--root-owner-group", "--nocheck", "-Zxz",
                              "--uniform-compression", "--build", root, out],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise PackError(f"dpkg-deb failed: {run.stderr.strip()}")


def default_filename(args):
    if args.type == "kpkg":
        return f"{args.app}_{args.version}.kpkg"
    return f"{args.app}_{args.version}_{args.architecture}.{args.type}"


# ---- manifest ------------------------------------------------------------------------------

def wrong_digest(digest):
    """The same digest with its last digit changed, case kept."""
    last = digest[-1]
    return digest[:-1] + ("1" if last == "0" else "0")


def manifest(args, package_path, filename):
    with open(package_path, "rb") as f:
        content = f.read()
    digests = {"md5sum": hashlib.md5(content).hexdigest(),
               "sha256sum": hashlib.sha256(content).hexdigest()}
    if args.upper_digests:
        digests = {k: v.upper() for k, v in digests.items()}
    for name in args.corrupt:
        digests[name] = wrong_digest(digests[name])
    installation_path = (args.installation_path if args.installation_path is not None
                         else f"/opt/{args.app}")
    preserve = args.preserve
    m = {"app_name": args.app, "version": args.version, "filename": filename, **digests,
         "size": len(content),
         "unpacked_size": args.unpacked_size if args.unpacked_size is not None
         else unpacked_size(package_path),
         "installation_path": installation_path,
         "priority": args.priority, "package_type": args.type,
         "architecture": args.architecture, "section": args.section,
         "preserve_paths": preserve, "conflicting_apps": args.conflict}
    if args.data_url is not None:
        m["data_type"], m["data_url"] = "url", args.data_url
    if args.data_file is not None:
        with open(args.data_file, "rb") as f:
            m["data_sha256sum"] = hashlib.sha256(f.read()).hexdigest()
    for member, value in args.set:
        m[member] = value
    for member in args.omit:
        m.pop(member, None)
    return m


def package_dir(args):
    for what, text in (("app", args.app), ("version", args.version)):
        if not safe_segment(text):
            raise PackError(f"{what} {text!r} cannot name a repository directory")
    path = os.path.join(args.repo, "packages", args.app, args.version)
    os.makedirs(path, exist_ok=True)
    return path


def openssl(*argv, stdin=None):
    """Output of the openssl tool run with ARGV; PackError with its message when it fails."""
    try:
        done = subprocess.run(["openssl", *argv], input=stdin, capture_output=True, check=False)
    except OSError as e:
        raise PackError(f"cannot run openssl: {e}")
    if done.returncode != 0:
        raise PackError(f"openssl {argv[0]} failed: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout


def sign_file(key, path):
    """The signature line of the file PATH made with the private key KEY: base64 and a newline."""
    signature = openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", path)
    if len(signature) != 64:
        raise PackError(f"{key} is not an Ed25519 private key")
    return base64.b64encode(signature).decode() + "\n"


def write_manifest(args, directory, package_path, filename):
    path = os.path.join(directory, MANIFEST)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(manifest(args, package_path, filename), f, indent=4)
        f.write("\n")
    print(package_path)
    print(path)
    sig = os.path.join(directory, SIGNATURE)
    if args.sign_key is None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(sig)
        return
    line = sign_file(args.sign_key, path)
    with open(sig, "w", encoding="ascii") as f:
        f.write(line)
    print(sig)


def cmd_keygen(args):
    os.makedirs(args.dir, exist_ok=True)
    private = os.path.join(args.dir, PRIVATE_KEY)
    public = os.path.join(args.dir, PUBLIC_KEY)
    for path in (private, public):
        if os.path.lexists(path):
            raise PackError(f"{path} exists: a key is never overwritten")
    pem = openssl("genpkey", "-algorithm", "ed25519")
    # Created with mode 0600 from the start: the private key is never readable by others.
    fd = os.open(private, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    with open(public, "wb") as f:
        f.write(openssl("pkey", "-pubout", stdin=pem))
    print(private)
    print(public)


def cmd_build(args):
    entries = {a: [] for a in ARCHIVES}
    for e in args.entry:
        entries[e["archive"]].append(e)
    for d in (args.data, args.control):
        if d and not os.path.isdir(d):
            raise PackError(f"{d} is not a directory")
    filename = args.filename or default_filename(args)
    if not safe_segment(filename):
        raise PackError(f"file name {filename!r} cannot name a repository file")
    directory = package_dir(args)
    out = os.path.join(directory, filename)
    owner = Owner(args.owner or "root", args.group or args.owner or "root")
    custom = args.owner or args.group or any(entries.values())
    if args.type == "deb" and not custom:
        build_deb_with_dpkg(args, out)
    else:
        if args.type == "kpkg":
            content = build_kpkg(args, owner, entries)
        else:
            content = build_debian_layout(args, owner, entries,
                                          "gz" if args.type == "ipk" else "xz")
        with open(out, "wb") as f:
            f.write(content)
    write_manifest(args, directory, out, filename)


def cmd_manifest(args):
    if args.type is None:
        args.type = os.path.splitext(args.package)[1].lstrip(".")
        if args.type not in PACKAGE_TYPES:
            raise PackError("cannot tell the package type from the name; give --type")
    if args.type in ("deb", "ipk"):
        # What the package says of itself: its architecture, and paths from the root.
        if args.architecture is None:
            args.architecture = control_value(control_member(args.package, "control"),
                                              "Architecture") or "all"
        if args.installation_path is None:
            args.installation_path = "/"
    if args.architecture is None:
        args.architecture = "all"
    filename = args.filename or os.path.basename(args.package)
    directory = package_dir(args)
    out = os.path.join(directory, filename)
    if not os.path.exists(out) or not os.path.samefile(args.package, out):
        shutil.copyfile(args.package, out)
    write_manifest(args, directory, out, filename)


# ---- command line --------------------------------------------------------------------------

def member_value(text):
    member, sep, raw = text.partition("=")
    if not sep or not member:
        raise argparse.ArgumentTypeError("expected MEMBER=JSON")
    try:
        return member, json.loads(raw)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"not JSON: {raw!r}: {e}")


def entry_value(text):
    try:
        return parse_entry(json.loads(text))
    except (ValueError, PackError) as e:
        raise argparse.ArgumentTypeError(str(e))


def parser():
    p = argparse.ArgumentParser(description="Package builder for kivo_updater.", epilog=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--app", required=True, help="app name (manifest app_name)")
    common.add_argument("--version", required=True, help="version (manifest version)")
    common.add_argument("--repo", required=True, help="repository root: REPO/packages/APP/VERSION")
    common.add_argument("--filename", help="package file name in the repository")
    common.add_argument("--installation-path", help="manifest installation_path (/opt/APP)")
    common.add_argument("--priority", type=int, default=0, help="manifest priority (0)")
    common.add_argument("--architecture",
                        help="manifest and control (all; manifest of a deb or ipk: its control's)")
    common.add_argument("--section", default="base", help="manifest and control section (base)")
    common.add_argument("--preserve", action="append", default=[], metavar="PATH",
                        help="a preserve_paths element (repeatable)")
    common.add_argument("--conflict", action="append", default=[], metavar="APP",
                        help="a conflicting_apps element (repeatable)")
    common.add_argument("--unpacked-size", type=int, help="manifest unpacked_size (computed)")
    common.add_argument("--data-url", help="data_type \"url\" and this data_url")
    common.add_argument("--data-file", metavar="FILE",
                        help="data_sha256sum of FILE (the data at --data-url)")
    common.add_argument("--sign-key", metavar="PEM",
                        help="sign the manifest with this Ed25519 private key (" + SIGNATURE + ")")
    common.add_argument("--omit", action="append", default=[], metavar="MEMBER",
                        help="leave MEMBER out of the manifest (repeatable)")
    common.add_argument("--corrupt", action="append", default=[], choices=DIGESTS,
                        help="write a wrong digest (repeatable)")
    common.add_argument("--upper-digests", action="store_true", help="digests in upper case")
    common.add_argument("--set", action="append", default=[], type=member_value,
                        metavar="MEMBER=JSON", help="set MEMBER to a raw JSON value (repeatable)")
    sub = p.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", parents=[common], help="build a package and its manifest",
                       epilog=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    b.add_argument("--type", choices=PACKAGE_TYPES, required=True, help="package type")
    b.add_argument("--data", metavar="DIR", help="installed files, relative to the install path")
    b.add_argument("--control", metavar="DIR", help="control scripts, taken as named")
    b.add_argument("--owner", help="owner name of every entry (root)")
    b.add_argument("--group", help="group name of every entry (the owner's name, else root)")
    b.add_argument("--gzip", action="store_true", help="kpkg: gzip the outer tar")
    b.add_argument("--ipk-outer", choices=("ar", "tar"), default="ar", help="ipk outer archive")
    b.add_argument("--entry", action="append", default=[], type=entry_value, metavar="JSON",
                   help="an extra archive entry (repeatable; see below)")
    b.add_argument("--entries", metavar="FILE", help="a JSON array of extra entries")
    m = sub.add_parser("manifest", parents=[common], help="write the manifest of a package",
                       epilog=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    m.add_argument("--type", choices=PACKAGE_TYPES, help="package type (from the name)")
    m.add_argument("package", help="an existing .kpkg, .ipk or .deb")
    k = sub.add_parser("keygen", help="make an Ed25519 key pair for signing packages")
    k.add_argument("dir", metavar="DIR", help=f"directory for {PRIVATE_KEY} and {PUBLIC_KEY}")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    if args.command == "build" and args.architecture is None:
        args.architecture = "all"
    try:
        if args.command == "build":
            if args.entries:
                with open(args.entries, "rb") as f:
                    listed = json.load(f)
                if not isinstance(listed, list):
                    raise PackError(f"{args.entries} must hold a JSON array of entries")
                args.entry += [parse_entry(e) for e in listed]
            cmd_build(args)
        elif args.command == "keygen":
            cmd_keygen(args)
        else:
            cmd_manifest(args)
    except (PackError, OSError, ValueError) as e:
        print(f"kivo_pack: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
