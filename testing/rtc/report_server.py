#!/usr/bin/python3
"""Stand-in for the report servers: receives report datagrams over UDP,
records each one as a JSON line and acknowledges the tracked ones.

Datagram (little-endian): u16 total length (12 + n), u8 kind (2 first
sending, 0 resend), u8 acknowledgement wanted, u32 report id, u32 wall-clock
seconds, then n payload bytes: a bare ReportItem in Thrift's compact protocol
(or an application's own bytes). An acknowledgement has the same 12-byte
header and carries the id it acknowledges.

Output (stdout, one JSON object a line):
  {"event": "ready", "address": A, "port": P}         once, when listening
  {"event": "datagram", "length", "kind", "ack", "id", "time", "size",
   "payload": hex, "item": {...} or null, "from": [addr, port]}
  {"event": "dropped", "size": n, "reason": text}     a datagram that does not fit
  {"event": "acked", "id": n}                         an acknowledgement sent
  {"event": "control", "line": text}                  a control line was done

Control lines (stdin): "silence" (acknowledge nothing), "ack" (acknowledge
tracked reports again), "send-ack ID" (acknowledge ID to the last sender),
"stop" (end). End of stdin also ends the server.
"""
import argparse
import json
import os
import selectors
import socket
import struct
import sys

HEADER = struct.Struct("<HBBII")


def load_report_types(folder):
    if folder:
        sys.path.insert(0, folder)
    try:
        from thrift.protocol import TCompactProtocol
        from thrift.transport import TTransport
        from orvex_report import ttypes
    except ImportError:
        return None

    def decode(payload):
        item = ttypes.ReportItem()
        try:
            item.read(TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(payload)))
        except Exception:  # not a record: the application's own bytes
            return None
        return to_json(item)

    return decode


def to_json(value):
    if hasattr(value, "thrift_spec"):
        out = {}
        for spec in value.thrift_spec:
            if spec is None:
                continue
            field = getattr(value, spec[2])
            if field is not None:
                out[spec[2]] = to_json(field)
        return out
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if isinstance(value, (list, tuple, set)):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {str(to_json(k)): to_json(v) for k, v in value.items()}
    return value


def emit(record):
    sys.stdout.write(json.dumps(record, sort_keys=True) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.2", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--thrift-py", default=os.environ.get("REPORT_THRIFT_PY", ""),
                        help="folder of the generated Python classes of report.thrift")
    parser.add_argument("--silent", action="store_true", help="start without acknowledging")
    args = parser.parse_args()

    decode = load_report_types(args.thrift_py)
    family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    address, port = sock.getsockname()[:2]
    acknowledging = not args.silent
    last_sender = None

    selector = selectors.DefaultSelector()
    selector.register(sock, selectors.EVENT_READ, "socket")
    selector.register(sys.stdin, selectors.EVENT_READ, "control")
    emit({"event": "ready", "address": address, "port": port})

    def send_ack(report_id, to):
        sock.sendto(HEADER.pack(HEADER.size, 0, 0, report_id, 0), to)
        emit({"event": "acked", "id": report_id})

    running = True
    while running:
        for key, _ in selector.select():
            if key.data == "socket":
                data, sender = sock.recvfrom(65536)
                last_sender = sender
                if len(data) < HEADER.size:
                    emit({"event": "dropped", "size": len(data), "reason": "short"})
                    continue
                length, kind, ack, report_id, seconds = HEADER.unpack_from(data)
                if length != len(data):
                    emit({"event": "dropped", "size": len(data), "reason": "length %d" % length})
                    continue
                payload = data[HEADER.size:]
                emit({"event": "datagram", "length": length, "kind": kind, "ack": ack, "id": report_id,
                      "time": seconds, "size": len(data), "payload": payload.hex(),
                      "item": decode(payload) if decode else None, "from": [sender[0], sender[1]]})
                if ack and acknowledging:
                    send_ack(report_id, sender)
            else:
                line = sys.stdin.readline()
                if not line:
                    running = False
                    break
                words = line.split()
                if not words:
                    continue
                if words[0] == "stop":
                    running = False
                elif words[0] == "silence":
                    acknowledging = False
                elif words[0] == "ack":
                    acknowledging = True
                elif words[0] == "send-ack" and len(words) == 2 and last_sender is not None:
                    send_ack(int(words[1]), last_sender)
                emit({"event": "control", "line": line.strip()})
                if not running:
                    break
    sock.close()


if __name__ == "__main__":
    main()
