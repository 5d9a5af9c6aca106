#!/usr/bin/python3
"""Checks a protected spam rule database: unprotects it with the key, tests the
archive with unzip and compares its only member with the source text.

usage: check_spamdb.py DATABASE SOURCE KEY
"""
import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

db, src, key = sys.argv[1], sys.argv[2], sys.argv[3].encode()
data = open(db, "rb").read()
assert len(data) > 1 and (len(data) - 1) % 8 == 0 and data[0] < 8, "not in the protected form"
plain = Cipher(algorithms.TripleDES(key * 3), modes.ECB()).decryptor().update(data[1:])
if data[0]:
    plain = plain[:len(plain) - 8 + data[0]]
with tempfile.TemporaryDirectory() as tmp:
    z = os.path.join(tmp, "db.zip")
    open(z, "wb").write(plain)
    subprocess.run(["unzip", "-tq", z], check=True, stdout=subprocess.DEVNULL)
    names = subprocess.run(["unzip", "-Z1", z], check=True, capture_output=True, text=True).stdout.split()
    assert names == [os.path.basename(src)], names
    member = subprocess.run(["unzip", "-p", z, names[0]], check=True, capture_output=True).stdout
    assert member == open(src, "rb").read(), "member differs from the source"
print("ok", db)
