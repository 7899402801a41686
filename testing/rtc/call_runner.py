#!/usr/bin/python3
"""Runs a call between two rtc_call_probe processes through the stand-ins of
this folder and measures what each side received.

Stand-ins (each on its own address of 127.0.0.91-97, ports free ones, so
several runs may share the addresses; only the rendezvous has fixed ports):
  .91 lookup (the one B asks; A's too unless A goes through the proxy)
  .92 lookup A asks when it reaches the relay only through the proxy
  .93 and .94 the relay, one cluster      .95 the impairment proxy
  .96 the rendezvous                       .97 the report server

Scenarios:
  impaired  A reaches both relay addresses only through the proxy, which
            loses --loss of each direction and delays each datagram 20 +/- 5
            ms; the relay asks senders for their lost packets ("recover",
            --recover off leaves it out). A clean call through the same
            delay comes first, for the latency the loss adds. --busy runs
            busy processes beside both.
  p2p       both with "rtc.channel_mode" 3 and the rendezvous: A's video goes
            the direct way once A is connected to its peer.
  failover  relay address 1 goes down 10 s into the call; both move to
            address 2 without leaving.

Audio is measured as a receiver with a playout delay of 300 ms would play
it: frame k (counted from the first frame received) is due at the first
frame's arrival + 20k ms + 300 ms and counts when it came by then. Latency
is arrival minus capture, both CLOCK_MONOTONIC of one machine.

Exit status 0 when every check of the scenario held (--measure: always,
for figures only).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standins import StandIns  # noqa: E402

LOOKUP_B, LOOKUP_A = "127.0.0.91", "127.0.0.92"
RELAY_1, RELAY_2 = "127.0.0.93", "127.0.0.94"
PROXY, RENDEZVOUS, REPORT = "127.0.0.95", "127.0.0.96", "127.0.0.97"
CHANNEL = "e2e-call"
MASTER_KEY = "e2e"
FRAME_MS = 20
PLAYOUT_MS = 300
VIDEO_FPS = 15
VIDEO_URIS = (103, 97, 119)  # video, broadcast and data-stream packets
# Frames captured this close to either side's leaving are left out: they may
# still be on their way when the receiver goes.
TAIL_US = 1000000
# A busy loop's CPU time limit, should the runner not get to stop it.
BUSY_CPU_SECONDS = 300


# ---- measures ----------------------------------------------------------------

def first_arrivals(deliveries, uid, kind):
    """{frame: the first delivery of it} of one sender and kind."""
    frames = {}
    for d in deliveries:
        if d.get("uid") == uid and d.get("kind") == kind:
            known = frames.get(d["frame"])
            if known is None or d["arrival_us"] < known["arrival_us"]:
                frames[d["frame"]] = d
    return frames


def audio_playout(frames, end_us, playout_ms=PLAYOUT_MS):
    """(played, expected, first frame) for the audio frames {frame: delivery}
    of one sender: frame k after the first one received is due at that one's
    arrival + 20k ms + playout_ms; expected are the frames from the first
    one on captured (by the 20 ms clock of the first) before end_us."""
    if not frames:
        return 0, 0, None
    first = min(frames.values(), key=lambda d: (d["arrival_us"], d["frame"]))
    f0, t0, c0 = first["frame"], first["arrival_us"], first["capture_us"]
    expected = max(0, (end_us - c0) // (FRAME_MS * 1000) + 1)
    played = 0
    for frame, d in frames.items():
        k = frame - f0
        if 0 <= k < expected and d["arrival_us"] <= t0 + (k * FRAME_MS + playout_ms) * 1000:
            played += 1
    return played, expected, f0


def percentile(values, p):
    """The p-th percentile of values, nearest rank (None when empty)."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


def latency_ms(frames, since_us=None, until_us=None):
    """Arrival minus capture of each frame, in ms."""
    return [(d["arrival_us"] - d["capture_us"]) / 1000.0 for d in frames.values()
            if (since_us is None or d["capture_us"] >= since_us)
            and (until_us is None or d["capture_us"] < until_us)]


def latency_figures(impaired, clean):
    """The figure lines of one direction's latency: the impaired call's
    p50/p95/p99 beside the clean call's, and what the impairment added (each
    percentile minus the clean one's). {name suffix: text}."""
    keys = ("p50", "p95", "p99")
    if any(impaired.get(k) is None for k in keys):
        return {"latency": "none measured"}
    figures = {"latency": ", ".join("%s %.1f ms" % (k, impaired[k]) for k in keys)}
    if any(clean.get(k) is None for k in keys):
        figures["added latency"] = "no clean call to compare with"
        return figures
    figures["latency"] += " (clean %s ms)" % ", ".join("%.1f" % clean[k] for k in keys)
    figures["added latency"] = ", ".join("%s %.1f ms" % (k, impaired[k] - clean[k]) for k in keys)
    return figures


def video_completed(deliveries, uid, since_us=None):
    """Video frames of one sender of which every packet arrived (frames
    captured from since_us on when given)."""
    parts = {}
    for d in deliveries:
        if d.get("uid") != uid or d.get("kind") != "video":
            continue
        if since_us is not None and d["capture_us"] < since_us:
            continue
        count, seen = parts.setdefault(d["frame"], (d["count"], set()))
        seen.add(d["index"])
    # A frame without a packet count (so it came whole) counts when it came.
    return sum(1 for count, seen in parts.values() if count == 0 or seen >= set(range(count)))


# ---- the probes --------------------------------------------------------------

class Probe:
    """One rtc_call_probe: its events (JSON lines on stdout, each with "_t",
    the time.monotonic() it was read), its deliveries file and its log."""

    def __init__(self, name, program, args, work, env):
        self.name = name
        self.deliveries_path = os.path.join(work, name + "-deliveries.jsonl")
        self.log_dir = os.path.join(work, name + "-log")
        os.makedirs(self.log_dir, exist_ok=True)
        self.stderr_path = os.path.join(work, name + "-stderr.txt")
        self.events_path = os.path.join(work, name + "-events.jsonl")
        self.events = []
        self.killed = False
        self._cond = threading.Condition()
        self._closed = False
        command = [program] + [str(a) for a in args] + [
            "--deliveries", self.deliveries_path, "--log-dir", self.log_dir]
        with open(self.stderr_path, "wb") as errors:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=errors, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        with open(self.events_path, "wb") as copy:
            self._take(copy)
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _take(self, copy):
        for raw in self.process.stdout:
            copy.write(raw)
            try:
                event = json.loads(raw.decode("utf-8", "replace"))
            except ValueError:
                continue
            if not isinstance(event, dict):
                continue
            event["_t"] = time.monotonic()
            with self._cond:
                self.events.append(event)
                self._cond.notify_all()

    def wait_for(self, name, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for event in self.events:
                    if event.get("event") == name:
                        return event
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    return None
                self._cond.wait(min(left, 1.0))

    def first(self, name):
        with self._cond:
            return next((e for e in self.events if e.get("event") == name), None)

    def all(self, name):
        with self._cond:
            return [e for e in self.events if e.get("event") == name]

    def finish(self, timeout):
        """Waits for it to end (killed after timeout); its exit code."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self.killed = True
        self._reader.join(30)
        return self.process.returncode

    def deliveries(self):
        records = []
        try:
            with open(self.deliveries_path) as lines:
                for line in lines:
                    try:
                        records.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return records

    def log_lines(self, needle):
        found = []
        for folder, _, files in os.walk(self.log_dir):
            for name in sorted(files):
                try:
                    with open(os.path.join(folder, name), errors="replace") as text:
                        found += [line.rstrip("\n") for line in text if needle in line]
                except OSError:
                    pass
        return found

    def stderr_tail(self, lines=20):
        try:
            with open(self.stderr_path, errors="replace") as text:
                return text.read().splitlines()[-lines:]
        except OSError:
            return []


LOG_TIME = re.compile(r"^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) ")


def log_line_monotonic(line):
    """The time.monotonic() of a log line's local time stamp (ms)."""
    m = LOG_TIME.match(line)
    if not m:
        return None
    y, mo, d, h, mi, s, ms = (int(g) for g in m.groups())
    wall = time.mktime((y, mo, d, h, mi, s, 0, 0, -1)) + ms / 1000.0
    return wall - (time.time() - time.monotonic())


# ---- one call ----------------------------------------------------------------

class Call:
    """The stand-ins and two probes of one call, and what they recorded."""

    def __init__(self, options, work, seconds, loss=0.0, proxied=False, recover=True, p2p=False):
        self.options = options
        self.work = work
        self.seconds = seconds
        self.loss = loss
        self.proxied = proxied
        self.recover = recover
        self.p2p = p2p
        self.during = None  # f(call) run once both joined, on the runner's thread
        self.notes = []

    @staticmethod
    def keep_relay(record):
        # Payload bytes are not needed and would fill the memory of a long call.
        fields = record.get("fields")
        if isinstance(fields, dict):
            fields.pop("payload", None)
        return record

    def run(self):
        # Beside busy loops the stand-ins, other machines in truth, are raised.
        with StandIns(nice=-10 if getattr(self.options, "busy", 0) > 0 else 0) as s:
            self.relay = s.relay([RELAY_1, RELAY_2], modes=["recover"] if self.recover else [],
                                 keep=self.keep_relay)
            self.report = s.report(REPORT)
            self.proxy = None
            a_servers = self.relay.servers()
            if self.proxied:
                self.proxy = s.proxy(PROXY, self.relay.servers(), seed=self.options.seed,
                                     loss_up=self.loss, loss_down=self.loss,
                                     delay_up=20, jitter_up=5, delay_down=20, jitter_down=5)
                a_servers = self.proxy.servers()
            self.lookups = [s.lookup(LOOKUP_B, media=self.relay.servers(), name="lookup B")]
            a_lookup = self.lookups[0]
            if self.proxied:
                a_lookup = s.lookup(LOOKUP_A, media=a_servers, name="lookup A")
                self.lookups.append(a_lookup)
            if self.p2p:
                s.rendezvous(self.options.rendezvous)
            env = dict(os.environ)
            env["ORVEXRTC_REPORT_SERVERS"] = "%s:%d" % (REPORT, self.report.port)
            env["ORVEXRTC_REPORT_HOST"] = ""
            self.a = self.start_probe("A", a_lookup, env, uid=self.options.uid_a if self.proxied else 0)
            self.b = self.start_probe("B", self.lookups[0], env, uid=self.options.uid_b if self.proxied else 0)
            joined = [p.wait_for("joinChannelSuccess", 60) for p in (self.a, self.b)]
            if all(joined) and self.during:
                self.during(self)
            limit = self.seconds + 120
            self.codes = [p.finish(limit) for p in (self.a, self.b)]
        if self.options.work:
            for standin in s.stopped:
                with open(os.path.join(self.work, standin.name.replace(" ", "-") + ".jsonl"), "w") as copy:
                    for record in standin.snapshot():
                        copy.write(json.dumps(record) + "\n")
        self.deliveries_a = self.a.deliveries()
        self.deliveries_b = self.b.deliveries()
        return self

    def start_probe(self, name, lookup, env, uid):
        args = ["--lookup", lookup.servers()[0], "--channel", CHANNEL, "--seconds", self.seconds,
                "--master-key", MASTER_KEY, "--uid", uid]
        if self.p2p:
            ice = {"ice%d" % n: self.options.rendezvous for n in range(1, 101)}
            args += ["--channel-mode", 3, "--ice-list", json.dumps(ice)]
        work = os.path.join(self.work, name)
        os.makedirs(work, exist_ok=True)
        return Probe(name, self.options.probe, args, work, env)

    # Facts both sides agree on.

    def uid(self, probe):
        event = probe.first("joinChannelSuccess")
        return event.get("uid") if event else None

    def end_us(self):
        """Capture time up to which frames count: before either side left."""
        ends = [p.first("sent") or p.first("leaveChannel") for p in (self.a, self.b)]
        ends = [e["t_us"] for e in ends if e and "t_us" in e]
        return (min(ends) if ends else 0) - TAIL_US

    def audio_figures(self, receiver_deliveries, sender_uid):
        frames = first_arrivals(receiver_deliveries, sender_uid, "audio")
        played, expected, _ = audio_playout(frames, self.end_us())
        lat = latency_ms(frames, until_us=self.end_us())
        return {"played": played, "expected": expected,
                "share": played / expected if expected else 0.0,
                "p50": percentile(lat, 50), "p95": percentile(lat, 95), "p99": percentile(lat, 99)}


# ---- checks ------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.items = []

    def add(self, name, ok, detail=""):
        self.items.append((name, bool(ok), detail))
        return ok

    def ok(self):
        return all(ok for _, ok, _ in self.items)

    def print(self, title):
        for name, ok, detail in self.items:
            print("%s check %-28s %s  %s" % (title, name, "ok" if ok else "FAILED", detail))


def check_joined(call, checks):
    """Both joined with distinct uids under the lookup's cid, each saw the other."""
    ua, ub = call.uid(call.a), call.uid(call.b)
    checks.add("both joined", ua is not None and ub is not None and ua != ub, "uids %s %s" % (ua, ub))
    cids = set()
    for lookup in call.lookups:
        for r in lookup.snapshot():
            reply = r.get("reply") or {}
            if r.get("event") == "request" and r.get("channel") == CHANNEL and reply.get("code") == 0:
                cids.add(reply.get("cid"))
    logins = {}
    for r in call.relay.snapshot():
        if r.get("event") == "login" and r.get("res") == 0:
            logins.setdefault(r["uid"], set()).add(r["cid"])
    good = len(cids) == 1 and all(logins.get(u) == cids for u in (ua, ub))
    checks.add("lookup's cid at the relay", good,
               "lookup cids %s, relay logins %s" % (sorted(cids), {u: sorted(c) for u, c in logins.items()}))
    seen_a = [e.get("uid") for e in call.a.all("userJoined")]
    seen_b = [e.get("uid") for e in call.b.all("userJoined")]
    checks.add("each saw the other join", ub in seen_a and ua in seen_b, "A saw %s, B saw %s" % (seen_a, seen_b))
    checks.add("both left cleanly", call.codes == [0, 0], "exit codes %s" % call.codes)
    for probe in (call.a, call.b):
        if probe.process.returncode != 0:
            for line in probe.stderr_tail():
                print("%s stderr: %s" % (probe.name, line))


# ---- scenarios ---------------------------------------------------------------

class BusyLoops:
    """count processes that spin beside the call, as a loaded machine's other
    work would; each also ends by itself after BUSY_CPU_SECONDS of CPU time."""

    def __init__(self, count):
        self.count, self.procs = count, []

    def __enter__(self):
        script = "ulimit -t %d; while :; do :; done" % BUSY_CPU_SECONDS
        self.procs = [subprocess.Popen(["sh", "-c", script]) for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()


def may_raise_threads():
    """Whether a process here may raise a thread's priority, as the SDK's
    engine thread does: without it busy loops would starve the call."""
    probe = "import os; os.setpriority(os.PRIO_PROCESS, 0, -10)"
    return subprocess.run([sys.executable, "-c", probe], stderr=subprocess.DEVNULL).returncode == 0


def scenario_impaired(options, work):
    checks = Checks()
    figures = {}
    busy = options.busy if may_raise_threads() else 0
    if busy != options.busy:
        print("impaired: threads may not be raised here; no busy loops beside the call", flush=True)
        options.busy = busy
    figures["busy loops"] = str(busy)
    with BusyLoops(busy):
        return impaired_calls(options, work, checks, figures)


def impaired_calls(options, work, checks, figures):
    clean = Call(options, os.path.join(work, "clean"), options.clean_seconds, loss=0.0,
                 proxied=True, recover=options.recover).run()
    ua_clean, ub_clean = clean.uid(clean.a), clean.uid(clean.b)
    base = clean.audio_figures(clean.deliveries_b, ua_clean) if ua_clean is not None else {}
    base_at_a = clean.audio_figures(clean.deliveries_a, ub_clean) if ub_clean is not None else {}
    checks.add("clean call carried audio", base.get("played", 0) > 0,
               "%s of %s frames" % (base.get("played"), base.get("expected")))

    call = Call(options, os.path.join(work, "impaired"), options.seconds, loss=options.loss,
                proxied=True, recover=options.recover).run()
    check_joined(call, checks)
    ua, ub = call.uid(call.a), call.uid(call.b)
    at_b = call.audio_figures(call.deliveries_b, ua)
    at_a = call.audio_figures(call.deliveries_a, ub)
    sent = call.a.first("sent") or {}
    figures["A to B audio"] = "%d of %d frames in time (%.2f %%)" % (at_b["played"], at_b["expected"],
                                                                     100 * at_b["share"])
    figures["B to A audio"] = "%d of %d frames in time (%.2f %%)" % (at_a["played"], at_a["expected"],
                                                                     100 * at_a["share"])
    for direction, impaired, clean_figures in (("A to B", at_b, base), ("B to A", at_a, base_at_a)):
        for name, text in latency_figures(impaired, clean_figures).items():
            figures["%s %s" % (direction, name)] = text
    figures["A to B video frames completed"] = "%d of %s sent" % (video_completed(call.deliveries_b, ua),
                                                                  sent.get("video_frames"))
    figures["B to A video frames completed"] = "%d of %s sent" % (
        video_completed(call.deliveries_a, ub), (call.b.first("sent") or {}).get("video_frames"))
    if call.proxy:
        dropped = call.proxy.wait_for(lambda r: r.get("event") == "stopped", 5)
        if dropped:
            figures["proxy losses"] = "up %d, down %d" % (dropped["dropped"]["up"], dropped["dropped"]["down"])
    checks.add("A's audio at B in time", at_b["expected"] > 0 and at_b["share"] >= options.min_share,
               "%.2f %% (at least %.0f %%)" % (100 * at_b["share"], 100 * options.min_share))
    return checks, figures


def scenario_p2p(options, work):
    checks = Checks()
    figures = {}
    call = Call(options, work, options.seconds, p2p=True).run()
    check_joined(call, checks)
    ua, ub = call.uid(call.a), call.uid(call.b)
    lines = call.a.log_lines("connected to peer")
    checks.add("A connected to its peer", lines, lines[0][:160] if lines else "no line in A's log")
    if not lines or ua is None:
        return checks, figures
    switched = log_line_monotonic(lines[0])
    # The relay's order of A's audio serves as its clock: from one second
    # after the switch on, nothing of A's but audio may reach it.
    settle_us = int((switched + 1.0) * 1e6)
    audio = first_arrivals(call.deliveries_b, ua, "audio")
    later = sorted((d for d in audio.values() if d["capture_us"] >= settle_us), key=lambda d: d["capture_us"])
    if not later:
        checks.add("relay after the switch", False, "no audio of A captured after the switch reached B")
        return checks, figures
    mark = later[0]["seq"]
    from_a = [r for r in call.relay.snapshot() if r.get("event") == "datagram" and r.get("uid") == ua]
    start = next((i for i, r in enumerate(from_a) if r["uri"] == 25 and r["fields"].get("seq") == mark), None)
    if start is None:
        checks.add("relay after the switch", False, "the relay never saw A's audio %d" % mark)
        return checks, figures
    after = from_a[start:]
    video_after = [r["uri"] for r in after if r["uri"] in VIDEO_URIS]
    audio_after = sum(1 for r in after if r["uri"] == 25)
    checks.add("no video of A at the relay", not video_after,
               "%d of uris %s after the switch" % (len(video_after), sorted(set(video_after))))
    end_us = call.end_us()
    expected_audio = max(0, (end_us - settle_us) // (FRAME_MS * 1000))
    checks.add("A's audio still at the relay", audio_after >= expected_audio // 2,
               "%d packets after the switch (%d captured)" % (audio_after, expected_audio))
    video = video_completed(call.deliveries_b, ua, since_us=settle_us)
    expected_video = max(0, (end_us - settle_us) * VIDEO_FPS // 1000000)
    checks.add("B still receives A's video", expected_video > 0 and video >= expected_video // 2,
               "%d frames completed after the switch (%d captured)" % (video, expected_video))
    figures["switch"] = "%.1f s after A joined" % (switched - call.a.first("joinChannelSuccess")["t_us"] / 1e6)
    figures["A to B video frames completed"] = "%d of %s sent" % (
        video_completed(call.deliveries_b, ua), (call.a.first("sent") or {}).get("video_frames"))
    at_b = call.audio_figures(call.deliveries_b, ua)
    figures["A to B audio"] = "%d of %d frames in time" % (at_b["played"], at_b["expected"])
    return checks, figures


def scenario_failover(options, work):
    checks = Checks()
    figures = {}
    moment = {}

    def take_down(call):
        # 10 s into the call, counted from the later join.
        time.sleep(options.down_after)
        moment["down"] = time.monotonic()
        call.relay.control("down " + RELAY_1)

    call = Call(options, work, options.seconds)
    call.during = take_down
    call.run()
    check_joined(call, checks)
    ua, ub = call.uid(call.a), call.uid(call.b)
    down = moment.get("down")
    if down is None:
        checks.add("relay 1 went down", False, "the call never started")
        return checks, figures
    moved = {}
    for r in call.relay.snapshot():
        if (r.get("event") == "login" and r.get("res") == 0 and r.get("relay", [None])[0] == RELAY_2
                and r["_t"] >= down and r["uid"] not in moved):
            moved[r["uid"]] = r["_t"] - down
    checks.add("both logged in to relay 2", all(u in moved and moved[u] <= 15.0 for u in (ua, ub)),
               "seconds after the fall: %s" % {u: round(t, 1) for u, t in moved.items()})
    # Until the first side starts to leave, neither may see a leave.
    sent = [p.first("sent") for p in (call.a, call.b)]
    before = min([e["t_us"] for e in sent if e] or [float("inf")])
    left = []
    for probe in (call.a, call.b):
        left += ["%s %s" % (probe.name, e["event"]) for e in probe.events
                 if e.get("event") in ("userOffline", "leaveChannel", "connectionLost") and e["t_us"] < before]
    checks.add("no leave event", not left, ", ".join(left))
    if ua in moved and ub in moved:
        back_us = int((down + max(moved.values()) + 1.0) * 1e6)
        end_us = call.end_us()
        frames = first_arrivals(call.deliveries_b, ua, "audio")
        arrived = sum(1 for d in frames.values() if back_us <= d["capture_us"] < end_us)
        expected = max(0, (end_us - back_us) // (FRAME_MS * 1000))
        checks.add("A's audio reaches B again", expected > 0 and arrived >= expected * 9 // 10,
                   "%d of %d frames captured after the move" % (arrived, expected))
        figures["moved"] = "A %.1f s, B %.1f s after relay 1 went down" % (moved[ua], moved[ub])
    return checks, figures


SCENARIOS = {"impaired": (scenario_impaired, 30), "p2p": (scenario_p2p, 20), "failover": (scenario_failover, 40)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--probe", required=True, help="the rtc_call_probe program")
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--seconds", type=int, help="length of the call (30, 20 and 40 by default)")
    parser.add_argument("--clean-seconds", type=int, default=10, help="the clean call before an impaired one")
    parser.add_argument("--seed", type=int, default=65, help="the proxy's seed")
    parser.add_argument("--loss", type=float, default=0.15, help="the proxy's loss, each way")
    parser.add_argument("--recover", choices=("on", "off"), default="on", help="the relay's recover mode")
    parser.add_argument("--min-share", type=float, default=0.99, help="audio frames in time at least")
    parser.add_argument("--busy", type=int, default=0,
                        help="impaired: busy processes beside the calls (-1: one a core)")
    parser.add_argument("--down-after", type=float, default=10.0, help="failover: seconds into the call")
    parser.add_argument("--rendezvous", default=RENDEZVOUS,
                        help="the rendezvous' address (its ports are fixed: one run per address)")
    parser.add_argument("--uid-a", type=int, default=7001)
    parser.add_argument("--uid-b", type=int, default=7002)
    parser.add_argument("--work", help="folder for the probes' files (default: a temporary one, removed)")
    parser.add_argument("--measure", action="store_true", help="print the figures; exit 0 whatever the checks")
    options = parser.parse_args()
    options.recover = options.recover == "on"
    run, seconds = SCENARIOS[options.scenario]
    if options.seconds is None:
        options.seconds = seconds
    if options.busy < 0:
        options.busy = os.cpu_count() or 1

    work = options.work or tempfile.mkdtemp(prefix="rtc-call-")
    if options.work:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    try:
        checks, figures = run(options, work)
    finally:
        if not options.work:
            shutil.rmtree(work, ignore_errors=True)
    for name, value in figures.items():
        print("%s figure %-30s %s" % (options.scenario, name, value))
    checks.print(options.scenario)
    passed = sum(1 for _, ok, _ in checks.items if ok)
    print("%s: %d passed, %d failed" % (options.scenario, passed, len(checks.items) - passed))
    sys.stdout.flush()
    return 0 if checks.ok() or options.measure else 1


if __name__ == "__main__":
    sys.exit(main())
