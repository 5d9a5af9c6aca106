"""Local programs on two daemons (A on 127.0.0.1, B on 127.0.0.2): a request
from X on A reaches Y on B whole and Y's reply returns to X with its handle;
once Y has gone, X's request comes back as a destination error in place of
the reply; a request A cannot route gets an error reply with the send's
code."""
import os
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import localclient as lc  # noqa: E402
from local_dispatch_test import Client, parse, poll_frame, token  # noqa: E402
from local_protocol_test import free_port  # noqa: E402

BIN = os.environ["KIVO_BIN"]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def tls_settings():
    """The test CA's daemon certificate (its replies travel at level 1)."""
    certs = os.path.join(os.path.dirname(BIN), "infra", "transport", "certs")
    key = subprocess.run([BIN + "/hxlprobe", "sslkey", os.path.join(certs, "server.key")],
                         capture_output=True, text=True, check=True).stdout.strip()
    return "SSLCertificate=%s\nSSLPrivateKey=%s\nSSLCACertificate=%s\n" % (
        os.path.join(certs, "server.pem"), key, os.path.join(certs, "ca.pem"))


class Daemon:
    def __init__(self, addr):
        def configure():
            self.dir = tempfile.mkdtemp(prefix="hxltwo.", dir=os.environ.get("TMPDIR"))
            self.port = free_port()
            outer = free_port()
            self.host = "%s:%d" % (addr, outer)
            with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
                f.write("InnerPort=%d\nHostID=%s\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\n"
                        "OuterPort=%d\nDebugLogPath=%s\nHXL_LogInfo=1\nHXL_LogWarning=1\n%s"
                        % (self.port, self.host, outer, self.dir, tls_settings()))
            return self.dir, [self.port, outer]
        self.proc = lc.start_hxl_on_new_ports(BIN, configure)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.call(["rm", "-rf", self.dir])


def main():
    a = Daemon("127.0.0.1")
    b = Daemon("127.0.0.2")
    try:
        x = Client(a, 2001)
        y = Client(b, 2002)
        check(x.token.endswith(a.host) and y.token.endswith(b.host), "tokens name their daemons")

        # X on A asks Y on B; the reply comes back with the request's handle
        sent = x.send(y.token, 56, 0, (-1, 31, 777), b"across-\x00\x02", security=0)
        got = poll_frame(y.sock, 10)
        check(got == sent, "request reaches Y on the other daemon whole (%r)" % (got,))
        y.send(x.token, 57, 1, (-1, 31, 777), b"answer-from-b", security=0)
        got = poll_frame(x.sock, 10)
        f = parse(got) if got else None
        check(f is not None and f[5] == 57 and f[4] == 1 and f[1] == y.token and
              f[7] == lc.sync_handle(-1, 31, 777) + b"answer-from-b",
              "reply returns to X with the same handle (%r)" % (f,))

        # Y gone: B answers X's request with a destination error carrying the handle
        ytok = y.token
        y.sock.close()
        time.sleep(0.5)
        x.send(ytok, 56, 0, (-1, 32, 778), b"late", security=0)
        got = poll_frame(x.sock, 10)
        f = parse(got) if got else None
        check(f is not None and f[5] == 3 and f[4] == 1 and f[0] == x.token and f[1].endswith(b.host) and
              f[7] == lc.sync_handle(-1, 32, 778) + ytok.encode() + b"\0",
              "request to a gone client on B: destination error as X's reply (%r)" % (f,))

        # a destination A has no route to: the send's code comes back at once
        x.send(token(5, 77, "10.1.1.1:5&"), 56, 0, (-1, 33, 779), b"nowhere", security=0)
        got = poll_frame(x.sock, 10)
        f = parse(got) if got else None
        check(f is not None and f[5] == 140 and f[4] == 1 and f[7][:14] == lc.sync_handle(-1, 33, 779) and
              struct.unpack(">i", f[7][14:18])[0] == -1,
              "unroutable request: error reply with the send's code (%r)" % (f,))
        check(a.proc.poll() is None and b.proc.poll() is None, "both daemons still run")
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
