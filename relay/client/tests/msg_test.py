"""Requests, replies, one-way messages and the receive thread's checks,
through hxlc_peer: a scripted daemon plays what no correct daemon does
(frames for another token, foreign senders, late and odd replies, silence);
a real hxl carries requests between two processes, the disconnect and the
broken connection."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from connect_test import Hxl, check, failures, frame, free_port, parse, recv_exact  # noqa: E402
from relayfixture import quoted  # noqa: E402


def parse_line(raw):
    """As parse; a "req ID ..." line has the tag "req ID"."""
    d = parse(raw)
    if d["tag"] in ("req", "recvbg", "flood"):
        d["tag"] = d["tag"] + " " + raw.split()[1]
    return d

BIN = os.environ["KIVO_BIN"]
HOST = "127.0.0.1:4000"
DAEMON = "010609000000000000" + "00" + HOST  # id 0, pid 0
FOREIGN = "010609000005000000" + "42" + "10.0.0.9:4000"


class Peer:
    def __init__(self):
        self.p = subprocess.Popen([BIN + "/hxlc_peer"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        self.pending = []
        self.err = []
        threading.Thread(target=lambda: self.err.append(self.p.stderr.read()), daemon=True).start()

    def cmd(self, line, tag=None):
        """Sends a command; returns the next line with the given tag (default: the command word)."""
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.line(tag or line.split()[0])

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def line(self, tag, timeout=40):
        for i, l in enumerate(self.pending):
            if l["tag"] == tag:
                return self.pending.pop(i)
        end = time.time() + timeout
        while time.time() < end:
            raw = self.p.stdout.readline()
            if not raw:
                break
            d = parse_line(raw)
            if d["tag"] == tag:
                return d
            self.pending.append(d)
        raise RuntimeError("no %s line" % tag)

    def req(self, rid):
        return self.line("req %d" % rid)

    def close(self, what):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.flush()
        except OSError:
            pass
        rc = self.p.wait(timeout=30)
        time.sleep(0.1)
        err = "".join(self.err)
        check(rc == 0 and "Sanitizer" not in err, "%s: peer ended cleanly: %s" % (what, err[-3000:]))


def header(dst, src, prio, sec, kind, extra=b""):
    fields = dst.encode() + b"\0" + src.encode() + b"\0" + struct.pack(">HHH", prio, sec, kind)
    return struct.pack(">HH", 4 + len(fields) + len(extra), 1) + fields + extra


def handle_bytes(h):
    return struct.pack(">HiiI", *h)


class Frame:
    def __init__(self, body):
        self.body = body
        (self.hlen, self.hver) = struct.unpack(">HH", body[:4])
        rest = body[4:]
        d, rest = rest.split(b"\0", 1)
        s, rest = rest.split(b"\0", 1)
        self.dst, self.src = d.decode(), s.decode()
        self.prio, self.sec, self.kind = struct.unpack(">HHH", rest[:6])
        rest = body[self.hlen:]
        self.type, self.ver = struct.unpack(">HH", rest[:4])
        rest = rest[4:]
        self.handle = None
        if self.kind in (0, 1):
            self.handle = struct.unpack(">HiiI", rest[:14])
            rest = rest[14:]
        self.payload = rest


class Scripted:
    """A daemon that completes the handshake and then lets the test read and write frames."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.c = None
        self.token = None
        self.ready = threading.Event()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        c, _ = self.sock.accept()
        c.settimeout(30)
        self.word = recv_exact(c, 7)
        c.sendall(b"NBXHXL\0")
        (n,) = struct.unpack(">I", recv_exact(c, 4))
        req = recv_exact(c, n)
        self.first = struct.unpack(">H", req[:2])[0]
        pid = struct.unpack(">i", req[-4:])[0]
        self.token = "01" + "0609" + "%06d" % 7 + "%08d" % pid + HOST
        body = struct.pack(">HH", 102, 2) + b"NBXHXL\0" + struct.pack(">H", 1) + self.token.encode() + b"\0" + \
            bytes(16)
        c.sendall(frame(body))
        self.c = c
        self.ready.set()

    def read(self, timeout=10):
        self.c.settimeout(timeout)
        (n,) = struct.unpack(">I", recv_exact(self.c, 4))
        return Frame(recv_exact(self.c, n))

    def nothing(self, secs=0.5):
        self.c.settimeout(secs)
        try:
            self.c.recv(1, socket.MSG_PEEK)
            return False
        except socket.timeout:
            return True

    def put(self, kind, mtype, payload=b"", dst=None, src=DAEMON, handle=None, sec=0, prio=1, extra=b""):
        body = header(dst or self.token, src, prio, sec, kind, extra) + struct.pack(">HH", mtype, 1)
        if kind in (0, 1):
            body += handle_bytes(handle)
        self.c.sendall(frame(body + payload))

    def close(self):
        if self.c:
            self.c.close()
        self.sock.close()


def scripted_cases():
    d = Scripted()
    p = Peer()
    try:
        r = p.cmd("connect 127.0.0.1 %d" % d.port)
        d.ready.wait(10)
        check(r["rc"] == "0", "scripted: connected %s" % r)

        # The wire form of a request and the answer to it.
        p.cmd("maxsec 3")
        p.send("req 1 in daemon 1000 1 5 5 aabb")
        f = d.read()
        src_len = len(d.token)
        check(f.sec == 3 and f.kind == 0 and f.hlen == 2 + 2 + len(DAEMON) + 1 + src_len + 1 + 6 and
              f.dst == DAEMON and f.src == d.token and f.type == 1000 and f.ver == 1 and f.payload == b"\xaa\xbb",
              "request frame: security capped at 3, header length, fields (%r)" % f.body)
        check(f.handle[0] == 1 and f.handle[1] == f.handle[3] + 5, "request handle: version 1, expiry send+5 %s"
              % (f.handle,))
        d.put(1, 1001, b"\x01\x02", handle=f.handle, sec=2)
        r = p.req(1)
        check(r["rc"] == "0" and r["type"] == "1001" and r["payload"] == "0102" and r["sec"] == "2",
              "reply reaches its requester: %s" % r)
        p.cmd("maxsec 5")
        p.send("req 2 in daemon 1000 1 1 -1 -")
        f = d.read()
        check(f.handle[1] == -1, "time-out -1 travels as 0xFFFFFFFF: %s" % (f.handle,))
        d.put(1, 1001, handle=f.handle)
        p.req(2)

        # Argument checks send nothing; the public forms keep the reserved types.
        for rid, form, mtype, prio, tmo, want in [(3, "in", 1000, 1, 0, "-101"), (4, "in", 1000, 1, -2, "-101"),
                                                   (5, "pub", 125, 1, 5, "-129"), (6, "pub", 1000, 0, 5, "-101"),
                                                   (7, "pub", 301, 1, 5, "-129")]:
            p.send("req %d %s daemon %d %d 1 %d -" % (rid, form, mtype, prio, tmo))
            r = p.req(rid)
            check(r["rc"] == want, "request %s type %d priority %d time-out %d: %s, wanted %s" %
                  (form, mtype, prio, tmo, r["rc"], want))
        r = p.cmd("send pub daemon 125 1 1 -")
        check(r["rc"] == "-129", "one-way public form refuses type 125: %s" % r)
        check(d.nothing(), "refused requests sent nothing")
        p.send("req 8 in daemon 125 0 1 5 -")
        f = d.read()
        check(f.type == 125 and f.prio == 0, "the In form sends type 125 at priority 0")
        d.put(1, 126, handle=f.handle)
        check(p.req(8)["rc"] == "0", "In form request answered")
        p.cmd("dmflag 1")
        p.send("req 9 pub daemon 301 1 1 5 -")
        f = d.read()
        check(f.type == 301, "a DM may send type 301 through the public form")
        d.put(1, 302, handle=f.handle)
        check(p.req(9)["rc"] == "0", "type 301 answered")
        p.cmd("dmflag 0")

        # Two waiters get their own replies in either order; an unrelated put wakes both.
        p.send("req 10 in daemon 1000 1 1 10 0a")
        p.send("req 11 in daemon 1000 1 1 10 0b")
        fa, fb = d.read(), d.read()
        check(fa.handle[2] != fb.handle[2], "two threads carry different thread ids")
        d.put(2, 1500, b"\x55")
        time.sleep(0.3)
        d.put(1, 1001, fb.payload, handle=fb.handle)
        d.put(1, 1001, fa.payload, handle=fa.handle)
        ra, rb = p.req(10), p.req(11)
        check(ra["payload"] == "0a" and rb["payload"] == "0b", "each waiter its own reply: %s %s" % (ra, rb))
        r = p.cmd("recv 2")
        check(r["rc"] == "0" and r["type"] == "1500" and r["slot"] == "-1" and r["payload"] == "55",
              "the one-way message is received, without a handle: %s" % r)

        # Woken by unrelated puts, a waiter keeps only the time left.
        p.send("req 12 in daemon 1000 1 1 3 -")
        f12 = d.read()
        for _ in range(2):
            time.sleep(1)
            d.put(2, 1501)
        r = p.req(12)
        check(r["rc"] == "-100" and float(r["took"]) < 4.5, "time-out counts the time already waited: %s" % r)
        p.cmd("recv 1")
        p.cmd("recv 1")

        # A reply after its requester gave up is dropped by the next search.
        p.send("req 13 in daemon 1000 1 1 1 -")
        f = d.read()
        r = p.req(13)
        time.sleep(1.2)
        d.put(1, 1001, handle=f.handle)
        d.put(1, 1001, handle=f12.handle)
        time.sleep(0.3)
        r = p.cmd("recv 1")
        check(r["rc"] == "-100", "a late reply never reaches MR_receive: %s" % r)
        r = p.cmd("queue")
        check(r["n"] == "0", "late replies dropped by the search: %s" % r)

        # Odd answers.
        for rid, mtype, want in [(14, 3, "-127"), (15, 140, "-133"), (16, 8, "0")]:
            p.send("req %d in daemon 1000 1 1 5 -" % rid)
            f = d.read()
            d.put(1, mtype, handle=f.handle)
            r = p.req(rid)
            check(r["rc"] == want and (want != "0" or r["type"] == "8"), "answer type %d: %s" % (mtype, r))

        # MR_receive(0) does not look at the queue.
        d.put(2, 1502)
        time.sleep(0.3)
        r = p.cmd("recv 0")
        check(r["rc"] == "-100", "MR_receive(0) -100 with a message waiting: %s" % r)
        check(p.cmd("recv 1")["type"] == "1502", "the message is still there")

        # Frames for another token: type 3 back, nothing queued.
        other = "010609000099000000" + "01" + HOST
        d.put(0, 1200, dst=other, handle=(1, -1, 77, 1234))
        f = d.read()
        check(f.kind == 1 and f.type == 3 and f.dst == DAEMON and f.handle == (1, -1, 77, 1234) and
              f.payload == other.encode() + b"\0", "request for another token: type 3 with the handle")
        d.put(2, 1201, dst=other)
        f = d.read()
        check(f.kind == 2 and f.type == 3 and f.handle is None and f.payload == other.encode() + b"\0",
              "one-way for another token: type 3, kind 2")
        check(p.cmd("queue")["n"] == "0", "frames for another token are not queued")

        # Sender check: a host that is not logged on reaches only a DM; replies come from anyone.
        d.put(0, 1202, src=FOREIGN, handle=(1, -1, 5, 5))
        d.put(2, 1203, src=FOREIGN)
        time.sleep(0.3)
        check(p.cmd("queue")["n"] == "0", "requests and one-way messages from a host not logged on are dropped")
        p.cmd("dmflag 1")
        d.put(0, 1202, src=FOREIGN, handle=(1, -1, 5, 5))
        r = p.cmd("recv 2")
        check(r["rc"] == "0" and r["type"] == "1202" and r["src"] == FOREIGN and r["slot"] != "-1",
              "a DM receives it: %s" % r)
        p.cmd("dmflag 0")
        p.send("req 17 in daemon 1000 1 1 5 -")
        f = d.read()
        d.put(1, 1001, src=FOREIGN, handle=f.handle)
        check(p.req(17)["rc"] == "0", "a reply from any sender is taken")

        # Extra header bytes are skipped.
        d.put(2, 1204, b"\x99", extra=b"\x01\x02\x03\x04")
        r = p.cmd("recv 2")
        check(r["type"] == "1204" and r["payload"] == "99", "extra header bytes skipped: %s" % r)

        # Handles: a changed digest, the released mark, a made-up one; one reply each.
        d.put(0, 1205, handle=(1, -1, 9, 99))
        r = p.cmd("recv 2")
        slot = r["slot"]
        for how, undo in [("digest", "undigest"), ("a3", "una3")]:
            p.cmd("tamper %s %s" % (slot, how))
            check(p.cmd("reply in %s 1206 1 1 -" % slot)["rc"] == "-101", "reply with %s handle refused" % how)
            p.cmd("tamper %s %s" % (slot, undo))
        check(p.cmd("fake")["rc"] == "-101", "a made-up handle is refused")
        check(d.nothing(), "refused replies sent nothing")
        check(p.cmd("reply pub %s 1206 1 1 ee" % slot)["rc"] == "0", "the kept handle still answers")
        f = d.read()
        check(f.kind == 1 and f.type == 1206 and f.handle == (1, -1, 9, 99) and f.dst == DAEMON and
              f.payload == b"\xee", "the reply carries the handle unchanged")
        check(p.cmd("reply pub %s 1206 1 1 -" % slot)["rc"] == "-101", "a handle answers once")

        # The DM role's replies need the declaration; a refused one leaves the handle.
        d.put(0, 201, handle=(1, -1, 9, 100), sec=5)
        slot = p.cmd("recv 2")["slot"]
        check(p.cmd("dmreply %s attach" % slot)["rc"] == "-125", "undeclared: -125")
        p.cmd("dmflag 1")
        check(p.cmd("dmreply %s hostreg" % slot)["rc"] == "0", "declared: the host registration reply goes")
        f = d.read()
        check(f.type == 202 and f.payload == struct.pack(">iI6HII", 0, 60, 540, 1020, 0, 0, 0, 0, 0, 0),
              "202: i32, u32, 12 bytes of bounds, two lengths 0 (%r)" % f.payload)
        d.put(0, 234, handle=(1, -1, 9, 101), sec=5)
        slot = p.cmd("recv 2")["slot"]
        check(p.cmd("dmreply %s token" % slot)["rc"] == "0", "token reply")
        f = d.read()
        check(f.type == 235 and f.payload == struct.pack(">i", -521), "a refused token query sends the result alone")
        p.cmd("dmflag 0")

        # Malformed frames are dropped; the connection lives on.
        bad = header(d.token, DAEMON, 1, 0, 2)
        bad = struct.pack(">H", 200) + bad[2:] + struct.pack(">HH", 1207, 1)
        d.c.sendall(frame(bad))
        d.c.sendall(frame(header(d.token, "garbage", 1, 0, 2) + struct.pack(">HH", 1208, 1)))
        d.put(2, 1209)
        r = p.cmd("recv 2")
        check(r["type"] == "1209" and p.cmd("state")["connected"] == "1", "malformed frames dropped: %s" % r)

        # The daemon's host-id notice is answered and passed on.
        d.put(0, 123, handle=(1, -1, 3, 3), sec=2)
        f = d.read()
        check(f.type == 124 and f.kind == 1 and f.payload == struct.pack(">i", 0), "123 answered with 124, 0")
        r = p.cmd("recv 2")
        check(r["type"] == "375" and r["slot"] == "-1", "notice 375: %s" % r)

        # A file from a host not logged on: the daemon's copy goes, a link or directory stays.
        tmp = tempfile.mkdtemp(prefix="hxlc.", dir=os.environ.get("TMPDIR"))
        try:
            plain, target, link = (os.path.join(tmp, n) for n in ("plain", "target", "link"))
            for n in (plain, target):
                with open(n, "w") as f:
                    f.write("x")
            os.symlink(target, link)
            for path in (plain, link, tmp):
                d.put(2, 351, FOREIGN.encode() + b"\0" + path.encode() + b"\0", sec=2)
            d.put(2, 1210)
            check(p.cmd("recv 2")["type"] == "1210", "file notices from a host not logged on are not queued")
            check(not os.path.exists(plain) and os.path.islink(link) and os.path.exists(target) and
                  os.path.isdir(tmp), "only the plain file is removed")
            p.cmd("dmflag 1")
            d.put(2, 351, FOREIGN.encode() + b"\0" + target.encode() + b"\0", sec=2)
            r = p.cmd("recv 2")
            check(r["type"] == "351" and r["payload"] == (target.encode() + b"\0").hex() and os.path.exists(target),
                  "a DM gets the file notice, positioned at the path: %s" % r)
            p.cmd("dmflag 0")
        finally:
            subprocess.call(["rm", "-rf", tmp])

        # File sending: checked here, carried by the daemon.
        tmp = tempfile.mkdtemp(prefix="hxlc.", dir=os.environ.get("TMPDIR"))
        try:
            path = os.path.join(tmp, "upload")
            with open(path, "wb") as f:
                f.write(b"data")
            for line, want in [("sendfile daemon %s 1000 1 -" % quoted(tmp + "/missing"), "-121"),
                               ("sendfile daemon %s 0 1 -" % quoted(path), "-101"),
                               ("sendfile daemon %s 1000 6 -" % quoted(path), "-101")]:
                check(p.cmd(line)["rc"] == want, "%s: %s" % (line, want))
            check(d.nothing(), "refused file sends write nothing")
            p.cmd("maxsec 2")
            other_t = "010609000044000000" + "07" + HOST
            check(p.cmd("sendfile %s %s 125 5 -" % (other_t, quoted(path)))["rc"] == "0", "a reserved type passes")
            f = d.read()
            check(f.dst == DAEMON and f.kind == 2 and f.type == 125 and f.prio == 1 and f.sec == 2 and
                  f.payload == other_t.encode() + b"\0" + d.token.encode() + b"\0" + path.encode() + b"\0" +
                  struct.pack(">HH", 125, 3), "MR_SEND_FILE frame; an empty buffer ends with the version (%r)" % f.body)
            p.cmd("maxsec 5")
            p.cmd("sendfile %s %s 1000 1 c0ffee" % (other_t, quoted(path)))
            check(d.read().payload.endswith(struct.pack(">HH", 1000, 3) + b"\xc0\xff\xee"), "the data follow")
        finally:
            subprocess.call(["rm", "-rf", tmp])

        # A silent daemon: the disconnect gives up after 5 s and keeps the connection.
        r = p.cmd("disconnect")
        f = d.read()
        check(f.type == 103, "disconnect sends 103")
        check(r["rc"] == "-100" and r["result"] == "-1" and r["connected"] == "1" and 4 <= float(r["took"]) < 8,
              "silent daemon: %s" % r)

        # Requesters and a receiver wait at once: a request reaches the
        # receiver, each reply its own requester, in any order.
        p.send("req 20 in daemon 1000 1 1 10 20")
        p.send("req 21 in daemon 1000 1 1 10 21")
        p.send("recvbg 1 10")
        f20, f21 = d.read(), d.read()
        if f20.payload != b"\x20":
            f20, f21 = f21, f20
        time.sleep(0.3)
        d.put(0, 1700, b"\x77", handle=(1, -1, 99, 5))
        back = d.read()
        check(back.type == 1701 and back.kind == 1 and back.handle[2:] == (99, 5) and back.payload == b"\x77",
              "the waiting receiver answers the request: type %d kind %d %s" % (back.type, back.kind, back.handle))
        d.put(1, 1001, b"\xb1", handle=f21.handle)
        d.put(1, 1001, b"\xb0", handle=f20.handle)
        r20, r21, rb = p.req(20), p.req(21), p.line("recvbg 1")
        check(r20["rc"] == "0" and r20["payload"] == "b0" and r21["rc"] == "0" and r21["payload"] == "b1" and
              rb["rc"] == "0" and rb["type"] == "1700" and rb["replied"] == "0",
              "each waiter its own element: %s %s %s" % (r20, r21, rb))
        p.cmd("wait")

        # The daemon goes away: every waiter and MR_receive see the notice.
        p.send("req 18 in daemon 1000 1 1 20 -")
        p.send("req 19 in daemon 1000 1 1 20 -")
        p.send("recvbg 2 20")
        d.read()
        d.read()
        time.sleep(0.3)
        d.c.close()
        d.c = None
        r, r19, rb = p.req(18), p.req(19), p.line("recvbg 2")
        check(r["rc"] == "-103" and r["type"] == "371", "a waiter gets -103 with type 371: %s" % r)
        check(r19["rc"] == "-103" and r19["type"] == "371" and rb["rc"] == "-103" and rb["type"] == "371",
              "so do the other waiters: %s %s" % (r19, rb))
        r = p.cmd("recv 2")
        check(r["rc"] == "-103" and r["type"] == "371" and r["ver"] == "1", "MR_receive -103, 371, 1: %s" % r)
        r = p.cmd("queue")
        check(r["n"] == "1", "the notice stays: %s" % r)
    finally:
        p.close("scripted")
        d.close()


def break_under_load_cases():
    """The connection breaks while threads send one-way messages and wait for
    replies: each new daemon sees a clean handshake and then only whole frames
    of the flood, never a frame meant for the connection before."""
    p = Peer()
    bad = []
    p.send("flood 1 send 1")
    p.send("flood 2 send 1")
    p.send("flood 3 req 1")
    try:
        for cycle in range(6):
            d = Scripted()
            r = p.cmd("connect 127.0.0.1 %d" % d.port)
            check(r["rc"] == "0" and d.ready.wait(10), "cycle %d: connected %s" % (cycle, r))
            if cycle == 0:
                p.send("recvbg 9 30")
            check(d.word == b"NBXSDK\0" and d.first == 101,
                  "cycle %d: the handshake comes first and whole: %r %s" % (cycle, d.word, d.first))
            frames = 0
            end = time.time() + 0.4
            while time.time() < end:
                try:
                    f = d.read(5)
                except (EOFError, socket.timeout) as e:
                    bad.append("cycle %d: read %r" % (cycle, e))
                    break
                frames += 1
                if f.dst != DAEMON or f.src != d.token or f.type not in (1000, 1001) or len(f.payload) != 8:
                    bad.append("cycle %d: odd frame %s %s %d %r" % (cycle, f.dst, f.src, f.type, f.payload))
            check(frames > 0, "cycle %d: the flood reaches the daemon (%d frames)" % (cycle, frames))
            d.close()
            for _ in range(200):
                if p.cmd("state")["connected"] == "0":
                    break
                time.sleep(0.02)
        check(not bad, "only whole flood frames: %s" % bad[:5])
        r = p.line("recvbg 9")
        check(r["rc"] == "-103" and r["type"] == "371", "the receiver sees the first break: %s" % r)
        p.cmd("stopflood")
        got = [p.line("flood %d" % i) for i in (1, 2, 3)]
        check(all(int(g["ok"]) > 0 and int(g["failed"]) > 0 for g in got[:2]), "the senders ran on: %s" % got)
    finally:
        p.close("break under load")


def hxl_cases():
    h = Hxl(free_port())
    a, b = Peer(), Peer()
    try:
        ra = a.cmd("connect localhost %d" % h.inner)
        rb = b.cmd("connect localhost %d" % h.inner)
        check(ra["rc"] == "0" and rb["rc"] == "0", "both connect: %s %s" % (ra, rb))
        r = b.cmd("declare_dm")
        check(r["rc"] == "0" and r["result"] == "0" and r["dm"] == "1" and r["self"][6:20] == "-00001-0000001",
              "b is the DM: %s" % r)
        c = Peer()
        c.cmd("connect localhost %d" % h.inner)
        r = c.cmd("declare_dm")
        check(r["rc"] == "0" and r["result"] == "-1" and r["dm"] == "0", "a second declarer: -1, dm_flag 0 (%s)" % r)
        c.close("hxl c")
        a_token = ra["self"]

        # Two waiting threads, replies in reverse order.
        a.send("req 1 pub dm 1000 1 1 10 01")
        a.send("req 2 pub dm 1000 1 1 10 02")
        got = [b.cmd("recv 5"), b.cmd("recv 5")]
        check(all(g["rc"] == "0" and g["src"] == a_token for g in got), "the DM receives both: %s" % got)
        for g in reversed(got):
            check(b.cmd("reply pub %s 1001 1 1 %s" % (g["slot"], "f" + g["payload"][1]))["rc"] == "0", "b replies")
        r1, r2 = a.req(1), a.req(2)
        check(r1["rc"] == "0" and r1["payload"] == "f1" and r2["payload"] == "f2",
              "through hxl each request its reply: %s %s" % (r1, r2))

        # The DM's one-way message to a plain client is dropped by the client.
        check(b.cmd("send pub %s 1002 1 1 -" % a_token)["rc"] == "0", "b sends")
        r = a.cmd("recv 2")
        check(r["rc"] == "-100", "a plain client drops a one-way message of another client: %s" % r)

        # A token that no client holds: the daemon answers type 3.
        a.send("req 3 pub %s 1000 1 1 5 -" % ("010609" + "000999" + "00000000" + a_token[20:]))
        r = a.req(3)
        check(r["rc"] == "-127", "request to nobody: -127 (%s)" % r)

        # A file to the DM: the DM is told of its copy, the sender of the outcome.
        tmp = tempfile.mkdtemp(prefix="hxlc.", dir=os.environ.get("TMPDIR"))
        try:
            path = os.path.join(tmp, "upload")
            data = os.urandom(300000)
            with open(path, "wb") as f:
                f.write(data)
            check(a.cmd("sendfile dm %s 1600 2 abcd" % quoted(path))["rc"] == "0", "sendfile returns at once")
            r = b.cmd("recv 20")
            fields = bytes.fromhex(r["payload"]).split(b"\0", 1) if r["payload"] != "-" else [b"-", b""]
            copy = fields[0].decode()
            check(r["type"] == "351" and os.path.isfile(copy) and open(copy, "rb").read() == data and
                  fields[1].endswith(struct.pack(">HH", 1600, 3) + b"\xab\xcd"),
                  "the DM gets 351 with a byte-identical copy and the block: %s" % r["payload"][:300])
            r = a.cmd("recv 20")
            check(r["type"] == "352" and r["payload"].startswith("00000000"), "the sender gets 352, status 0: %s" % r)
        finally:
            subprocess.call(["rm", "-rf", tmp])

        # Orderly disconnect.
        r = a.cmd("disconnect")
        check(r["rc"] == "0" and r["result"] == "0" and r["connected"] == "0", "disconnect: %s" % r)
        r = a.cmd("recv 2")
        check(r["rc"] == "-103" and r["type"] == "371" and r["ver"] == "1", "after the disconnect: %s" % r)
        r = a.cmd("connect localhost %d" % h.inner)
        check(r["rc"] == "0" and a.cmd("queue")["n"] == "0", "reconnect removes the notice: %s" % r)

        # hxl killed while a request waits.
        a.send("req 4 pub dm 1000 1 1 30 -")
        b.cmd("recv 5")
        h.stop()
        h = None
        r = a.req(4)
        time.sleep(0.5)
        check(r["rc"] == "-103" and r["type"] == "371", "waiter when hxl dies: %s" % r)
        r = a.cmd("recv 2")
        check(r["rc"] == "-103" and r["type"] == "371" and r["ver"] == "1", "MR_receive when hxl died: %s" % r)
        r = b.cmd("state")
        check(r["connected"] == "0" and r["flags"] == "000" and r["self"] == "-", "the DM is reset: %s" % r)
    finally:
        a.close("hxl a")
        b.close("hxl b")
        if h:
            h.stop()


def main():
    ts = [threading.Thread(target=scripted_cases), threading.Thread(target=break_under_load_cases)]
    for t in ts:
        t.start()
    hxl_cases()
    for t in ts:
        t.join()
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
