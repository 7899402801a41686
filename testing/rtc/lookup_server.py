#!/usr/bin/python3
"""Stand-in for the channel-lookup servers: answers create-channel and
media-server list requests over UDP and TCP and records each request as a
JSON line. Packets are encoded and decoded with wire.py.

Requests: create channel, uri 36 (version 3) or 40 (version 4), answered with
37 or 41; media-server list, uri 28 (version 1) or 38 (version 2), answered
with 29 or 39. Over TCP every packet is framed by its own u16 length word, as
over UDP; replies go back on the connection that asked.

Every channel name gets one channel id; a request for uid 0 gets a fresh uid.
A create-channel reply names the channel's media servers (the --media list, or
the list a "media" control line gave the channel), each with the ticket
"cid:uid:HMAC-SHA256(secret, 'cid:uid') in hex", and the details "uip" (the
requester's address) and "country". A version-3 reply carries only the IPv4
servers. A list reply names the --media list.

Output (stdout, one JSON object a line):
  {"event": "ready", "address": A, "addresses": [A, ...], "port": P}
        once, when listening on every address (UDP and TCP share the port)
  {"event": "request", "transport": "udp"|"tcp", "uri", "from": [addr, port],
   "listen": [addr, port], create: "ts", "key", "channel", "info", "detail",
   "uid"; list: "app_id"; "reply": {"code", "cid", "uid", "servers"} or null
   when silent}   printed once the reply has left
  {"event": "dropped", "size": n, "reason": text, "transport"}   bytes that
        are not a request
  {"event": "control", "line": text}   a control line was done

Control lines (stdin): "refuse NAME CODE" (answer requests for channel or
application id NAME with the error CODE), "empty NAME" (code 0 without
servers), "accept NAME" (answer it normally again), "media CHANNEL A:P ..."
(the channel's media servers; IPv6 as [A]:P), "silence" (answer nothing),
"answer" (answer again), "delay MS" (hold each reply MS milliseconds), "stop".
End of stdin also ends it.
"""
import argparse
import hashlib
import hmac
import heapq
import json
import os
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

SERVICE = 0
CREATE = {36: "PCreateChannelAndGetAddrs_v3", 40: "PCreateChannelAndGetAddrs_v4"}
LIST = {28: "PGetZeb_v1", 38: "PGetZeb_v2"}
REPLY = {36: "PCreateChannelAndGetAddrs_Res_v3", 40: "PCreateChannelAndGetAddrs_Res_v4",
         28: "PGetZeb_Res_v1", 38: "PGetZeb_Res_v2"}
FIRST_CID = 1001
FIRST_UID = 20001
DEFAULT_SECRET = "rtc-stand-in-secret"


def text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


def emit(record):
    sys.stdout.write(json.dumps(record, sort_keys=True) + "\n")
    sys.stdout.flush()


def parse_server(item):
    """"a.b.c.d:port" or "[v6]:port" to (address text, port)."""
    if item.startswith("["):
        address, _, port = item[1:].partition("]:")
    else:
        address, _, port = item.rpartition(":")
    return address, int(port)


def is_v4(address):
    try:
        socket.inet_pton(socket.AF_INET, address)
        return True
    except OSError:
        return False


def ticket(secret, cid, uid):
    subject = "%d:%d" % (cid, uid)
    return (subject + ":" + hmac.new(secret, subject.encode(), hashlib.sha256).hexdigest()).encode()


class Lookup:
    def __init__(self, media, country, secret):
        self.media = media
        self.channel_media = {}
        self.country = country.encode()
        self.secret = secret.encode()
        self.channels = {}
        self.refusals = {}
        self.next_uid = FIRST_UID
        self.silent = False
        self.delay_ms = 0

    def channel_id(self, channel):
        if channel not in self.channels:
            self.channels[channel] = FIRST_CID + len(self.channels)
        return self.channels[channel]

    def create(self, uri, request, sender):
        channel = text(request["channel"])
        code = self.refusals.get(channel, 0)
        cid = uid = 0
        servers = []
        if code == 0:
            cid = self.channel_id(channel)
            uid = request["uid"]
            if uid == 0:
                uid = self.next_uid
                self.next_uid += 1
            if channel not in self.refusals:
                servers = self.channel_media.get(channel, self.media)
        if uri == 36:
            servers = [s for s in servers if is_v4(s[0])]
            records = [{"ip": wire.ip_field(a), "port": p, "ticket": ticket(self.secret, cid, uid)}
                       for a, p in servers]
        else:
            records = [{"ip": socket.inet_pton(socket.AF_INET if is_v4(a) else socket.AF_INET6, a),
                        "port": p, "ticket": ticket(self.secret, cid, uid)} for a, p in servers]
        fields = {"code": code, "cid": cid, "uid": uid, "server_ts": int(time.time() * 1000),
                  "servers": records,
                  "detail": {b"uip": sender[0].encode(), b"country": self.country}}
        summary = {"code": code, "cid": cid, "uid": uid,
                   "servers": [[a, p, text(r["ticket"])] for (a, p), r in zip(servers, records)]}
        return wire.encode(REPLY[uri], fields), summary

    def listing(self, uri, request):
        name = text(request["app_id"])
        code = self.refusals.get(name, 0)
        servers = [] if name in self.refusals else self.media
        if uri == 28:
            servers = [s for s in servers if is_v4(s[0])]
            records = [{"ip": wire.ip_field(a), "port": p} for a, p in servers]
        else:
            records = [{"ip": a.encode(), "ports": [p]} for a, p in servers]
        fields = {"code": code, "servers": records}
        return wire.encode(REPLY[uri], fields), {"code": code, "cid": 0, "uid": 0,
                                                 "servers": [[a, p, ""] for a, p in servers]}


def read_request(data):
    """(uri, record fields) of one request packet, or raises wire.Malformed."""
    _, service, uri = wire.header(data)
    if service != SERVICE or uri not in REPLY:
        raise wire.Malformed("service %d uri %d" % (service, uri))
    name = CREATE.get(uri) or LIST[uri]
    fields = wire.decode(name, data)
    if uri in CREATE:
        record = {"ts": fields["ts"], "key": text(fields["key"]), "channel": text(fields["channel"]),
                  "info": text(fields["info"]), "uid": fields["uid"],
                  "detail": {text(k): text(v) for k, v in fields["detail"].items()}}
    else:
        record = {"app_id": text(fields["app_id"])}
    return uri, fields, record


def control(lookup, line):
    words = line.split()
    if not words:
        return True
    if words[0] == "stop":
        return False
    if words[0] == "refuse" and len(words) == 3:
        lookup.refusals[words[1]] = int(words[2])
    elif words[0] == "empty" and len(words) == 2:
        lookup.refusals[words[1]] = 0
    elif words[0] == "accept" and len(words) == 2:
        lookup.refusals.pop(words[1], None)
    elif words[0] == "media" and len(words) >= 2:
        lookup.channel_media[words[1]] = [parse_server(w) for w in words[2:]]
    elif words[0] == "silence":
        lookup.silent = True
    elif words[0] == "answer":
        lookup.silent = False
    elif words[0] == "delay" and len(words) == 2:
        lookup.delay_ms = int(words[1])
    return True


def bind_all(addresses, port, transport):
    """UDP and TCP sockets on every address, one port for all."""
    for _ in range(50):
        sockets = []
        try:
            chosen = port
            for address in addresses:
                family = socket.AF_INET6 if ":" in address else socket.AF_INET
                if transport in ("both", "udp"):
                    udp = socket.socket(family, socket.SOCK_DGRAM)
                    sockets.append(("udp", udp))
                    udp.bind((address, chosen))
                    chosen = udp.getsockname()[1]
                if transport in ("both", "tcp"):
                    tcp = socket.socket(family, socket.SOCK_STREAM)
                    sockets.append(("tcp", tcp))
                    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    tcp.bind((address, chosen))
                    chosen = tcp.getsockname()[1]
                    tcp.listen(16)
            return chosen, sockets
        except OSError:
            for _, s in sockets:
                s.close()
            if port != 0:
                raise
    raise OSError("no port free on every address")


class Server:
    def __init__(self, lookup):
        self.lookup = lookup
        self.selector = selectors.DefaultSelector()
        self.pending = []  # (due, order, send, record)
        self.order = 0
        self.streams = {}

    def handle(self, data, sender, listen, transport, send):
        try:
            uri, fields, record = read_request(data)
        except wire.Malformed as error:
            emit({"event": "dropped", "size": len(data), "reason": str(error), "transport": transport})
            return
        record.update({"event": "request", "uri": uri, "transport": transport,
                       "from": [sender[0], sender[1]], "listen": [listen[0], listen[1]], "reply": None})
        if self.lookup.silent:
            emit(record)
            return
        if uri in CREATE:
            packet, record["reply"] = self.lookup.create(uri, fields, sender)
        else:
            packet, record["reply"] = self.lookup.listing(uri, fields)
        due = time.monotonic() + self.lookup.delay_ms / 1000.0
        self.order += 1
        heapq.heappush(self.pending, (due, self.order, lambda: send(packet), record))
        self.flush()

    def flush(self):
        now = time.monotonic()
        while self.pending and self.pending[0][0] <= now:
            _, _, send, record = heapq.heappop(self.pending)
            try:
                send()
            except OSError:
                pass
            emit(record)

    def timeout(self):
        if not self.pending:
            return None
        return max(0.0, self.pending[0][0] - time.monotonic())

    def on_stream(self, conn, listen):
        try:
            chunk = conn.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.selector.unregister(conn)
            self.streams.pop(conn, None)
            conn.close()
            return
        buffer = self.streams.get(conn, b"") + chunk
        sender = conn.getpeername()
        while len(buffer) >= 2:
            length = int.from_bytes(buffer[:2], "little")
            if length < wire.HEADER.size:
                emit({"event": "dropped", "size": len(buffer), "reason": "length %d" % length,
                      "transport": "tcp"})
                buffer = b""
                break
            if len(buffer) < length:
                break
            packet, buffer = buffer[:length], buffer[length:]
            self.handle(packet, sender, listen, "tcp", lambda data, c=conn: c.sendall(data))
        self.streams[conn] = buffer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", action="append", help="loopback address to listen on (repeatable)")
    parser.add_argument("--port", type=int, default=0, help="0 picks a port free on every address")
    parser.add_argument("--transport", choices=("both", "udp", "tcp"), default="both")
    parser.add_argument("--media", action="append", default=[],
                        help="a media server A:P or [A]:P (repeatable); the default list")
    parser.add_argument("--media-address", default="127.0.0.1", help="with --media-port: one media server")
    parser.add_argument("--media-port", type=int, help="port of the --media-address server")
    parser.add_argument("--secret", default=DEFAULT_SECRET, help="key of the tickets' HMAC")
    parser.add_argument("--delay-ms", type=int, default=0, help="hold each reply this long")
    parser.add_argument("--country", default="ZZ", help="the country detail of each reply")
    args = parser.parse_args()

    media = [parse_server(m) for m in args.media]
    if not media and args.media_port is not None:
        media = [(args.media_address, args.media_port)]
    lookup = Lookup(media, args.country, args.secret)
    lookup.delay_ms = args.delay_ms
    addresses = args.address or ["127.0.0.3"]
    port, sockets = bind_all(addresses, args.port, args.transport)

    server = Server(lookup)
    for kind, sock in sockets:
        listen = sock.getsockname()[:2]
        server.selector.register(sock, selectors.EVENT_READ, (kind, listen))
    server.selector.register(sys.stdin, selectors.EVENT_READ, ("control", None))
    emit({"event": "ready", "address": addresses[0], "addresses": addresses, "port": port})

    running = True
    while running:
        for key, _ in server.selector.select(server.timeout()):
            kind, listen = key.data
            if kind == "udp":
                data, sender = key.fileobj.recvfrom(65536)
                server.handle(data, sender, listen, "udp",
                              lambda payload, s=key.fileobj, to=sender: s.sendto(payload, to))
            elif kind == "tcp":
                conn, _ = key.fileobj.accept()
                server.selector.register(conn, selectors.EVENT_READ, ("stream", listen))
            elif kind == "stream":
                server.on_stream(key.fileobj, listen)
            else:
                line = sys.stdin.readline()
                if not line:
                    running = False
                    break
                running = control(lookup, line)
                emit({"event": "control", "line": line.strip()})
                if not running:
                    break
        server.flush()
    for _, sock in sockets:
        sock.close()


if __name__ == "__main__":
    main()
