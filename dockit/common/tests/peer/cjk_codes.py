#!/usr/bin/python3
"""Writes the codes of a double-byte charset that Python's codec decodes,
one after another, with ASCII at the front: cjk_codes.py CODEC OUT [SKIP [ICONV]]

SKIP lists hexadecimal codes to leave out (comma separated); with ICONV only
the codes that iconv's charset of that name decodes as Python does are kept.
The count of two-byte (and, for euc_jp, three-byte) codes is printed."""
import subprocess
import sys

codec, out = sys.argv[1], sys.argv[2]
skip = {int(x, 16) for x in sys.argv[3].split(",")} if len(sys.argv) > 3 and sys.argv[3] else set()
data = bytearray(b"".join(bytes([c]) for c in range(0x20, 0x7F) if c not in skip) + b"\r\n")
count = 0


agree = None
if len(sys.argv) > 4:
    agree = sys.argv[4]
    pending = []


def take(b):
    global count
    code = int.from_bytes(b, "big")
    if code in skip:
        return
    try:
        u = b.decode(codec)
    except UnicodeDecodeError:
        return
    if len(u) != 1:
        return
    if codec == "cp932" and 0xF0 <= b[0] <= 0xF9:
        return  # user-defined area
    if agree:
        pending.append((b, u))
        return
    data.extend(b)
    count += 1


for lead in range(0x81, 0xFF):
    for trail in range(0x40, 0xFF):
        take(bytes([lead, trail]))
if codec == "euc_jp":
    for b2 in range(0xA1, 0xFF):
        for b3 in range(0xA1, 0xFF):
            take(bytes([0x8F, b2, b3]))
if agree:
    stream = b"".join(b + b"\n" for b, _ in pending)
    got = subprocess.run(["iconv", "-c", "-f", agree, "-t", "UTF-8"], input=stream,
                         capture_output=True).stdout.decode("utf-8").split("\n")
    for (b, u), theirs in zip(pending, got):
        if theirs == u:
            data.extend(b)
            count += 1
if codec == "iso2022_jp":
    data = bytearray(b"".join(bytes([c]) for c in range(0x20, 0x7F)) + b"\n")
    count = 0
    for row in range(0x21, 0x7F):
        for cell in range(0x21, 0x7F):
            if (row << 8) | cell in skip:
                continue
            try:
                u = (b"\x1b$B" + bytes([row, cell]) + b"\x1b(B").decode("iso2022_jp")
            except UnicodeDecodeError:
                continue
            data.extend(u.encode("utf-8"))
            count += 1
open(out, "wb").write(data)
print(count)
