#!/usr/bin/python3
"""Reads delivered mails back with the email package: for each file one MAIL
line, then one PART line per leaf part (forwarded messages are walked into)
with its type, file name, the SHA-256 and length of its decoded content."""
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
