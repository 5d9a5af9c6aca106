#!/usr/bin/python3
"""Prints title, subject, author, keywords and comments of a compound file
as python3-olefile reads them, one hexadecimal line each."""
import sys

import olefile

meta = olefile.OleFileIO(sys.argv[1]).get_metadata()
for value in (meta.title, meta.subject, meta.author, meta.keywords, meta.comments):
    print((value or b"").hex())
