#!/usr/bin/env python3
"""Wraps raw Opus packets into an Ogg Opus file that ordinary decoders read.

Input: records of a little-endian u16 length followed by that many packet
bytes, as the engine's transport handed them over. Usage: opus_ogg.py IN OUT
"""
import struct
import sys

SERIAL = 0x0E6E


def crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
        table.append(r & 0xFFFFFFFF)
    return table


TABLE = crc_table()


def ogg_crc(data):
    crc = 0
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ TABLE[((crc >> 24) ^ b) & 0xFF]
    return crc


def page(packet, granule, seq, flags):
    lacing = []
    n = len(packet)
    while n >= 255:
        lacing.append(255)
        n -= 255
    lacing.append(n)
    header = b"OggS" + struct.pack("<BBqIIIB", 0, flags, granule, SERIAL, seq, 0, len(lacing)) + bytes(lacing)
    crc = ogg_crc(header + packet)
    return header[:22] + struct.pack("<I", crc) + header[26:] + packet


def samples_48k(packet):
    """Samples of one packet at 48 kHz, from its TOC byte."""
    toc = packet[0]
    config = toc >> 3
    if config < 12:
        frame = (480, 960, 1920, 2880)[config % 4]
    elif config < 16:
        frame = (480, 960)[config % 2]
    else:
        frame = (120, 240, 480, 960)[config % 4]
    code = toc & 3
    count = 1 if code == 0 else 2 if code in (1, 2) else (packet[1] & 0x3F)
    return frame * count


def main():
    data = open(sys.argv[1], "rb").read()
    packets = []
    pos = 0
    while pos + 2 <= len(data):
        (n,) = struct.unpack_from("<H", data, pos)
        packets.append(data[pos + 2:pos + 2 + n])
        pos += 2 + n
    head = b"OpusHead" + struct.pack("<BBHIhB", 1, 1, 312, 48000, 0, 0)
    tags = b"OpusTags" + struct.pack("<I", 4) + b"test" + struct.pack("<I", 0)
    out = [page(head, 0, 0, 2), page(tags, 0, 1, 0)]
    granule = 0
    for i, packet in enumerate(packets):
        granule += samples_48k(packet)
        out.append(page(packet, granule, i + 2, 4 if i == len(packets) - 1 else 0))
    open(sys.argv[2], "wb").write(b"".join(out))


if __name__ == "__main__":
    main()
