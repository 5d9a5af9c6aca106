#!/usr/bin/python3
"""Makes a protected spam rule database for the content filter from its text.

The text is packed as the only member of a zip archive; the archive is then
protected: byte 0 holds the number of meaningful bytes of the last 8-byte
block (0 meaning 8), then every 8-byte block encrypted on its own with DES
(ECB) under the 8-byte key.

usage: mkspamdb.py TEXT OUTPUT KEY      (KEY: 8 characters)
       mkspamdb.py --key-file OUTPUT KEY   writes the key itself (0600)
"""
import io
import os
import sys
import zipfile

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def write_key(out, key):
    tmp = out + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, key)
    finally:
        os.close(fd)
    os.replace(tmp, out)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--key-file" and len(sys.argv[3].encode()) == 8:
        write_key(sys.argv[2], sys.argv[3].encode())
        return
    if len(sys.argv) != 4 or len(sys.argv[3].encode()) != 8:
        sys.exit(__doc__)
    src, out, key = sys.argv[1], sys.argv[2], sys.argv[3].encode()
    with open(src, "rb") as f:
        text = f.read()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo(os.path.basename(src), date_time=(2026, 1, 1, 0, 0, 0))
        z.writestr(info, text)
    data = buf.getvalue()
    last = len(data) % 8
    data += b"\0" * ((8 - last) % 8)
    # Triple DES with one key three times is plain DES.
    enc = Cipher(algorithms.TripleDES(key * 3), modes.ECB()).encryptor()
    body = enc.update(data) + enc.finalize()
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(bytes([last]) + body)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
