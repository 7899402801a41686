#!/usr/bin/env bash
# scripts/test's -R and -L reach ctest beside the settings it always gives;
# a bad argument stops it before the install. The script runs from a copy
# with stand-ins for the install, the sound server, cmake and ctest.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/out" >&2; exit 1; }

mkdir -p "$work/scripts" "$work/path"
cp "$here/../test" "$work/scripts/test"
printf '#!/bin/sh\necho install >>"%s/calls"\n' "$work" >"$work/scripts/install-deps"
printf 'pulse_start() { :; }\npulse_stop() { :; }\n' >"$work/scripts/pulse.sh"
printf '#!/bin/sh\necho "cmake $*" >>"%s/calls"\n' "$work" >"$work/path/cmake"
printf '#!/bin/sh\necho "ctest $*" >>"%s/calls"\n' "$work" >"$work/path/ctest"
chmod +x "$work/scripts/test" "$work/scripts/install-deps" "$work/path/cmake" "$work/path/ctest"

# run ARGS...: the exit status; the calls made are in $work/calls.
run() {
  rm -f "$work/calls"
  mkdir -p "$work/build"
  local status=0
  PATH="$work/path:$PATH" BUILD_DIR="$work/build" "$work/scripts/test" "$@" >"$work/out" 2>&1 </dev/null ||
    status=$?
  return "$status"
}
ctest_line() { grep '^ctest ' "$work/calls" || true; }

run || fail "scripts/test: exit $?"
[[ "$(ctest_line)" == *"--resource-spec-file "*" --output-on-failure --timeout 300" ]] ||
  fail "plain run: $(ctest_line)"
[[ "$(ctest_line)" != *" -R "* ]] || fail "plain run selects: $(ctest_line)"

run -R '^e2e_lesson\.' -L e2e || fail "scripts/test -R -L: exit $?"
[[ "$(ctest_line)" == *"--resource-spec-file "*" --timeout 300 -R ^e2e_lesson\. --no-tests=error -L e2e --no-tests=error" ]] ||
  fail "-R and -L: $(ctest_line)"

run --tsan -R race || fail "scripts/test --tsan -R: exit $?"
[[ "$(ctest_line)" == *"-L tsan --timeout 300 -R race --no-tests=error" ]] || fail "--tsan -R: $(ctest_line)"

for bad in "-R" "-L" "-R ''" "--bogus"; do
  status=0
  eval "run $bad" || status=$?
  [ "$status" = 2 ] || fail "scripts/test $bad: exit $status, not 2"
  grep -q '^usage: scripts/test .*-R REGEX' "$work/out" || fail "scripts/test $bad: no usage"
  [ ! -e "$work/calls" ] || fail "scripts/test $bad: work was done: $(cat "$work/calls")"
done
echo "ok"
