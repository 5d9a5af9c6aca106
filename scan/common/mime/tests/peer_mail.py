#!/usr/bin/python3
"""Corpus of test mails and the peer side of the comparison.

  peer_mail.py gen DIR          writes the corpus mails into DIR
  peer_mail.py python MAIL DIR  decodes every leaf part with the email package
"""
import binascii
import os
import random
import sys
from email import message_from_binary_file, policy
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email import encoders


def blob(seed, size):
    r = random.Random(seed)
    return bytes(r.randrange(256) for _ in range(size))


# BinHex 4.0 (RFC 1741), with run-length coding.
TR = b"!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"


def crc16(data):
    crc = 0
    for b in data + b"\0\0":
        for i in range(7, -1, -1):
            top = crc & 0x8000
            crc = ((crc << 1) | ((b >> i) & 1)) & 0xFFFF
            if top:
                crc ^= 0x1021
    return crc.to_bytes(2, "big")


def rle(data):
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        n = 1
        while i + n < len(data) and data[i + n] == b and n < 255:
            n += 1
        out.append(b)
        if b == 0x90:
            out.append(0)
        if n == 2:
            out.append(b)
            if b == 0x90:
                out.append(0)
        elif n > 2:
            out += bytes([0x90, n])
        i += n
    return bytes(out)


def binhex(name, data):
    hdr = bytes([len(name)]) + name + b"\0" + b"TEXTttxt" + b"\0\0"
    hdr += len(data).to_bytes(4, "big") + (0).to_bytes(4, "big")
    stream = rle(hdr + crc16(hdr) + data + crc16(data) + crc16(b""))
    text = bytearray(b":")
    col = 1
    bits = 0
    acc = 0
    for b in stream:
        acc = (acc << 8) | b
        bits += 8
        while bits >= 6:
            text.append(TR[(acc >> (bits - 6)) & 63])
            bits -= 6
            col += 1
            if col == 64:
                text += b"\r\n"
                col = 0
    if bits:
        text.append(TR[(acc << (6 - bits)) & 63])
    text += b":"
    return b"(This file must be converted with BinHex 4.0)\r\n\r\n" + bytes(text) + b"\r\n"


def uuencode(name, data):
    out = b"begin 644 " + name + b"\n"
    for i in range(0, len(data), 45):
        out += binascii.b2a_uu(data[i:i + 45])
    return out + b"`\nend\n"


def attach(data, filename, subtype="octet-stream"):
    part = MIMEApplication(data, subtype)
    part.add_header("Content-Disposition", "attachment", filename=filename)
    return part


def headers(msg, n):
    msg["From"] = "sender@example.com"
    msg["To"] = "rcpt@example.com"
    msg["Subject"] = "corpus mail %d" % n
    return msg


def gen(outdir):
    mails = []
    # 1: text, base64 binary, quoted-printable text attachment
    m = headers(MIMEMultipart(), 1)
    m.attach(MIMEText("Hello,\nthe attachments follow.\n"))
    m.attach(attach(blob(1, 10000), "random.bin"))
    qp = MIMEText("caf\u00e9 au lait = tasty\n" + "long line " * 20 + "\nend\n", "plain", "iso-8859-1")
    qp.replace_header("Content-Transfer-Encoding", "quoted-printable")
    qp.set_payload(binascii.b2a_qp(("caf\u00e9 au lait = tasty\n" + "long line " * 20 + "\nend\n").encode("latin-1")).decode())
    qp.add_header("Content-Disposition", "attachment", filename="notes.txt")
    m.attach(qp)
    mails.append(m.as_bytes())

    # 2: nested multiparts: alternative body and an inner mixed part with attachments
    m = headers(MIMEMultipart(), 2)
    alt = MIMEMultipart("alternative")
    alt.attach(MIMEText("plain body\n"))
    alt.attach(MIMEText("<p>html body</p>\n", "html"))
    m.attach(alt)
    inner = MIMEMultipart()
    inner.attach(MIMEText("inner text\n"))
    inner.attach(attach(blob(2, 3001), "inner1.dat"))
    deeper = MIMEMultipart()
    deeper.attach(attach(blob(3, 77), "deepest.dat"))
    inner.attach(deeper)
    m.attach(inner)
    m.attach(attach(blob(4, 1), "one-byte.bin"))
    m.attach(attach(b"", "empty.bin"))
    mails.append(m.as_bytes())

    # 3: encoded-word file names in several charsets
    m = headers(MIMEMultipart(), 3)
    m.attach(MIMEText("names\n"))
    for i, (name, cs) in enumerate([("\u65e5\u672c\u8a9e.txt", "iso-2022-jp"),
                                    ("r\u00e9sum\u00e9.doc", "iso-8859-1"),
                                    ("\u4e2d\u6587.xls", "gb2312"),
                                    ("\u00fcber.pdf", "utf-8")]):
        part = MIMEApplication(blob(10 + i, 500 + i * 100))
        word = "=?%s?B?%s?=" % (cs, binascii.b2a_base64(name.encode(cs), newline=False).decode())
        part.add_header("Content-Disposition", "attachment", filename=word)
        m.attach(part)
    mails.append(m.as_bytes())

    # 4: plain mail with two uuencoded files
    mails.append(b"From: a@example.com\nTo: b@example.com\nSubject: uu\n\nHere:\n\n" +
                 uuencode(b"first.bin", blob(20, 4000)) + b"\nand\n" +
                 uuencode(b"second.txt", b"just some text\n" * 10) + b"\nbye\n")

    # 5: plain mail with a BinHex file
    mails.append(b"From: a@example.com\r\nTo: b@example.com\r\nSubject: bh\r\n\r\nMac file:\r\n\r\n" +
                 binhex(b"mac.bin", blob(30, 2500) + b"\x90" * 300 + b"AAAA") + b"\r\nbye\r\n")

    # 6: MIME mail with a BinHex part and a headerless part holding uuencode
    bh = binhex(b"part.hqx.bin", blob(31, 999))
    uu = uuencode(b"inpart.bin", blob(32, 1234))
    mails.append(b"From: a@example.com\r\nTo: b@example.com\r\nSubject: mixed\r\n"
                 b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"==x==\"\r\n\r\n"
                 b"--==x==\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                 b"--==x==\r\nContent-Type: application/mac-binhex40; name=\"part.hqx\"\r\n\r\n" + bh +
                 b"\r\n--==x==\r\n\r\n" + uu + b"\r\n--==x==--\r\n")

    # 7: large base64 attachments and a quoted-printable binary
    m = headers(MIMEMultipart(), 7)
    m.attach(MIMEText("big\n"))
    m.attach(attach(blob(40, 200000), "big.bin"))
    q = MIMEBase("application", "octet-stream")
    q.set_payload(binascii.b2a_qp(blob(41, 3000), istext=False).decode("ascii"))
    q["Content-Transfer-Encoding"] = "quoted-printable"
    q.add_header("Content-Disposition", "attachment", filename="qpbinary.bin")
    m.attach(q)
    mails.append(m.as_bytes())

    os.makedirs(outdir, exist_ok=True)
    for i, data in enumerate(mails, 1):
        with open(os.path.join(outdir, "m%02d.eml" % i), "wb") as f:
            f.write(data)


def python_decode(mail, outdir):
    os.makedirs(outdir, exist_ok=True)
    with open(mail, "rb") as f:
        msg = message_from_binary_file(f, policy=policy.compat32)
    n = 0
    manifest = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        data = part.get_payload(decode=True)
        if data is None:
            continue
        cte = (part.get("Content-Transfer-Encoding") or "7bit").strip().lower()
        name = part.get_filename() or ""
        attached = bool(name) or part.get_content_maintype() != "text"
        path = os.path.join(outdir, "py%03d" % n)
        with open(path, "wb") as f:
            f.write(data)
        manifest.append("%s\t%s\t%d\t%s" % (os.path.basename(path), cte, attached, name.encode("unicode_escape").decode()))
        n += 1
    with open(os.path.join(outdir, "manifest"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        gen(sys.argv[2])
    elif sys.argv[1] == "python":
        python_decode(sys.argv[2], sys.argv[3])
