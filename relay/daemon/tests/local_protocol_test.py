"""The daemon's side of the local client protocol, against a real hxl:
handshake words and versions, slow and wrong clients, remote clients, the
fallback port and oversized frames."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import localclient as lc  # noqa: E402

BIN = os.environ["KIVO_BIN"]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Daemon:
    def __init__(self, inner=None, first=(None, None)):
        """first: the (inner, outer) ports of the first start, where given."""
        self.tries = []  # the directory of each start

        def configure():
            self.dir = tempfile.mkdtemp(prefix="hxllocal.", dir=os.environ.get("TMPDIR"))
            given = first if not self.tries else (None, None)
            self.tries.append(self.dir)
            self.inner = given[0] or (free_port() if inner is None else inner)
            outer = given[1] or free_port()
            self.host_port = str(outer)
            with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
                f.write("InnerPort=%d\nHostID=127.0.0.1:%d\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\n"
                        "OuterPort=%d\nDebugLogPath=%s\nHXL_LogInfo=1\nHXL_LogWarning=1\n"
                        % (self.inner, outer, outer, self.dir))
            self.port = self.inner or 1234
            return self.dir, [self.port, outer]
        try:
            self.proc = lc.start_hxl_on_new_ports(BIN, configure)
        except RuntimeError:
            subprocess.call(["rm", "-rf", self.dir])
            raise

    def warnings(self):
        try:
            return open(os.path.join(self.dir, "HXL_warning.log")).read()
        except OSError:
            return ""

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.call(["rm", "-rf", self.dir])


def main():
    d = Daemon()
    try:
        # a silent client is closed after 5 s; one connecting meanwhile is admitted at once
        silent = lc.connect(d.port)
        half = lc.connect(d.port)
        half.sendall(b"NBXSDK")  # no NUL
        t0 = time.monotonic()
        s, r = lc.handshake(d.port, 2, pid=777)
        check(time.monotonic() - t0 < 1.0, "a second client waits for the silent one")
        check(r is not None and r.type == 102 and r.version == 2 and r.word == b"NBXHXL\0" and r.status == 1,
              "version-2 reply fields")
        # token text: type, magic, id (the socket), pid, host id
        check(r is not None and r.token is not None and r.token.startswith("010609") and
              r.token[12:20] == "%08d" % 777 and r.token.endswith("127.0.0.1:" + d.host_port),
              "token carries the pid and the host id: %s" % (r.token if r else None))
        check(r is not None and r.guid is not None and len(r.guid) == 16, "16 GUID bytes")
        w = lc.closed(silent, 8)
        check(w is not None and 4.0 <= w <= 7.0, "silent client closed after 5 s (%s)" % w)
        w = lc.closed(half, 3)
        check(w is not None, "a word without its NUL is closed")
        wrong = lc.connect(d.port)
        wrong.sendall(b"NBXSDX\0")
        check(lc.closed(wrong, 2) is not None, "a wrong word is closed at once")
        time.sleep(0.2)
        check(d.warnings().count("HXL_listenIn_thr Warning: Illegal connect!") >= 3, "three illegal connects logged")

        # version 1: pid 0 in the token; version 0: closed without reply
        s1, r1 = lc.handshake(d.port, 1)
        check(r1 is not None and r1.status == 1 and r1.token is not None and r1.token[12:20] == "0" * 8,
              "version-1 reply with pid 0")
        s0, r0 = lc.handshake(d.port, 0)
        check(r0 is None, "version 0 is refused")

        # a frame announcing 4 GiB, and one just above the bound, close their connection
        for n in (0xFFFFFFFF, 64 * 1024 * 1024 + 1):
            big, rb = lc.handshake(d.port, 2)
            big.sendall(lc.struct.pack(">I", n) + b"x" * 100)
            check(lc.closed(big, 3) is not None, "frame of %d bytes closes the connection" % n)
        # an admitted client that sends proper frames stays
        s.sendall(lc.frame(b"\0\x10" + b"z" * 14))
        s.settimeout(0.5)
        try:
            still = s.recv(1) != b""
        except socket.timeout:
            still = True
        check(still, "a proper frame keeps the connection")

        # a client from 127.0.0.2 while remote connects are off
        try:
            rs, rr = lc.handshake(d.port, 2, source="127.0.0.2")
            check(rr is not None and rr.status == 0 and rr.token is None, "remote client gets status 0")
            w = lc.closed(rs, 14)
            check(w is not None and 8.0 <= w <= 12.5, "remote client closed after 10 s (%s)" % w)
        except OSError as e:
            check(False, "cannot connect from 127.0.0.2: %s" % e)
        check(d.proc.poll() is None, "daemon still running")
        # a second hxl on the same inner port sees the first and ends
        env = dict(os.environ, NBX_CFG_PATH=d.dir, NBX_CFG_HINT_FILE=d.dir + "/hint")
        second = subprocess.run([BIN + "/hxl"], cwd=d.dir, env=env, capture_output=True, timeout=20)
        check(second.returncode == 1 and b"Another hxl is running, exiting...\n" in second.stdout,
              "second hxl: %d %r" % (second.returncode, second.stdout))
        check(d.proc.poll() is None, "first daemon still running")
    finally:
        d.stop()

    # a port another socket took before hxl bound it: hxl ends, and the daemon
    # starts again on new ports, counted as started once hxl itself listens
    for which in (0, 1):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        port = held.getsockname()[1]
        try:
            t = Daemon(first=(port, None) if which == 0 else (None, port))
            try:
                outer = int(t.host_port)
                # (a new port too can be taken by another test meanwhile)
                check(len(t.tries) >= 2 and not any(os.path.exists(d) for d in t.tries[:-1]),
                      "port %d taken: started again, the failed starts' directories removed (%s)" % (which, t.tries))
                check(port not in (t.port, outer) and lc.listens(t.proc.pid, t.port) and
                      lc.listens(t.proc.pid, outer), "port %d taken: hxl listens itself on new ports" % which)
            finally:
                t.stop()
        finally:
            held.close()

    # InnerPort 0: port 1234, in a network namespace of its own so that no
    # other daemon or test run on this machine shares the fixed port
    rc = subprocess.call(["unshare", "-rn", sys.executable, os.path.abspath(__file__), "--default-port"],
                         timeout=60)
    check(rc == 0, "InnerPort 0 listens on 1234 (own network namespace): %d" % rc)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


def default_port_case():
    subprocess.call(["ip", "link", "set", "lo", "up"])
    z = Daemon(inner=0)
    try:
        s, r = lc.handshake(1234, 2)
        check(r is not None and r.status == 1, "InnerPort 0 listens on 1234")
    finally:
        z.stop()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(default_port_case() if sys.argv[1:] == ["--default-port"] else main())
