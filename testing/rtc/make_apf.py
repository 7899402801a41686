#!/usr/bin/python3
"""Writes a policy file: a PolicyDocument in Thrift's compact protocol whose
params are the given JSON text deflated (zlib) and then masked byte by byte
with 0x5E.

    make_apf.py --thrift-py DIR OUT.apf TEXT      (TEXT "-" reads stdin)

--version sets the document's version field; --no-params leaves params out.
The text is written as given, so texts that are not JSON can be made too.
"""
import argparse
import sys
import zlib

MASK = 0x5E


def encode_params(text):
    return bytes(b ^ MASK for b in zlib.compress(text))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--thrift-py", required=True, help="folder of the schema's Python classes")
    parser.add_argument("--version", type=int, default=1)
    parser.add_argument("--no-params", action="store_true")
    parser.add_argument("out")
    parser.add_argument("text", nargs="?", default="-")
    options = parser.parse_args()
    sys.path.insert(0, options.thrift_py)
    from thrift.protocol import TCompactProtocol
    from thrift.transport import TTransport
    from orvex_cache import ttypes

    text = sys.stdin.buffer.read() if options.text == "-" else options.text.encode()
    document = ttypes.PolicyDocument(version=options.version)
    if not options.no_params:
        document.params = encode_params(text)
    buffer = TTransport.TMemoryBuffer()
    protocol = TCompactProtocol.TCompactProtocol(buffer)
    # params holds bytes, not UTF-8 text.
    protocol.writeString = protocol.writeBinary
    document.write(protocol)
    with open(options.out, "wb") as f:
        f.write(buffer.getvalue())


if __name__ == "__main__":
    main()
