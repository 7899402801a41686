# The demo student of scripts/run as a second LmClient, the way the
# two-client lesson tests hold a lesson (client/app/tests/lesson_machine.h):
# an Xvfb, a program folder, data, runtime and home folders and a PID
# namespace of its own, signed in and led into the lesson by keyboard and
# pointer with xdotool. Sourced by scripts/run after its helpers (note, warn,
# until_true, ctl, pixels_of...) and variables (root, bin, out, work, base,
# lesson, channel, own_display, seconds, screen).

sdir="$out/student"
student_display=""
teacher_sound=0    # the teacher's sound goes through the run's own daemon
private_pulse=""
# Where the lesson tests find the classroom's controls (classroom_positions.h).
start_lesson_at="1795 306"
slides_tab_at="55 56"
chat_input_at="1755 1045"
teacher_stroke="300 300 700 300"
student_stroke="300 700 700 700"
far_panel="1595 230 1755 330"
tool_bar="0 1032 1590 1080"
colour_swatch="100 1041 140 1071"

# on_student COMMAND...: COMMAND against the student's X server.
on_student() { DISPLAY="$student_display" "$@"; }

# box_count X0 Y0 X1 Y1 TEST: how many pixels of the box on $DISPLAY pass
# TEST, a JavaScript expression of r, g and b.
box_count() {
  ffmpeg -loglevel error -f x11grab -video_size "$geometry" -i "$DISPLAY" -frames:v 1 \
      -f rawvideo -pix_fmt rgb24 - 2>/dev/null | BOX="$1 $2 $3 $4" TEST="$5" WIDTH="${geometry%x*}" node -e '
    const [x0, y0, x1, y1] = process.env.BOX.split(" ").map(Number);
    const width = Number(process.env.WIDTH);
    const pass = new Function("r", "g", "b", `return ${process.env.TEST};`);
    const chunks = [];
    process.stdin.on("data", (c) => chunks.push(c));
    process.stdin.on("end", () => {
      const px = Buffer.concat(chunks);
      let hit = 0;
      for (let y = y0; y < y1; ++y)
        for (let x = x0; x < x1; ++x) {
          const i = (y * width + x) * 3;
          if (i + 2 < px.length && pass(px[i], px[i + 1], px[i + 2])) ++hit;
        }
      console.log(hit);
    });'
}
# The board's tools show once the lesson runs: the bar below the board (the
# student's is there before, with a notice in place of the tools) and its
# black colour swatch.
lesson_running() {
  set -- $tool_bar
  [ "$(box_count "$@" 'r === 0xf7 && g === 0xf7 && b === 0xf7')" -gt $(( ($3 - $1) * ($4 - $2) / 2 )) ] || return 1
  set -- $colour_swatch
  [ "$(box_count "$@" 'r < 30 && g < 30 && b < 30')" -gt 200 ]
}
# ink_along X0 Y Y1...: dark pixels along a horizontal stroke (within 4 px),
# at every tenth of its length.
ink_along() {
  local x0=$1 y=$2 x1=$3 i x
  for i in 0 1 2 3 4 5 6 7 8 9 10; do
    x=$(( x0 + (x1 - x0) * i / 10 ))
    [ "$(box_count $(( x - 4 )) $(( y - 4 )) $(( x + 5 )) $(( y + 5 )) 'r < 90 && g < 90 && b < 90')" -gt 0 ] || return 1
  done
}
# drag X0 Y0 X1 Y1: a press, moves in 20-pixel steps, a release.
drag() {
  local x0=$1 y0=$2 x1=$3 y1=$4 steps i args=()
  steps=$(( (x1 - x0) / 20 ))
  args=(mousemove --sync "$x0" "$y0" mousedown 1)
  for (( i = 1; i <= steps; i++ )); do
    args+=(mousemove --sync $(( x0 + (x1 - x0) * i / steps )) $(( y0 + (y1 - y0) * i / steps )) sleep 0.02)
  done
  args+=(mouseup 1)
  xdotool "${args[@]}"
}
click_in() { xdotool mousemove --sync --window "$1" "$2" "$3" click 1; }
# in_room MOBILE: the stand-in has that user's socket in the lesson's room.
in_room() {
  ctl GET socket/clients | MOBILE="$1" ROOM="lesson:$lesson" node -e '
    let t = ""; process.stdin.on("data", (d) => t += d); process.stdin.on("end", () => {
      const clients = (JSON.parse(t || "{}").clients || []);
      process.exit(clients.some((c) => (c.query || {}).mobile === process.env.MOBILE &&
                                        (c.rooms || []).includes(process.env.ROOM)) ? 0 : 1);
    });'
}
# The student's picture in the teacher's far panel: on the peer-connection
# path the synthetic camera's grey with its bright bar, on the SDK path the
# colour bars of its test source (yellow, cyan and magenta among them). On a
# person's screen the panel is not at the run's positions: there the SDK's
# log says the teacher decoded the student's pictures.
far_picture_seen() {
  set -- $far_panel
  if [ "$own_display" != "1" ]; then
    grep -qE "\[engine\] uid 800000002 audio decoded [0-9]+ played [0-9]+ video decoded [1-9]" \
      "$out/local/Orvex/LmClient/orvexsdk.log" 2>/dev/null
  elif [ "$channel" = "tavira" ]; then
    [ "$(box_count "$@" 'r > 110 && r < 150 && Math.abs(r - g) < 10 && Math.abs(r - b) < 10')" -gt 3000 ] &&
      [ "$(box_count "$@" 'r > 225 && g > 225 && b > 225')" -gt 50 ]
  else
    [ "$(box_count "$@" 'r > 140 && g > 140 && b < 80')" -gt 300 ] &&
      [ "$(box_count "$@" 'r < 80 && g > 140 && b > 140')" -gt 300 ] &&
      [ "$(box_count "$@" 'r > 140 && g < 80 && b > 140')" -gt 300 ]
  fi
}

# The SDK path's stand-ins (testing/rtc) on 127.0.0.121-123; each client
# finds them through orvexsdk.json in its working folder and the ORVEXRTC_*
# settings, as in client/app/tests/e2e_lesson_orvex_test.cpp.
start_rtc_standins() {
  local rtc="$root/testing/rtc" logs="$out/rtc" port relay_port lookup_port lookups i
  mkdir -p "$logs"
  rtc_ready() { sed -n '1s/.*"port": *\([0-9]*\).*/\1/p' "$1" 2>/dev/null; }
  rtc_up() { [ -n "$(rtc_ready "$1")" ]; }
  # Each reads its standard input from a pipe of this script: it leaves when the run does.
  exec 6> >(exec python3 -u "$rtc/report_server.py" --address 127.0.0.121 --port 0 >"$logs/report.jsonl" 2>&1)
  rtc_pids+=($!)
  exec 7> >(exec python3 -u "$rtc/relay_server.py" --address 127.0.0.122 --port 0 >"$logs/relay.jsonl" 2>&1)
  rtc_pids+=($!)
  until_true 30 rtc_up "$logs/relay.jsonl" || { warn "the relay stand-in did not start"; return 1; }
  relay_port="$(rtc_ready "$logs/relay.jsonl")"
  exec 8> >(exec python3 -u "$rtc/lookup_server.py" --address 127.0.0.123 --port 0 \
    --media "127.0.0.122:$relay_port" >"$logs/lookup.jsonl" 2>&1)
  rtc_pids+=($!)
  until_true 30 rtc_up "$logs/lookup.jsonl" || { warn "the lookup stand-in did not start"; return 1; }
  until_true 30 rtc_up "$logs/report.jsonl" || { warn "the report stand-in did not start"; return 1; }
  lookup_port="$(rtc_ready "$logs/lookup.jsonl")"
  port="$(rtc_ready "$logs/report.jsonl")"
  lookups="::1"
  for i in 1 2 3 4 5 6 7 8; do lookups+=",127.0.0.123"; done
  export ORVEXRTC_REPORT_SERVERS="127.0.0.121:$port" ORVEXRTC_REPORT_HOST=
  export ORVEXRTC_ULNO_BUILTIN="$lookups" ORVEXRTC_ULNO_HOST=
  export ORVEXRTC_ICE_BUILTIN=127.0.0.128,127.0.0.128,127.0.0.128,127.0.0.128
  # Policy and recording: nothing answers there.
  export ORVEXRTC_POLICY_ADDRESS=127.0.0.129:9 ORVEXRTC_POLICY_HOST=
  export ORVEXRTC_RECORDING_ADDRESS=127.0.0.129:9 ORVEXRTC_RECORDING_HOST=
  sdk_overrides="{\"rtc.channel_mode\":0,\"rtc.ulno_list\":[\"127.0.0.123\"],\"rtc.ulno_port\":$lookup_port}"
  printf '%s\n' "$sdk_overrides" >"$out/orvexsdk.json"
  # For a client started by hand beside the run (the README's recipe).
  local name
  for name in ${!ORVEXRTC_@}; do printf "export %s='%s'\n" "$name" "${!name}"; done >"$out/rtc.env"
  ctl POST socket/audio-channel "{\"lessonUID\":\"$lesson\",\"name\":\"orvex\"}" >/dev/null
  note "the lesson's audio channel is orvex: the SDK's stand-ins at 127.0.0.121-123 (logs: $logs)"
}

# A private PulseAudio daemon (scripts/pulse.sh) with a null sink for each
# mouth and ear; the student's microphone is the monitor of its mouth, where
# a spoken sentence plays over and over. Without a display the teacher's
# sound goes there too (its ear is recorded); with one, the person's own.
prepare_lesson_media() {
  local outer_server="${PULSE_SERVER-}" outer_config="${PULSE_CLIENTCONFIG-}" had_server="${PULSE_SERVER+1}" \
    had_config="${PULSE_CLIENTCONFIG+1}" sink
  pulse_start >/dev/null
  if [ -z "${PULSE_SERVER:-}" ]; then
    warn "no PulseAudio daemon could be started: the lesson carries no sound"
  else
    private_pulse="$PULSE_SERVER"
    for sink in student_mouth student_ear teacher_mouth teacher_ear; do
      pactl load-module module-null-sink sink_name="$sink" >/dev/null
    done
    espeak-ng -s 140 -w "$work/sentence.wav" \
      "Hello teacher. This is the demo student. I can see the whiteboard, and I am ready for the lesson." &&
      ffmpeg -loglevel error -y -i "$work/sentence.wav" -af apad=pad_dur=1 "$work/sentence-pause.wav" </dev/null &&
      ffmpeg -loglevel error -y -stream_loop -1 -i "$work/sentence-pause.wav" -t $(( seconds + 300 )) \
        "$work/voice.wav" </dev/null || warn "the student's sentence could not be made"
    if [ -s "$work/voice.wav" ]; then
      paplay -d student_mouth "$work/voice.wav" 3>&- &
      voice_pid=$!
      note "the student's microphone says: \"Hello teacher. This is the demo student...\" (espeak-ng, over and over)"
    fi
  fi
  if [ "$own_display" = "1" ] && [ -n "$private_pulse" ]; then
    teacher_sound=1
    export PULSE_SINK=teacher_ear PULSE_SOURCE=teacher_mouth.monitor
  else
    # The person's own sound server, as before the run's daemon.
    if [ -n "$had_server" ]; then export PULSE_SERVER="$outer_server"; else unset PULSE_SERVER; fi
    if [ -n "$had_config" ]; then export PULSE_CLIENTCONFIG="$outer_config"; else unset PULSE_CLIENTCONFIG; fi
  fi
  # The peer library's state (peers, ICE, far media) as of its last event.
  export TANDEMA_DEBUG_STATE="$out/tandema-state.json"
  if [ "$channel" = "orvex" ]; then
    start_rtc_standins || return 1
    if [ "$own_display" = "1" ]; then
      # The engine's own test pattern and a silent microphone for the teacher.
      printf '%s\n' '{"microphones":[{"id":"mic","name":"Teacher Microphone","tone_hz":0}],"cameras":[{"id":"/dev/video-teacher","name":"Teacher Camera","source":"videotestsrc is-live=true pattern=ball"}],"recording_device":"mic","camera":"/dev/video-teacher","playout":"pulse"}' \
        >"$out/engine.json"
      export ORVEX_ENGINE_CONFIG="$out/engine.json"
    fi
  fi
}

# The student's folders and client, started beside the teacher's.
start_student() {
  . "$root/scripts/lib/program_folder.sh"
  make_program_folder "$bin" "$sdir/app"
  mkdir -p "$sdir/appdata/TaviraData" "$sdir/local" "$sdir/home" "$sdir/runtime" "$sdir/config" "$sdir/data" \
    "$sdir/cache"
  chmod 700 "$sdir/runtime"
  printf '{"url":"%s","audiochannel":["orvex","tavira"],"level":2,"direct":0}\n' "$base" >"$sdir/app/config.json"
  Xvfb -displayfd 5 -r -screen 0 "$screen" -nolisten tcp 5>"$work/student-display" >"$work/student-xvfb.out" 2>&1 3>&- &
  student_xvfb_pid=$!
  if ! until_true 30 test -s "$work/student-display"; then
    warn "the student's Xvfb did not start"
    return 1
  fi
  student_display=":$(head -n1 "$work/student-display")"
  local media=()
  if [ "$channel" = "orvex" ]; then
    [ -n "${sdk_overrides:-}" ] && printf '%s\n' "$sdk_overrides" >"$sdir/orvexsdk.json"
    # The engine's device file: its microphone captures the sentence's sink
    # (a 660 Hz tone without the private daemon); its camera is the engine's
    # chain over a test source.
    local microphone='"tone_hz":660'
    [ -n "$private_pulse" ] && microphone='"source":"student_mouth.monitor"'
    printf '%s\n' '{"microphones":[{"id":"mic","name":"Student Microphone",'"$microphone"'}],"cameras":[{"id":"/dev/video-student","name":"Student Camera","source":"videotestsrc is-live=true pattern=smpte"}],"recording_device":"mic","camera":"/dev/video-student","playout":"pulse"}' \
      >"$sdir/engine.json"
    media+=("ORVEX_ENGINE_CONFIG=$sdir/engine.json")
  fi
  [ -n "$private_pulse" ] && media+=("PULSE_SERVER=$private_pulse" "PULSE_SINK=student_ear"
    "PULSE_SOURCE=student_mouth.monitor")
  : >"$sdir/client.log"
  env -u TANDEMA_DEVICES -u ORVEX_ENGINE_CONFIG -u PULSE_SINK -u PULSE_SOURCE -u PULSE_SERVER \
    DISPLAY="$student_display" APPDATA="$sdir/appdata" LOCALAPPDATA="$sdir/local" HOME="$sdir/home" \
    XDG_RUNTIME_DIR="$sdir/runtime" XDG_CONFIG_HOME="$sdir/config" XDG_DATA_HOME="$sdir/data" \
    XDG_CACHE_HOME="$sdir/cache" TANDEMA_SYNTHETIC_MEDIA=camera TANDEMA_DEBUG_STATE="$sdir/tandema-state.json" \
    "${media[@]}" unshare --pid --fork --kill-child --mount-proc "$sdir/app/LmClient" \
    >>"$sdir/client.log" 2>&1 3>&- 4>&- 6>&- 7>&- 8>&- &
  student_pid=$!
  note "the demo student's LmClient started on $student_display (its folders and log: $sdir)"
}

stop_student() {
  [ -n "$student_pid" ] || return 0
  # unshare --fork ignores SIGTERM while it waits for its child; SIGKILL
  # ends it, and with --kill-child the namespace's processes with it.
  kill -KILL "$student_pid" 2>/dev/null || true
  wait "$student_pid" 2>/dev/null || true
  student_pid=""
  [ -n "$student_xvfb_pid" ] && kill "$student_xvfb_pid" 2>/dev/null || true
  wait "$student_xvfb_pid" 2>/dev/null || true
  student_xvfb_pid=""
}

# The student signs in through the page and enters the lesson, as a person
# would; false with a warning at the step that did not happen.
student_enters() {
  local main
  student_running || { warn "the student's client is not running (see $sdir/client.log)"; return 1; }
  until_true 120 eval 'main="$(on_student visible_window "^Tavira ")"; [ -n "$main" ]' ||
    { warn "the student's main window did not show"; return 1; }
  until_true 120 on_student painted || { warn "the student's sign-in page was not painted"; return 1; }
  # Keys reach the page only once its first load has ended.
  until_true 60 grep -q "first load ended" "$sdir/client.log" || { warn "the student's page did not load"; return 1; }
  on_student xdotool mousemove --sync --window "$main" 640 55 click 1
  on_student xdotool type --delay 60 "$student_mobile"
  on_student xdotool key --delay 300 Tab
  on_student xdotool type --delay 60 "$student_password"
  on_student xdotool key Return
  # A student's lesson list takes the focus at once; the sign-in fields'
  # border is gone with the page.
  until_true 60 eval '[ "$(on_student pixels_of 153,187,187)" -eq 0 ] && on_student focus_ring' ||
    { warn "the student's lesson list did not show"; return 1; }
  note "the demo student signed in through the page"
  on_student xdotool key Return
  until_true 60 in_room "$student_mobile" || { warn "the student did not join the lesson's room"; return 1; }
  until_true 30 eval '[ -n "$(on_student visible_window "^课堂$")" ]' || { warn "the student's classroom did not show"; return 1; }
  note "the demo student joined the lesson ($lesson)"
}

# The teacher's log has the student's arrival (its socket thread logs it
# once handed to the UI thread) and, on the peer-connection path, after it
# the student's joining of the call: a click on the start button now comes
# after both.
student_arrived() {
  local rest
  rest="$(sed -n "/onUserConnect $student_mobile:.* inserted/,\$p" "$app/log/websocket.log" 2>/dev/null)"
  [ -n "$rest" ] || return 1
  [ "$channel" = orvex ] || grep -q onWebRTCUserJoinRoom <<<"$rest"
}

# The chat line TEXT typed into the classroom ROOM's input on $DISPLAY and sent.
say_in_chat() {
  set -- "$1" $chat_input_at "$2"
  click_in "$1" "$2" "$3"
  xdotool type --delay 40 "$4"
  xdotool key Return
}

# The lesson with the student: in, started, a stroke and a chat line from each
# side, the far picture, the far voice recorded.
hold_lesson_with_student() {
  local teacher_room student_room level
  student_enters || return 1
  student_room="$(on_student visible_window '^课堂$')"
  teacher_room="$(visible_window '^课堂$')"
  if [ "$sign_in" = "1" ] && [ -n "$teacher_room" ]; then
    # The teacher starts once the student's arrival (and, on the
    # peer-connection path, its joining of the call) is in the teacher's log.
    if ! until_true 60 student_arrived; then
      warn "the teacher did not hear of the student"
      return 1
    fi
    note "the teacher's classroom shows the student arrived"
    # The classroom is maximised (animated) before its controls are where they belong.
    until_true 30 eval '[ "$(xdotool getwindowgeometry "$teacher_room" | sed -n "s/.*Geometry: //p")" = "${geometry}" ]' || true
    click_in "$teacher_room" $start_lesson_at
    if until_true 60 lesson_running && until_true 60 on_student lesson_running; then
      note "the teacher pressed \"开始上课\": the lesson runs on both sides"
    else
      warn "the lesson did not start on both sides"
    fi
    # The slides' board (the student follows it) and the teacher's stroke.
    click_in "$teacher_room" $slides_tab_at
    sleep 1
    set -- $teacher_stroke
    drag "$@"
    if until_true 30 on_student ink_along "$1" "$2" "$3"; then
      note "the teacher's stroke shows on the student's board"
    else
      warn "the teacher's stroke did not reach the student's board"
    fi
    say_in_chat "$teacher_room" "Hello, Demo Student!"
    note "the teacher said \"Hello, Demo Student!\" in the chat"
  else
    note "waiting up to $seconds s for the teacher to press \"开始上课\""
    until_true "$seconds" on_student lesson_running || { warn "the lesson was not started"; return 1; }
    note "the lesson runs"
    # What the student draws before the teacher has opened a board is its
    # own: the teacher's first board replaces it.
    note "waiting up to $seconds s for the teacher to open a board (\"幻灯片\" or \"草稿板\")"
    until_true "$seconds" grep -q 'handleMessage->42\["whiteboard data",\[0,0,-1,"!load-slides"' \
      "$sdir/app/log/websocket.log" || { warn "the teacher opened no board"; return 1; }
  fi
  set -- $student_stroke
  on_student drag "$@"
  if [ "$own_display" != "1" ]; then
    note "the demo student drew a stroke"
  elif until_true 30 ink_along "$1" "$2" "$3"; then
    note "the demo student's stroke shows on the teacher's board"
  else
    warn "the student's stroke did not reach the teacher's board"
  fi
  on_student say_in_chat "$student_room" "Hello, teacher! Can you hear me?"
  note "the demo student said \"Hello, teacher! Can you hear me?\" in the chat"

  if [ "$channel" = "tavira" ] && [ "$own_display" != "1" ]; then
    :  # neither the far panel nor a log to read
  elif until_true 60 far_picture_seen; then
    note "the student's picture reached the teacher ($channel path)"
  else
    warn "no picture of the student reached the teacher ($channel path)"
  fi
  if [ "$own_display" = "1" ]; then
    # The picture is drawn a moment after it is decoded; the window is shown.
    sleep 1
    screenshot "$out/classroom.png"
    note "the classroom with the student: $out/classroom.png"
    on_student screenshot "$out/student.png"
    note "the student's screen: $out/student.png"
  fi
  if [ "$teacher_sound" = "1" ]; then
    record_far_voice
  fi
  return 0
}

# 5 s of the teacher's playout (its null sink's monitor) as far-voice.wav,
# and its level in client.log.
record_far_voice() {
  PULSE_SERVER="$private_pulse" parec -d teacher_ear.monitor --rate 48000 --channels 1 --format s16le --raw \
    --latency-msec 20 2>/dev/null | head -c $(( 48000 * 2 * 5 )) >"$work/far-voice.raw" || true
  level="$(python3 - "$work/far-voice.raw" "$out/far-voice.wav" <<'PY'
import array, math, sys, wave
data = open(sys.argv[1], "rb").read()
samples = array.array("h", data[: len(data) // 2 * 2])
with wave.open(sys.argv[2], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(48000)
    w.writeframes(samples.tobytes())
if not samples:
    print("0 -inf 0.0 0")
    sys.exit()
peak = max(abs(s) for s in samples)
rms = math.sqrt(sum(s * s for s in samples) / len(samples))
# 50 ms blocks louder than -40 dBFS: the share of the time a voice sounds.
blocks = [samples[i:i + 2400] for i in range(0, len(samples), 2400)]
loud = sum(1 for b in blocks if math.sqrt(sum(s * s for s in b) / len(b)) > 32768 * 0.01)
db = 20 * math.log10(rms / 32768) if rms > 0 else float("-inf")
print(peak, "%.1f" % db, "%.1f" % (len(samples) / 48000), "%d" % (100 * loud // len(blocks)))
PY
)" || level=""
  set -- $level
  if [ $# -eq 4 ] && [ "$1" -ge 1000 ] && [ "$4" -ge 10 ]; then
    note "far voice heard: peak $1 of 32767, RMS $2 dBFS, sounding in $4% of $3 s ($out/far-voice.wav)"
  else
    warn "the far voice was not heard: ${level:-nothing recorded} (peak, RMS dBFS, seconds, % sounding; $out/far-voice.wav)"
  fi
}
