#!/usr/bin/env bash
# The systemd unit as systemd reads it: `systemd-analyze verify` without a word to say, with the
# build's relay in place of the installed one (the only path that differs before installing), and
# the notification settings the relay's readiness, reload, stop and watchdog rely on.
# With --self-test, a unit with a misspelt directive value and one without Type=notify must fail.
# Usage: unit_test.sh UNIT RELAY [--self-test]
set -euo pipefail
unit=$1
relay=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints why the unit at $1 is wrong, if it is; the relay replaces the installed path.
check() {
  local copy=$work/vrx-relay.service out
  sed "s|^ExecStart=/usr/bin/vrx-relay |ExecStart=$relay |" "$1" >"$copy"
  grep -q "^ExecStart=$relay " "$copy" || echo "no ExecStart=/usr/bin/vrx-relay ... line"
  if ! out=$(systemd-analyze verify --man=no "$copy" 2>&1) || [ -n "$out" ]; then
    echo "systemd-analyze verify: $out"
  fi
  for want in Type=notify NotifyAccess=main 'WatchdogSec=[1-9][0-9]*' 'ExecReload=.*'; do
    grep -qxE "$want" "$copy" || echo "no line $want"
  done
}

if [ "${3:-}" = --self-test ]; then
  failed=0
  sed 's/^Type=notify$/Type=notifyy/' "$unit" >"$work/typo.service"
  sed '/^Type=notify$/d' "$unit" >"$work/untyped.service"
  sed '/^WatchdogSec=/d' "$unit" >"$work/unwatched.service"
  for planted in typo untyped unwatched; do
    if [ -z "$(check "$work/$planted.service")" ]; then
      echo "unit_test: the $planted unit passed" >&2
      failed=1
    fi
  done
  [ $failed -eq 0 ] && echo "unit_test: self-test: every planted fault caught"
  exit $failed
fi

problems=$(check "$unit")
if [ -n "$problems" ]; then
  echo "$problems" >&2
  exit 1
fi
echo "unit_test: $unit verified clean"
