#!/usr/bin/env python3
"""The XML layer through entxmlprobe: serialisation byte for byte against the
fixtures, every output read back by xmllint and by xml.etree to the same tree
as the input, the SAX filter calls, path values, and the parser's refusals of
anything outside the document."""
import os
import resource
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

probe, fixtures = sys.argv[1], sys.argv[2]
memcheck = sys.argv[3] if len(sys.argv) > 3 else "as"
BOUND = 256 << 20
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args, limit_as=None, timeout=30):
    def pre():
        if limit_as:
            resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))
    return subprocess.run([probe, *args], capture_output=True, timeout=timeout,
                          preexec_fn=pre if limit_as else None)


def tree(data):
    root = ET.fromstring(data)
    def walk(e):
        return (e.tag, sorted(e.attrib.items()), (e.text or ""), (e.tail or ""),
                [walk(c) for c in e])
    return walk(root)


tmp = tempfile.mkdtemp(dir=os.environ.get("TMPDIR"))

# Serialisation fixtures: (input, output, encoding, policy).
cases = [("latin1.xml", "latin1.out", None, None),
         ("standalone.xml", "standalone.out", None, None),
         ("escapes.xml", "escapes.out", None, None),
         ("markup.xml", "markup.out", None, None),
         ("doctype.xml", "doctype.out", None, None),
         ("unrep.xml", "unrep-latin1.out", "ISO-8859-1", "1")]
for src, want, enc, pol in cases:
    args = ["print", os.path.join(fixtures, src)] + ([enc, pol] if enc else [])
    r = run(*args)
    check(r.returncode == 0, f"{src}: status {r.returncode} {r.stderr!r}")
    expected = open(os.path.join(fixtures, want), "rb").read()
    check(r.stdout == expected, f"{src}: {r.stdout!r} != {expected!r}")
    out = os.path.join(tmp, want)
    with open(out, "wb") as f:
        f.write(r.stdout)
    lint = subprocess.run(["xmllint", "--noout", out], capture_output=True)
    check(lint.returncode == 0, f"{src}: xmllint {lint.stderr!r}")
    src_bytes = open(os.path.join(fixtures, src), "rb").read()
    if b"<!DOCTYPE" not in src_bytes:
        check(tree(src_bytes) == tree(r.stdout), f"{src}: tree differs from the input's")

# Errors: status 1 and the message on standard error.
bad = os.path.join(tmp, "bad.xml")
open(bad, "w").write("<a><b></a>")
r = run("print", bad)
check(r.returncode == 1 and b"The line number" in r.stderr and not r.stdout, f"bad input: {r!r}")

# SAX pass: the filter calls in order.
one = os.path.join(tmp, "one.xml")
open(one, "w").write('<a x="1"/>')
r = run("sax", one)
check(r.stdout == b"a 0\nx 2\n1 9\na 4\n", f"sax: {r.stdout!r}")

# Paths.
for path, want in [("/a/b/c", "3 3 [a] [b] [c]"), ("/a//b", "3 3 [a] [] [b]"),
                   ("/a/b/", "3 2 [a] [b]"), ("/", "1 0"), ("a/b", "1 0"), ("-", "0 0")]:
    r = run("paths", path)
    check(r.stdout.decode().strip() == want, f"paths {path}: {r.stdout!r}")

# Path values through files.
vals = os.path.join(tmp, "vals.xml")
open(vals, "w").write('<r><a/><a><b n="v"/></a><c n="12345"/></r>')
for args, want in [(("/a/b", "n", "9"), "false"), (("/c", "n", "5"), "true 12345"),
                   (("/c", "n", "4"), "false")]:
    r = run("get", vals, *args)
    check(r.stdout.decode().strip() == want, f"get {args}: {r.stdout!r}")
empty = os.path.join(tmp, "empty.xml")
open(empty, "w").write("<r/>")
r = run("add", empty, "/a", "n", "1", "/a", "n", "2", "/a", "n", "1")
check(r.stdout == b'<r><a n="1">\n</a><a n="2"></a></r>', f"add: {r.stdout!r}")
r = run("add", empty, "/a", "-", "-", "/a", "-", "-")
check(r.stdout == b"<r><a>\n</a><a></a></r>", f"add twice: {r.stdout!r}")
r = run("delete", vals, "/c", "n", "12345", "/a", "-", "-")
check(r.stdout == b'<r><a/><a><b n="v"/></a></r>' and b"/a: false" in r.stderr, f"delete: {r!r}")

# Nothing outside the document is read.
secret = os.path.join(tmp, "secret.txt")
open(secret, "w").write("TOPSECRET-91c2")
ent = os.path.join(tmp, "ent.xml")
open(ent, "w").write(f'<!DOCTYPE r [<!ENTITY s SYSTEM "file://{secret}">]><r>&s;</r>')
r = run("print", ent)
check(r.returncode == 1, f"external entity: status {r.returncode}")
check(b"TOPSECRET" not in r.stdout + r.stderr, "external entity: the file's bytes came out")
fifo = os.path.join(tmp, "dtd.fifo")
os.mkfifo(fifo)
dtd = os.path.join(tmp, "dtd.xml")
open(dtd, "w").write(f'<!DOCTYPE r SYSTEM "{fifo}"><r/>')
try:
    r = run("print", dtd, timeout=20)
    check(r.returncode == 0 and r.stdout.endswith(b"<r/>"), f"fifo dtd: {r!r}")
except subprocess.TimeoutExpired:
    check(False, "fifo dtd: the parse blocked on the FIFO")
laughs = ['<?xml version="1.0"?>', '<!DOCTYPE lolz [', '<!ENTITY lol0 "lollollollollollollollollollol">']
for i in range(1, 10):
    laughs.append(f'<!ENTITY lol{i} "' + f"&lol{i-1};" * 10 + '">')
laughs += [']>', '<lolz>&lol9;</lolz>']
bomb = os.path.join(tmp, "bomb.xml")
open(bomb, "w").write("\n".join(laughs))
if memcheck == "as":
    r = run("print", bomb, limit_as=BOUND, timeout=60)
else:
    r = run("print", bomb, timeout=60)
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    check(peak < BOUND, f"entity bomb: peak resident size {peak} bytes")
check(r.returncode == 1 and not r.stdout, f"entity bomb: status {r.returncode}, {len(r.stdout)} bytes out")

print("xml peer checks:", "ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
