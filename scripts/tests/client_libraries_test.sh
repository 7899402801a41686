#!/usr/bin/env bash
# client_libraries_test.sh BUILD_DIR: building LmClient, or a test that runs
# it, builds every library of ours the lesson opens at run time, so that
# scripts/run (which builds only the programs) has them all on a fresh clone.
# Reads the build's graph; builds nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The libraries the sources open by name; those the build makes are ours.
opened="$(grep -rhoE '"/?lib[A-Za-z0-9_]+\.so[.0-9]*"' --include=*.cpp --include=*.h --exclude-dir=tests \
  "$root"/client "$root"/rtcsdk "$root"/rtcwrapper "$root"/platform "$root"/recording "$root"/service \
  "$root"/webprocess | tr -d '"/' | sort -u)"
built="$(ninja -C "$build" -t targets all | sed -n 's|^bin/\(lib[^:]*\.so\): .*|\1|p' | sort -u)"
ours="$(comm -12 <(printf '%s\n' "$opened") <(printf '%s\n' "$built"))"
# A sanity check of the search itself: the recorders and the media engine.
for lib in libVidrex.so libSonrex.so libOrvexRTCEngine.so; do
  grep -qx "$lib" <<<"$ours" || fail "$lib is not among the libraries found opened and built: $ours"
done

targets=(LmClient client_app_tests e2e_lesson_tests e2e_lesson_orvex_tests)
ninja -C "$build" -t targets all | grep -q '^lesson_cut_tests:' && targets+=(lesson_cut_tests)
for target in "${targets[@]}"; do
  inputs="$(ninja -C "$build" -t inputs "$target")"
  for lib in $ours; do
    grep -qx "bin/$lib" <<<"$inputs" || fail "building $target does not build bin/$lib"
  done
done
echo "each of ${targets[*]} builds: $(tr '\n' ' ' <<<"$ours")"
