#!/usr/bin/python3
"""Reads delivered mails back with the email package: for each file one MAIL
line, then one PART line per leaf part (forwarded messages are walked into)
with its type, file name, the SHA-256 and length of its decoded content;
uuencoded files inside text parts are listed as parts of type uuencoded."""
import binascii
import email
import email.policy
import hashlib
import sys

for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    print("MAIL %s defects=%d" % (path, len(msg.defects)))
    for part in msg.walk():
        if part.is_multipart():
            continue
        data = part.get_payload(decode=True) or b""
        name = part.get_filename() or "-"
        print("PART %s %s %s %d" % (part.get_content_type(), name.replace(" ", "_"),
                                    hashlib.sha256(data).hexdigest(), len(data)))
        if part.get_content_maintype() != "text":
            continue
        uu, uuname = None, None
        for line in data.splitlines():
            if uu is None:
                words = line.split(None, 2)
                if len(words) == 3 and words[0] == b"begin" and words[1].isdigit():
                    uu, uuname = b"", words[2].decode("latin-1")
            elif line.strip() == b"end":
                print("PART uuencoded %s %s %d" % (uuname.replace(" ", "_"), hashlib.sha256(uu).hexdigest(), len(uu)))
                uu = None
            elif line.strip() and line.strip() != b"`":
                uu += binascii.a2b_uu(line)
