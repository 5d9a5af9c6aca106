"""Token queries (234) to dmlited through a real hxl from four connections
at once, dmlited with four workers, beside the same connections' requests
that the daemon answers itself (107); rates per second, the median of five
one-second rounds, and their ratio."""
import os
import statistics
import struct
import sys
import threading
import time

SRC = os.environ["KIVO_SRC"]
BIN = os.environ["KIVO_BIN"]
sys.path.insert(0, os.path.join(SRC, "relay/client/tests/peers"))
sys.path.insert(0, os.path.join(SRC, "relay/daemon/tests"))
import localclient as lc  # noqa: E402
from relayfixture import RelayFixture  # noqa: E402


def wait_log(fx, needle, timeout=60):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        try:
            t = open(fx.path("dm_main.log"), errors="replace").read()
            if needle in t:
                return t
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return None


class Conn:
    def __init__(self, port, pid):
        self.sock, r = lc.handshake(port, 2, pid=pid)
        self.token = r.token
        self.seq = 0

    def ask(self, dest, type_, payload, security):
        self.seq += 1
        body = lc.local_header(dest, self.token, 1, security, 0) + struct.pack(">HH", type_, 1)
        body += lc.sync_handle(-1, 7, self.seq) + payload
        self.sock.sendall(lc.frame(body))
        return lc.recv_frame(self.sock, 10)


def rounds(conns, make, seconds=5):
    """Requests answered per second by all connections together, per round."""
    rates = []
    for _ in range(seconds):
        counts = [0] * len(conns)
        stop = time.monotonic() + 1.0

        def run(i):
            c = conns[i]
            dest, type_, payload, sec = make(c)
            while time.monotonic() < stop:
                if c.ask(dest, type_, payload, sec) is None:
                    return
                counts[i] += 1

        ts = [threading.Thread(target=run, args=(i,)) for i in range(len(conns))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        rates.append(sum(counts))
    return statistics.median(rates)


def main():
    fx = RelayFixture(BIN, limit=300, timeout=30,
                      extra_cfg="NBXInfo=/nonexistent;PL;x\nCFG_DM_DEBUG_LOG_ON=1\nCFG_DM_SC_ATTACH_AUTHEN_OFF=1\n"
                                "CFG_DM_FAST_QUEUE_THREAD_NO=4\nCFG_DM_FAST_QUEUE_SIZE=1000\n")
    try:
        fx.start([os.path.join(BIN, "dmlited")], stderr=open(fx.path("dmlited.err"), "w"))
        log = wait_log(fx, " Declare as DM successfully")
        if log is None:
            print("dmlited did not start")
            sys.exit(1)
        dmtok = log.split(" DM token = ", 1)[1].split(",", 1)[0]
        hxltok = "010609000000%08d%s" % (0, fx.host_id)
        conns = [Conn(fx.inner, 7000 + i) for i in range(4)]
        attach = conns[0].ask(dmtok, 228, b"svc\0" + struct.pack(">h", 2) + b"\0\0", 2)
        if attach is None:
            print("attach failed")
            sys.exit(1)
        ours = rounds(conns, lambda c: (dmtok, 234, b"svc\0", 5))
        peer = rounds(conns, lambda c: (hxltok, 107, c.token.encode() + b"\0", 2))
        print("dmlited token queries (4 connections, 4 workers): %d/s median" % ours)
        print("hxl's own round trip (same connections):       %d/s median" % peer)
        print("ratio: %.2f" % (ours / peer if peer else 0))
        for c in conns:
            c.sock.close()
    finally:
        fx.stop()


if __name__ == "__main__":
    main()
