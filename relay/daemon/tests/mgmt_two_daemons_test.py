"""The management dialogue across two daemons (A on 127.0.0.1, B on
127.0.0.2; traffic only between them): a scripted DM on B receives A's host
registration when an entity on A registers with B; the registration survives
a restart of A; a heartbeat a client on A sends to B's DM brings that client
B's acknowledgement; a presence answer -299 drops A's bindings to B."""
import os
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_dispatch_test import parse, poll_frame, token  # noqa: E402
from local_protocol_test import free_port  # noqa: E402
from local_two_daemons_test import tls_settings  # noqa: E402
import mgmt_test as mt  # noqa: E402
import localclient as lc  # noqa: E402

BIN = os.environ["KIVO_BIN"]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


# The management hosts answer registrations with work hours 8:00 to 12:00 and
# 13:00 to 17:00. At a bound the daemon's arrival request holds the host's slot
# for the whole time-out, and a registration waiting for the slot runs out of
# time: the daemons keep a clock far from any bound, whenever the test runs.
LOCAL_TZ = mt.tz_for_local(3)


class Daemon(mt.Daemon):
    def __init__(self, addr):
        def configure():
            self.dir = tempfile.mkdtemp(prefix="hxlmgmt2.", dir=os.environ.get("TMPDIR"))
            self.inner = free_port()
            self.outer = free_port()
            self.host = "%s:%d" % (addr, self.outer)
            with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
                f.write("InnerPort=%d\nHostID=%s\nGUID=00112233-4455-6677-8899-AABBCCDDEE%02X\n"
                        "OuterPort=%d\nDebugLogPath=%s\nHXL_LogInfo=1\nHXL_LogWarning=1\n"
                        "SYS_DEFAULT_TIMEOUT=2\nMaxSecurity=1\n%s"
                        % (self.inner, self.host, int(addr.split(".")[-1]), self.outer, self.dir, tls_settings()))
            self.port = self.inner
            return self.dir, [self.inner, self.outer]
        self.proc = lc.start_hxl_on_new_ports(BIN, configure, TZ=LOCAL_TZ)

    def start(self):
        self.proc = lc.start_hxl(BIN, self.dir, [self.inner, self.outer], TZ=LOCAL_TZ)

    def restart(self):
        # The same ports again (B knows A by its host id): held from the kill
        # until hxl has bound them anew, so that no other socket takes one.
        self.proc.kill()
        self.proc.wait()
        held = lc.HeldPorts([self.inner, self.outer])
        try:
            self.start()
        finally:
            held.close()


def main():
    mt.Peer.level = 1  # both daemons cap their levels at 1
    a = Daemon("127.0.0.1")
    b = Daemon("127.0.0.2")
    try:
        dm = mt.DM(b)
        dm.script[201] = mt.ACCEPT
        e = mt.Peer(a, 3001)
        g = b"TWODAEMONS000001"

        # an entity on A registers with B: B's DM gets A's 201, the entity 0 and no standby
        t, p = e.request(111, g + mt.s(e.token) + mt.s(b.host), timeout=12)
        check((t, p) == (112, mt.i32(0) + b"\0"), "registration across daemons (%r %r)" % (t, p))
        regs = dm.received(201)
        r = mt.read_201(regs[0]) if regs else None
        check(r is not None and r["codepage"] == "en_US", "B's DM read A's 201 (%r)" % (regs,))
        reg = a.dump()
        check(len(reg["server"]) == 1 and reg["server"][0].split()[1:4] == [b.host, "-", "1"],
              "A's host slot for B: %r" % reg["server"])

        # the registration survives a restart of A
        a.restart()
        reg2 = a.dump()
        check(reg2 == reg, "registry after restart: %r" % reg2)
        e = mt.Peer(a, 3002)
        t, p = e.request(114, g + mt.s(b.host) + struct.pack(">6H", 0, 0, 0, 0, 0, 0), timeout=12)
        check((t, p) == (115, mt.i32(0) + b"\0"), "logon at B after A's restart (%r %r)" % (t, p))

        # a heartbeat from a client on A to B's DM: B acknowledges with its host id
        hb = mt.header(token(-1, -1, b.host), e.token, 2, 205, 0) + mt.i32(1) + b"\0" * 16
        e.sock.sendall(mt.lc.frame(hb))
        ack = None
        end = time.monotonic() + 10
        while time.monotonic() < end and ack is None:
            got = poll_frame(e.sock, 1)
            if got and parse(got)[5] == 52:
                ack = parse(got)
        check(ack is not None and ack[7] == mt.s(b.host) and ack[1] == token(0, 0, b.host),
              "52 naming B reaches the client on A (%r)" % (ack,))
        end = time.monotonic() + 10
        seen = []
        while 205 not in seen and time.monotonic() < end:
            time.sleep(0.1)
            seen = [t for t, _, _ in dm.timeline()]
        check(205 in seen, "the heartbeat itself reaches the DM (%r)" % seen)

        # presence -299: every binding of A to B dropped, the slot cleared
        dm.script[237] = mt.i32(-299)
        t, p = e.request(136, g + mt.s(b.host), timeout=12)
        check((t, p) == (137, mt.i32(0)), "purge answered (%r %r)" % (t, p))
        reg = a.dump()
        check(reg["server"] == [] and reg["entity"] == [], "A forgot B: %r" % reg)
        dm.running = False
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
