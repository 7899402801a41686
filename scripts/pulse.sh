#!/usr/bin/env bash
# One PulseAudio daemon for a test run: user mode, its own configuration (a
# null sink as the default sink, the native protocol on a socket in a
# temporary folder), no autospawn, no exit when idle.
# Sourced: pulse_start starts it and exports PULSE_SERVER (left unset when the
# daemon cannot run, so tests that need sound skip); pulse_stop ends it.
# Run directly, it runs one command beside a daemon: scripts/pulse.sh CMD [ARG...]

pulse_dir=""
pulse_pid=""

pulse_start() {
  if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
    echo "pulse: pulseaudio or pactl is missing; tests that need sound skip" >&2
    return 0
  fi
  pulse_dir="$(mktemp -d "${TMPDIR:-/tmp}/suite-pulse-XXXXXX")"
  cat >"$pulse_dir/daemon.pa" <<PA
load-module module-null-sink sink_name=suite_null
load-module module-native-protocol-unix socket=$pulse_dir/native auth-anonymous=1
set-default-sink suite_null
PA
  echo "autospawn = no" >"$pulse_dir/client.conf"
  # HOME and the runtime and state paths keep the daemon's files in the folder.
  env HOME="$pulse_dir" PULSE_RUNTIME_PATH="$pulse_dir/runtime" PULSE_STATE_PATH="$pulse_dir/state" \
    PULSE_CLIENTCONFIG="$pulse_dir/client.conf" \
    pulseaudio -n -F "$pulse_dir/daemon.pa" --daemonize=no --system=no --use-pid-file=no \
      --exit-idle-time=-1 --log-target="file:$pulse_dir/daemon.log" </dev/null >/dev/null 2>&1 &
  pulse_pid=$!
  export PULSE_SERVER="unix:$pulse_dir/native"
  export PULSE_CLIENTCONFIG="$pulse_dir/client.conf"
  local i
  for ((i = 0; i < 150; i++)); do
    if pactl info >/dev/null 2>&1; then
      # Every test of the run that needs sound shares the daemon, and its main
      # thread passes the streams' data between clients and sinks: on a busy
      # machine it runs at the real-time priority of its sinks' threads, where
      # that is allowed (the daemon itself keeps only a raised nice level).
      command -v chrt >/dev/null && chrt -r -p 5 "$pulse_pid" >/dev/null 2>&1 || true
      echo "pulse: daemon $pulse_pid with a null sink at $PULSE_SERVER"
      return 0
    fi
    kill -0 "$pulse_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "pulse: the daemon did not come up; tests that need sound skip" >&2
  cat "$pulse_dir/daemon.log" >&2 2>/dev/null || true
  pulse_stop
  unset PULSE_SERVER
}

pulse_stop() {
  if [ -n "$pulse_pid" ]; then
    kill "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
    pulse_pid=""
  fi
  if [ -n "$pulse_dir" ]; then
    rm -rf "$pulse_dir"
    pulse_dir=""
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  [ $# -gt 0 ] || { echo "usage: scripts/pulse.sh CMD [ARG...]" >&2; exit 2; }
  pulse_start
  trap pulse_stop EXIT
  "$@"
fi
