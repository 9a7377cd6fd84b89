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
# Errors fail the test; warnings and notes are shown.
out=$(lintian --tag-display-limit 0 "$deb" 2>&1) || true
echo "$out"
if echo "$out" | grep -q '^E: '; then
  echo "FAIL: lintian reports errors" >&2
  exit 1
fi
echo "lintian: no errors"
