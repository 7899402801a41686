#!/usr/bin/python3
"""Stand-in for the media relay: logs clients in, answers their pings and
forwards their media to the other users of the channel, recording every
datagram as a JSON line. Packets are encoded and decoded with wire.py.

One process serves one or more relay addresses (--address, one port for all)
as a cluster: the sessions of a channel id form one table across the
addresses, and each session's packets leave from the address it logged in on.

Login (68): the ticket must be the lookup stand-in's
"cid:uid:HMAC-SHA256(secret, 'cid:uid')" for the packet's cid and uid, except
with --open (any ticket) and for cid 0xFFFFFFFF (the echo test), where an empty
ticket is accepted too. The reply 69 carries {res, 0, 0, server ts}: 0
accepted, 2 a bad ticket, or the code a "refuse" control line gave the uid.
A logged-in session is (cid, uid) with the client's address; a later login
moves it. Only a session's own address may speak for it; anything else (but
68 and 64) is recorded and dropped.

Per uri: 38 answered with 39 (the server's rx/tx audio counts of the session
and the map of the other users' delays, half the round trip their last 20
showed); 20 accepted; 3 ends the session; 25, 27, 31, 97, 103, 105, 119, 121
and 122 forwarded unchanged to every other session of the cid; 120 to its
peer uid and 26/104 to their source uid (the u32 at offset 14); 82 answered
with 83 {cid, uid, peer uid, stream type}; 94 answered with 95 {cid, uid,
reserved, flags}; 34 and 86 counted; 64 echoed as 65.

Modes (--mode, repeatable):
  ring     keeps the last 300 audio packets of each uid and answers a 26 with
           27s from them; the numbers it does not hold go on to the source.
  recover  watches each sender's audio (25) and video (103) numbers; a gap is
           asked of the sender with 26/104 up to --recover-tries times, every
           --recover-interval-ms, until the packet comes; the answers are
           forwarded like any other 27/105.

Output (stdout, one JSON object a line):
  {"event": "ready", "address": A, "addresses": [A, ...], "port": P, "modes": [...]}
  {"event": "datagram", "uri", "cid", "uid", "from": [a, p], "relay": [a, p],
   "size", "fields": {...}, "session": bool}   every datagram received, its
        fields as wire.to_json gives them (strings as hex) and, for 68, "login":
        {"properties": {"1": text, ...}, "ticket": text}; "session" tells
        whether it came from a logged-in session's address
  {"event": "sent", "uri", "uid", "to_uid", "to": [a, p], "relay": [a, p],
   "size", "why": "reply"|"forward"|"ring"|"recover"|"inject", "fields"}
        every datagram sent
  {"event": "dropped", "size", "from", "relay", "reason"}   bytes that are not
        a packet it takes, a packet of a stranger, or anything on a down address
  {"event": "login", "cid", "uid", "res", "from", "relay"}   after each 69
  {"event": "stats", "sessions": [...], "counts": {uri: n}, "user_reports",
   "downlink_stats", "down": [...], "recovering": [{"cid", "uid", "uri",
   "missing": [seq, ...]}]}   on "stats" ("recovering": the numbers recover
        mode still asks for, per sender and uri 25 or 103)
  {"event": "control", "line": text}   a control line was done

Control lines (stdin):
  inject URI UID [JSON]   sends packet URI (29, 21, 102, 100 or 26, or any other
                          server-to-client uri) to the session of UID; JSON
                          holds fields in wire.from_json form (cid defaults to
                          the session's, "uid" to UID, for 100 "to_uid" to UID);
                          for 29 the rest of the line is the command text
  refuse UID [CODE]       answers the logins of UID with CODE (default 1)
  accept UID              takes its logins again
  down ADDRESS / up ADDRESS   an address of the cluster stops / starts taking
                          and sending datagrams (its sessions stay)
  stats                   prints the counters
  stop                    ends it (so does the end of stdin)
"""
import argparse
import collections
import hashlib
import hmac
import json
import os
import selectors
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

SERVICE = 1
ECHO_CID = 0xFFFFFFFF
DEFAULT_SECRET = "rtc-stand-in-secret"
BAD_TICKET = 2
RING_SIZE = 300
FORWARD = {25, 27, 31, 97, 103, 105, 119, 121, 122}
TO_SOURCE = {120, 26, 104}
# Two packets share uri 25 and 100; the relay's side of each is this one.
CHOSEN = {25: "PAudioData_v2", 100: "PVideoSwitchStreamReq"}
# Sequence distance beyond which a jump is a restart, not a gap.
MAX_GAP = 512


def emit(record):
    sys.stdout.write(json.dumps(record, sort_keys=True) + "\n")
    sys.stdout.flush()


def text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


def name_of(uri):
    if uri in CHOSEN:
        return CHOSEN[uri]
    names = wire.names_for(SERVICE, uri)
    return names[0] if names else None


def ticket(secret, cid, uid):
    subject = "%d:%d" % (cid, uid)
    return (subject + ":" + hmac.new(secret, subject.encode(), hashlib.sha256).hexdigest()).encode()


def now_ms():
    return int(time.monotonic() * 1000)


class Session:
    def __init__(self, cid, uid, address, relay):
        self.cid = cid
        self.uid = uid
        self.address = address
        self.relay = relay
        self.rx_audio = 0
        self.tx_audio = 0
        self.delay = 0
        self.flags = 0
        self.logins = 0

    def summary(self):
        return {"cid": self.cid, "uid": self.uid, "from": list(self.address),
                "relay": list(self.relay), "rx_audio": self.rx_audio, "tx_audio": self.tx_audio,
                "delay": self.delay, "flags": self.flags, "logins": self.logins}


class Gaps:
    """Missing numbers of one sender's stream, each with its tries left."""

    def __init__(self):
        self.last = None
        self.missing = {}  # seq -> [tries left, due ms]

    def seen(self, seq, tries, now):
        self.missing.pop(seq, None)
        if self.last is None:
            self.last = seq
            return
        ahead = (seq - self.last) & 0xFFFF
        if ahead == 0 or ahead >= 0x8000:
            return
        if ahead <= MAX_GAP:
            for k in range(1, ahead):
                self.missing[(self.last + k) & 0xFFFF] = [tries, now]
        self.last = seq


class Relay:
    def __init__(self, sockets, args):
        self.sockets = sockets  # relay address (a, p) -> socket
        self.secret = args.secret.encode()
        self.open = args.open
        self.modes = set(args.mode)
        self.tries = args.recover_tries
        self.interval = args.recover_interval_ms
        self.sessions = {}  # cid -> {uid: Session}
        self.refused = {}
        self.down = set()
        self.ring = collections.defaultdict(collections.OrderedDict)  # (cid, uid) -> seq -> bytes
        self.gaps = collections.defaultdict(Gaps)  # (cid, uid, uri) -> Gaps
        self.counts = collections.Counter()
        self.start = time.time()

    # Output.

    def send(self, data, session, why, to_uid=None):
        if session.relay[0] in self.down:
            emit({"event": "dropped", "size": len(data), "from": list(session.relay),
                  "relay": list(session.relay), "reason": "down", "to": list(session.address)})
            return
        _, _, uri = wire.header(data)
        record = {"event": "sent", "uri": uri, "to_uid": session.uid if to_uid is None else to_uid,
                  "to": list(session.address), "relay": list(session.relay), "size": len(data),
                  "why": why}
        name = name_of(uri)
        try:
            fields = wire.decode(name, data)
            record["fields"] = wire.to_json(name, fields)
            record["uid"] = fields.get("uid", fields.get("from_uid", 0))
        except (wire.Malformed, TypeError, KeyError):
            pass
        try:
            self.sockets[session.relay].sendto(data, session.address)
        except OSError as error:
            record["error"] = str(error)
        self.counts["sent"] += 1
        emit(record)

    def reply(self, name, fields, session):
        self.send(wire.encode(name, fields), session, "reply")

    # Input.

    def handle(self, data, sender, relay):
        if relay[0] in self.down:
            emit({"event": "dropped", "size": len(data), "from": list(sender), "relay": list(relay),
                  "reason": "down"})
            return
        try:
            _, service, uri = wire.header(data)
            name = name_of(uri)
            if service != SERVICE or name is None:
                raise wire.Malformed("service %d uri %d" % (service, uri))
            fields = wire.decode(name, data)
        except wire.Malformed as error:
            emit({"event": "dropped", "size": len(data), "from": list(sender), "relay": list(relay),
                  "reason": str(error)})
            return
        cid = fields.get("cid", 0)
        uid = fields.get("uid", fields.get("from_uid", 0))
        session = self.sessions.get(cid, {}).get(uid)
        known = session is not None and session.address == sender
        record = {"event": "datagram", "uri": uri, "cid": cid, "uid": uid, "from": list(sender),
                  "relay": list(relay), "size": len(data), "fields": wire.to_json(name, fields),
                  "session": known}
        if uri == 68:
            record["login"] = {"properties": {str(k): text(v) for k, v in fields["properties"].items()},
                               "ticket": text(fields["ticket"])}
        emit(record)
        self.counts[uri] += 1
        if uri == 68:
            self.login(fields, sender, relay)
        elif uri == 64:
            self.send(wire.encode("PPongET", fields), Session(0, 0, sender, relay), "reply")
        elif not known:
            emit({"event": "dropped", "size": len(data), "from": list(sender), "relay": list(relay),
                  "reason": "no session"})
        else:
            self.on_session_packet(uri, data, fields, session)

    def login(self, fields, sender, relay):
        cid, uid = fields["cid"], fields["uid"]
        res = self.refused.get(uid)
        if res is None:
            given = fields["ticket"]
            good = self.open or given == ticket(self.secret, cid, uid) or (cid == ECHO_CID and not given)
            res = 0 if good else BAD_TICKET
        answer_to = Session(cid, uid, sender, relay)
        if res == 0:
            table = self.sessions.setdefault(cid, {})
            session = table.get(uid)
            if session is None:
                session = table[uid] = Session(cid, uid, sender, relay)
            session.address, session.relay = sender, relay
            session.logins += 1
            answer_to = session
        self.send(wire.encode("PLoginZebRes_v2", {"res": res, "server_ts": int(time.time() * 1000)}),
                  answer_to, "reply")
        emit({"event": "login", "cid": cid, "uid": uid, "res": res, "from": list(sender),
              "relay": list(relay)})

    def others(self, session):
        return [s for u, s in sorted(self.sessions.get(session.cid, {}).items()) if u != session.uid]

    def on_session_packet(self, uri, data, fields, session):
        now = now_ms()
        if uri == 38:
            delays = {s.uid: min(s.delay, 0xFFFF) for s in self.others(session)}
            self.reply("PPong1_v3", {"cid": session.cid, "uid": session.uid, "seq": fields["seq"],
                                     "client_tx": fields["tx"], "server_rx": session.rx_audio,
                                     "server_tx": session.tx_audio, "send_time": fields["send_time"],
                                     "server_time": now, "delays": delays}, session)
        elif uri == 20:
            if 0 < fields["echo"] <= now:
                session.delay = (now - fields["echo"]) // 2
        elif uri == 3:
            del self.sessions[session.cid][session.uid]
        elif uri == 82:
            self.reply("PVideoBitrateRes", {"cid": session.cid, "uid": session.uid,
                                            "value0": fields["peer_uid"], "value1": fields["stream_type"]},
                       session)
        elif uri == 94:
            session.flags = fields["flags"]
            self.reply("PStreamSubscriptionRes", {"cid": session.cid, "uid": session.uid,
                                                  "value0": fields["reserved"], "value1": fields["flags"]},
                       session)
        elif uri in FORWARD:
            if uri == 25:
                session.rx_audio += 1
            if uri in (25, 27) and "ring" in self.modes:
                self.keep(session, fields["seq"], data)
            if "recover" in self.modes and uri in (25, 27, 103, 105):
                kind = 25 if uri in (25, 27) else 103
                gaps = self.gaps[(session.cid, session.uid, kind)]
                if uri in (25, 103):
                    gaps.seen(fields["seq"], self.tries, now)
                else:
                    gaps.missing.pop(fields["seq"], None)
            for other in self.others(session):
                if uri == 25:
                    other.tx_audio += 1
                self.send(data, other, "forward")
        elif uri in TO_SOURCE:
            target_uid = fields["peer_uid"] if uri == 120 else fields["source_uid"]
            target = self.sessions.get(session.cid, {}).get(target_uid)
            if uri == 26 and "ring" in self.modes:
                data = self.answer_from_ring(session, fields)
            if target is not None and data is not None:
                self.send(data, target, "forward")
        # 34 and 86 are counted by handle(); 83/95 and the rest have no server side.

    # Ring mode.

    def keep(self, session, seq, data):
        ring = self.ring[(session.cid, session.uid)]
        ring.pop(seq, None)
        ring[seq] = data
        while len(ring) > RING_SIZE:
            ring.popitem(last=False)

    def answer_from_ring(self, session, fields):
        """Sends the held packets; the request for the rest, or None."""
        ring = self.ring[(session.cid, fields["source_uid"])]
        rest = set()
        for seq in sorted(fields["seqs"]):
            held = ring.get(seq)
            if held is None:
                rest.add(seq)
                continue
            # A 27 has the body of a 25; only the uri differs.
            answer = held[:4] + (27).to_bytes(2, "little") + held[6:]
            self.send(answer, session, "ring", to_uid=session.uid)
        if not rest:
            return None
        return wire.encode("PAudioRexferReq_v2", dict(fields, seqs=rest))

    # Recover mode.

    def recover(self):
        if "recover" not in self.modes:
            return
        now = now_ms()
        for (cid, uid, kind), gaps in list(self.gaps.items()):
            session = self.sessions.get(cid, {}).get(uid)
            if session is None:
                gaps.missing.clear()
                continue
            due = set()
            for seq, entry in list(gaps.missing.items()):
                if entry[1] <= now:
                    due.add(seq)
                    entry[0] -= 1
                    entry[1] = now + self.interval
                    if entry[0] <= 0:
                        del gaps.missing[seq]
            if due:
                name = "PAudioRexferReq_v2" if kind == 25 else "PVideoRexferReq_v3"
                self.send(wire.encode(name, {"cid": cid, "uid": uid, "source_uid": uid, "seqs": due}),
                          session, "recover")

    def timeout(self):
        if "recover" not in self.modes:
            return None
        dues = [e[1] for g in self.gaps.values() for e in g.missing.values()]
        if not dues:
            return None
        return max(0.0, (min(dues) - now_ms()) / 1000.0)

    # Control.

    def stats(self):
        emit({"event": "stats",
              "sessions": [s.summary() for cid in sorted(self.sessions)
                           for _, s in sorted(self.sessions[cid].items())],
              "counts": {str(k): v for k, v in sorted(self.counts.items(), key=lambda kv: str(kv[0]))},
              "user_reports": self.counts[34], "downlink_stats": self.counts[86],
              "down": sorted(self.down),
              "recovering": [{"cid": cid, "uid": uid, "uri": kind, "missing": sorted(g.missing)}
                             for (cid, uid, kind), g in sorted(self.gaps.items()) if g.missing]})

    def find(self, uid):
        for cid in sorted(self.sessions):
            if uid in self.sessions[cid]:
                return self.sessions[cid][uid]
        return None

    def inject(self, words, line):
        uri, uid = int(words[1]), int(words[2])
        session = self.find(uid)
        name = name_of(uri)
        if session is None or name is None:
            emit({"event": "error", "line": line, "reason": "no session or unknown uri"})
            return
        if uri == 29:
            command = line.split(None, 3)[3] if len(words) > 3 else ""
            fields = {"cid": session.cid, "uid": uid, "command": command.encode()}
        else:
            given = json.loads(line.split(None, 3)[3]) if len(words) > 3 else {}
            fields = wire.zero(name)
            fields["cid"] = session.cid
            if "uid" in fields:
                fields["uid"] = uid
            for own in ("to_uid", "source_uid"):
                if own in fields:
                    fields[own] = uid
            fields.update(wire.from_json(name, given))
        self.send(wire.encode(name, fields), session, "inject")

    def control(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "stop":
            return False
        try:
            if words[0] == "inject" and len(words) >= 3:
                self.inject(words, line.strip())
            elif words[0] == "refuse" and len(words) in (2, 3):
                self.refused[int(words[1])] = int(words[2]) if len(words) == 3 else 1
            elif words[0] == "accept" and len(words) == 2:
                self.refused.pop(int(words[1]), None)
            elif words[0] == "down" and len(words) == 2:
                self.down.add(words[1])
            elif words[0] == "up" and len(words) == 2:
                self.down.discard(words[1])
            elif words[0] == "stats":
                self.stats()
            else:
                emit({"event": "error", "line": line.strip(), "reason": "unknown control line"})
        except (ValueError, KeyError, TypeError, struct.error) as error:
            emit({"event": "error", "line": line.strip(), "reason": str(error)})
        return True


def bind_all(addresses, port):
    """UDP sockets on every address, one port for all."""
    for _ in range(50):
        sockets = {}
        try:
            chosen = port
            for address in addresses:
                sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
                # The largest buffers the system grants, so bursts wait instead of vanishing.
                for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
                    sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
                try:
                    sock.bind((address, chosen))
                except OSError:
                    sock.close()
                    raise
                chosen = sock.getsockname()[1]
                sockets[sock.getsockname()[:2]] = sock
            return chosen, sockets
        except OSError:
            for sock in sockets.values():
                sock.close()
            if port != 0:
                raise
    raise OSError("no port free on every address")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", action="append", help="loopback address to serve (repeatable)")
    parser.add_argument("--port", type=int, default=0, help="0 picks a port free on every address")
    parser.add_argument("--secret", default=DEFAULT_SECRET, help="key of the tickets' HMAC")
    parser.add_argument("--open", action="store_true", help="accept any ticket")
    parser.add_argument("--mode", action="append", default=[], choices=("ring", "recover"))
    parser.add_argument("--recover-tries", type=int, default=3)
    parser.add_argument("--recover-interval-ms", type=int, default=40)
    args = parser.parse_args()

    addresses = args.address or ["127.0.0.5"]
    port, sockets = bind_all(addresses, args.port)
    relay = Relay(sockets, args)
    selector = selectors.DefaultSelector()
    for address, sock in sockets.items():
        selector.register(sock, selectors.EVENT_READ, address)
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    emit({"event": "ready", "address": addresses[0], "addresses": addresses, "port": port,
          "modes": sorted(relay.modes)})

    running = True
    pending = b""
    while running:
        for key, _ in selector.select(relay.timeout()):
            if key.data is None:
                # Read the descriptor itself: a buffered readline could hold
                # lines the selector would never report.
                chunk = os.read(sys.stdin.fileno(), 4096)
                if not chunk:
                    running = False
                    break
                pending += chunk
                while running and b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    line = line.decode("utf-8", "replace")
                    running = relay.control(line)
                    emit({"event": "control", "line": line.strip()})
                if not running:
                    break
            else:
                try:
                    data, sender = key.fileobj.recvfrom(65536)
                except OSError:
                    continue
                relay.handle(data, sender[:2], key.data)
        relay.recover()
    for sock in sockets.values():
        sock.close()


if __name__ == "__main__":
    main()
