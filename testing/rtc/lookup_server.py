#!/usr/bin/python3
"""Stand-in for the channel-lookup servers: answers create-channel requests
over UDP and records each request as a JSON line.

Packets (little-endian): u16 total length, u16 service (0), u16 uri, body.
A string is a u16 byte count and the bytes; a map of strings is a u16 entry
count and each key and value string, keys in ascending byte order.

  request, uri 36 (version 3) or 40 (version 4):
    u64 ts, string key, string channel, string info, map detail, u32 uid
  reply, uri 37 or 41:
    u32 code, u32 cid, u32 uid, u64 server_ts, string text,
    u16 count of servers, map detail
    version 3 server: u16 reserved, 4 address bytes, u16 port, string ticket
    version 4 server: u16 reserved, string of address bytes, u16 port, string ticket

Every channel name gets one channel id; a request for uid 0 gets a fresh uid.
The reply carries one media server (--media-address, --media-port) with a
ticket, and the details "uip" (the requester's address) and "country".

Output (stdout, one JSON object a line):
  {"event": "ready", "address": A, "port": P}          once, when listening
  {"event": "request", "uri", "ts", "key", "channel", "info", "detail", "uid",
   "from": [addr, port], "reply": {"code", "cid", "uid"} or null when silent}
  {"event": "dropped", "size": n, "reason": text}      a datagram that does not fit
  {"event": "control", "line": text}                   a control line was done

Control lines (stdin): "refuse CHANNEL CODE" (answer requests for CHANNEL with
the error CODE), "accept CHANNEL" (answer it normally again), "silence"
(answer nothing), "answer" (answer again), "stop". End of stdin also ends it.
"""
import argparse
import json
import selectors
import socket
import struct
import sys
import time

HEADER = struct.Struct("<HHH")
SERVICE = 0
URI_CREATE_V3 = 36
URI_CREATE_V4 = 40
FIRST_CID = 1001
FIRST_UID = 20001


class Short(Exception):
    pass


class Reader:
    def __init__(self, data, offset):
        self.data = data
        self.offset = offset

    def take(self, n):
        if self.offset + n > len(self.data):
            raise Short()
        piece = self.data[self.offset:self.offset + n]
        self.offset += n
        return piece

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def string(self):
        return self.take(self.u16())

    def string_map(self):
        out = {}
        for _ in range(self.u16()):
            key = self.string()
            out[key] = self.string()
        return out


def string(value):
    return struct.pack("<H", len(value)) + value


def string_map(entries):
    out = struct.pack("<H", len(entries))
    for key in sorted(entries):
        out += string(key) + string(entries[key])
    return out


def text(value):
    return value.decode("utf-8", "replace")


def emit(record):
    sys.stdout.write(json.dumps(record, sort_keys=True) + "\n")
    sys.stdout.flush()


class Lookup:
    def __init__(self, media_address, media_port, country):
        self.media_address = media_address
        self.media_port = media_port
        self.country = country.encode()
        self.channels = {}
        self.refusals = {}
        self.next_uid = FIRST_UID
        self.silent = False

    def channel_id(self, channel):
        if channel not in self.channels:
            self.channels[channel] = FIRST_CID + len(self.channels)
        return self.channels[channel]

    def answer(self, uri, request, sender):
        code = self.refusals.get(request["channel"], 0)
        cid = uid = 0
        servers = []
        if code == 0:
            cid = self.channel_id(request["channel"])
            uid = request["uid"]
            if uid == 0:
                uid = self.next_uid
                self.next_uid += 1
            ticket = ("ticket-%d-%d" % (cid, uid)).encode()
            servers.append((socket.inet_aton(self.media_address), self.media_port, ticket))
        body = struct.pack("<IIIQ", code, cid, uid, int(time.time() * 1000)) + string(b"")
        body += struct.pack("<H", len(servers))
        for address, port, ticket in servers:
            if uri == URI_CREATE_V3:
                body += struct.pack("<H", 0) + address + struct.pack("<H", port) + string(ticket)
            else:
                body += struct.pack("<H", 0) + string(address) + struct.pack("<H", port) + string(ticket)
        body += string_map({b"uip": sender[0].encode(), b"country": self.country})
        packet = HEADER.pack(HEADER.size + len(body), SERVICE, uri + 1) + body
        return packet, {"code": code, "cid": cid, "uid": uid}


def parse_request(data):
    length, service, uri = HEADER.unpack_from(data)
    if length != len(data):
        raise ValueError("length %d" % length)
    if service != SERVICE or uri not in (URI_CREATE_V3, URI_CREATE_V4):
        raise ValueError("service %d uri %d" % (service, uri))
    r = Reader(data, HEADER.size)
    try:
        request = {"ts": r.u64(), "key": r.string(), "channel": r.string(), "info": r.string(),
                   "detail": r.string_map(), "uid": r.u32()}
    except Short:
        raise ValueError("short body")
    return uri, request


def control(lookup, line):
    words = line.split()
    if not words:
        return True
    if words[0] == "stop":
        return False
    if words[0] == "refuse" and len(words) == 3:
        lookup.refusals[words[1].encode()] = int(words[2])
    elif words[0] == "accept" and len(words) == 2:
        lookup.refusals.pop(words[1].encode(), None)
    elif words[0] == "silence":
        lookup.silent = True
    elif words[0] == "answer":
        lookup.silent = False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.3", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--media-address", default="127.0.0.1", help="IPv4 address of the media server")
    parser.add_argument("--media-port", type=int, required=True, help="port of the media server")
    parser.add_argument("--country", default="ZZ", help="the country detail of each reply")
    args = parser.parse_args()

    lookup = Lookup(args.media_address, args.media_port, args.country)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    address, port = sock.getsockname()[:2]

    selector = selectors.DefaultSelector()
    selector.register(sock, selectors.EVENT_READ, "socket")
    selector.register(sys.stdin, selectors.EVENT_READ, "control")
    emit({"event": "ready", "address": address, "port": port})

    running = True
    while running:
        for key, _ in selector.select():
            if key.data == "socket":
                data, sender = sock.recvfrom(65536)
                if len(data) < HEADER.size:
                    emit({"event": "dropped", "size": len(data), "reason": "short"})
                    continue
                try:
                    uri, request = parse_request(data)
                except ValueError as error:
                    emit({"event": "dropped", "size": len(data), "reason": str(error)})
                    continue
                reply = None
                if not lookup.silent:
                    packet, reply = lookup.answer(uri, request, sender)
                    sock.sendto(packet, sender)
                emit({"event": "request", "uri": uri, "ts": request["ts"], "key": text(request["key"]),
                      "channel": text(request["channel"]), "info": text(request["info"]),
                      "detail": {text(k): text(v) for k, v in request["detail"].items()},
                      "uid": request["uid"], "from": [sender[0], sender[1]], "reply": reply})
            else:
                line = sys.stdin.readline()
                if not line:
                    running = False
                    break
                running = control(lookup, line)
                emit({"event": "control", "line": line.strip()})
                if not running:
                    break
    sock.close()


if __name__ == "__main__":
    main()
