"""Python's Thrift runtime as the other side of the report records: writes a
record of every type with every field set, and checks what C++ wrote back."""
import os
import sys

from thrift.Thrift import TType
from thrift.protocol import TCompactProtocol
from thrift.transport import TTransport

from orvex_report import ttypes

STRUCTS = [getattr(ttypes, name) for name in dir(ttypes)
           if isinstance(getattr(ttypes, name), type) and hasattr(getattr(ttypes, name), "thrift_spec")]
# Fields of default requiredness: written even when unset, read back as 0.
ALWAYS_WRITTEN = {"ReportItem": {"uri": 0}, "ZebdkErrorCodeItem": {"lts": 0, "error": 0}}


def encode(obj):
    buf = TTransport.TMemoryBuffer()
    obj.write(TCompactProtocol.TCompactProtocol(buf))
    return buf.getvalue()


def decode(cls, data):
    obj = cls()
    obj.read(TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(data)))
    return obj


def value(ttype, args, seed):
    """A value of the type that differs from its default and stresses the
    varints: negative numbers, long strings, two elements per container."""
    if ttype == TType.BOOL:
        return True
    if ttype == TType.BYTE:
        return (seed * 37) % 256 - 128
    if ttype == TType.I16:
        return -30000 + seed
    if ttype == TType.I32:
        return -2000000000 + seed
    if ttype == TType.I64:
        return -(1 << 60) + seed
    if ttype == TType.STRING:
        if args == "BINARY":
            return bytes([0, 255, seed % 256]) * 50
        return "field %d, été" % seed
    if ttype == TType.STRUCT:
        return full(args[0], seed)
    if ttype == TType.LIST:
        return [value(args[0], args[1], seed + 1), value(args[0], args[1], seed + 2)]
    if ttype == TType.MAP:
        # Inserted in byte order of the keys, the order the C++ writer uses.
        return {value(args[0], args[1], seed): value(args[2], args[3], seed + 1),
                value(args[0], args[1], seed) + "+": value(args[2], args[3], seed + 2)}
    raise ValueError(ttype)


def fields(cls):
    return [spec for spec in cls.thrift_spec if spec is not None]


def full(cls, seed=0):
    obj = cls()
    for fid, ttype, name, args, _ in fields(cls):
        setattr(obj, name, value(ttype, args, seed + fid))
    return obj


def empty(cls):
    return cls(**ALWAYS_WRITTEN.get(cls.__name__, {}))


def check(condition, what):
    if not condition:
        sys.exit("check failed: " + what)


def main(command, folder):
    if command == "write-full":
        for cls in STRUCTS:
            with open(os.path.join(folder, cls.__name__ + ".full"), "wb") as f:
                f.write(encode(full(cls)))
        return
    if command == "check":
        names = sorted(cls.__name__ for cls in STRUCTS)
        with open(os.path.join(folder, "names")) as f:
            check(sorted(f.read().split()) == names, "C++ and Python know the same %d structs" % len(names))
        for cls in STRUCTS:
            name = cls.__name__
            with open(os.path.join(folder, name + ".cpp-full"), "rb") as f:
                data = f.read()
            check(decode(cls, data) == full(cls), name + " with every field")
            check(encode(full(cls)) == data, name + " bytes with every field")
            with open(os.path.join(folder, name + ".cpp-empty"), "rb") as f:
                data = f.read()
            check(decode(cls, data) == empty(cls), name + " with no field")
            check(encode(empty(cls)) == data, name + " bytes with no field")
        print("checked %d structs" % len(STRUCTS))
        return
    sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(*sys.argv[1:])
