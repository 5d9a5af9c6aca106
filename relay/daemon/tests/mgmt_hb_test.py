"""Heartbeats, entity liveness and work hours against a real hxl whose
registry already holds its own host as a management host (seeded data
file), with the scripted DM on that host: the start-up notice until it is
acknowledged, heartbeats at the interval the DM sets, dead and vanished
entities and service components reported, off-hour and work-hour settings
pushed to the entities, and a host forgotten at once when it no longer knows
the agent."""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mgmt_test as mt  # noqa: E402
from mgmt_test import i32, s  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def wait_for(dm, type_, after, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = [(t, p, at) for t, p, at in dm.timeline() if t == type_ and at > after]
        if got:
            return got[0]
        time.sleep(0.05)
    return None


class DM(mt.DM):
    held = None  # a 210 whose answer waits for the next state report
    on_hold = None  # called, in this thread, when a 210 is held
    released_at = None

    def run(self):
        # The daemon's start-up 215 reaches the DM only when it has declared itself
        # by then (a loaded machine): refuse it, so it does not wait out its time-out.
        with self.lock:
            self.script.setdefault(215, i32(-1))
        mt.DM.run(self)

    def hold_next_210(self, on_hold):
        with self.lock:
            self.on_hold = on_hold
            self.script.pop(210, None)

    def answered(self, type_, payload, answer):
        if type_ == 211 and self.held is not None:
            # the report's answer has reached the daemon first; the heartbeat's follows
            time.sleep(0.2)
            src, sec, handle = self.held
            self.held = None
            self.sock.sendall(mt.lc.frame(mt.header(src, self.src, 1, 301, sec, handle) + i32(0)))
            self.released_at = time.monotonic()

    def unscripted(self, type_, src, sec, handle):
        with self.lock:
            hook = self.on_hold if type_ == 210 else None
            if hook:
                self.on_hold = None
                self.held = (src, sec, handle)
                self.script[210] = i32(0)
        if hook:
            hook()



def main():
    # A held answer below waits on other threads' work, slow on a loaded machine:
    # the daemon's requests get 3 s.
    d = mt.Daemon(mt.tz_for_local(12), seed_self=["server", "0", "{host}", "-", "4"], timeout=3)
    try:
        dm = DM(d)
        h = d.host
        t0 = time.monotonic()
        # the start-up notice, repeated every SYS_DEFAULT_TIMEOUT until a 312 with 0
        a = wait_for(dm, 214, 0, 6)
        d.guid = a[1][:16] if a else b"?"
        b = wait_for(dm, 214, a[2] if a else 0, 6) if a else None
        check(a is not None and mt.read_201(a[1]) is not None, "214 carries the host facts (%r)" % (a,))
        check(b is not None and 2.0 <= b[2] - a[2] <= 4.5, "214 repeated about every 3 s (%r)" %
              ((b[2] - a[2]) if a and b else None,))
        dm.oneway_to_hxl(312, i32(-1))
        c = wait_for(dm, 214, time.monotonic() + 0.2, 5)
        check(c is not None, "a 312 with another result does not stop the notice")
        dm.oneway_to_hxl(312, i32(0))
        time.sleep(0.5)
        check(wait_for(dm, 214, time.monotonic(), 5) is None, "a 312 with 0 stops it")

        # the host sets a 3 s interval: a heartbeat with status (no entity: count 0), then 205s
        t, p = dm.ask(206, s(h) + struct.pack(">Ii", 3, 4))
        check((t, p) == (207, i32(0)), "206 answered")
        x = wait_for(dm, 210, t0, 5)
        check(x is not None and x[1] == i32(4) + d.guid + struct.pack(">H", 0), "210 with count 0 (%r)" % (x,))
        h1 = wait_for(dm, 205, x[2] if x else 0, 6)
        h2 = wait_for(dm, 205, h1[2] if h1 else 0, 6) if h1 else None
        check(h1 is not None and h1[1] == i32(4) + d.guid, "205 carries the index and the agent's GUID")
        check(h2 is not None and 2.0 <= h2[2] - h1[2] <= 4.5, "205 about every 3 s (%r)" %
              ((h2[2] - h1[2]) if h1 and h2 else None,))

        # an entity in mode 2 that stops its heartbeats is reported dead once, and alive again
        g1, g2 = b"HBENTITY00000001", b"HBENTITY00000002"
        e1, e2, sc = mt.Peer(d, 6001), mt.Peer(d, 6002), mt.Peer(d, 6003)
        wh0 = struct.pack(">6H", 100, 200, 300, 400, 500, 600)
        for e, g in ((e1, g1), (e2, g2)):
            check(e.request(111, mt.reg_payload(g, e.token, h))[0] == 112, "entity registers")
            check(e.request(114, g + s(h) + wh0) == (115, i32(0) + b"\0"), "entity logs on")
        mark = time.monotonic()
        check(e1.request(127, g1 + struct.pack(">HI", 2, 2)) == (128, i32(0)), "heartbeat mode 2, 2 s")
        check(e2.request(127, g2 + struct.pack(">HI", 1, 0)) == (128, i32(0)), "heartbeat mode 1")
        dead = wait_for(dm, 211, mark, 8)
        check(dead is not None and dead[1] == i32(4) + d.guid + struct.pack(">H", 1) + g1 + i32(0),
              "211 reports the silent entity dead (%r)" % (dead,))
        check(dead is not None and wait_for(dm, 211, dead[2], 4) is None, "reported once while dead")
        e1.oneway(126, security=0)
        back = wait_for(dm, 211, time.monotonic(), 6)
        check(back is not None and back[1].endswith(g1 + i32(1)), "211 reports it alive again (%r)" % (back,))

        # a broken connection of a live entity and of a service component
        check(sc.request(107, s("scanner")) == (108, i32(0)), "attach")
        mark = time.monotonic()
        e2.sock.close()
        gone = wait_for(dm, 211, mark, 5)
        check(gone is not None and gone[1].endswith(g2 + i32(0)), "broken entity reported (%r)" % (gone,))
        sc.sock.close()
        scd = wait_for(dm, 212, mark, 5)
        check(scd is not None and scd[1] == s("scanner"), "212 names the vanished component (%r)" % (scd,))

        # off hours around now: 216, the setting pushed to the entity, heartbeats stop
        now_min = int((time.time() - mt.tz_offset(d.tz)) % 86400 // 60)
        off = struct.pack(">6H", (now_min - 60) % 1440, (now_min + 60) % 1440, 0, 0, 0, 0)
        mark = time.monotonic()
        t, p = dm.ask(304, s(h) + off)
        check((t, p) == (213, i32(0)), "304 answered at once (%r %r)" % (t, p))
        check(wait_for(dm, 216, mark, 5) is not None, "216 when off hours begin")
        push = None
        end = time.monotonic() + 5
        while push is None and time.monotonic() < end:
            got = e1.next_frame(0.5)
            if got and mt.parse(got)[5] == 120:
                push = mt.parse(got)[7]
        check(push == s(h) + off, "120 brings the host id and the six bounds (%r)" % (push,))
        time.sleep(1)
        quiet = time.monotonic()
        check(wait_for(dm, 205, quiet, 4.5) is None and wait_for(dm, 210, quiet, 0.1) is None,
              "no heartbeat in off hours")

        # back to work hours: 215, its answer's interval and index, a heartbeat with status at once
        dm.script[215] = i32(0) + struct.pack(">Ii", 3, 9)
        mark = time.monotonic()
        t, p = dm.ask(304, s(h) + struct.pack(">6H", 0, 0, 0, 0, 0, 0))
        w = wait_for(dm, 215, mark, 5)
        check(w is not None, "215 when work hours arrive")
        st = wait_for(dm, 210, w[2] if w else mark, 3)
        check(st is not None and st[1][:4] == i32(9) and st[2] - w[2] < 2.0, "a heartbeat with status at once")

        # a report refused while a heartbeat with status waits for its answer: the next
        # heartbeat carries the states again (the refusal is not undone by that answer)
        dm.script[211] = i32(-1)
        dm.hold_next_210(e1.sock.close)  # alive and gone: a report, refused
        mark = time.monotonic()
        check(e1.request(127, g1 + struct.pack(">HI", 1, 0)) == (128, i32(0)), "heartbeat mode 1")
        first = wait_for(dm, 211, mark, 5)
        held = wait_for(dm, 210, first[2] if first else mark, 6)
        gone = wait_for(dm, 211, held[2] if held else mark, 3)
        check(first is not None and held is not None and gone is not None and gone[1].endswith(g1 + i32(0)),
              "a refused report, a heartbeat with status, a report refused before its answer (%r %r %r)" %
              (first, held, gone))
        end = time.monotonic() + 3
        while dm.released_at is None and time.monotonic() < end:
            time.sleep(0.05)
        released = dm.released_at or time.monotonic()
        nxt = None
        end = time.monotonic() + 6
        while nxt is None and time.monotonic() < end:
            got = [e for e in dm.timeline() if e[0] in (205, 210) and e[2] > released]
            nxt = got[0] if got else None
            time.sleep(0.05)
        check(nxt is not None and nxt[0] == 210, "the next heartbeat carries the states (%r)" % (nxt,))

        # a refused state report makes the next heartbeat carry the states; -299 to it forgets the host
        g3, e3 = b"HBENTITY00000003", mt.Peer(d, 6004)
        check(e3.request(111, mt.reg_payload(g3, e3.token, h))[0] == 112, "entity registers")
        check(e3.request(114, g3 + s(h) + wh0) == (115, i32(0) + b"\0"), "entity logs on")
        dm.script[210] = i32(-299)
        dm.script[237] = i32(-299)
        # the report goes out when the setting is taken, maybe before its answer is here
        mark = time.monotonic()
        e3.request(127, g3 + struct.pack(">HI", 2, 1))
        refused = wait_for(dm, 211, mark, 6)
        st = wait_for(dm, 210, refused[2] if refused else mark, 10)
        check(refused is not None and st is not None, "heartbeat with status after a refused report (%r)" % (refused,))
        pres = wait_for(dm, 237, st[2] if st else mark, 3)
        check(pres is not None, "the presence query follows")
        # forgotten at once; the data files follow as fast as the disk syncs them
        end = time.monotonic() + 6
        while d.dump()["server"] != [] and time.monotonic() < end:
            time.sleep(0.2)
        check(d.dump()["server"] == [], "the host is forgotten (%r)" % (d.dump(),))
        check("-100" not in d.log("HXL_error"), "no time-out on the way")
        dm.running = False
    finally:
        d.stop()
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
