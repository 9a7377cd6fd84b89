#!/usr/bin/env bash
# lintian over the Debian package made by cpack from the build tree's install step: no error.
# Exits 77 (skipped) when lintian is missing (scripts/install-deps installs it).
# Usage: lintian_test.sh CPACK BUILD_DIR
set -euo pipefail
cpack=$1
build=$2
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
# Errors fail the test, and so do the tags of what an operator relies on: manual pages and the
# hardening of the programs. The rest is shown (the log's own texts keep their spelling).
out=$(lintian -I --tag-display-limit 0 "$deb" 2>&1) || true
echo "$out"
if echo "$out" | grep -Eq '^E: |no-manual-page|hardening-no-|manpage-has-'; then
  echo "FAIL: lintian reports errors, missing manual pages or hardening" >&2
  exit 1
fi
echo "lintian: no errors, manual pages and hardening in place"
