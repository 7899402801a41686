#!/usr/bin/python3
"""UDP impairment proxy: stands between clients and one or more relay
addresses, losing, delaying, duplicating and reordering datagrams with a
seeded generator.

It listens on its own address (--address), one port per --upstream A:P, and
gives each client of a port its own upstream socket on the same address, so
the relay sees one source per client and its answers find their way back.
The ports are free ones, or --port P for the first and counting up from it
(clients that reach a media server at a fixed port).

Each direction ("up": client to relay, "down": relay to client) has its own
settings and its own generators, one per kind of decision, seeded from --seed
and the direction: the n-th datagram of a direction is lost or kept the same
way on every run with the same seed and loss, whatever the other settings.
  --loss-up/--loss-down P        probability of losing a datagram
  --delay-up/--delay-down MS     added delay
  --jitter-up/--jitter-down MS   the delay varies uniformly by up to this much
                                 either way (never below 0), so datagrams may
                                 overtake each other
  --dup-up/--dup-down P          probability of sending a datagram twice
  --reorder-up/--reorder-down P  probability of holding a datagram back until
                                 the next one of its direction has left (at most
                                 --reorder-hold-ms)

Output (stdout, one JSON object a line):
  {"event": "ready", "address": A, "port": P, "ports": [P, ...],
   "upstreams": [[a, p], ...], "seed": S}   port i fronts upstream i
  {"event": "drop", "direction": "up"|"down", "index": n, "size": n,
   "port": P, "uri": U}   a datagram lost (n counts the direction's datagrams
   from 0; "uri" when it holds one packet of the wire format)
  {"event": "stats", "seed": S, "up": {...}, "down": {...}, "clients": n}
  {"event": "control", "line": text}   a control line was done
  {"event": "stopped", "seed": S, "dropped": {"up": n, "down": n}}   at the end

Control lines (stdin): "silence [up|down]" (drop everything, both directions
when none is named; not counted as loss), "resume [up|down]", "stats", "stop".
End of stdin also ends it.
"""
import argparse
import heapq
import json
import os
import random
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

DIRECTIONS = ("up", "down")


def packet_uri(data):
    """The uri of the one packet a datagram holds (its header's length is the
    datagram's), else None."""
    if len(data) < wire.HEADER.size:
        return None
    length, _, uri = wire.header(data)
    return uri if length == len(data) else None


def emit(record):
    sys.stdout.write(json.dumps(record, sort_keys=True) + "\n")
    sys.stdout.flush()


def roomy(sock):
    """A socket with the largest buffers the system grants, so bursts wait instead of vanishing."""
    for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
        sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
    return sock


def parse_server(item):
    address, _, port = item.rpartition(":")
    return address, int(port)


class Direction:
    def __init__(self, name, seed, loss, delay, jitter, dup, reorder):
        self.name = name
        # One generator per decision, so that changing one setting leaves the others' choices alone.
        self.rng = {kind: random.Random("%d:%s:%s" % (seed, name, kind))
                    for kind in ("loss", "delay", "dup", "reorder")}
        self.loss, self.delay, self.jitter, self.dup, self.reorder = loss, delay, jitter, dup, reorder
        self.silent = False
        self.held = None  # (send, size) held back for reordering, with its deadline
        self.stats = {"received": 0, "sent": 0, "dropped": 0, "silenced": 0, "duplicated": 0,
                      "reordered": 0}

    def decide(self):
        """(lost, copies, delay ms, hold) of the next datagram."""
        index = self.stats["received"]
        self.stats["received"] += 1
        # Each generator is drawn from once per datagram whatever the outcome.
        lost = self.rng["loss"].random() < self.loss
        copies = 2 if self.rng["dup"].random() < self.dup else 1
        spread = self.rng["delay"].uniform(-self.jitter, self.jitter)
        hold = self.rng["reorder"].random() < self.reorder
        return index, lost, copies, max(0.0, self.delay + spread), hold


class Proxy:
    def __init__(self, args, listeners):
        self.address = args.address
        self.listeners = listeners  # listening socket -> upstream (a, p)
        self.hold_ms = args.reorder_hold_ms
        self.directions = {name: Direction(name, args.seed, getattr(args, "loss_" + name),
                                           getattr(args, "delay_" + name), getattr(args, "jitter_" + name),
                                           getattr(args, "dup_" + name), getattr(args, "reorder_" + name))
                           for name in DIRECTIONS}
        self.seed = args.seed
        self.clients = {}  # (listener, client address) -> upstream socket
        self.owners = {}  # upstream socket -> (listener, client address)
        self.queue = []  # (due, order, direction, send)
        self.order = 0
        self.selector = selectors.DefaultSelector()

    def upstream_for(self, listener, client):
        sock = self.clients.get((listener, client))
        if sock is None:
            sock = roomy(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            sock.bind((self.address, 0))
            self.clients[(listener, client)] = sock
            self.owners[sock] = (listener, client)
            self.selector.register(sock, selectors.EVENT_READ, "upstream")
        return sock

    def schedule(self, direction, due, send):
        self.order += 1
        heapq.heappush(self.queue, (due, self.order, direction, send))

    def take(self, name, data, send, port):
        d = self.directions[name]
        index, lost, copies, delay, hold = d.decide()
        if d.silent:
            d.stats["silenced"] += 1
            return
        if lost:
            d.stats["dropped"] += 1
            record = {"event": "drop", "direction": name, "index": index, "size": len(data), "port": port}
            uri = packet_uri(data)
            if uri is not None:
                record["uri"] = uri
            emit(record)
            return
        d.stats["duplicated"] += copies - 1
        due = time.monotonic() + delay / 1000.0
        sends = [send] * copies
        if d.held is not None:
            # The held datagram leaves right after this one.
            held_send, _ = d.held
            d.held = None
            sends.append(held_send)
        if hold:
            d.stats["reordered"] += 1
            d.held = (send, time.monotonic() + self.hold_ms / 1000.0)
            sends.remove(send)
        for s in sends:
            self.schedule(name, due, s)

    def flush(self):
        now = time.monotonic()
        for d in self.directions.values():
            if d.held is not None and d.held[1] <= now:
                self.schedule(d.name, now, d.held[0])
                d.held = None
        while self.queue and self.queue[0][0] <= now:
            _, _, name, send = heapq.heappop(self.queue)
            d = self.directions[name]
            if d.silent:
                d.stats["silenced"] += 1
                continue
            try:
                send()
                d.stats["sent"] += 1
            except OSError:
                pass

    def timeout(self):
        dues = [q[0] for q in self.queue[:1]] + [d.held[1] for d in self.directions.values() if d.held]
        if not dues:
            return None
        return max(0.0, min(dues) - time.monotonic())

    def on_client(self, listener):
        data, client = listener.recvfrom(65536)
        upstream = self.upstream_for(listener, client)
        target = self.listeners[listener]
        self.take("up", data, lambda: upstream.sendto(data, target), listener.getsockname()[1])

    def on_upstream(self, sock):
        data, _ = sock.recvfrom(65536)
        listener, client = self.owners[sock]
        self.take("down", data, lambda: listener.sendto(data, client), listener.getsockname()[1])

    def stats(self):
        record = {"event": "stats", "seed": self.seed, "clients": len(self.clients)}
        for name, d in self.directions.items():
            record[name] = dict(d.stats, silent=d.silent)
        emit(record)

    def control(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "stop":
            return False
        names = [w for w in words[1:] if w in DIRECTIONS] or list(DIRECTIONS)
        if words[0] == "silence":
            for name in names:
                self.directions[name].silent = True
        elif words[0] == "resume":
            for name in names:
                self.directions[name].silent = False
        elif words[0] == "stats":
            self.stats()
        else:
            emit({"event": "error", "line": line.strip(), "reason": "unknown control line"})
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.6", help="the proxy's loopback address")
    parser.add_argument("--upstream", action="append", required=True, help="a relay address A:P (repeatable)")
    parser.add_argument("--port", type=int, default=0,
                        help="the first upstream's port, the next ones counting up (0: free ports)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--reorder-hold-ms", type=float, default=50.0)
    for name in DIRECTIONS:
        for kind, default in (("loss", 0.0), ("delay", 0.0), ("jitter", 0.0), ("dup", 0.0), ("reorder", 0.0)):
            parser.add_argument("--%s-%s" % (kind, name), type=float, default=default)
    args = parser.parse_args()

    upstreams = [parse_server(u) for u in args.upstream]
    listeners = {}
    for index, target in enumerate(upstreams):
        sock = roomy(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        sock.bind((args.address, args.port + index if args.port else 0))
        listeners[sock] = target
    proxy = Proxy(args, listeners)
    for sock in listeners:
        proxy.selector.register(sock, selectors.EVENT_READ, "client")
    proxy.selector.register(sys.stdin, selectors.EVENT_READ, "control")
    ports = [s.getsockname()[1] for s in listeners]
    emit({"event": "ready", "address": args.address, "port": ports[0], "ports": ports,
          "upstreams": [[a, p] for a, p in upstreams], "seed": args.seed})

    running = True
    pending = b""
    while running:
        for key, _ in proxy.selector.select(proxy.timeout()):
            if key.data == "control":
                chunk = os.read(sys.stdin.fileno(), 4096)
                if not chunk:
                    running = False
                    break
                pending += chunk
                while running and b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    line = line.decode("utf-8", "replace")
                    running = proxy.control(line)
                    emit({"event": "control", "line": line.strip()})
                if not running:
                    break
            else:
                try:
                    if key.data == "client":
                        proxy.on_client(key.fileobj)
                    else:
                        proxy.on_upstream(key.fileobj)
                except OSError:
                    continue
        proxy.flush()
    emit({"event": "stopped", "seed": proxy.seed,
          "dropped": {name: d.stats["dropped"] for name, d in proxy.directions.items()}})
    for sock in list(listeners) + list(proxy.owners):
        sock.close()


if __name__ == "__main__":
    main()
