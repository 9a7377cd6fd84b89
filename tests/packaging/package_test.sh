#!/usr/bin/env bash
# The Debian package made by cpack from the build tree's install step (nothing is rebuilt): its
# file list, its dependencies, the programs inside it, and maintainer scripts that leave the
# node's settings and state alone.
# Usage: package_test.sh CPACK BUILD_DIR SOURCE_DIR
set -euo pipefail
cpack=$1
build=$2
src=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack did not build the package"
fi
shopt -s nullglob
debs=("$work"/out/kivo_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one kivo_*.deb, found: ${debs[*]:-none}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Files: the programs, the units, the logrotate configuration, the reference tools, the README, the
# copyright file, the changelog and both manual pages; no server.json, no key.
expected=(
  ./etc/logrotate.d/kivo
  ./lib/systemd/system/kivo_multiple.service
  ./lib/systemd/system/kivo_updater.service
  ./usr/sbin/kivo_multiple
  ./usr/sbin/kivo_updater
  ./usr/share/doc/kivo/README.md
  ./usr/share/doc/kivo/changelog.gz
  ./usr/share/doc/kivo/copyright
  ./usr/share/kivo/tools/kivo_server.py
  ./usr/share/man/man8/kivo_multiple.8.gz
  ./usr/share/man/man8/kivo_updater.8.gz
)
[ -f "$src/tools/kivo_pack.py" ] && expected+=(./usr/share/kivo/tools/kivo_pack.py)
dpkg-deb -c "$deb" >"$work/contents"
actual=$(awk '$1 !~ /^d/ {print $6}' "$work/contents" | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[ "$actual" = "$want" ] || fail "file list differs:"$'\n'"$(diff <(echo "$want") <(echo "$actual"))"
for prog in kivo_updater kivo_multiple; do
  grep -Eq "^-rwxr-xr-x root/root .* \./usr/sbin/$prog\$" "$work/contents" ||
    fail "$prog is not an executable owned by root"
done

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

# The package's version is the daemon's own.
version=$("$work/root/usr/sbin/kivo_updater" -v 2>&1) || fail "kivo_updater -v failed: $version"
[ "$version" = "current version: 645" ] || fail "kivo_updater -v printed: $version"
[ "$(dpkg-deb -f "$deb" Package)" = kivo ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 645 ] || fail "package version $(dpkg-deb -f "$deb" Version)"
if [ "$(id -u)" -eq 0 ]; then
  out=$(cd "$work" && "$work/root/usr/sbin/kivo_multiple" -v 2>&1) || fail "kivo_multiple -v: $out"
  [ "$out" = 100 ] || fail "kivo_multiple -v printed: $out"
fi

# Dependencies: the package of every library either program links, and the tools kivo_multiple
# runs.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Whether Depends names package $1 (alternatives and version bounds aside).
has_dep() { echo "$depends" | tr ',|' '\n\n' | awk -v p="$1" '$1 == p {f = 1} END {exit !f}'; }
for pkg in iproute2 net-tools procps libc6; do
  has_dep "$pkg" || fail "Depends lacks $pkg"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The package that holds a library file named $1 (a pattern) in the multiarch directory.
owner_of() {
  dpkg -S "*/$multiarch/$1" 2>/dev/null | sed -n 's|^\([^:,]*\)[^ ]* .*|\1|p' | head -n 1
}
needed_by_updater=
for prog in kivo_updater kivo_multiple; do
  needed=$(readelf -d "$work/root/usr/sbin/$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ "$prog" = kivo_updater ] && needed_by_updater=$needed
  for soname in $needed; do
    owner=$(owner_of "$soname")
    [ -n "$owner" ] || fail "no package owns $soname, which $prog links"
    has_dep "$owner" || fail "Depends lacks $owner ($soname, linked by $prog)"
  done
done
for lib in libcurl4 libjansson4 libev4 libssl3; do
  has_dep "$lib" || fail "Depends lacks $lib"
done
# libarchive is loaded when the daemon first unpacks, not linked: the package still needs it.
if grep -q '^libarchive' <<<"$needed_by_updater"; then
  fail "kivo_updater links libarchive at start"
fi
archive_owner=$(owner_of 'libarchive.so.*')
[ -n "$archive_owner" ] || fail "no package owns libarchive"
has_dep "$archive_owner" || fail "Depends lacks $archive_owner (libarchive, loaded by kivo_updater)"
# The package ships a logrotate configuration: the tool that reads it comes with it.
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "$recommends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qx logrotate ||
  fail "Recommends lacks logrotate: $recommends"

# Each unit starts a program of the package.
for unit in "$work"/root/lib/systemd/system/*.service; do
  exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  [ -x "$work/root$exec_path" ] || fail "$(basename "$unit") starts $exec_path, not in the package"
done

# Maintainer scripts: valid shell; units handled through deb-systemd-helper and deb-systemd-invoke
# as debhelper's scripts do (systemctl only for daemon-reload); only postrm removes files.
for script in "$work"/control/{preinst,postinst,prerm,postrm}; do
  [ -e "$script" ] || continue
  sh -n "$script" || fail "$(basename "$script") is not valid shell"
  if grep -v '^[[:space:]]*#' "$script" | grep 'systemctl' | grep -qv 'daemon-reload'; then
    fail "$(basename "$script") calls systemctl for more than daemon-reload"
  fi
  if [ "$(basename "$script")" != postrm ] &&
    grep -v '^[[:space:]]*#' "$script" | grep -Eq '(^|[^[:alnum:]_-])rm |/etc|/var'; then
    fail "$(basename "$script") touches files: $(cat "$script")"
  fi
done
grep -q 'deb-systemd-helper enable kivo_updater.service' "$work/control/postinst" ||
  fail "postinst does not enable kivo_updater.service (and with it the alias tarnis.service)"
# A first installation, run with a stand-in deb-systemd-helper that answers as the real one does
# for units it has no state of (was-enabled true, debian-installed false): kivo_multiple.service
# is not enabled, kivo_updater.service is.
mkdir -p "$work/helper"
cat >"$work/helper/deb-systemd-helper" <<'EOF'
#!/bin/sh
[ "$1" = --quiet ] && shift
echo "$*" >>"$HELPER_LOG"
case $1 in was-enabled) exit 0 ;; debian-installed) exit 1 ;; esac
exit 0
EOF
chmod +x "$work/helper/deb-systemd-helper"
HELPER_LOG=$work/helper.log PATH=$work/helper:$PATH DPKG_ROOT=$work/none \
  sh "$work/control/postinst" configure "" || fail "postinst configure failed"
grep -qx 'enable kivo_updater.service' "$work/helper.log" ||
  fail "first install: $(cat "$work/helper.log")"
if grep -q 'enable kivo_multiple.service' "$work/helper.log"; then
  fail "a first installation enables kivo_multiple.service: $(cat "$work/helper.log")"
fi
[ "$(cat "$work/control/conffiles")" = /etc/logrotate.d/kivo ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"

# Purge, run on a copy of a node's files: the daemon's settings, state, log, lock and store under
# /etc/kivo/kivo_updater go; an installed app's files and other programs' files stay. Removal and
# upgrade leave everything.
node=$work/node
conf=$node/etc/kivo/kivo_updater
mkdir -p "$conf/packages/web/1.0" "$conf/preserve/web/relative" "$node/etc/kivo/kivo_monitor" \
  "$node/opt/web" "$node/var/lib/kivo_multiple"
for f in server.json apps.json tasks.json kivo_updater.log kivo_updater.log.1 \
  kivo_updater.log.2.gz kivo_updater.lock package_path apps.json.tmp.12.1 packages/web/1.0/x.deb \
  received_tasks.json task_work.json task_attempts.json rollback.json preserve/web/owner.json; do
  echo x >"$conf/$f"
done
echo x >"$node/etc/kivo/kivo_monitor/node_info.json"
echo x >"$node/opt/web/app"
echo x >"$node/var/lib/kivo_multiple/debug.log"
for action in remove upgrade; do
  DPKG_ROOT=$node sh "$work/control/postrm" "$action" || fail "postrm $action failed"
done
[ -e "$conf/server.json" ] || fail "postrm remove removed server.json"
# With an app installed (its file list in the store) the purge keeps what records its files and
# says where they are and what to do; once the apps are gone it removes the rest.
echo /opt/web/app >"$conf/packages/web/1.0/file_list.txt"
said=$(DPKG_ROOT=$node sh "$work/control/postrm" purge 2>&1) || fail "postrm purge failed"
for kept in packages/web/1.0/file_list.txt apps.json preserve/web/owner.json; do
  [ -e "$conf/$kept" ] || fail "purge with an app installed removed $kept"
done
for gone in server.json tasks.json kivo_updater.log kivo_updater.lock; do
  [ ! -e "$conf/$gone" ] || fail "purge with an app installed left $gone"
done
echo "$said" | grep -q "are still on this node" || fail "purge did not say the store is kept: $said"
echo "$said" | grep -q "$conf/packages/APP/VERSION/file_list.txt" ||
  fail "purge did not say how to remove the apps: $said"
rm "$conf/packages/web/1.0/file_list.txt"
said=$(DPKG_ROOT=$node sh "$work/control/postrm" purge 2>&1) || fail "postrm purge failed"
[ -z "$said" ] || fail "purge without apps said: $said"
[ ! -e "$conf" ] || fail "purge left: $(find "$conf")"
[ -e "$node/etc/kivo/kivo_monitor/node_info.json" ] || fail "purge removed another program's file"
[ -e "$node/opt/web/app" ] || fail "purge removed an installed app's file"
[ ! -e "$node/var/lib/kivo_multiple" ] || fail "purge left kivo_multiple's directory"

# The logrotate configuration as logrotate reads it (a dry run).
if command -v logrotate >/dev/null; then
  out=$(logrotate -d "$work/root/etc/logrotate.d/kivo" 2>&1) || fail "logrotate -d: $out"
  if echo "$out" | grep -qi 'error'; then
    fail "logrotate: $out"
  fi
  echo "$out" | grep -q 'kivo_updater.log' || fail "logrotate does not see kivo_updater.log"
else
  echo "logrotate missing: its configuration is not checked"
fi
echo "package checks passed"
