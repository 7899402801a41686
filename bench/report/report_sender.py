#!/usr/bin/python3
"""Python's side of the report bench: builds the bench's two records (a 1006
and a 1020 alternately) with Debian's python3-thrift, encodes each with the
accelerated compact protocol, frames it as a tracked report datagram and
sends it to the sink. Prints {"count": N, "seconds": S} when done.
--plain uses the pure-Python compact protocol instead.

Usage: report_sender.py --thrift-py DIR --port P --count N [--plain]
"""
import argparse
import json
import socket
import struct
import sys
import time

HEADER = struct.Struct("<HBBII")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--thrift-py", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()
    sys.path.insert(0, args.thrift_py)
    from thrift.protocol.TCompactProtocol import TCompactProtocol, TCompactProtocolAccelerated
    from thrift.transport import TTransport
    from orvex_report import ttypes

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink = ("127.0.0.1", args.port)

    def header(lts):
        return ttypes.ZebdkHeader(sid="bench-call-0001", lts=lts, cname="lesson", cid=20001, uid=1001)

    def encode(item):
        buffer = TTransport.TMemoryBuffer()
        item.write(TCompactProtocol(buffer) if args.plain else TCompactProtocolAccelerated(buffer, fallback=False))
        return buffer.getvalue()

    start = time.perf_counter()
    for i in range(args.count):
        lts = int(time.time() * 1000)
        if i % 2 == 0:
            head = header(lts)
            head.elapse = 1500
            item = ttypes.ReportItem(uri=1006, zebdkPeer=ttypes.ZebdkPeer(header=head, peerUid=2002))
        else:
            item = ttypes.ReportItem(uri=1020, zebdkNetworkInformation=ttypes.ZebdkNetworkInformation(
                header=header(lts), networkType=1, networkSubType=0, localIp="127.0.0.1", siglevel=0))
        payload = encode(item)
        datagram = HEADER.pack(HEADER.size + len(payload), 2, 1, i + 1, lts // 1000) + payload
        sock.sendto(datagram, sink)
    seconds = time.perf_counter() - start
    print(json.dumps({"count": args.count, "seconds": seconds}))


if __name__ == "__main__":
    main()
