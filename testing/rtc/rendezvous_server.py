#!/usr/bin/python3
"""Stand-in for the rendezvous (ICE) servers of the direct path: registers
the peers of each resource and introduces two of them to each other,
recording every datagram as a JSON line. Packets are encoded and decoded with
wire.py.

One process serves service 200 on one loopback address at ports 3000 to 3003
(the client picks the port from its channel id).

Per uri: 18 (join) answered with 19 {0, resource, peer id, report value,
public address = the datagram's source, the peers of the resource, {}} and
registers the peer (peer id, uid, source, its local addresses with the ports
turned from network order); 12 (ping) answered with 13 {resource, peer id,
uid, seq, the peers of the resource}; 5 (quit) answered with 6 and forgets
the peer; 20 (stun request) sends 21 to both peers, each with its own
identities, a fresh stun id, the other's peer id and addresses (its public
address, then its local addresses), uids, rtt and options {1: mode, 2:
block}. A request naming the asker itself or an unknown peer is recorded and
dropped.

Output (stdout, one JSON object a line):
  {"event": "ready", "address": A, "ports": [3000, ...]}
  {"event": "datagram", "uri", "from": [a, p], "port", "fields"}   every
        datagram taken, fields as wire.to_json gives them (strings as hex)
  {"event": "sent", "uri", "to": [a, p], "why": "reply"|"introduce"|"push",
   "fields"}   every datagram sent
  {"event": "dropped", "from", "size", "reason"}
  {"event": "control", "line": text}   a control line was done

Control lines (stdin):
  mode N / block N / rtt N   the options and rtt of later 21s (default 0, 0, 20)
  silence / answer           stops / resumes answering (datagrams still recorded)
  start UID [BLOCK]          pushes an unsolicited 21 to UID about the other
                             peer of its resource, with block BLOCK if given
  change UID                 pushes a 22 (peer changed address) to UID
  stop                       ends it (so does the end of stdin)
"""
import argparse
import json
import os
import selectors
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

SERVICE = 200
PORTS = (3000, 3001, 3002, 3003)
NAMES = {5: "p_quit_ice", 12: "p_ping_ice2", 18: "p_join_ice3", 20: "p_stun_request3"}


def emit(record):
    sys.stdout.write(json.dumps(record, sort_keys=True) + "\n")
    sys.stdout.flush()


def swap16(port):
    return ((port >> 8) | (port << 8)) & 0xFFFF


class Peer:
    def __init__(self, resource, peer_id, uid, source, sock, local):
        self.resource = resource
        self.peer_id = peer_id
        self.uid = uid
        self.source = source
        self.sock = sock
        self.local = local  # address_info_v2 records, ports in host order


class Rendezvous:
    def __init__(self, sockets):
        self.sockets = sockets
        self.peers = {}  # resource -> {uid: Peer}
        self.mode = 0
        self.block = 0
        self.rtt = 20
        self.silent = False
        self.stun_ids = 0

    def send(self, peer_or_sock, to, name, fields, why):
        sock = peer_or_sock.sock if isinstance(peer_or_sock, Peer) else peer_or_sock
        data = wire.encode(name, fields)
        sock.sendto(data, to)
        emit({"event": "sent", "uri": wire.PACKETS[name][1], "to": list(to), "why": why,
              "fields": wire.to_json(name, wire.decode(name, data))})

    def listed(self, resource):
        return [{"peer_id": p.peer_id, "uid": p.uid} for p in self.peers.get(resource, {}).values()]

    def handle(self, data, sender, sock, port):
        try:
            _, service, uri = wire.header(data)
            if service != SERVICE or uri not in NAMES:
                raise wire.Malformed("service %d uri %d not taken" % (service, uri))
            fields = wire.decode(NAMES[uri], data)
        except (wire.Malformed, ValueError) as error:
            emit({"event": "dropped", "from": list(sender), "size": len(data), "reason": str(error)})
            return
        emit({"event": "datagram", "uri": uri, "from": list(sender), "port": port,
              "fields": wire.to_json(NAMES[uri], fields)})
        if self.silent:
            return
        resource = fields["resource"]
        if uri == 18:
            local = [{"ip": a["ip"], "ports": [swap16(p) for p in a["ports"]]} for a in fields["addresses"]]
            self.peers.setdefault(resource, {})[fields["uid"]] = Peer(
                resource, fields["peer_id"], fields["uid"], sender, sock, local)
            public = {"ip": sender[0].encode(), "ports": [sender[1]]}
            self.send(sock, sender, "p_join_ice3_reply",
                      {"code": 0, "resource": resource, "peer_id": fields["peer_id"], "report": 0,
                       "public_address": public, "peers": self.listed(resource), "options": {}}, "reply")
        elif uri == 12:
            self.send(sock, sender, "p_pong_ice2",
                      {"resource": resource, "peer_id": fields["peer_id"], "uid": fields["uid"],
                       "seq": fields["seq"], "peers": self.listed(resource)}, "reply")
        elif uri == 5:
            self.peers.get(resource, {}).pop(fields["uid"], None)
            self.send(sock, sender, "p_quit_ice_reply",
                      {"resource": resource, "peer_id": fields["peer_id"], "uid": fields["uid"]}, "reply")
        elif uri == 20:
            table = self.peers.get(resource, {})
            asker = table.get(fields["uid"])
            target = table.get(fields["target_uid"])
            if asker is None or target is None or asker is target or target.peer_id != fields["target_peer_id"]:
                emit({"event": "dropped", "from": list(sender), "size": len(data),
                      "reason": "stun request without two registered peers"})
                return
            self.introduce(asker, target, "introduce", self.block)
            self.introduce(target, asker, "introduce", self.block)

    def addresses_of(self, peer):
        return [{"ip": peer.source[0].encode(), "ports": [peer.source[1]]}] + peer.local

    def introduce(self, to, other, why, block):
        self.stun_ids += 1
        self.send(to, to.source, "p_start_stun3",
                  {"resource": to.resource, "peer_id": to.peer_id, "stun_id": ("stun-%d" % self.stun_ids).encode(),
                   "remote_peer_id": other.peer_id, "remote_addresses": self.addresses_of(other),
                   "uid": to.uid, "remote_uid": other.uid, "rtt": self.rtt,
                   "options": {1: str(self.mode).encode(), 2: str(block).encode()}}, why)

    def find(self, uid):
        for table in self.peers.values():
            if uid in table:
                return table
        return None

    def control(self, line):
        words = line.split()
        if not words:
            return True
        command = words[0]
        if command == "stop":
            return False
        if command in ("mode", "block", "rtt") and len(words) == 2:
            setattr(self, command, int(words[1]))
        elif command == "silence":
            self.silent = True
        elif command == "answer":
            self.silent = False
        elif command == "start" and len(words) >= 2:
            uid = int(words[1])
            table = self.find(uid)
            others = [p for u, p in (table or {}).items() if u != uid]
            if table and others:
                self.introduce(table[uid], others[0], "push", int(words[2]) if len(words) > 2 else self.block)
        elif command == "change" and len(words) == 2:
            uid = int(words[1])
            table = self.find(uid)
            if table:
                p = table[uid]
                self.send(p, p.source, "p_peer_change_addr",
                          {"resource": p.resource, "peer_id": p.peer_id, "uid": p.uid}, "push")
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.71", help="loopback address to serve")
    args = parser.parse_args()

    sockets = {}
    for port in PORTS:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.address, port))
        sockets[port] = sock
    server = Rendezvous(sockets)
    selector = selectors.DefaultSelector()
    for port, sock in sockets.items():
        selector.register(sock, selectors.EVENT_READ, port)
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    emit({"event": "ready", "address": args.address, "ports": list(PORTS)})

    running = True
    pending = b""
    while running:
        for key, _ in selector.select():
            if key.data is None:
                chunk = os.read(sys.stdin.fileno(), 4096)
                if not chunk:
                    running = False
                    break
                pending += chunk
                while running and b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    line = line.decode("utf-8", "replace")
                    running = server.control(line)
                    emit({"event": "control", "line": line.strip()})
                if not running:
                    break
            else:
                try:
                    data, sender = key.fileobj.recvfrom(65536)
                except OSError:
                    continue
                server.handle(data, sender[:2], key.fileobj, key.data)
    for sock in sockets.values():
        sock.close()


if __name__ == "__main__":
    main()
