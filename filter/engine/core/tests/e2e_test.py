#!/usr/bin/env python3
"""Whole messages through the engine library: messages made with the email
package (plain, HTML, Shift_JIS and ISO-2022-JP bodies through iconv, a zip
of text files through zip, an executable, a large attachment, spam), split
into header fields and parts, filtered by a host program under one policy,
then a clean-up and a second start-up."""
import email.message
import os
import shutil
import subprocess
import sys
import tempfile

host, bindir = sys.argv[1], sys.argv[2]
failures = []


def iconv(text, charset):
    return subprocess.run(["iconv", "-f", "utf-8", "-t", charset], input=text.encode(), check=True,
                          capture_output=True).stdout


def split(msg, outdir):
    """parts.txt for the host: the body with the message's header fields, then each attachment with its own."""
    os.makedirs(outdir)
    lines, n = [], 0

    def part(kind, data, fields):
        nonlocal n
        name = "p%d" % n
        n += 1
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)
        lines.append("part %d %s" % (kind, name))
        for fname, value, params in fields:
            lines.append("\t".join(["field " + fname, value] + ["%s=%s" % p for p in params]))

    def fields_of(m):
        out = []
        for k, v in m.items():
            if k.lower() in ("content-type", "content-disposition"):
                out.append((k, v.split(";")[0].strip(), [(a, b) for a, b in m.get_params(header=k)[1:]]))
            else:
                out.append((k, str(v), []))
        return out

    body = msg.get_body(preferencelist=("plain", "html")) if msg.is_multipart() else msg
    part(1, body.get_payload(decode=True) or b"", fields_of(msg) + ([] if body is msg else fields_of(body)))
    for att in (msg.iter_attachments() if msg.is_multipart() else []):
        fields = fields_of(att)
        # As mail clients do: the file name also as the type's name.
        for fname, value, params in fields:
            if fname.lower() == "content-type" and not any(a == "name" for a, _ in params):
                params.append(("name", att.get_filename()))
        part(0, att.get_payload(decode=True) or b"", fields)
    with open(os.path.join(outdir, "parts.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def message(subject, body=None, charset="utf-8", subtype="plain", raw=None):
    m = email.message.EmailMessage()
    m["Subject"] = subject
    m["From"] = "a@example.com"
    m["To"] = "b@example.com"
    if raw is not None:
        m.set_payload(raw)
        m["Content-Type"] = 'text/plain; charset="%s"' % charset
        m["Content-Transfer-Encoding"] = "8bit"
    else:
        m.set_content(body, subtype=subtype)
    return m


work = tempfile.mkdtemp(prefix="fxe2e.", dir=os.environ.get("TMPDIR") or os.getcwd())
try:
    home = os.path.join(work, "home")
    os.makedirs(home)
    for f in ("VX_AntiSpam.1", "VX_Orvane$SE.1", "VxFltx.key"):
        shutil.copy(os.path.join(bindir, f), home)
    os.chmod(os.path.join(home, "VxFltx.key"), 0o600)
    with open(os.path.join(home, "VxFltx.ini"), "w") as f:
        f.write("[fx_core]\nTemp=%s\n[QORE]\nPath=%s\n" % (os.path.join(work, "temp"),
                                                          os.path.join(bindir, "libqore.so")))
    own = os.path.join(work, "own.ini")
    subprocess.run([host, "own-db", own], check=True)

    msgs = []
    msgs.append(message("hello", "Please pay the invoice today.\n"))
    msgs.append(message("page", "<html><body><p>your invoice</p></body></html>\n", subtype="html"))
    # Only the Japanese keyword: found only when the body is read in its charset.
    msgs.append(message("sjis", raw=iconv("請求書 をお送りします\n", "shift_jis"), charset="shift_jis"))
    msgs.append(message("jis", raw=iconv("請求書 をお送りします\n", "iso-2022-jp"), charset="iso-2022-jp"))
    z = os.path.join(work, "zipdir")
    os.makedirs(z)
    with open(os.path.join(z, "a.txt"), "w") as f:
        f.write("nothing here\n")
    with open(os.path.join(z, "b.txt"), "w") as f:
        f.write("the invoice is attached\n")
    subprocess.run(["zip", "-q", "docs.zip", "a.txt", "b.txt"], cwd=z, check=True)
    m = message("zip", "see the file\n")
    m.add_attachment(open(os.path.join(z, "docs.zip"), "rb").read(), maintype="application", subtype="zip",
                     filename="docs.zip")
    msgs.append(m)
    m = message("tool", "a tool\n")
    m.add_attachment(b"MZ" + b"\x90" * 300, maintype="application", subtype="octet-stream", filename="tool.exe")
    msgs.append(m)
    m = message("big", "a big one\n")
    m.add_attachment(b"\x01\x02" * 750000, maintype="application", subtype="octet-stream", filename="big.bin")
    msgs.append(m)
    msgs.append(message("offer", "KIVO SPAM TEST 1f4e\n"))
    msgs.append(message("luck", "you won the lottery\n"))
    msgs.append(message("clean", "nothing to see\n"))
    dirs = []
    for i, m in enumerate(msgs):
        d = os.path.join(work, "m%d" % i)
        split(m, d)
        dirs.append(d)

    out = subprocess.run([host, "run", home, own] + dirs, capture_output=True, text=True)
    if out.returncode != 0:
        failures.append("host failed: %s %s" % (out.stdout, out.stderr))
    rounds = out.stdout.split("cleanup")
    if len(rounds) != 3:
        failures.append("two rounds expected:\n" + out.stdout)
    else:
        first, second = rounds[0], rounds[1]
        # The second start-up after the clean-up gives the same answers.
        if first.split("\n", 1)[1] != second.split("\n", 2)[2]:
            failures.append("second round differs:\n" + first + "\n----\n" + second)
        blocks = first.split("message ")[1:]
        expect = [
            ("outcomes 100000", ["Advanced Content Filter: invoice .OR. 請求書 in MAILBODY:CONTENT."]),
            ("outcomes 100000", ["Advanced Content Filter"]),
            ("outcomes 100000", ["Advanced Content Filter: invoice .OR. 請求書 in MAILBODY:CONTENT."]),
            ("outcomes 100000", ["Advanced Content Filter: invoice .OR. 請求書 in MAILBODY:CONTENT."]),
            ("outcomes 100000", ["invoice .OR. 請求書 in b.txt:CONTENT.", "status 01d10000 strip 0 index -1"]),
            ("outcomes 010000", ["Message Attachment Filter: tool.exe is", "[STRIP]", "strip 1 index 1"]),
            ("outcomes 001000", ["Message Size Filter: big.bin is 1500000<<<GT>>> 1000000."]),
            ("outcomes 000100", ["Anti-Spam Filter", "KIVO SPAM TEST 1f4e"]),
            ("outcomes 000010", ["Anti-Spam Filter: lottery in MAILBODY:CONTENT."]),
            ("outcomes 000000", ["annotation 5 Scanned.\\nKivo"]),
        ]
        for i, (outcome, texts) in enumerate(expect):
            b = blocks[i] if i < len(blocks) else ""
            for t in [outcome] + texts:
                if t not in b:
                    failures.append("message %d: %r not in\n%s" % (i, t, b))
            if "annotation 5 Scanned.\\nKivo" not in b:
                failures.append("message %d: no disclaimer" % i)
    # Eight host threads with a reader-writer lock, a reset every 100 ms:
    # every outcome as in a run of one thread.
    th = subprocess.run([host, "threads", home, own] + dirs, capture_output=True, text=True, timeout=240)
    if th.returncode != 0 or "differences 0" not in th.stdout:
        failures.append("threads: %s %s" % (th.stdout, th.stderr))
finally:
    shutil.rmtree(work, ignore_errors=True)

if os.environ.get("FX_E2E_SHOW"):
    print(out.stdout)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
