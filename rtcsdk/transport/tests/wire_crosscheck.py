#!/usr/bin/python3
"""Holds testing/rtc/wire.py against the SDK's packers: every packet that
rtc_wire_dump prints must decode with wire.py to the fields it printed and
encode from them to the same bytes, and rtc_wire_dump --decode must read
wire.py's encoding back to those fields.

usage: wire_crosscheck.py RTC_WIRE_DUMP WIRE_PY_FOLDER
Prints one line per failure and "N passed, N failed" at the end.
"""
import json
import subprocess
import sys


def main():
    dump, wire_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, wire_dir)
    import wire

    lines = subprocess.run([dump], check=True, capture_output=True, text=True).stdout.splitlines()
    seen = set()
    passed = failed = 0

    def check(ok, name, what):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL %s: %s" % (name, what))

    sdk_fields = {}
    encodings = []
    for line in lines:
        record = json.loads(line)
        name, data, fields = record["name"], bytes.fromhex(record["hex"]), record["fields"]
        seen.add(name)
        if name not in wire.PACKETS:
            check(False, name, "wire.py has no such packet")
            continue
        sdk_fields[name] = fields
        try:
            ours = wire.to_json(name, wire.decode(name, data))
        except wire.Malformed as error:
            check(False, name, "wire.py cannot decode the SDK's bytes: %s" % error)
            continue
        check(ours == fields, name, "wire.py reads %s, the SDK packed %s" % (ours, fields))

        encoded = wire.encode(name, wire.from_json(name, fields))
        check(encoded == data, name, "wire.py encodes %s, the SDK %s" % (encoded.hex(), data.hex()))
        encodings += [name, encoded.hex()]

    # One run reads every encoding back, a line each in the order given.
    back = subprocess.run([dump, "--decode"] + encodings, capture_output=True, text=True)
    answers = [json.loads(line) for line in back.stdout.splitlines()]
    check(len(answers) == len(encodings) // 2, "decode", "%d answers: %s" % (len(answers), back.stderr.strip()))
    for answer in answers:
        name = answer["name"]
        check("fields" in answer, name, "the SDK cannot decode wire.py's bytes: %s" % answer.get("error"))
        check(answer.get("fields") == sdk_fields[name], name, "the SDK reads back %s" % answer)

    missing = sorted(set(wire.PACKETS) - seen)
    check(not missing, "catalog", "the SDK dumps no %s" % missing)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
