#!/usr/bin/env python3
"""Writes a UTF-8 text file as UTF-16LE with a byte-order mark."""
import sys

with open(sys.argv[1], encoding="utf-8") as src:
    text = src.read()
with open(sys.argv[2], "wb") as out:
    out.write(b"\xff\xfe" + text.encode("utf-16-le"))
