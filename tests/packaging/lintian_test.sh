#!/usr/bin/env bash
# lintian over the Debian package made by cpack from the build tree's install step: no error.
# Exits 77 (skipped) when lintian is missing (scripts/install-deps installs it).
# Usage: lintian_test.sh CPACK BUILD_DIR [plain|sanitized]
set -euo pipefail
cpack=$1
build=$2
kind=${3:-plain}
if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack did not build the package" >&2
  exit 1
fi
deb=$(ls "$work"/out/kivo_*.deb)
# lintian with informational tags: every tag fails the test but those known and kept, each for its
# reason: the log's own texts keep their spelling ("deamon", "geting", "reseting"); the system
# packages are read from dpkg's status file by design; the units are systemd's only.
out=$(lintian -I --tag-display-limit 0 "$deb" 2>&1) || true
echo "$out"
kept='spelling-error-in-binary (deamon daemon|geting getting|reseting resetting) |'
kept+='uses-dpkg-database-directly \[usr/sbin/kivo_updater\]|'
kept+='package-supports-alternative-init-but-no-init.d-script '
# A sanitizer build has no checked buffer functions (the sanitizer checks the buffers itself).
if [ "$kind" = sanitized ]; then
  kept+='|hardening-no-fortify-functions '
fi
if echo "$out" | grep -E '^[EWIXP]: ' | grep -Ev ": kivo: ($kept)" | grep -q .; then
  echo "FAIL: lintian -I reports tags beyond those kept" >&2
  exit 1
fi
echo "lintian -I: no tags beyond those kept"
