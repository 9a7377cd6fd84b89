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

# Files: the programs, the units, the reference tools and the README; no server.json, no key,
# nothing under /etc.
expected=(
  ./lib/systemd/system/kivo_multiple.service
  ./lib/systemd/system/kivo_updater.service
  ./usr/sbin/kivo_multiple
  ./usr/sbin/kivo_updater
  ./usr/share/doc/kivo/README.md
  ./usr/share/kivo/tools/kivo_server.py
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

# Each unit starts a program of the package.
for unit in "$work"/root/lib/systemd/system/*.service; do
  exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  [ -x "$work/root$exec_path" ] || fail "$(basename "$unit") starts $exec_path, not in the package"
done

# Maintainer scripts: valid shell, and none removes anything or touches /etc or /var.
for script in "$work"/control/{preinst,postinst,prerm,postrm}; do
  [ -e "$script" ] || continue
  sh -n "$script" || fail "$(basename "$script") is not valid shell"
  if grep -v '^[[:space:]]*#' "$script" | grep -Eq '(^|[^[:alnum:]_-])rm |/etc|/var'; then
    fail "$(basename "$script") touches files: $(cat "$script")"
  fi
done
if [ -e "$work/control/conffiles" ]; then
  fail "the package claims conffiles: $(cat "$work/control/conffiles")"
fi
echo "package checks passed"
