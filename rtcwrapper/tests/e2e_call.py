#!/usr/bin/python3
"""Two orvex_call_host programs in one call through the real wrapper, SDK and
media engine: the lookup, relay and report stand-ins on 127.0.0.111-119, an
X server of our own (Xvfb) for the views, and two null sinks on the
PulseAudio daemon of the test run (PULSE_SERVER) for the sound.

Checks, for each side: the join and then the far side's first picture; the
far side's tone in what its sink played; the colour bars, moving, in its
remote view on the screen; the far uid's decoded audio and video in its
orvexsdk.log; its reports (join, first frames, the peer, the counters, the
leave); the leave event and a clean exit. Exit 77 (skipped) without Xvfb,
ffmpeg, parec or a sound server.
"""
import argparse
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPORT_ADDRESS = "127.0.0.111"
RELAY_ADDRESS = "127.0.0.112"
LOOKUP_ADDRESS = "127.0.0.113"
NOWHERE = "127.0.0.119:9"  # policy and recording services: nothing answers there
APP_ID = "9d2c7a51e08b4f36a1c5d7e290b3f48c"
CHANNEL = "e2e-call"
VIEW_W, VIEW_H = 320, 240
RATE = 48000
# Bounds for a loaded machine under the sanitizers; reached only on failure.
JOIN_BOUND = 60
FIRST_VIDEO_AFTER_JOIN = 10
SHOW_BOUND = 60
LEAVE_EXIT_BOUND = 5
EXIT_BOUND = 60
REPORT_BOUND = 30
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


class Lines:
    """A child's stdout read on a thread of its own, as JSON lines kept with
    their arrival times, so the child never blocks on a full pipe."""

    def __init__(self, proc, name):
        self.proc, self.name = proc, name
        self.items, self.cond = [], threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                item = json.loads(raw)
            except ValueError:
                continue
            with self.cond:
                self.items.append((time.monotonic(), item))
                self.cond.notify_all()
        with self.cond:
            self.items.append((time.monotonic(), {"event": "<eof>"}))
            self.cond.notify_all()

    def wait(self, match, bound):
        """The first (time, item) that matches, or None after bound seconds."""
        end = time.monotonic() + bound
        with self.cond:
            while True:
                for at, item in self.items:
                    if match(item):
                        return at, item
                left = end - time.monotonic()
                if left <= 0 or any(i.get("event") == "<eof>" for _, i in self.items):
                    return None
                self.cond.wait(left)

    def all(self, match=lambda item: True):
        with self.cond:
            return [item for _, item in self.items if match(item)]


def start(args, name, **kw):
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)
    return proc, Lines(proc, name)


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1400x700x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    with os.fdopen(read_fd, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        proc.kill()
        proc.wait()
        return None, None
    return proc, ":" + number.decode().strip()


def goertzel(samples, freq):
    k = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2


def record_sink(sink, seconds):
    """`seconds` of the sink's monitor as mono samples."""
    want = int(RATE * seconds) * 2
    proc = subprocess.Popen(["parec", "-d", sink + ".monitor", "--rate", str(RATE), "--channels", "1",
                             "--format", "s16le", "--raw", "--latency-msec", "20"], stdout=subprocess.PIPE)
    data = b""
    try:
        while len(data) < want:
            chunk = proc.stdout.read(want - len(data))
            if not chunk:
                break
            data += chunk
    finally:
        proc.kill()
        proc.wait()
    return struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])


def tone_check(samples, far, own):
    """None when the far tone (within 5 Hz) stands out of the recording, else why not."""
    if len(samples) < RATE:
        return "only %d samples recorded" % len(samples)
    # Skip the first tenth: the stream's start may be silence.
    body = samples[len(samples) // 10:]
    far_power = max(goertzel(body, far + d) for d in (-5, 0, 5))
    others = {f: goertzel(body, f) for f in (own, 300, 550, 1000, 1500)}
    peak = max(abs(x) for x in body)
    if peak < 500:
        return "the sink played (near) silence: peak %d" % peak
    worst = max(others.values())
    if far_power < 20 * worst:
        return "far tone %d Hz power %.3g, strongest other %.3g (%s)" % (
            far, far_power, worst, {f: "%.3g" % p for f, p in others.items()})
    return None


def grab(display, x, y):
    """The view's rectangle as RGB rows, or None."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-video_size",
                          "%dx%d" % (VIEW_W, VIEW_H), "-i", "%s+%d,%d" % (display, x, y), "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True)
    return out.stdout if out.returncode == 0 and len(out.stdout) == VIEW_W * VIEW_H * 3 else None


def bars_check(rgb):
    """None when each bar's centre at half height has its colour, else why not."""
    for bar, want in enumerate(BARS):
        x = (2 * bar + 1) * VIEW_W // 16
        at = (VIEW_H // 2 * VIEW_W + x) * 3
        got = tuple(rgb[at:at + 3])
        if any(abs(g - w) > 40 for g, w in zip(got, want)):
            return "bar %d at x %d is %s" % (bar, x, got)
    return None


def wait_for_bars(display, rect, bound):
    end, why = time.monotonic() + bound, "nothing grabbed"
    while time.monotonic() < end:
        rgb = grab(display, rect[0], rect[1])
        if rgb is not None:
            why = bars_check(rgb)
            if why is None:
                return None
        time.sleep(0.2)
    return why


ENGINE_LINE = re.compile(r"\[engine\] uid (\d+) audio decoded (\d+) played (\d+) video decoded (\d+) rendered (\d+)")


def decoded_counts(log_path, uid):
    """The last (audio decoded, video decoded) the engine logged for uid."""
    last = None
    try:
        with open(log_path, errors="replace") as f:
            for line in f:
                m = ENGINE_LINE.search(line)
                if m and int(m.group(1)) == uid:
                    last = (int(m.group(2)), int(m.group(4)))
    except OSError:
        pass
    return last


class Side:
    def __init__(self, name, uid, tone, root, host, x, y):
        self.name, self.uid, self.tone, self.x, self.y = name, uid, tone, x, y
        self.folder = os.path.join(root, name)
        self.data = os.path.join(self.folder, "data")
        os.makedirs(self.data)
        self.sink = "e2e_call_%s_%d" % (name, os.getpid())
        self.host = host
        self.node = False  # through the self-windowed functions

    def log_path(self):
        return os.path.join(self.data, "Orvex", os.path.basename(self.host), "orvexsdk.log")

    def write_files(self, lookup_port):
        with open(os.path.join(self.folder, "orvexsdk.json"), "w") as f:
            json.dump({"rtc.channel_mode": 0, "rtc.ulno_list": [LOOKUP_ADDRESS], "rtc.ulno_port": lookup_port}, f)
        self.engine_file = os.path.join(self.folder, "engine.json")
        with open(self.engine_file, "w") as f:
            json.dump({"microphones": [{"id": "mic-" + self.name, "name": "Microphone " + self.name,
                                        "tone_hz": self.tone}],
                       "cameras": [{"id": "/dev/video-" + self.name, "name": "Camera " + self.name}],
                       "recording_device": "mic-" + self.name, "camera": "/dev/video-" + self.name,
                       "playout": "pulse"}, f)

    def start(self, display, report_port, seconds):
        env = dict(os.environ, DISPLAY=display, LOCALAPPDATA=self.data, ORVEX_ENGINE_CONFIG=self.engine_file,
                   PULSE_SINK=self.sink, ORVEXRTC_REPORT_SERVERS="%s:%d" % (REPORT_ADDRESS, report_port),
                   ORVEXRTC_REPORT_HOST="", ORVEXRTC_ULNO_HOST="",
                   ORVEXRTC_ULNO_BUILTIN=",".join(["::1"] + [LOOKUP_ADDRESS] * 8),
                   ORVEXRTC_ICE_BUILTIN=",".join(["127.0.0.118"] * 4),
                   ORVEXRTC_POLICY_ADDRESS=NOWHERE, ORVEXRTC_POLICY_HOST="",
                   ORVEXRTC_RECORDING_ADDRESS=NOWHERE, ORVEXRTC_RECORDING_HOST="")
        env.pop("SOUI_BACKEND", None)
        self.stderr_path = os.path.join(self.folder, "stderr.txt")
        self.stderr = open(self.stderr_path, "w")
        self.proc, self.lines = start([self.host] + (["--node"] if self.node else []) + [CHANNEL, str(self.uid), str(seconds), str(self.x), str(self.y)],
                                      self.name, cwd=self.folder, env=env, stderr=self.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--standins", required=True)
    parser.add_argument("--thrift-py", required=True)
    parser.add_argument("--node", action="store_true",
                        help="side b through the self-windowed functions, its pictures in their big window")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    args.host = os.path.abspath(args.host)

    for tool in ("Xvfb", "ffmpeg", "parec", "pactl"):
        if shutil.which(tool) is None:
            print("skip: %s is not installed" % tool)
            return 77
    if not os.environ.get("PULSE_SERVER") or subprocess.run(["pactl", "info"], capture_output=True).returncode:
        print("skip: no sound server (run under scripts/pulse.sh)")
        return 77

    root = tempfile.mkdtemp(prefix="e2e-call-")
    children, modules, stoppers = [], [], []
    try:
        return run(args, root, children, modules, stoppers)
    finally:
        for proc in reversed(children):
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for stopper in stoppers:
            stopper()
        for module in modules:
            subprocess.run(["pactl", "unload-module", module], capture_output=True)
        if not args.keep and not failures:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("files kept in " + root)


def run(args, root, children, modules, stoppers):
    xvfb, display = start_xvfb()
    if xvfb is None:
        print("skip: Xvfb did not start")
        return 77
    children.append(xvfb)

    sides = [Side("a", 1101, 440, root, args.host, 0, 0), Side("b", 2202, 660, root, args.host, 0, 320)]
    sides[1].node = args.node
    for side in sides:
        out = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=" + side.sink],
                             capture_output=True, text=True)
        if out.returncode != 0:
            fail("null sink %s: %s" % (side.sink, out.stderr.strip()))
            return 1
        modules.append(out.stdout.strip())

    sys.path.insert(0, args.standins)
    import standins
    servers = standins.StandIns()
    stoppers.append(servers.stop)
    report = servers.report(REPORT_ADDRESS, thrift_py=args.thrift_py)
    # The relay prints a line per datagram: none is kept.
    relay = servers.relay([RELAY_ADDRESS], keep=lambda record: None)
    lookup = servers.lookup(LOOKUP_ADDRESS, media=relay.servers())
    report_port = report.port

    # The hosts leave after a bound long enough for every check; the test
    # asks them earlier through their input.
    for side in sides:
        side.write_files(lookup.port)
        side.start(display, report_port, 120)
        children.append(side.proc)
    a, b = sides
    a.other, b.other = b, a

    # 1. The join on the channel, then the far side's first picture.
    for side in sides:
        views = side.lines.wait(lambda i: i.get("event") == "views", JOIN_BOUND)
        side.views = views[1] if views else None
        joined = side.lines.wait(lambda i: i.get("code") == 2031, JOIN_BOUND)
        side.joined = joined
        if joined is None:
            fail("%s: no join (2031); %s" % (side.name, side.lines.all()[-5:]))
            continue
        if side.node:
            # The self-windowed functions hand over codes only.
            ready = side.lines.wait(lambda i: i.get("code") == 2027, 0)
            if ready is None or ready[1].get("join") != 0:
                fail("%s: windows ready and join %s" % (side.name, ready))
        elif joined[1].get("channel") != CHANNEL or joined[1].get("uid") != side.uid or joined[1].get("setup") != 0:
            fail("%s: join %s" % (side.name, joined[1]))
    if failures:
        return finish(sides, report)
    joined_at = max(side.joined[0] for side in sides)
    for side in sides:
        first = side.lines.wait(lambda i: i.get("code") == 2036, JOIN_BOUND)
        if first is None or (not side.node and first[1].get("uid") != side.other.uid):
            fail("%s: first remote video %s" % (side.name, first))
        elif first[0] - joined_at > FIRST_VIDEO_AFTER_JOIN:
            fail("%s: first remote video %.1f s after both joined" % (side.name, first[0] - joined_at))
        elif not side.node and first[1].get("setup") != 0:
            fail("%s: remote view set-up %s" % (side.name, first[1]))

    # 2. The far tone in what each sink played.
    for side in sides:
        why = tone_check(record_sink(side.sink, 2.0), side.other.tone, side.tone)
        if why:
            fail("%s: sink %s: %s" % (side.name, side.sink, why))

    # 3. The bars in each remote view, moving.
    for side in sides:
        if not side.views:
            fail("%s: no view rectangles" % side.name)
            continue
        # The self-windowed functions put the far side's picture in the big
        # window's place.
        rect = side.views["big" if side.node else "remote"]
        why = wait_for_bars(display, rect, SHOW_BOUND)
        if why:
            fail("%s: remote view: %s" % (side.name, why))
            continue
        first = grab(display, rect[0], rect[1])
        time.sleep(0.3)
        second = grab(display, rect[0], rect[1])
        if first is None or second is None or first == second:
            fail("%s: two grabs 300 ms apart are the same (or missing)" % side.name)

    # 6 (first half). The leave and the exit.
    for side in sides:
        try:
            side.proc.stdin.write("leave\n")
            side.proc.stdin.flush()
        except OSError:
            fail("%s: host gone before the leave" % side.name)
    for side in sides:
        left = side.lines.wait(lambda i: i.get("code") == 2034, 30)
        if left is None:
            fail("%s: no leave (2034)" % side.name)
            continue
        # The host's own work after the leave (managers and engine released,
        # loop ended) is bounded; the leak checker's scan at exit is not the
        # host's and gets a bound of its own.
        done = side.lines.wait(lambda i: i.get("event") == "done", LEAVE_EXIT_BOUND + 30)
        if done is None or done[0] - left[0] > LEAVE_EXIT_BOUND:
            fail("%s: the loop did not end within %d s of the leave (%s)" % (
                side.name, LEAVE_EXIT_BOUND, "%.1f s" % (done[0] - left[0]) if done else "never"))
        try:
            rc = side.proc.wait(EXIT_BOUND)
            if rc != 0:
                fail("%s: exit %d" % (side.name, rc))
        except subprocess.TimeoutExpired:
            fail("%s: still running %d s after its loop ended" % (side.name, EXIT_BOUND))
    return finish(sides, report)


def finish(sides, report):
    for side in sides:
        if side.proc.poll() is None:
            side.proc.kill()
            side.proc.wait()
        side.stderr.close()
        with open(side.stderr_path, errors="replace") as f:
            text = f.read()
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if mark in text:
                fail("%s: the sanitizers reported (%s): %s" % (side.name, mark, side.stderr_path))
                break

    # 4. The far uid's decoded sound and pictures in each SDK log.
    for side in sides:
        counts = decoded_counts(side.log_path(), side.other.uid)
        if counts is None or counts[0] == 0 or counts[1] == 0:
            fail("%s: %s: decoded (audio, video) of uid %d: %s" % (side.name, side.log_path(), side.other.uid, counts))

    # 5. Each uid's reports.
    check_reports(sides, report)
    with open(os.path.join(os.path.dirname(sides[0].folder), "reports.json"), "w") as f:
        for item in report.snapshot():
            f.write(json.dumps(item) + "\n")
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


REPORT_URIS = (1001, 1002, 1003, 1005, 1006, 1008, 1024)


def record_of(item):
    """The one member a report item carries (besides its uri)."""
    members = [v for k, v in item.items() if k != "uri" and isinstance(v, dict)]
    return members[0] if len(members) == 1 else {}


def check_reports(sides, report):
    def items_of(uid):
        """The uid's reports: those naming it, and the counter reports (whose
        header names no uid) of the sessions those name."""
        items = [line["item"] for line in report.snapshot() if line.get("item")]
        own = [item for item in items if record_of(item).get("header", {}).get("uid") == uid]
        sessions = {record_of(item)["header"].get("sid") for item in own} - {None}
        return own + [item for item in items if item.get("uri") == 1000 and item not in own and
                      record_of(item).get("header", {}).get("sid") in sessions]

    def counter_94(item, peer):
        record = record_of(item) if item.get("uri") == 1000 else {}
        return record.get("header", {}).get("peer") == peer and any(
            entry.get("id") == 94 and entry.get("value", 0) > 0 for entry in record.get("items", []))

    for side in sides:
        def complete():
            found = items_of(side.uid)
            return set(REPORT_URIS) <= {item.get("uri") for item in found} and \
                any(counter_94(item, side.other.uid) for item in found)
        end = time.monotonic() + REPORT_BOUND
        while time.monotonic() < end and not complete():
            time.sleep(0.2)
        found = items_of(side.uid)
        uris = sorted({item.get("uri") for item in found})
        missing = [uri for uri in REPORT_URIS if uri not in uris]
        if missing:
            fail("%s: no report %s for uid %d (got %s)" % (side.name, missing, side.uid, uris))
        for item in found:
            record = record_of(item)
            if item["uri"] == 1001 and (record.get("vk") != APP_ID or record["header"].get("cname") != CHANNEL):
                fail("%s: join report without the application id and channel: %s" % (side.name, item))
            if item["uri"] == 1006 and record.get("peerUid") != side.other.uid:
                fail("%s: peer report names not uid %d: %s" % (side.name, side.other.uid, item))
        if not any(counter_94(item, side.other.uid) for item in found):
            fail("%s: no counter report with id 94 > 0 and peer %d" % (side.name, side.other.uid))
        quit_at = [i for i, item in enumerate(found) if item["uri"] == 1005]
        join_at = [i for i, item in enumerate(found) if item["uri"] == 1001]
        if quit_at and join_at and quit_at[-1] < join_at[0]:
            fail("%s: the quit report came before the join's" % side.name)


if __name__ == "__main__":
    sys.exit(main())
