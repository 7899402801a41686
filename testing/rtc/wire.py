#!/usr/bin/python3
"""Encoders and decoders of the SDK's UDP packets, for the stand-ins and tests.

Written from the wire tables, not from the SDK's packers, so that a test can
hold one against the other. Every packet is little-endian: u16 total length
(header included), u16 service, u16 uri, then the body fields back to back.

  string   u16 byte count, then the bytes (kept as Python bytes)
  list     u16 element count, then the elements
  map      u16 entry count, then key and value of each entry, keys ascending;
           a repeated key keeps its first value
  set16    u16 count, then u16 values, written ascending without repeats

Use:
  data = wire.encode("PPingET", {"seq": 1, "ts": 2})
  fields = wire.decode("PPingET", data)      # raises wire.Malformed
  wire.to_json("PPingET", fields)            # bytes as hex, maps as [key, value] pairs

A field left out of encode() takes its zero value (0, empty string or list).
decode() wants exactly one packet: its length word equal to the data's length,
every field present and no byte left over. Uri 25 and uri 100 each name two
packets; only the transport tells them apart, so decoding is always by name.
"""
import struct

HEADER = struct.Struct("<HHH")


class Malformed(ValueError):
    """The bytes are not one whole packet of the asked-for kind."""


class Reader:
    def __init__(self, data, offset=0):
        self.data = data
        self.offset = offset

    def take(self, n):
        if n > len(self.data) - self.offset:
            raise Malformed("needs %d bytes at offset %d of %d" % (n, self.offset, len(self.data)))
        piece = self.data[self.offset:self.offset + n]
        self.offset += n
        return piece

    def left(self):
        return len(self.data) - self.offset


class Int:
    def __init__(self, fmt):
        self.st = struct.Struct("<" + fmt)

    def zero(self):
        return 0

    def encode(self, value):
        return self.st.pack(value)

    def decode(self, r):
        return self.st.unpack(r.take(self.st.size))[0]

    def to_json(self, value):
        return value

    def from_json(self, value):
        return int(value)


U8, U16, U32, U64 = Int("B"), Int("H"), Int("I"), Int("Q")


class Str:
    def zero(self):
        return b""

    def encode(self, value):
        if isinstance(value, str):
            value = value.encode()
        return U16.encode(len(value)) + value

    def decode(self, r):
        return bytes(r.take(U16.decode(r)))

    def to_json(self, value):
        return value.hex()

    def from_json(self, value):
        return bytes.fromhex(value)


STR = Str()


class List:
    def __init__(self, elem):
        self.elem = elem

    def zero(self):
        return []

    def encode(self, value):
        return U16.encode(len(value)) + b"".join(self.elem.encode(v) for v in value)

    def decode(self, r):
        return [self.elem.decode(r) for _ in range(U16.decode(r))]

    def to_json(self, value):
        return [self.elem.to_json(v) for v in value]

    def from_json(self, value):
        return [self.elem.from_json(v) for v in value]


class Set16:
    def zero(self):
        return set()

    def encode(self, value):
        values = sorted(set(value))
        return U16.encode(len(values)) + b"".join(U16.encode(v) for v in values)

    def decode(self, r):
        return {U16.decode(r) for _ in range(U16.decode(r))}

    def to_json(self, value):
        return sorted(value)

    def from_json(self, value):
        return set(value)


SET16 = Set16()


class Map:
    def __init__(self, key, value):
        self.key = key
        self.value = value

    def zero(self):
        return {}

    def encode(self, value):
        out = U16.encode(len(value))
        for k in sorted(value):
            out += self.key.encode(k) + self.value.encode(value[k])
        return out

    def decode(self, r):
        out = {}
        for _ in range(U16.decode(r)):
            k = self.key.decode(r)
            v = self.value.decode(r)
            out.setdefault(k, v)
        return out

    def to_json(self, value):
        return [[self.key.to_json(k), self.value.to_json(value[k])] for k in sorted(value)]

    def from_json(self, value):
        out = {}
        for k, v in value:
            out.setdefault(self.key.from_json(k), self.value.from_json(v))
        return out


class Array:
    """A fixed number of elements with no count on the wire."""

    def __init__(self, elem, n):
        self.elem = elem
        self.n = n

    def zero(self):
        return [self.elem.zero() for _ in range(self.n)]

    def encode(self, value):
        if len(value) != self.n:
            raise ValueError("wants %d elements, got %d" % (self.n, len(value)))
        return b"".join(self.elem.encode(v) for v in value)

    def decode(self, r):
        return [self.elem.decode(r) for _ in range(self.n)]

    def to_json(self, value):
        return [self.elem.to_json(v) for v in value]

    def from_json(self, value):
        return [self.elem.from_json(v) for v in value]


class Record:
    def __init__(self, *fields):
        self.fields = fields

    def zero(self):
        return {name: kind.zero() for name, kind in self.fields}

    def encode(self, value):
        unknown = set(value) - {name for name, _ in self.fields}
        if unknown:
            raise ValueError("unknown fields %s" % sorted(unknown))
        return b"".join(kind.encode(value[name]) if name in value else kind.encode(kind.zero())
                        for name, kind in self.fields)

    def decode(self, r):
        return {name: kind.decode(r) for name, kind in self.fields}

    def to_json(self, value):
        return {name: kind.to_json(value[name]) for name, kind in self.fields}

    def from_json(self, value):
        return {name: kind.from_json(value[name]) for name, kind in self.fields if name in value}


def u32s(*names):
    return tuple((name, U32) for name in names)


# Records carried inside several packets.

# ip: the four address octets as they stand on the wire, read as a little-endian u32
# (10.0.0.1 is 0x0100000A); port: a plain u16 (the listener reports put it big-endian).
IPV4_PORT_INFO = Record(("ip", U32), ("port", U16))
ADDRESS_INFO_V2 = Record(("ip", STR), ("ports", List(U16)))
ZEB_ADDR_V3 = Record(("reserved", U16), ("ip", U32), ("port", U16), ("ticket", STR))
ZEB_ADDR_V4 = Record(("reserved", U16), ("ip", STR), ("port", U16), ("ticket", STR))
STRING_MAP = Map(STR, STR)
OPTIONS = Map(U32, STR)
PEER_INFO = Record(("peer_id", STR), ("uid", U32))
AUDIO_STAT_ITEM = Record(("first", U32), ("expected", U16), ("window", U16), ("start", U64))
LINK_STAT = Record(
    ("item", AUDIO_STAT_ITEM), ("bandwidth", U16),
    ("stat0", U16), ("j100", U16), ("j95", U16), ("stat3", U16), ("stat4", U16),
    ("list", List(U16)), ("lost0", U8), ("lost1", U8), ("lost2", U8),
    ("delay", U16), ("tail", U16))
PRESENTER_RECORD = Record(("first", U16), ("values", Array(U16, 5)), ("byte", U8),
                          ("second", U16), ("third", U16))
VIDEO_SEND_RECORD = Record(*u32s("bwe", "lost", "rtt", "kbps", "fps", "send_pk", "qp",
                                 "width", "height"))
VIDEO_RECV_SUMMARY = Record(*u32s("lost3rd", "lost4th", "rtt", "kbps", "frames", "packets",
                                  "qp", "width", "height"))
AUDIO_STAT_PEER = Record(*u32s("uid", "pk_lst", "frame_lst", "rtt", "jitter", "zero0", "zero1",
                               "max_lst"))
VIDEO_STAT_PEER = Record(*u32s("uid", "lost3rd", "lost4th", "rtt", "kbps", "qp", "width", "height",
                               "stream_type", "packets", "frames", "complete_frames", "decoded",
                               "decode_failures", "rendered"))

CID_UID = (("cid", U32), ("uid", U32))
VIDEO_DATA = CID_UID + (("seq", U16), ("ts", U16), ("payload", STR), ("frame", U32), ("flags", U8))
VIDEO_DATA3 = CID_UID + (
    ("seq", U16), ("ts", U16), ("frame", U32), ("info0", U8), ("info1", U8), ("type", U8),
    ("info2", U8), ("flags", U8), ("info3", U8), ("reserved16", U16), ("reserved32", U32),
    ("payload", STR))
REXFER_REQ = CID_UID + (("source_uid", U32), ("seqs", SET16))
FOUR_U32 = CID_UID + u32s("value0", "value1")
LISTENER_REPORT = CID_UID + (("peer_uid", U32), ("servers", List(IPV4_PORT_INFO)),
                             ("stat", LINK_STAT))
ICE_IDENTITY = (("resource", STR), ("peer_id", STR), ("uid", U32))
PEER_PING = (("resource", STR), ("from_peer_id", STR), ("to_peer_id", STR),
             ("from_uid", U32), ("to_uid", U32), ("time", U64))
CREATE_CHANNEL = (("ts", U64), ("key", STR), ("channel", STR), ("info", STR),
                  ("detail", STRING_MAP), ("uid", U32))


def create_channel_res(server):
    return (("code", U32), ("cid", U32), ("uid", U32), ("server_ts", U64), ("text", STR),
            ("servers", List(server)), ("detail", STRING_MAP))


# name: (service, uri, body fields)
PACKETS = {
    # channel lookup, service 0
    "PGetZeb_v1": (0, 28, (("app_id", STR),)),
    "PGetZeb_Res_v1": (0, 29, (("code", U32), ("servers", List(IPV4_PORT_INFO)))),
    "PCreateChannelAndGetAddrs_v3": (0, 36, CREATE_CHANNEL),
    "PCreateChannelAndGetAddrs_Res_v3": (0, 37, create_channel_res(ZEB_ADDR_V3)),
    "PGetZeb_v2": (0, 38, (("app_id", STR),)),
    "PGetZeb_Res_v2": (0, 39, (("code", U32), ("servers", List(ADDRESS_INFO_V2)))),
    "PCreateChannelAndGetAddrs_v4": (0, 40, CREATE_CHANNEL),
    "PCreateChannelAndGetAddrs_Res_v4": (0, 41, create_channel_res(ZEB_ADDR_V4)),

    # media server, service 1
    "PQuitZeb": (1, 3, CID_UID),
    "PPing2_v2": (1, 20, CID_UID + (("seq", U16), ("echo", U64))),
    "PSpeakerReport": (1, 21, CID_UID + (("stat", LINK_STAT),)),
    "PListenerAudioReport_v2": (1, 22, LISTENER_REPORT),
    "PAudioRexferReq_v2": (1, 26, REXFER_REQ),
    "PAudioRexferRes_v2": (1, 27, CID_UID + (("seq", U16), ("ts", U16), ("size", U16),
                                             ("info_byte", U8), ("info_word", U32),
                                             ("payload", STR))),
    "PTestCommand": (1, 29, CID_UID + (("command", STR),)),
    "PBroadcastPacket": (1, 31, CID_UID + (("payload", STR),)),
    "PUserReport": (1, 34, CID_UID + (("payload", STR),)),
    "PPing1_v3": (1, 38, CID_UID + (("seq", U16), ("tx", U32), ("send_time", U64))),
    "PPong1_v3": (1, 39, CID_UID + (("seq", U16), ("client_tx", U32), ("server_rx", U32),
                                    ("server_tx", U32), ("send_time", U64),
                                    ("server_time", U64), ("delays", Map(U32, U16)))),
    "PVideoData": (1, 63, CID_UID + (("seq", U16), ("ts", U16), ("payload", STR))),
    "PPingET": (1, 64, (("seq", U16), ("ts", U16))),
    "PPongET": (1, 65, (("seq", U16), ("ts", U16))),
    "PLoginZeb_v5": (1, 68, CID_UID + (("proto", U32), ("ts", U64),
                                       ("properties", Map(U32, STR)), ("ticket", STR))),
    "PLoginZebRes_v2": (1, 69, u32s("res", "value1", "value2") + (("server_ts", U64),)),
    "PListenerVideoReport": (1, 70, LISTENER_REPORT),
    "PVideoBitrateReq": (1, 82, CID_UID + u32s("peer_uid", "stream_type")),
    "PVideoBitrateRes": (1, 83, FOUR_U32),
    "PVideoDownlinkStat": (1, 86, CID_UID + (("peer_uid", U32), ("flag", U8),
                                             ("link_stat", U32), ("reserved", U64))),
    "PVideoDataLow": (1, 91, VIDEO_DATA),
    "PStreamSubscriptionReq": (1, 94, CID_UID + u32s("reserved", "flags")),
    "PStreamSubscriptionRes": (1, 95, FOUR_U32),
    "PVideoSwitchStreamReq": (1, 100, (("cid", U32),) + u32s("from_uid", "to_uid", "stream_type")),
    "PVideoDataMedium": (1, 101, VIDEO_DATA),
    "PPresenterReport": (1, 102, CID_UID + (("flag", U8), ("records", List(PRESENTER_RECORD)))),
    "PVideoRexferReq_v3": (1, 104, REXFER_REQ),
    "PVideoRexferRes_v3": (1, 105, VIDEO_DATA3),
    "PStreamMessageNak": (1, 120, CID_UID + (("peer_uid", U32), ("stream_id", U16),
                                             ("seqs", List(U32)), ("request_time", U32))),
    "PStreamMessageRexferred": (1, 121, CID_UID + (("stream_id", U16), ("seq", U32),
                                                   ("ts", U32), ("payload", STR),
                                                   ("tag", U32))),

    # media packets of both paths, service 1
    "PAudioData_v2": (1, 25, CID_UID + (("seq", U16), ("ts", U16), ("size", U16),
                                        ("info_byte", U8), ("info_word", U32),
                                        ("payload", STR))),
    "PAudioData_p2p": (1, 25, CID_UID + (("seq", U16), ("ts", U16), ("length", U16),
                                         ("info_byte", U8), ("flags", U8), ("info_word", U32),
                                         ("payload", STR))),
    "PVideoDataHigh": (1, 87, VIDEO_DATA),
    "PBroadcastPacket3": (1, 97, CID_UID + (("seq", U16), ("ts", U16), ("payload", STR))),
    "PVideoData3": (1, 103, VIDEO_DATA3),
    "PStreamMessage": (1, 119, CID_UID + (("stream_id", U16), ("seq", U32), ("ts", U32),
                                          ("payload", STR))),
    "PStreamMessageSync": (1, 122, CID_UID + (("stream_id", U16), ("seq", U32), ("ts", U32),
                                              ("sync", U32))),

    # ICE service, service 200
    "p_quit_ice": (200, 5, ICE_IDENTITY),
    "p_quit_ice_reply": (200, 6, ICE_IDENTITY),
    "p_ping_ice2": (200, 12, ICE_IDENTITY + (("seq", U16),)),
    "p_pong_ice2": (200, 13, ICE_IDENTITY + (("seq", U16), ("peers", List(PEER_INFO)))),
    "p_join_ice3": (200, 18, (("app_id", STR),) + ICE_IDENTITY + (
        ("addresses", List(ADDRESS_INFO_V2)), ("options", OPTIONS))),
    "p_join_ice3_reply": (200, 19, (("code", U32), ("resource", STR), ("peer_id", STR),
                                    ("report", U32), ("public_address", ADDRESS_INFO_V2),
                                    ("peers", List(PEER_INFO)), ("options", OPTIONS))),
    "p_stun_request3": (200, 20, (("resource", STR), ("peer_id", STR), ("target_peer_id", STR),
                                  ("uid", U32), ("target_uid", U32), ("options", OPTIONS))),
    "p_start_stun3": (200, 21, (("resource", STR), ("peer_id", STR), ("stun_id", STR),
                                ("remote_peer_id", STR),
                                ("remote_addresses", List(ADDRESS_INFO_V2)),
                                ("uid", U32), ("remote_uid", U32), ("rtt", U32),
                                ("options", OPTIONS))),
    "p_peer_change_addr": (200, 22, ICE_IDENTITY),

    # peer probing, service 201
    "p_ping_peer2": (201, 16, PEER_PING),
    "p_pong_peer2": (201, 17, PEER_PING),

    # network observer, service 99
    "p_lastmile_ob": (99, 2, u32s("uid", "seq", "codec", "r_pk_count", "s_pk_count", "net_type",
                                  "poor_device", "pk_lst", "frame_lst", "rtt", "jitter",
                                  "fec_frames", "fec_interleave", "max_lst", "u_qos", "d_qos")),
    "p_lastmile_video_ob": (99, 3, u32s("uid", "seq", "d_qos", "u_qos") + (
        ("send", VIDEO_SEND_RECORD), ("recv", VIDEO_RECV_SUMMARY))),
    "p_lastmile_audio_stat": (99, 4, u32s("uid", "seq", "rx_loss", "tx_loss", "codec",
                                          "fec_frames", "fec_interleave", "r_pk_count",
                                          "net_type", "poor_device", "cpu") + (
        ("peers", List(AUDIO_STAT_PEER)),)),
    "p_lastmile_video_stat": (99, 5, u32s("uid", "seq", "rx_loss", "tx_loss") + (
        ("send", VIDEO_SEND_RECORD), ("peers", List(VIDEO_STAT_PEER)))),
}

_BODIES = {name: Record(*fields) for name, (_, _, fields) in PACKETS.items()}


def names_for(service, uri):
    """Every packet name of a service and uri (two for uri 25 and uri 100 of service 1)."""
    return [name for name, (s, u, _) in PACKETS.items() if s == service and u == uri]


def header(data):
    """(length, service, uri) of the packet at the start of data."""
    if len(data) < HEADER.size:
        raise Malformed("%d bytes, shorter than a header" % len(data))
    return HEADER.unpack_from(data)


def encode(name, fields=None):
    service, uri, _ = PACKETS[name]
    body = _BODIES[name].encode(fields or {})
    length = HEADER.size + len(body)
    if length > 0xFFFF:
        raise ValueError("%s of %d bytes does not fit a length word" % (name, length))
    return HEADER.pack(length, service, uri) + body


def decode(name, data):
    service, uri, _ = PACKETS[name]
    length, got_service, got_uri = header(data)
    if length != len(data):
        raise Malformed("length word %d, %d bytes" % (length, len(data)))
    if (got_service, got_uri) != (service, uri):
        raise Malformed("%s is %d/%d, got %d/%d" % (name, service, uri, got_service, got_uri))
    r = Reader(data, HEADER.size)
    fields = _BODIES[name].decode(r)
    if r.left():
        raise Malformed("%d bytes left after %s" % (r.left(), name))
    return fields


def zero(name):
    return _BODIES[name].zero()


def to_json(name, fields):
    return _BODIES[name].to_json(fields)


def from_json(name, value):
    return _BODIES[name].from_json(value)


def ip_text(fields_ip):
    """The dotted text of an ipv4_port_info or zeb_addr_v3 ip field."""
    return ".".join(str(b) for b in struct.pack("<I", fields_ip))


def ip_field(dotted):
    """The ip field holding the address with this dotted text."""
    return struct.unpack("<I", bytes(int(p) for p in dotted.split(".")))[0]
