"""The daemon's own address changing under it, in a network namespace of the
test's own (the script runs itself again under `unshare -rnm`, with a hosts
file of its own): a veth pair carries A's address 10.9.9.1, the other
daemons sit on loopback (which the address monitor does not watch). When
the test moves A's address to 10.9.9.5, A's local clients and its local DM
get 138 and then 123, B's DM gets 219 with A's entities and addresses,
NBX.cfg holds the new id, and a client on B reaches A's entity under its new
token. Also: a host id changed while a daemon was down (start-up notices,
slots rewritten), a daemon without a local DM going on without it, one whose
DM does not answer abandoning the change, one with IP transparency off
keeping its id, a name-based host id asking its management host to
re-resolve it (53), the 308 handler and a reread of an unchanged HostID
during a change."""
import os
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

if os.environ.get("HXL_IPCHANGE_NETNS") != "1":
    env = dict(os.environ, HXL_IPCHANGE_NETNS="1")
    try:
        r = subprocess.run(["unshare", "-rnm", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env)
    except FileNotFoundError:
        print("SKIP: unshare is not installed")
        sys.exit(0)
    sys.exit(r.returncode)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_dispatch_test import parse, poll_frame, token  # noqa: E402
from local_protocol_test import free_port  # noqa: E402
import localclient as lc  # noqa: E402
import mgmt_test as mt  # noqa: E402

BIN = os.environ["KIVO_BIN"]
failures = []
mt.REPLY_TYPE.update({219: 307, 138: 139, 123: 124, 308: 309, 53: 54})


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def sh(cmd):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=20)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stdout))


def wait_for(pred, timeout=15.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def strings(p, n):
    """The first n NUL-ended texts of a payload."""
    out = []
    q = 0
    for _ in range(n):
        e = p.index(b"\0", q)
        out.append(p[q:e].decode())
        q = e + 1
    return out


def read_219(p):
    """{'guid', 'token', 'entities': [(guid, token)], 'addresses': [dotted]}; None when it does not parse."""
    try:
        out = {"guid": p[:16]}
        e = p.index(b"\0", 16)
        out["token"] = p[16:e].decode()
        q = e + 1
        (n,) = struct.unpack(">H", p[q:q + 2])
        q += 2
        out["entities"] = []
        for _ in range(n):
            g = p[q:q + 16]
            e = p.index(b"\0", q + 16)
            out["entities"].append((g, p[q + 16:e].decode()))
            q = e + 1
        (m,) = struct.unpack(">H", p[q:q + 2])
        q += 2
        out["addresses"] = [socket.inet_ntoa(p[q + 4 * k:q + 4 * k + 4]) for k in range(m)]
        return out if q + 4 * m == len(p) else None
    except (ValueError, struct.error):
        return None


def cfg(d, key):
    for line in open(os.path.join(d.dir, "NBX.cfg"), errors="replace"):
        if line.startswith(key + "="):
            return line[len(key) + 1:].rstrip("\n")
    return None


# B's DM gives work hours 8:00 to 12:00 and 13:00 to 17:00. At a bound A's
# arrival request holds B's slot for the whole time-out, and a registration
# waiting for the slot runs out of time: the daemons keep a clock far from any
# bound, whenever the test runs.
LOCAL_TZ = mt.tz_for_local(3)


class Daemon(mt.Daemon):
    n = 0

    def __init__(self, root, host, extra="", seed=()):
        Daemon.n += 1
        self.dir = os.path.join(root, "d%d" % Daemon.n)
        os.mkdir(self.dir)
        self.inner = self.port = free_port()
        self.outer = int(host.rsplit(":", 1)[1]) if ":" in host else free_port()
        self.host = host
        self.guid = b"IPCHANGEDAEMON%02d" % Daemon.n
        g = self.guid.hex().upper()
        with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
            f.write("InnerPort=%d\nHostID=%s\nGUID=%s-%s-%s-%s-%s\nOuterPort=%d\nDebugLogPath=%s\n"
                    "HXL_LogInfo=1\nHXL_LogWarning=1\nHXL_LogError=1\nSYS_DEFAULT_TIMEOUT=3\nMaxSecurity=0\n"
                    "MONITOR_IP_PERIOD=2\n%s"
                    % (self.inner, host, g[:8], g[8:12], g[12:16], g[16:20], g[20:], self.outer, self.dir, extra))
        for args in seed:
            subprocess.check_call([BIN + "/hxl_datafile_probe", self.dir] + list(args), stdout=subprocess.DEVNULL)
        self.proc = lc.start_hxl(BIN, self.dir, [self.inner, self.outer], TZ=LOCAL_TZ)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Answerer(mt.Peer):
    """A local client that answers the daemon's requests by script (and keeps every frame)."""

    def __init__(self, d, pid, script=None, delay=0.0, start=True):
        mt.Peer.__init__(self, d, pid)
        if start:
            self.answer_by_script(script or {}, delay)

    def answer_by_script(self, script, delay=0.0):
        self.script = script
        self.delay = delay
        self.frames = []  # (type, dest, payload, arrival)
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            got = poll_frame(self.sock, 0.3)
            if got is None:
                continue
            dest, src, pri, sec, kind, type_, ver, rest = parse(got)
            with self.lock:
                self.frames.append((type_, dest, rest[14:] if kind != 2 else rest, time.monotonic()))
            answer = self.script.get(type_)
            if kind != 0 or answer is None:
                continue
            if self.delay:
                time.sleep(self.delay)
            # the reply comes from the token the request was sent to
            body = mt.header(src, dest, 1, mt.REPLY_TYPE.get(type_, type_ + 1), sec, rest[:14]) + answer
            self.sock.sendall(lc.frame(body))

    def got(self, type_):
        with self.lock:
            return [(d, p, t) for ty, d, p, t in self.frames if ty == type_]


class DM(mt.DM):
    """Follows its daemon's host id: once it has accepted a 138 it speaks under the new one."""

    def answered(self, type_, payload, answer):
        if type_ == 138 and answer == mt.i32(0):
            self.src = token(-1, -1, strings(payload, 2)[1])

    def ask_daemon(self, host, type_, payload, timeout=8):
        """A request of this DM to the daemon of host (its reply comes back through its own daemon)."""
        mt.Peer.seq += 1
        handle = lc.sync_handle(-1, 700 + mt.Peer.seq, 3000 + mt.Peer.seq)
        self.sock.sendall(lc.frame(mt.header(token(0, 0, host), self.src, 0, type_, 0, handle) + payload))
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                t, p = self.replies.get(timeout=max(end - time.monotonic(), 0.01))
            except Exception:
                break
            if t == type_ + 1:
                return t, p
        return None, None


def main():
    sh("ip link set lo up")
    sh("ip link add v0 type veth peer name v1")
    sh("ip link set v0 up && ip link set v1 up")
    sh("ip addr add 10.9.9.1/24 dev v0")
    mt.Peer.level = 0
    root = tempfile.mkdtemp(prefix="hxlipchg.", dir=os.environ.get("TMPDIR"))
    with open(os.path.join(root, "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n127.0.0.1 relaynode.test\n")
    sh("mount --bind %s /etc/hosts" % shlex.quote(os.path.join(root, "hosts")))
    daemons = []
    try:
        pb = free_port()
        b = Daemon(root, "127.0.0.1:%d" % pb)
        daemons.append(b)
        dm_b = DM(b)
        dm_b.script.update({201: mt.ACCEPT, 219: mt.i32(0)})

        # C: its HostID was changed while it was down; its old id names a
        # management host on this very host, B is another one.
        pc = free_port()
        c_old, c_new = "127.0.0.9:%d" % pc, "127.0.0.1:%d" % pc
        c = Daemon(root, c_new, "PREVIOUS_HOSTID=%s\n" % c_old,
                   seed=[("server", "0", c_old, "-", "1"), ("server", "1", b.host, "-", "2")])
        daemons.append(c)
        dm_c = DM(c)
        dm_c.script.update({123: mt.i32(0), 219: mt.i32(0)})
        got = wait_for(lambda: dm_c.received(123), 8)
        check(got and strings(got[0], 2) == [c_old, c_new], "C's DM told old and new id at start (%r)" % got)
        c219 = wait_for(lambda: [r for r in map(read_219, dm_b.received(219)) if r and r["guid"] == c.guid], 25)
        check(c219 and c219[0]["entities"] == [] and c219[0]["token"] == token(0, 0, c_new)
              and c219[0]["addresses"] == ["10.9.9.1"], "B's DM got C's 219 with N 0 (%r)" % c219)
        own = wait_for(lambda: [r for r in map(read_219, dm_c.received(219)) if r], 25)
        check(own and own[0]["guid"] == c.guid, "the slot of C's old own id: 219 to C's own DM (%r)" % own)
        check(wait_for(lambda: cfg(c, "PREVIOUS_HOSTID") == c_new, 5), "C's PREVIOUS_HOSTID is the running id")
        slots = wait_for(lambda: [s.split()[1] for s in c.dump()["server"]] == [c_new, b.host] and
                         c.dump()["server"], 10)
        check(slots, "C's slot of its old id now names the new one (%r)" % c.dump()["server"])

        # N: a name-based host id, also changed while down, and no local DM.
        pn = free_port()
        n = Daemon(root, "relaynode.test:%d" % pn, "PREVIOUS_HOSTID=oldname:%d\n" % pn,
                   seed=[("server", "0", b.host, "-", "3")])
        daemons.append(n)
        n219 = wait_for(lambda: [r for r in map(read_219, dm_b.received(219)) if r and r["guid"] == n.guid], 10)
        check(n219, "without a local DM N gives up on it and still sends 219 (%r)" % n219)
        check("notifyLocalDM: no local DM within 3 s" in n.log("info"), "N logged the DM it did not find")

        # A: an address-based host id on the veth address, no PREVIOUS_HOSTID.
        pa = free_port()
        a_old, a_new = "10.9.9.1:%d" % pa, "10.9.9.5:%d" % pa
        a = Daemon(root, a_old)
        daemons.append(a)
        check(wait_for(lambda: cfg(a, "PREVIOUS_HOSTID") == a_old, 5), "A without PREVIOUS_HOSTID writes it")
        # T: on the same address with IP transparency off
        pt = free_port()
        t_id = "10.9.9.1:%d" % pt
        tdm = Daemon(root, t_id, "EnableIPTransparency=0\n")
        daemons.append(tdm)
        # D: on the same address, its local DM never answers 138
        pd = free_port()
        d_id = "10.9.9.1:%d" % pd
        dd = Daemon(root, d_id)
        daemons.append(dd)
        dm_d = DM(dd)
        dm_a = DM(a)
        dm_a.script.update({138: mt.i32(0), 123: mt.i32(0)})
        g1, g2 = b"IPCHANGEENTITY01", b"IPCHANGEENTITY02"
        e1 = Answerer(a, 4001, start=False)
        t, p = e1.request(111, g1 + mt.s(e1.token) + mt.s(b.host), timeout=12)
        check((t, p) == (112, mt.i32(0) + b"\0"), "E1 registers with B (%r %r)" % (t, p))
        t, p = e1.request(114, g1 + mt.s(b.host) + struct.pack(">6H", 0, 0, 0, 0, 0, 0), timeout=12)
        check((t, p) == (115, mt.i32(0) + b"\0"), "E1 logs on at B (%r %r)" % (t, p))
        e2 = Answerer(a, 4002, start=False)
        t, p = e2.request(111, g2 + mt.s(e2.token) + mt.s(b.host), timeout=12)
        check((t, p) == (112, mt.i32(0) + b"\0"), "E2 registers with B, never logs on (%r %r)" % (t, p))
        e1.answer_by_script( {138: mt.i32(0), 123: mt.i32(0), 308: mt.i32(0), 900: mt.i32(7)})
        e2.answer_by_script( {138: mt.i32(0), 123: mt.i32(0)})
        # X answers 138 a second late: a client connecting meanwhile waits
        x = Answerer(a, 4003, {138: mt.i32(0), 123: mt.i32(0)}, delay=1.0)
        y = Answerer(b, 4004)

        admitted = {}

        def late_client():
            t0 = time.monotonic()
            s, r = lc.handshake(a.port, 2, pid=4005)
            admitted["at"] = time.monotonic()
            admitted["ok"] = r is not None and r.status == 1
            admitted["waited"] = admitted["at"] - t0
            s.close()

        # the address moves
        sh("ip addr add 10.9.9.5/24 dev v1 && ip addr del 10.9.9.1/24 dev v0")
        got138 = wait_for(lambda: x.got(138), 10)
        check(got138 and strings(got138[0][1], 2) == [a_old, a_new], "X got 138 (old, new): %r" % got138)
        late = threading.Thread(target=late_client, daemon=True)
        late.start()
        # a reload of the (unchanged) HostID while the change runs: carried out in the next cycle
        # (E2 has accepted its 138: it speaks under the new id, to the daemon not yet switched)
        e2.sock.sendall(lc.frame(mt.header(token(0, 0, a_old), e2.token[:20] + a_new, 0, 13, 0,
                                           lc.sync_handle(-1, 800, 8000))
                                 + struct.pack(">H", 1) + mt.s("HostID")))
        got123 = wait_for(lambda: x.got(123), 15)
        check(got123 and strings(got123[0][1], 2) == [a_old, a_new], "X got 123 after the switch: %r" % got123)
        a.host = a_new
        check(got138 and got123 and got138[0][2] < got123[0][2], "138 before 123")
        check(got123 and got123[0][0] == x.token[:-len(a_old)] + a_new, "X's 123 went to its token under the new id")
        late.join(20)
        check(admitted.get("ok") and got123 and admitted["at"] >= got123[0][2] - 0.5,
              "a client connecting during the change is admitted after it (%r)" % admitted)
        for who, peer in (("E1", e1), ("E2", e2)):
            check(peer.got(138) and peer.got(123), "%s got 138 and 123" % who)
        d138, d123 = dm_a.received(138), dm_a.received(123)
        check(d138 and d123 and strings(d138[0], 2) == [a_old, a_new] and strings(d123[0], 2) == [a_old, a_new],
              "A's local DM got 138 and 123 (%r %r)" % (d138, d123))
        a219 = wait_for(lambda: [r for r in map(read_219, dm_b.received(219)) if r and r["guid"] == a.guid], 10)
        check(a219 and a219[0]["token"] == token(0, 0, a_new), "B's DM got A's 219 with the new token (%r)" % a219)
        e1_new = e1.token[:-len(a_old)] + a_new
        check(a219 and a219[0]["entities"] == [(g1, e1_new)], "the logged-on entity only, its new token (%r)" % a219)
        check(a219 and a219[0]["addresses"] == ["10.9.9.5"], "the addresses (%r)" % a219)
        check(wait_for(lambda: cfg(a, "HostID") == a_new and cfg(a, "PREVIOUS_HOSTID") == a_new, 5),
              "A's NBX.cfg holds the new HostID and PREVIOUS_HOSTID")
        check(wait_for(lambda: "host id is now %s" % a_new in a.log("info"), 5), "A logged its new id")

        # a client on B reaches E1 under its new token, at the new address
        mt.Peer.seq += 1
        h = lc.sync_handle(-1, 600, 6000 + mt.Peer.seq)
        y.sock.sendall(lc.frame(mt.header(e1_new, y.token, 0, 900, 0, h) + b"hello"))
        got = wait_for(lambda: e1.got(900), 10)
        check(got and got[0][0] == e1_new and got[0][1] == b"hello", "B's client reached E1 at its new id (%r)" % got)
        rep = wait_for(lambda: [f for f in y.got(901)], 10)
        check(rep and rep[0][1] == mt.i32(7), "E1's reply came back to B's client (%r)" % rep)
        # A's links were closed by the change, and what B receives from A now carries A's new id
        alog = a.log("info")
        at = alog.find("host id change from %s to %s" % (a_old, a_new))
        check(at >= 0 and "UNUSUAL: Close connection of entry" in alog[at:], "A closed its links at the change")
        blog = b.log("info")
        check(", %s)" % a_old in blog and ", %s)" % a_new in blog[blog.find(", %s)" % a_old):],
              "B's RML headers from A: the old source, then the new one")

        # N has a name-based id: the changed addresses make it ask B to re-resolve it
        check(wait_for(lambda: "address refresh of relaynode.test at %s, result 0" % b.host in n.log("info"), 10),
              "N asked B to refresh its address and got 0")
        check("address of relaynode.test refreshed" in b.log("info"), "B re-resolved N's address")

        # 308 from B's DM to A: unreadable strings first, then B's id moves
        before = a.dump()
        t, p = dm_b.ask_daemon(a_new, 308, b"\x41\x42")
        check((t, p) == (309, mt.i32(-1)), "an unreadable 308 is answered -1 (%r %r)" % (t, p))
        check(a.dump() == before, "and changes nothing")
        b_moved = "127.0.0.1:%d" % free_port()
        t, p = dm_b.ask_daemon(a_new, 308, mt.s(b.host) + mt.s(b_moved), timeout=12)
        check((t, p) == (309, mt.i32(0)), "308 answered 0 (%r %r)" % (t, p))
        reg = a.dump()
        check([s.split()[1] for s in reg["server"]] == [b_moved], "A's slot of B names the new id (%r)" % reg)
        check(all(b_moved in e and b.host not in e for e in reg["entity"]) and len(reg["entity"]) == 2,
              "both entities' bindings name it (%r)" % reg["entity"])
        n308 = e1.got(308)
        check(len(n308) == 1 and strings(n308[0][1], 2) == [b.host, b_moved], "E1 told once (%r)" % n308)

        # the reload that came during the change: a full change from the new id to itself
        check(e2.got(14), "the reload was answered (%r)" % e2.got(14))
        got = wait_for(lambda: len(x.got(138)) > 1 and len(x.got(123)) > 1, 15)
        check(got and strings(x.got(138)[1][1], 2) == [a_new, a_new]
              and strings(x.got(123)[1][1], 2) == [a_new, a_new],
              "138 and 123 (new, new) after the reload (%r)" % x.got(138))
        again = wait_for(lambda: len([r for r in map(read_219, dm_b.received(219))
                                      if r and r["guid"] == a.guid]) > 1, 10)
        check(again, "and B's DM got A's 219 again")

        # D abandoned its change: its id stays, and local clients are admitted again
        check(wait_for(lambda: "the local DM was not told, the change to 10.9.9.5:%d is abandoned" % pd
                       in dd.log("info"), 10), "D abandoned the change its DM did not answer")
        t0 = time.monotonic()
        s, r = lc.handshake(dd.port, 2, pid=4010)
        check(r is not None and r.status == 1 and time.monotonic() - t0 < 2.5,
              "D admits a client at once after abandoning (%.1f s)" % (time.monotonic() - t0))
        s.close()
        check(cfg(dd, "HostID") == d_id and dm_d.received(138) and not dm_d.received(123), "D kept its id")

        # T (transparency off) kept its id and sent nothing
        check(cfg(tdm, "HostID") == t_id and "host id change" not in tdm.log("info"), "T kept its id")
        check(not [r for r in map(read_219, dm_b.received(219)) if r and r["guid"] == tdm.guid], "T sent no 219")
    finally:
        if os.environ.get("KEEP"):
            print("kept", root)
        for d in daemons:
            d.stop()
        if not os.environ.get("KEEP"):
            shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
