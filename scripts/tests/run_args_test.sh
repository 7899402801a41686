#!/usr/bin/env bash
# scripts/run's arguments: --help prints the usage and does nothing else; any
# other argument is refused with the usage before any work. The script runs
# from a copy beside an install step that only notes it was reached.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/scripts"
cp "$here/../run" "$work/scripts/run"
printf '#!/bin/sh\ntouch "%s/worked"\nexit 1\n' "$work" >"$work/scripts/install-deps"
chmod +x "$work/scripts/run" "$work/scripts/install-deps"

# args, expected exit, the stream that holds the usage
cases=(
  "--help|0|out"
  "-h|0|out"
  "--bogus|2|err"
  "help|2|err"
  "--help extra|2|err"
  "-h -h|2|err"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want stream <<<"$c"
  rm -f "$work/worked"
  status=0
  # shellcheck disable=SC2086
  BUILD_DIR="$work/build" "$work/scripts/run" $args >"$work/out" 2>"$work/err" </dev/null || status=$?
  [ "$status" = "$want" ] || fail "scripts/run $args: exit $status, not $want"
  grep -q '^usage: .*scripts/run' "$work/$stream" || fail "scripts/run $args: no usage on std$stream"
  grep -q 'RUN_AUDIO_CHANNEL=' "$work/$stream" || fail "scripts/run $args: the usage lacks the settings"
  [ ! -e "$work/worked" ] || fail "scripts/run $args: the install step ran"
  [ ! -e "$work/build" ] || fail "scripts/run $args: a build folder was made"
done
echo "ok"
