"""Heartbeats and work hours across two daemons (A on 127.0.0.1 with a test
entity, B on 127.0.0.2 with the scripted DM; traffic only between them): the
interval the DM sets brings heartbeats at that pace, a work-hour setting
reaches A's entity, and when B stops, A asks for B's daemon and tells its
entity that the host is unreachable."""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_dispatch_test import parse, token  # noqa: E402
import mgmt_test as mt  # noqa: E402
from mgmt_test import i32, s  # noqa: E402
from mgmt_two_daemons_test import Daemon  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def frames_of(peer, type_, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = peer.next_frame(end - time.monotonic())
        if got and parse(got)[5] == type_:
            return parse(got)
    return None


def main():
    mt.Peer.level = 1
    a = Daemon("127.0.0.1")
    b = Daemon("127.0.0.2")
    try:
        dm = mt.DM(b)
        dm.script[201] = mt.ACCEPT
        e = mt.Peer(a, 4001)
        g = b"HBTWODAEMONS0001"
        check(e.request(111, g + s(e.token) + s(b.host), timeout=12) == (112, i32(0) + b"\0"), "registration")
        zero = struct.pack(">6H", 0, 0, 0, 0, 0, 0)
        check(e.request(114, g + s(b.host) + zero, timeout=12) == (115, i32(0) + b"\0"), "logon")

        # B's DM sets a 5 s interval on A: 205s about every 5 s
        ahxl = token(0, 0, a.host)
        Peer = mt.Peer
        Peer.seq += 1
        handle = mt.lc.sync_handle(-1, 555, 4000 + Peer.seq)
        dm.sock.sendall(mt.lc.frame(mt.header(ahxl, dm.src, 0, 206, 1, handle) + s(b.host) + struct.pack(">Ii", 5, 6)))
        try:
            t, p = dm.replies.get(timeout=10)
        except mt.queue.Empty:
            t, p = None, None
        check((t, p) == (207, i32(0)), "206 across daemons answered (%r %r)" % (t, p))
        beats = []
        end = time.monotonic() + 14
        while len(beats) < 3 and time.monotonic() < end:
            time.sleep(0.2)
            beats = [at for ty, pl, at in dm.timeline() if ty in (205, 210) and pl[:4] == i32(6)]
        gaps = [y - x for x, y in zip(beats, beats[1:])]
        check(len(beats) >= 3 and all(3.5 <= gp <= 6.5 for gp in gaps), "heartbeats every 5 s (%r)" % gaps)

        # a work-hour setting from the DM reaches A's entity as 120
        bounds = struct.pack(">6H", 1, 2, 0, 0, 0, 0)
        Peer.seq += 1
        handle = mt.lc.sync_handle(-1, 556, 4000 + Peer.seq)
        dm.sock.sendall(mt.lc.frame(mt.header(ahxl, dm.src, 0, 304, 1, handle) + s(b.host) + bounds))
        push = frames_of(e, 120, 10)
        check(push is not None and push[7] == s(b.host) + bounds, "120 with B's host id and the bounds (%r)" % (push,))

        # B stops: two silent intervals, the host-status query fails, the entity gets 129
        dm.running = False
        b.proc.kill()
        b.proc.wait()
        lost = frames_of(e, 129, 30)
        check(lost is not None and lost[7] == s(b.host), "129 names B (%r)" % (lost,))
    finally:
        if os.environ.get("KEEP"):
            print(a.dir, b.dir)
        else:
            a.stop()
            b.stop()
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
