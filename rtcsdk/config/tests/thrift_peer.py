"""Python's Thrift runtime as the other side of the cache codec: makes files
for the C++ reader and checks what the C++ writer produced."""
import json
import sys
import zlib

from thrift.protocol import TCompactProtocol
from thrift.transport import TTransport

from orvex_cache.ttypes import CacheDocument, DnsItem, DnsItem2
from cache_next.ttypes import CacheDocumentNext, Unknown

LEGACY = {
    "net-b": {"host.example": DnsItem(expired=1700000000, ipList=[16777343, -1])},
    "net-a": {"a.example": DnsItem(expired=0, ipList=[]), "b.example": DnsItem(expired=-5, ipList=[7])},
}
TRAILER = b"\x00\xff stale bytes of an older document"


def ordered(mapping):
    """The maps in the byte order of their keys, as the engine writes them."""
    return {net: {h: mapping[net][h] for h in by_bytes(mapping[net])} for net in by_bytes(mapping)}


def later_document(last_sid="AB"):
    return CacheDocumentNext(dnsList=ordered(LEGACY), lastSid=last_sid, future=[Unknown("x"), Unknown("")],
                             single=Unknown("nested"), seen=True, later=-3)


def encode(obj):
    buf = TTransport.TMemoryBuffer()
    obj.write(TCompactProtocol.TCompactProtocol(buf))
    return buf.getvalue()


def decode(cls, data):
    obj = cls()
    obj.read(TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(data)))
    return obj


def decode_raw(cls, data):
    """Strings as bytes: policy params are masked deflate output."""
    obj = cls()
    protocol = TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(data))
    protocol.readString = protocol.readBinary
    obj.read(protocol)
    return obj


def by_bytes(mapping):
    return sorted(mapping, key=lambda k: k.encode("utf-8"))


def check(condition, what):
    if not condition:
        sys.exit("check failed: " + what)


def main(command, path, *args):
    if command == "make-legacy":
        with open(path, "wb") as f:
            f.write(encode(later_document()) + TRAILER)
        return
    with open(path, "rb") as f:
        data = f.read()
    if command == "check-empty":
        check(decode(CacheDocument, data) == CacheDocument(), "empty document")
        check(encode(CacheDocument()) == data, "empty bytes")
    elif command == "check-lastsid":
        doc = decode(CacheDocument, data)
        check(doc == CacheDocument(lastSid=args[0]), "only lastSid: %r" % doc)
        check(encode(doc) == data, "lastSid bytes")
    elif command == "check-legacy":
        doc = decode(CacheDocument, data)
        check(doc == CacheDocument(dnsList=LEGACY, lastSid="AB"), "dnsList carried: %r" % doc)
        check(encode(CacheDocument(dnsList=ordered(LEGACY), lastSid="AB")) == data, "dnsList bytes")
    elif command == "check-later":
        # Rewritten by the engine: the fields it does not know come back as
        # they were; unchanged, the whole file does.
        doc = decode(CacheDocumentNext, data)
        check(doc == later_document(*args), "later fields carried: %r" % doc)
        if not args:
            check(data == encode(later_document()) + TRAILER, "file bytes unchanged")
    elif command == "check-dns":
        doc = decode(CacheDocument, data)
        net, host, ips, expired = args
        item = (doc.dnsList2 or {}).get(net, {}).get(host)
        check(item is not None, "entry of %s %s: %r" % (net, host, doc))
        check(item.ipList == [ip for ip in ips.split(",") if ip], "addresses %r" % item.ipList)
        check(item.expired == int(expired), "expiry %r" % item.expired)
    elif command == "check-dns-absent":
        doc = decode(CacheDocument, data)
        net, host = args
        check(host not in (doc.dnsList2 or {}).get(net, {}), "no entry of %s %s: %r" % (net, host, doc))
    elif command == "check-order":
        doc = decode(CacheDocument, data)
        check(doc.dnsList2 is not None and doc.lastSid is None, "only dnsList2")
        nets = list(doc.dnsList2)
        check(nets == by_bytes(nets), "networks in byte order: %r" % nets)
        for net in nets:
            hosts = list(doc.dnsList2[net])
            check(hosts == by_bytes(hosts), "hosts in byte order: %r" % hosts)
        check(doc.dnsList2["wifi-a"]["a.example"] == DnsItem2(expired=0, ipList=["10.0.0.1", "::1"]), "entry")
        check(encode(doc) == data, "dnsList2 bytes")
    elif command == "check-policy":
        # The merged policy: its expiry and its parameters, unmasked and inflated.
        expired, expected = args
        policy = decode_raw(CacheDocument, data).policy
        check(policy is not None and policy.params is not None, "policy with params")
        check(policy.expired == int(expired), "policy expiry %r" % policy.expired)
        text = zlib.decompress(bytes(b ^ 0x5E for b in policy.params))
        check(json.loads(text) == json.loads(expected), "policy params %r" % text)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(*sys.argv[1:])
