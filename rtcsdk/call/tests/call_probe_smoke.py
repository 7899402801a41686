#!/usr/bin/env python3
"""Two rtc_call_probe processes in one channel through the lookup and relay
stand-ins for a few seconds: both join with distinct uids, see each other
join, leave cleanly, and each receives the other's audio.

usage: call_probe_smoke.py PROBE LOOKUP_SERVER RELAY_SERVER
"""
import json
import os
import subprocess
import sys
import tempfile
import threading

LOOKUP_ADDRESS = "127.0.0.98"
RELAY_ADDRESS = "127.0.0.99"
SECONDS = 3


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
            probes = []
            for name in ("a", "b"):
                deliveries = os.path.join(folder, name + ".jsonl")
                argv = [probe, "--lookup", "%s:%d" % (LOOKUP_ADDRESS, lookup.port), "--channel", "smoke",
                        "--seconds", str(SECONDS), "--deliveries", deliveries, "--master-key", "smoke",
                        "--log-dir", os.path.join(folder, name)]
                os.mkdir(os.path.join(folder, name))
                probes.append((name, deliveries, subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)))
            results = {}
            for name, deliveries, proc in probes:
                out, _ = proc.communicate(timeout=120)
                with open(deliveries) as f:
                    records = [json.loads(line) for line in f]
                results[name] = (proc.returncode, events(out), records)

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
                    sent = [e for e in results[other][1] if e["event"] == "sent"]
                    audio = [r for r in records if r["kind"] == "audio" and r["uid"] == uids[other]]
                    frames = {r["frame"] for r in audio}
                    # The audio carries its capture time and frame number through
                    # the encryption: both read back in range.
                    if len(frames) < 50 or not sent or max(frames) >= sent[0]["audio"]:
                        failures.append("%s got %d audio frames of %s" % (name, len(frames), sent))
                    if any(r["arrival_us"] < r["capture_us"] for r in audio):
                        failures.append("%s: audio arrived before its capture" % name)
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
