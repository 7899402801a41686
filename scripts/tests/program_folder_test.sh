#!/usr/bin/env bash
# The run's program folder: what the client writes into it stays out of the
# build's folder, what it reads comes from there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../lib/program_folder.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bin="$work/bin"
mkdir -p "$bin/log" "$bin/cache" "$bin/resources/LmClient" "$bin/html"
printf 'program' >"$bin/LmClient"
printf 'library' >"$bin/libSonrex.so"
printf '<SOUI/>' >"$bin/resources/LmClient/whiteboard.xml"
printf '<html>' >"$bin/html/LmChat.html"
printf '{"url":"build"}' >"$bin/config.json"
printf 'build log\n' >"$bin/log/websocket.log"
printf 'build lesson log' >"$bin/13800000001.json"

app="$work/run/app"
make_program_folder "$bin" "$app"
for f in LmClient libSonrex.so resources/LmClient/whiteboard.xml html/LmChat.html; do
  [ -f "$app/$f" ] || fail "$f is missing from the program folder"
  cmp -s "$bin/$f" "$app/$f" || fail "$f differs from the build's"
done
[ "$(stat -c %i "$bin/LmClient")" = "$(stat -c %i "$app/LmClient")" ] || fail "the program is not linked"

# As the run and the client write: truncating writes and appends.
printf '{"url":"run"}' >"$app/config.json"
mkdir -p "$app/log"
printf 'run log\n' >>"$app/log/websocket.log"
printf 'run lesson log' >"$app/13800000001.json"
[ "$(cat "$bin/config.json")" = '{"url":"build"}' ] || fail "config.json was written into the build's folder"
[ "$(cat "$bin/log/websocket.log")" = 'build log' ] || fail "the log was written into the build's folder"
[ "$(cat "$bin/13800000001.json")" = 'build lesson log' ] || fail "the lesson log was written into the build's folder"
[ "$(cat "$app/log/websocket.log")" = 'run log' ] || fail "the run's log holds the build's"

# A second run starts from a fresh folder.
make_program_folder "$bin" "$app"
[ ! -e "$app/config.json" ] || fail "the last run's config.json stayed"
echo "program folder: ok"
