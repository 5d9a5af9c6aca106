#!/usr/bin/python3
"""Prints the content type of every entity of a message, in walk order."""
import email
import sys
from email import policy

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=policy.compat32)
for part in msg.walk():
    print(part.get_content_type())
