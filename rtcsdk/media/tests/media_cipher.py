#!/usr/bin/python3
"""An independent reading of the encrypted media payload, for the tests.

    media_cipher.py encrypt MODE MATERIAL SEQ TIMESTAMP CLEAR_HEX  -> payload hex
    media_cipher.py decrypt MODE MATERIAL SEQ PAYLOAD_HEX          -> clear hex

Key and IV: EVP_BytesToKey with SHA-1, no salt, one round, over MATERIAL.
The payload: time stamp u32, sequence number u16, clear length u16, byte-sum
checksum u16 (all big-endian), then the clear bytes padded with zeros to 16
and encrypted with AES-XTS under the fixed IV. decrypt exits 1 on any check
that fails.
"""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY_BYTES = {"aes-128-xts": 32, "aes-256-xts": 64}


def bytes_to_key(material, key_len, iv_len):
    out = b""
    block = b""
    while len(out) < key_len + iv_len:
        block = hashlib.sha1(block + material).digest()
        out += block
    return out[:key_len], out[key_len:key_len + iv_len]


def cipher(mode, material):
    key, iv = bytes_to_key(material.encode(), KEY_BYTES[mode or "aes-128-xts"], 16)
    return Cipher(algorithms.AES(key), modes.XTS(iv))


def main(argv):
    action, mode, material, seq = argv[1], argv[2], argv[3], int(argv[4])
    c = cipher(mode, material)
    if action == "encrypt":
        ts, clear = int(argv[5]), bytes.fromhex(argv[6])
        padded = clear + b"\0" * (-len(clear) % 16)
        e = c.encryptor()
        body = e.update(padded) + e.finalize()
        header = struct.pack(">IHHH", ts, seq & 0xFFFF, len(clear), sum(clear) & 0xFFFF)
        print((header + body).hex())
        return 0
    payload = bytes.fromhex(argv[5])
    if len(payload) <= 10 or (len(payload) - 10) % 16:
        return 1
    _, wire_seq, length, checksum = struct.unpack(">IHHH", payload[:10])
    d = c.decryptor()
    clear = (d.update(payload[10:]) + d.finalize())[:length]
    if wire_seq != seq & 0xFFFF or length > len(payload) - 10 or sum(clear) & 0xFFFF != checksum:
        return 1
    print(clear.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
