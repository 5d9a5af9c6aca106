"""Two hxl daemons in network namespaces of their own, joined by a veth pair
that the test makes: a 1 MB message travels in the segment window, a 5 MB
file arrives byte-identical, and a daemon killed in the middle of a transfer
leaves the sending program with 352 and -1. Skipped with a message where
the machine does not allow namespaces."""
import ctypes
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from file_transfer_test import cut_files, received, send_file, status  # noqa: E402
from local_dispatch_test import Client, poll_frame, token  # noqa: E402
from local_protocol_test import BIN  # noqa: E402
import localclient as lc  # noqa: E402

failures = []
CLONE_NEWNET = 0x40000000
INNER, OUTER = 41234, 45001
EPHEMERAL = (50000, 60999)
libc = ctypes.CDLL(None, use_errno=True)


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def ip(*args, ns=None):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + ["ip"] + list(args)
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)


class InNetns:
    """Sockets made inside are the namespace's; the thread comes back after."""

    def __init__(self, ns):
        self.ns = ns

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open("/run/netns/" + self.ns, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def __exit__(self, *exc):
        libc.setns(self.home, CLONE_NEWNET)
        os.close(self.home)


class Daemon:
    def __init__(self, root, name, ns, addr, extra=""):
        self.dir = os.path.join(root, name)
        os.mkdir(self.dir)
        self.save = os.path.join(self.dir, "save")
        os.mkdir(self.save)
        self.ns = ns
        self.port = INNER
        self.host = "%s:%d" % (addr, OUTER)
        with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
            f.write("InnerPort=%d\nHostID=%s\nGUID=00112233-4455-6677-8899-AABBCCDDEEF%s\nOuterPort=%d\n"
                    "DebugLogPath=%s\nHXL_LogInfo=1\nHXL_LogWarning=1\nSaveFilePath=%s\n"
                    "FT_DEFAULT_TIMEOUT=2\nFT_MAX_RETRY_TIMES=2\nFL_DEFAULT_TIMEOUT=2\n%s"
                    % (self.port, self.host, name[-1], OUTER, self.dir, self.save, extra))
        # (ip netns exec becomes hxl: the pid whose sockets are looked at)
        self.proc = lc.start_hxl(BIN, self.dir, [self.port, OUTER], prefix=["ip", "netns", "exec", ns])

    def client(self, pid):
        with InNetns(self.ns):
            return Client(self, pid)

    def report(self):
        """The ends of its output and its logs, shown when the test fails
        (its directory is removed after)."""
        parts = ["--- %s, hxl output:\n%s" % (self.dir, lc.hxl_output(self.dir))]
        for name in sorted(os.listdir(self.dir)):
            if "HXL_" in name and name.endswith(".log"):
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    parts.append("--- %s:\n%s" % (name, f.read()[-3000:]))
        return "\n".join(parts)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def make_pair(tag):
    """Two namespaces joined by a veth pair: (nsA, nsB, net) or None."""
    na, nb = "kvft%sa" % tag, "kvft%sb" % tag
    net = "10.%d.%d" % (200 + os.getpid() % 50, (os.getpid() // 50) % 250)
    if os.geteuid() != 0 or ip("netns", "add", na).returncode != 0:
        return None
    ok = ip("netns", "add", nb).returncode == 0
    ok = ok and ip("link", "add", "va" + tag, "type", "veth", "peer", "name", "vb" + tag).returncode == 0
    ok = ok and ip("link", "set", "va" + tag, "netns", na).returncode == 0
    ok = ok and ip("link", "set", "vb" + tag, "netns", nb).returncode == 0
    for ns, dev, a in ((na, "va" + tag, net + ".1/30"), (nb, "vb" + tag, net + ".2/30")):
        # The daemons' fixed ports lie below the namespace's ephemeral ports: hxl's start-up probe
        # connects to its own inner port before it listens there, and a connect that drew that very
        # port as its source would reach itself and keep the port from the listener ("Error: bind!").
        if ok:
            subprocess.run(["ip", "netns", "exec", ns, "sh", "-c",
                            "echo %d %d > /proc/sys/net/ipv4/ip_local_port_range" % EPHEMERAL],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)
        ok = ok and ip("link", "set", "lo", "up", ns=ns).returncode == 0
        ok = ok and ip("addr", "add", a, "dev", dev, ns=ns).returncode == 0
        ok = ok and ip("link", "set", dev, "up", ns=ns).returncode == 0
    if not ok:
        drop_pair(na, nb)
        return None
    return na, nb, net


def ephemeral(ns):
    """The namespace's range of ephemeral ports, as (low, high)."""
    out = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/sys/net/ipv4/ip_local_port_range"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=20).stdout.split()
    return tuple(int(v) for v in out) if len(out) == 2 else None


def drop_pair(na, nb):
    ip("netns", "del", na)
    ip("netns", "del", nb)
    ip("link", "del", "va" + na[4:-1])  # left behind only when it could not be moved


def main():
    tag = "%d" % (os.getpid() % 100000)
    pair = make_pair(tag)
    if not pair:
        print("network namespaces or veth links are not allowed here: skipped")
        return 0
    na, nb, net = pair
    root = tempfile.mkdtemp(prefix="hxlns.", dir=os.environ.get("TMPDIR"))
    daemons = []
    done = False
    try:
        for ns in (na, nb):
            got = ephemeral(ns)
            check(got is not None and got[0] > max(INNER, OUTER),
                  "%s: the daemons' ports lie below its ephemeral ports (%r)" % (ns, got))
        a = Daemon(root, "a", na, net + ".1")
        daemons.append(a)
        b = Daemon(root, "b", nb, net + ".2")
        daemons.append(b)
        x = a.client(1001)
        z = b.client(1003)
        ha = token(0, 0, a.host)

        blob = os.urandom(1024 * 1024)
        sent = x.send(z.token, 56, 0, (-1, 78, 654321), blob, security=0)
        check(poll_frame(z.sock, 30) == sent, "1 MB message from A to B intact")

        big = os.path.join(root, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(5 * 1024 * 1024))
        t0 = time.monotonic()
        send_file(x, ha, z.token, big, b"")
        got = received(z, 90)
        check(got is not None and got[1].startswith(b.save + "/recvfile-"), "351 on B")
        if got:
            check(subprocess.call(["cmp", "-s", big, got[1]]) == 0, "5 MB file byte-identical (cmp)")
        st = status(x, 90)
        check(st is not None and st[0] == 0, "352 with 0 on A")
        print("5 MB over the veth link: %.2f s" % (time.monotonic() - t0))

        # B is killed once its received file exists, well before 32 MB can arrive
        huge = os.path.join(root, "huge.bin")
        with open(huge, "wb") as f:
            f.write(os.urandom(32 * 1024 * 1024))
        before = set(os.listdir(b.save))
        send_file(x, ha, z.token, huge, b"")
        for _ in range(1000):
            if set(os.listdir(b.save)) - before:
                break
            time.sleep(0.005)
        b.stop()
        left = [os.path.getsize(os.path.join(b.save, n)) for n in set(os.listdir(b.save)) - before]
        check(left and left[0] < 32 * 1024 * 1024, "B stopped in the middle (%r)" % (left,))
        cut = cut_files(b.save, before, 32 * 1024 * 1024)
        check(not cut, "B killed: no cut file under a received name (%r)" % (cut,))
        st = status(x, 40)
        check(st is not None and st[0] == -1, "B killed mid-transfer: 352 with -1 (%r)" % (st,))
        done = True
    finally:
        for d in daemons:
            d.stop()
        if failures or not done:
            for d in daemons:
                print(d.report())
        drop_pair(na, nb)
        subprocess.call(["rm", "-rf", root])
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
