#!/usr/bin/env python3
"""Two rtc_call_probe processes in one channel through the lookup and relay
stand-ins: A joins, B joins for a few seconds and leaves, then A is told to
leave. Both join with distinct uids, see each other join, leave cleanly, and
each receives the other's audio, encrypted on the way.

usage: call_probe_smoke.py PROBE LOOKUP_SERVER RELAY_SERVER
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading

LOOKUP_ADDRESS = "127.0.0.98"
RELAY_ADDRESS = "127.0.0.99"
SECONDS = 3
# Bounds A's stay should the signal never come.
LONGEST_STAY = 100


class StandIn:
    """A stand-in whose output is read as it comes, so it never blocks on a
    full pipe; its first line names its port."""

    def __init__(self, argv):
        self.proc = subprocess.Popen([sys.executable] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        ready = json.loads(self.proc.stdout.readline())
        assert ready["event"] == "ready", ready
        self.port = ready["port"]
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def stop(self):
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=30)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def events(text):
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except json.JSONDecodeError:
            pass
    return out


def main():
    probe, lookup_server, relay_server = sys.argv[1:4]
    relay = StandIn([relay_server, "--address", RELAY_ADDRESS, "--port", "0"])
    lookup = StandIn([lookup_server, "--address", LOOKUP_ADDRESS, "--port", "0",
                      "--media", "%s:%d" % (RELAY_ADDRESS, relay.port)])
    failures = []
    try:
        with tempfile.TemporaryDirectory() as folder:
            def start(name, seconds):
                os.mkdir(os.path.join(folder, name))
                argv = [probe, "--lookup", "%s:%d" % (LOOKUP_ADDRESS, lookup.port), "--channel", "smoke",
                        "--seconds", str(seconds), "--deliveries", os.path.join(folder, name + ".jsonl"),
                        "--master-key", "smoke", "--log-dir", os.path.join(folder, name)]
                return subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)

            def finish(name, proc, head=""):
                out, _ = proc.communicate(timeout=120)
                with open(os.path.join(folder, name + ".jsonl")) as f:
                    records = [json.loads(line) for line in f]
                return proc.returncode, events(head + out), records

            # B's whole stay lies inside A's: A stays until it is told to
            # leave, so no figure below depends on how fast either started.
            a = start("a", LONGEST_STAY)
            head = ""
            for line in a.stdout:
                head += line
                if '"joinChannelSuccess"' in line or '"exit"' in line:
                    break
            b = start("b", SECONDS)
            results = {"b": finish("b", b)}
            a.send_signal(signal.SIGINT)
            results["a"] = finish("a", a, head)

            uids = {}
            for name, (code, evs, _) in results.items():
                if code != 0:
                    failures.append("%s exited with %d" % (name, code))
                kinds = [e["event"] for e in evs]
                if not kinds or kinds[0] != "started" or kinds[-1] != "exit":
                    failures.append("%s: events %s" % (name, kinds))
                joins = [e for e in evs if e["event"] == "joinChannelSuccess"]
                if len(joins) != 1 or joins[0]["channel"] != "smoke":
                    failures.append("%s: joins %s" % (name, joins))
                else:
                    uids[name] = joins[0]["uid"]
                if "leaveChannel" not in kinds:
                    failures.append("%s never left" % name)
                # Every record read back as ours (frame numbers in range, below, show it decrypted).
                exits = [e for e in evs if e["event"] == "exit"]
                if not exits or exits[0]["unreadable"] != 0:
                    failures.append("%s: exit %s" % (name, exits))
            if len(set(uids.values())) != 2:
                failures.append("uids %s" % uids)
            else:
                for name, other in (("a", "b"), ("b", "a")):
                    _, evs, records = results[name]
                    seen = [e["uid"] for e in evs if e["event"] == "userJoined"]
                    if uids[other] not in seen:
                        failures.append("%s never saw %s join: %s" % (name, other, seen))
                    sent = [e["audio"] for e in results[other][1] if e["event"] == "sent"]
                    frames = {r["frame"] for r in records if r["kind"] == "audio" and r["uid"] == uids[other]}
                    # A hears nearly all B sent; B hears A for its own stay
                    # (150 slots), which the margin leaves room for a loaded host.
                    wanted = sent[0] // 2 if name == "a" and sent else 50
                    if not sent or len(frames) < wanted or max(frames, default=0) >= sent[0]:
                        failures.append("%s got %d audio frames of %s" % (name, len(frames), sent))
                    if any(r["arrival_us"] < r["capture_us"] for r in records):
                        failures.append("%s: a record arrived before it was made" % name)
    finally:
        lookup.stop()
        relay.stop()
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("two probes joined, exchanged audio and left")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
