#!/usr/bin/env bash
# systemd-analyze verify over the units, with ExecStart pointed at the programs of the build tree.
# Exits 77 (skipped) when systemd-analyze is missing or cannot run here.
# Usage: units_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed"
  exit 77
fi
printf '[Service]\nExecStart=/bin/true\n' >"$work/kivo_probe.service"
if ! probe=$(systemd-analyze verify "$work/kivo_probe.service" 2>&1); then
  echo "SKIP: systemd-analyze cannot run here: $probe"
  exit 77
fi

sed "s|^ExecStart=/usr/sbin/|ExecStart=$build/updater/|" \
  "$src/packaging/systemd/kivo_updater.service" >"$work/kivo_updater.service"
sed "s|^ExecStart=/usr/sbin/|ExecStart=$build/multiple/|" \
  "$src/packaging/systemd/kivo_multiple.service" >"$work/kivo_multiple.service"
status=0
out=$(systemd-analyze verify "$work/kivo_updater.service" "$work/kivo_multiple.service" 2>&1) ||
  status=$?
# Any remark about our units (an unknown or misspelt setting is only a warning) fails the test.
if [ "$status" -ne 0 ] || echo "$out" | grep -q kivo_; then
  echo "FAIL: systemd-analyze verify (status $status):" >&2
  echo "$out" >&2
  exit 1
fi

# The units' hardening, as systemd scores it: below 7 for the updater (its control scripts install
# anywhere), below 5 for the dialer.
for limit in kivo_updater:7 kivo_multiple:5; do
  unit=${limit%%:*}
  line=$(systemd-analyze security --offline=yes "$src/packaging/systemd/$unit.service" 2>&1 |
    grep 'Overall exposure level') || { echo "FAIL: systemd-analyze security $unit" >&2; exit 1; }
  score=$(echo "$line" | sed 's/.*: \([0-9.]*\) .*/\1/')
  if ! awk -v s="$score" -v l="${limit#*:}" 'BEGIN { exit !(s < l) }'; then
    echo "FAIL: $unit.service exposure $score, not below ${limit#*:}" >&2
    exit 1
  fi
done

# The alias: enabling the unit, as postinst does, makes tarnis.service (the unit a self-update
# restarts) a name of kivo_updater.service.
mkdir -p "$work/root/lib/systemd/system" "$work/root/etc/systemd/system"
cp "$src/packaging/systemd/kivo_updater.service" "$work/root/lib/systemd/system/"
if ! out=$(systemctl --root="$work/root" enable kivo_updater.service 2>&1); then
  echo "FAIL: systemctl --root enable: $out" >&2
  exit 1
fi
alias_link=$work/root/etc/systemd/system/tarnis.service
if [ "$(readlink "$alias_link")" != /lib/systemd/system/kivo_updater.service ]; then
  echo "FAIL: tarnis.service is not an alias of kivo_updater.service: $(ls -l "$alias_link" 2>&1)" >&2
  exit 1
fi
echo "units verified"
