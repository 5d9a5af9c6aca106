"""Local programs talking through a real hxl: a request from one client
reaches another byte for byte and the reply comes back with its handle; the
sender check; messages for a client that has gone come back as destination
errors; the daemon's own requests (disconnect, DM and management-client
declarations); replies nobody waits for are dropped."""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import localclient as lc  # noqa: E402
from local_protocol_test import Daemon  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def token(id_, pid, host):
    return "010609%06d%08d%s" % (id_, pid, host) if id_ >= 0 else "010609-%05d%08d%s" % (-id_, pid, host)


def parse(body):
    """(dest, src, priority, security, kind, type, version, rest)"""
    (hl,) = struct.unpack(">H", body[:2])
    p = 4
    d = body.index(b"\0", p)
    dest = body[p:d].decode()
    s = body.index(b"\0", d + 1)
    src = body[d + 1:s].decode()
    pri, sec, kind = struct.unpack(">HHH", body[s + 1:s + 7])
    t, v = struct.unpack(">HH", body[hl:hl + 4])
    return dest, src, pri, sec, kind, t, v, body[hl + 4:]


def wait_for(cond, timeout=10.0):
    """True once cond() holds; the daemon writes its logs from its own threads."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def leave(sock):
    """Ends a client's connection and returns once the daemon has closed its
    side, that is once it no longer counts the client as connected."""
    sock.shutdown(socket.SHUT_WR)
    gone = lc.closed(sock, 10) is not None
    sock.close()
    return gone


def poll_frame(sock, timeout):
    try:
        return lc.recv_frame(sock, timeout)
    except (TimeoutError, OSError):
        return None


class Client:
    def __init__(self, d, pid):
        self.sock, r = lc.handshake(d.port, 2, pid=pid)
        assert r is not None and r.status == 1, "handshake"
        self.token = r.token
        self.host = d.host

    def send(self, dest, type_, kind, handle=None, payload=b"", src=None, security=1, priority=0):
        body = lc.local_header(dest, src or self.token, priority, security, kind)
        body += struct.pack(">HH", type_, 1)
        if handle is not None:
            body += lc.sync_handle(*handle)
        self.sock.sendall(lc.frame(body + payload))
        return body + payload


def main():
    d = Daemon()
    d.host = "127.0.0.1:" + d.host_port
    hxl = token(0, 0, d.host)
    try:
        x = Client(d, 1001)
        y = Client(d, 1002)

        # a request from X to Y arrives whole; Y's reply reaches X with the handle
        sent = x.send(y.token, 56, 0, (-1, 77, 123456), b"payload-\x00\x01")
        got = poll_frame(y.sock, 5)
        check(got == sent, "request delivered byte for byte")
        y.send(x.token, 57, 1, (-1, 77, 123456), b"answer")
        got = poll_frame(x.sock, 5)
        check(got is not None and parse(got)[4] == 1 and got.endswith(lc.sync_handle(-1, 77, 123456) + b"answer"),
              "reply delivered with the request's handle")

        # sender check: another id, another pid, id -1 before any DM
        for src in (token(int(x.token[6:12]) + 100, 1001, d.host), token(int(x.token[6:12]), 999, d.host),
                    token(int(x.token[6:12]), 1001, "10.9.9.9:1"), token(-1, 0, d.host)):
            x.send(y.token, 56, 2, None, b"forged", src=src)
        check(poll_frame(y.sock, 1.0) is None, "forged sources are not delivered")
        check(wait_for(lambda: d.warnings().count("Illegal sender token") >= 4), "forged sources warned")

        # DM declaration: 0, then -1 to any other; free again once the holder left
        def declare(c, type_, h, security=2):
            c.send(hxl, type_, 0, (-1, 5, h), security=security)
            r = poll_frame(c.sock, 5)
            if r is None:
                return None
            f = parse(r)
            check(f[1] == hxl and f[4] == 1 and f[7][:14] == lc.sync_handle(-1, 5, h), "declaration reply header")
            return f[5], struct.unpack(">i", f[7][14:18])[0]

        z = Client(d, 1003)
        # a level the type does not travel at: an error reply carrying -132, the connection goes on
        check(declare(z, 105, 1, security=1) == (140, -132), "declaration at the wrong level")
        check(declare(z, 105, 1) == (106, 0), "first DM declaration gets 0")
        check(declare(z, 105, 2) == (106, -1), "second DM declaration by the holder gets -1")
        check(declare(x, 105, 3) == (106, -1), "DM declaration by another gets -1")
        check(declare(x, 121, 4) == (122, 0), "management-client declaration is independent")
        # the DM may now speak as -1, and is reached as -1
        z.send(y.token, 56, 2, None, b"from-dm", src=token(-1, 0, d.host))
        got = poll_frame(y.sock, 5)
        check(got is not None and got.endswith(b"from-dm"), "DM speaks with id -1")
        y.send(token(-1, 0, d.host), 56, 2, None, b"to-dm")
        got = poll_frame(z.sock, 5)
        check(got is not None and got.endswith(b"to-dm"), "id -1 reaches the DM")

        # disconnect: 104 with 0, then closed; the DM role is free again
        z.send(hxl, 103, 0, (-1, 6, 9), security=2)
        r = poll_frame(z.sock, 5)
        check(r is not None and parse(r)[5] == 104 and parse(r)[7][14:] == struct.pack(">i", 0), "disconnect reply")
        check(lc.closed(z.sock, 10) is not None, "disconnect closes the connection")
        # no pause: once the holder's connection is closed its role is free, and
        # a newcomer that gets the same socket number is not taken for the DM
        w = Client(d, 1004)
        check(declare(w, 105, 7) == (106, 0), "DM role free after its holder left")

        # Y goes: a request for it comes back as a destination error with the handle, a one-way one without
        ytok = y.token
        check(leave(y.sock), "the daemon closes the side of a client that left")
        x.send(ytok, 56, 0, (-1, 88, 4242))
        r = poll_frame(x.sock, 5)
        f = parse(r) if r else None
        check(f is not None and f[5] == 3 and f[4] == 1 and f[1] == hxl and
              f[7] == lc.sync_handle(-1, 88, 4242) + ytok.encode() + b"\0",
              "request to a gone client: destination error as its reply (%r)" % (f,))
        x.send(ytok, 56, 2, None, b"x")
        r = poll_frame(x.sock, 5)
        f = parse(r) if r else None
        check(f is not None and f[5] == 3 and f[4] == 2 and f[7] == ytok.encode() + b"\0",
              "one-way to a gone client: one-way destination error")
        # a newcomer on Y's socket number is another program: what was for Y is not its
        newcomers = []
        for pid in range(1010, 1020):
            newcomers.append(Client(d, pid))
            if newcomers[-1].token[:12] == ytok[:12]:
                break
        v = newcomers[-1]
        check(v.token[:12] == ytok[:12], "a newcomer got Y's socket number")
        for kind, handle in ((0, (-1, 89, 4343)), (2, None)):
            x.send(ytok, 56, kind, handle, b"for-y")
            r = poll_frame(x.sock, 5)
            f = parse(r) if r else None
            check(f is not None and f[5] == 3, "kind %d for Y with a newcomer on its socket: destination error (%r)"
                  % (kind, f))
        check(poll_frame(v.sock, 1.0) is None, "the newcomer on Y's socket number gets nothing of Y's")
        for c in newcomers:
            c.sock.close()

        # replies to the daemon that no request waits for are dropped; the connection goes on
        for i in range(50):
            x.send(hxl, 57, 1, (-1, 1000 + i, i), b"forged")
        check(wait_for(lambda: d.warnings().count("a reply no request waits for, dropped") >= 50),
              "forged replies dropped")
        check(declare(x, 105, 8) == (106, -1), "connection goes on after dropped replies")

        # the daemon's own requests: logs, settings, and those whose modules are not built
        def ask(c, type_, payload, h, security=2):
            c.send(hxl, type_, 0, (-1, 9, h), payload, security=security)
            r = poll_frame(c.sock, 5)
            return parse(r) if r else None

        def text(s):
            return s.encode() + b"\0"

        f = ask(x, 9, struct.pack(">H", 3) + struct.pack(">H", 1) + text("") + struct.pack(">HH", 200, 100) +
                struct.pack(">H", 0) + text("../x") + struct.pack(">H", 0) + text("dbg_warn.log"), 20)
        check(f is not None and f[5] == 10 and
              f[7][14:] == struct.pack(">HHiHiHi", 3, 1, -101, 0, -101, 0, 0),
              "debug switch: a reversed range and a path are refused, a bare name opens (%r)" % (f,))
        check(not os.path.exists(os.path.join(os.path.dirname(d.dir), "x")), "no log outside the log folder")
        check(wait_for(lambda: os.path.exists(os.path.join(d.dir, "dbg_warn.log"))),
              "warning log opened under its bare name")
        f = ask(x, 11, struct.pack(">HH", 1, 0), 21)
        check(f is not None and f[5] == 12 and f[7][14:] == struct.pack(">HHi", 1, 0, 0), "debug logs switched off")
        f = ask(x, 13, struct.pack(">H", 2) + text("AllowUDP") + text("GUID"), 22)
        check(f is not None and f[5] == 14 and
              f[7][14:] == struct.pack(">H", 2) + text("AllowUDP") + struct.pack(">i", 0) + text("GUID") +
              struct.pack(">i", -1), "config change: a reloadable key 0, another -1 (%r)" % (f,))
        f = ask(x, 111, b"", 23, security=1)
        check(f is not None and f[5] == 140 and f[7][14:] == struct.pack(">i", -132),
              "a request at the wrong level gets an error reply with -132")
        f = ask(x, 111, b"", 24)
        check(f is not None and f[5] == 112 and f[7][14:] == struct.pack(">i", -1),
              "a request whose handler is not built gets a failed result")
        v = Client(d, 1005)
        v.send(hxl, 9, 0, (-1, 9, 25), struct.pack(">H", 0), security=1)
        check(poll_frame(v.sock, 3) is None and lc.closed(v.sock, 10) is not None,
              "a debug switch at the wrong level ends the connection without a report")

        # an unreadable header from an admitted client: no crash, the connection goes on
        x.sock.sendall(lc.frame(b"\x00\x30\x00\x01abc"))
        check(declare(x, 121, 9) == (122, -1), "connection goes on after an unreadable frame")
        check(d.proc.poll() is None, "daemon still runs")
    finally:
        d.stop()
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
