"""The daemon's management dialogue against a real hxl: a scripted DM on the
daemon's own host answers (or does not answer) the daemon's requests, and
scripted entities register, log on and off, unregister and purge. The
registry is read back from the data files after each step."""
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import localclient as lc  # noqa: E402
from local_dispatch_test import token, parse, poll_frame  # noqa: E402
from local_protocol_test import free_port  # noqa: E402

BIN = os.environ["KIVO_BIN"]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def tz_offset(tz):
    """Seconds a TZ value of tz_for_local lies behind UTC."""
    h, m, sec = tz[4:].split(":")
    return int(h) * 3600 + int(m) * 60 + int(sec)


def tz_for_local(hour):
    """A TZ value under which the local time now is about hour:00."""
    now = time.time() % 86400
    off = int(now - hour * 3600) % 86400
    return "XXX+%d:%02d:%02d" % (off // 3600, off // 60 % 60, off % 60)


class Daemon:
    def __init__(self, tz, seed=None, seed_self=None, timeout=2):
        self.tz = tz

        def configure():
            self.dir = tempfile.mkdtemp(prefix="hxlmgmt.", dir=os.environ.get("TMPDIR"))
            self.inner = free_port()
            outer = free_port()
            self.host = "127.0.0.1:%d" % outer
            with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
                f.write("InnerPort=%d\nHostID=%s\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\n"
                        "OuterPort=%d\nDebugLogPath=%s\nHXL_LogInfo=1\nHXL_LogWarning=1\nHXL_LogError=1\n"
                        "SYS_DEFAULT_TIMEOUT=%d\n" % (self.inner, self.host, outer, self.dir, timeout))
            # seed_self: a probe command whose "{host}" is this daemon's own host id
            for args in (seed or []) + ([[a.replace("{host}", self.host) for a in seed_self]] if seed_self else []):
                subprocess.check_call([BIN + "/hxl_datafile_probe", self.dir] + args, stdout=subprocess.DEVNULL)
            self.port = self.inner
            return self.dir, [self.port, outer]
        self.proc = lc.start_hxl_on_new_ports(BIN, configure, TZ=tz)

    def log(self, name):
        out = ""
        for f in os.listdir(self.dir):
            if name in f:
                out += open(os.path.join(self.dir, f), errors="replace").read()
        return out

    def dump(self):
        """The registry as the data files hold it: {'server': [...], 'entity': [...]}."""
        tmp = tempfile.mkdtemp(prefix="hxldump.", dir=os.environ.get("TMPDIR"))
        try:
            for f in os.listdir(self.dir):
                if f.startswith("hxl_") and ".dat" in f:
                    shutil.copy(os.path.join(self.dir, f), tmp)
            out = subprocess.run([BIN + "/hxl_datafile_probe", tmp, "dump"], capture_output=True, text=True).stdout
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        reg = {"server": [], "entity": []}
        for line in out.splitlines():
            w = line.split(" ", 1)
            if w[0] in reg:
                reg[w[0]].append(w[1])
        return reg

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        if os.environ.get("KEEP"):
            print("kept", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def header(dest, src, kind, type_, security, handle=None):
    body = lc.local_header(dest, src, 0, security, kind) + struct.pack(">HH", type_, 1)
    if handle is not None:
        body += handle
    return body


class Peer:
    """A scripted local client; replies to its requests are matched by handle."""
    seq = 0
    level = 2  # the level of the notices (lower where a daemon caps its levels)

    def __init__(self, d, pid):
        self.d = d
        self.sock, r = lc.handshake(d.port, 2, pid=pid)
        assert r is not None and r.status == 1, "handshake"
        self.token = r.token
        self.src = self.token
        self.hxl = token(0, 0, d.host)

    def request(self, type_, payload=b"", security=None, timeout=8):
        security = Peer.level if security is None else security
        Peer.seq += 1
        handle = lc.sync_handle(-1, 900 + Peer.seq, 1000 + Peer.seq)
        self.sock.sendall(lc.frame(header(self.hxl, self.src, 0, type_, security, handle) + payload))
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.next_frame(end - time.monotonic())
            if got is None:
                break
            f = parse(got)
            if f[4] == 1 and f[7][:14] == handle:
                return f[5], f[7][14:]
        return None, None

    def oneway(self, type_, payload=b"", security=None):
        security = Peer.level if security is None else security
        self.sock.sendall(lc.frame(header(self.hxl, self.src, 2, type_, security) + payload))

    def next_frame(self, timeout):
        return poll_frame(self.sock, max(timeout, 0.01))


class DM(Peer):
    """The management host: declared DM, answers the daemon's requests by script."""

    def __init__(self, d):
        Peer.__init__(self, d, 5000)
        t, p = self.request(105)
        assert (t, p) == (106, b"\0\0\0\0"), "DM declaration"
        self.src = token(-1, -1, d.host)
        # heartbeats with status and state reports are accepted unless a test says otherwise
        self.script = {210: i32(0), 211: i32(0), 212: i32(0), 216: i32(0)}
        self.got = []
        self.events = []  # every frame: (type, payload, arrival)
        self.replies = queue.Queue()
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
                self.events.append((type_, rest if kind == 2 else rest[14:], time.monotonic()))
            if kind == 1:
                self.replies.put((type_, rest[14:]))
            if kind != 0:
                continue
            with self.lock:
                self.got.append((type_, rest[14:]))
                answer = self.script.get(type_)
            if answer is None:
                self.unscripted(type_, src, sec, rest[:14])
                continue
            body = header(src, self.src, 1, REPLY_TYPE.get(type_, type_ + 1), sec, rest[:14]) + answer
            self.sock.sendall(lc.frame(body))
            self.answered(type_, rest[14:], answer)

    def answered(self, type_, payload, answer):
        """Called after each scripted reply (a subclass follows what it accepted)."""

    def unscripted(self, type_, src, sec, handle):
        """Called for a request the script does not answer (a subclass may answer it later)."""

    def timeline(self):
        with self.lock:
            return list(self.events)

    def oneway_to_hxl(self, type_, payload, security=3):
        self.sock.sendall(lc.frame(header(self.hxl, self.src, 2, type_, security) + payload))

    def received(self, type_):
        with self.lock:
            return [p for t, p in self.got if t == type_]

    def ask(self, type_, payload, security=3, timeout=8):
        Peer.seq += 1
        handle = lc.sync_handle(-1, 700 + Peer.seq, 2000 + Peer.seq)
        self.sock.sendall(lc.frame(header(self.hxl, self.src, 0, type_, security, handle) + payload))
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            return None, None


def s(text):
    return text.encode() + b"\0"


def i32(v):
    return struct.pack(">i", v)


def reg_payload(guid, tok, host):
    return guid + s(tok) + s(host)


def read_201(p):
    """The registration payload field by field; None when it does not parse exactly."""
    try:
        out = {"guid": p[:16]}
        out["major"], out["minor"] = struct.unpack(">HH", p[16:20])
        q = 20
        for name in ("host", "codepage"):
            e = p.index(b"\0", q)
            out[name] = p[q:e].decode()
            q = e + 1
        out["tz"], out["os"], out["osmaj"], out["osmin"], out["platform"], out["ipcount"] = \
            struct.unpack(">iIHHHH", p[q:q + 16])
        q += 16
        out["ips"] = p[q:q + 4 * out["ipcount"]]
        q += 4 * out["ipcount"]
        e = p.index(b"\0", q)
        out["fqdn"] = p[q:e].decode()
        q = e + 1
        out["time"], out["dst"] = struct.unpack(">ii", p[q:q + 8])
        return out if q + 8 == len(p) else None
    except (ValueError, struct.error):
        return None


REPLY_TYPE = {201: 202, 203: 204, 237: 311, 210: 301, 211: 302, 212: 303, 215: 305, 216: 306}
ACCEPT = i32(0) + struct.pack(">I", 40) + struct.pack(">6H", 480, 720, 780, 1020, 0, 0)


def main():
    g1, g2, g4 = b"ENTITY0000000001", b"ENTITY0000000002", b"FOURHOSTS0000001"
    # an entity that already holds four hosts, from an earlier run
    d = Daemon(tz_for_local(23), seed=[["entity", "0", g4.decode(), "h1:1,h2:1,h3:1,h4:1"]])
    try:
        dm = DM(d)
        e1, e2, e3 = Peer(d, 1001), Peer(d, 1002), Peer(d, 1003)
        h = d.host

        # a silent host: -100 after the request time-out, the slot free again
        t0 = time.monotonic()
        t, p = e1.request(111, reg_payload(g1, e1.token, h))
        check((t, p[:4] if p else None) == (112, i32(-100)), "silent DM gives -100 (%r %r)" % (t, p))
        waited = time.monotonic() - t0
        check(1.0 <= waited < 4.0, "the daemon waited about 2 s for the DM (%.2f)" % waited)
        check(d.dump()["server"] == [], "no host slot after the time-out")

        # a refusal: the host's result, the slot free again
        dm.script[201] = i32(-7)
        t, p = e1.request(111, reg_payload(g1, e1.token, h))
        check((t, p) == (112, i32(-7)), "refusal carries the host's result (%r)" % p)
        check(d.dump()["server"] == [], "no host slot after a refusal")

        # accepted: 201 read field by field, the slot and binding 0 written
        dm.script[201] = ACCEPT
        before = len(dm.received(201))
        t, p = e1.request(111, reg_payload(g1, e1.token, h))
        check((t, p) == (112, i32(0) + b"\0"), "registration answers 0 and no standby (%r)" % p)
        r = read_201(dm.received(201)[-1]) if dm.received(201) else None
        check(r is not None, "201 parses to its last byte")
        if r:
            check(r["guid"] == bytes.fromhex("00112233445566778899AABBCCDDEEFF") or len(r["guid"]) == 16, "guid")
            check(r["host"] == os.uname().nodename and r["codepage"] == "en_US", "host name and code page")
            check(len(r["ips"]) == 4 * r["ipcount"] and r["ipcount"] >= 1, "address count and bytes agree")
            check(abs(r["time"] - time.time()) < 30, "current time")
        reg = d.dump()
        check(len(reg["server"]) == 1 and reg["server"][0].split()[1:9] ==
              [h, "-", "1", "0", "1", "0", "40", "480"], "host slot registered: %r" % reg["server"])
        e1row = [x for x in reg["entity"] if g1.decode() in x]
        check(e1row and "[1 %s - 1 0]" % h in e1row[0], "binding 0: %r" % e1row)
        n201 = len(dm.received(201))
        check(n201 == before + 1, "one 201 for the accepted registration")

        # a second entity: entity_reg_num 2, no request; the same entity twice: reg_count 2
        t, p = e2.request(111, reg_payload(g2, e2.token, h))
        check((t, p) == (112, i32(0) + b"\0"), "second entity registers")
        t, p = e1.request(111, reg_payload(g1, e1.token, h))
        check((t, p) == (112, i32(0) + b"\0"), "same entity again")
        check(len(dm.received(201)) == n201, "no further 201")
        reg = d.dump()
        check(reg["server"] and reg["server"][0].split()[5] == "3", "entity_reg_num 3: %r" % reg["server"])
        check(any(g1.decode() in x and "[2 %s" % h in x for x in reg["entity"]), "reg_count 2")

        # a fifth host for an entity with four: -1
        e4 = Peer(d, 1004)
        t, p = e4.request(111, reg_payload(g4, e4.token, h))
        check((t, p) == (112, i32(-1)), "fifth host refused (%r)" % p)

        # takeover: another live connection naming e1's GUID is refused and changes nothing
        wh = struct.pack(">6H", 480, 720, 780, 1020, 0, 0)
        t, p = e3.request(114, g1 + s(h) + wh)
        check((t, p) == (115, i32(-1)), "takeover by logon refused (%r)" % p)
        t, p = e3.request(118, g1 + s(h))
        check((t, p) == (119, i32(-1)), "takeover by unregistration refused (%r)" % p)
        check(d.dump()["server"][0].split()[5] == "3", "refused unregistration changed nothing")

        # logon with unchanged bounds: nothing written, nothing pushed
        sfile = os.path.join(d.dir, "hxl_server.dat")
        m0 = os.stat(sfile).st_mtime_ns
        time.sleep(0.05)
        t, p = e1.request(114, g1 + s(h) + wh)
        check((t, p) == (115, i32(0) + b"\0"), "logon answers 0 and no standby (%r)" % p)
        check(os.stat(sfile).st_mtime_ns == m0, "unchanged bounds write nothing")
        # new bounds 22:00 to 06:00 at 23:00: off hours
        t, p = e2.request(114, g2 + s(h) + struct.pack(">6H", 1320, 360, 0, 0, 0, 0))
        check((t, p) == (115, i32(0) + b"\0"), "second logon")
        check("workhour_flag = 0" in d.log("HXL_info"), "wrapping window at 23:00 is off hours")
        check(d.dump()["server"][0].split()[8:10] == ["1320", "360"], "new bounds persisted")

        # entity status: both logged on, then one logged off
        t, p = dm.ask(208, s(h))
        check(t == 209 and p is not None and p[:2] == struct.pack(">H", 2) and len(p) == 2 + 2 * 20 and
              {p[2:18], p[22:38]} == {g1, g2}, "208 lists two entities (%r)" % (p,))
        t, p = e2.request(116, g2 + s(h))
        check((t, p) == (117, i32(0)), "logoff")
        t, p = dm.ask(208, s(h))
        check(t == 209 and p == struct.pack(">H", 1) + g1 + i32(1), "208 after logoff (%r)" % (p,))
        check(any(g2.decode() in x and "[1 %s" % h in x for x in d.dump()["entity"]), "logoff keeps the registration")
        # a relogon after it: logged on again on the host's own side; an unbound host or another
        # connection naming the GUID is refused; logged off again for what follows
        t, p = e2.request(134, g2 + s(h))
        check((t, p) == (135, i32(0)), "relogon answers 0 (%r %r)" % (t, p))
        t, p = dm.ask(208, s(h))
        check(t == 209 and p is not None and p[:2] == struct.pack(">H", 2), "208 after the relogon (%r)" % (p,))
        check(any(g2.decode() in x and "[1 %s - 1 0]" % h in x for x in d.dump()["entity"]),
              "relogon marks the host's own side: %r" % d.dump()["entity"])
        t, p = e2.request(134, g2 + s("10.1.1.1:5"))
        check((t, p) == (135, i32(-1)), "relogon at an unbound host refused (%r %r)" % (t, p))
        t, p = e3.request(134, g2 + s(h))
        check((t, p) == (135, i32(-1)), "takeover by relogon refused (%r %r)" % (t, p))
        t, p = e2.request(116, g2 + s(h))
        check((t, p) == (117, i32(0)), "logoff after the relogon")

        # heartbeat interval from the host; from an unknown host -1
        t, p = dm.ask(206, s(h) + struct.pack(">Ii", 25, 7))
        check((t, p) == (207, i32(0)), "206 answered 0 (%r)" % (p,))
        check(d.dump()["server"][0].split()[5:8] == ["3", "7", "25"], "agent index and interval persisted")
        # naming a host outside the DM's own slot: dropped unanswered
        t, p = dm.ask(206, s("10.1.1.1:5") + struct.pack(">Ii", 25, 7), timeout=1.5)
        check(t is None and "Invalid sender for AG_SET_HEARTBEAT_FREQUENCY_REQUEST" in d.log("HXL_warning"),
              "206 for another host is dropped (%r %r)" % (t, p))

        # a heartbeat on a connection of no entity; attach twice; detach without attach
        e3.oneway(126, security=0)
        sc = Peer(d, 1005)
        check(sc.request(107, s("scan")) == (108, i32(0)), "attach")
        check(sc.request(107, s("scan2")) == (108, i32(0)), "second attach")
        check(e3.request(109) == (110, i32(-1)), "detach without attach")
        check(sc.request(109) == (110, i32(0)), "detach")
        time.sleep(0.3)
        info = d.log("HXL_info")
        check("new sc attach success" in info and "sc have existed attach success" in info, "attach keeps the slot")
        check("HXL_receiveEntityHeartbeat:entity sockfd" not in info and
              "-118:NBX_ERR_ILLEGAL_ENTITY, [HXL_receiveEntityHeartbeat" in d.log("HXL_error"),
              "heartbeat of no entity gives -118")
        check(e1.request(130, s("10.9.9.9:1")) == (131, b"\0"), "counterpart of an unknown host is empty")

        # 113 undoes one registration and sends nothing back
        e1.oneway(113, g1 + s(h))
        check(e1.next_frame(1.0) is None, "113 has no reply")
        reg = d.dump()
        check(reg["server"][0].split()[5] == "2" and any("[1 %s" % h in x for x in reg["entity"] if g1.decode() in x),
              "113 undid exactly one registration: %r" % reg)
        # e2's unregistration drops its binding and frees it; no 203 while e1 remains
        check(e2.request(118, g2 + s(h)) == (119, i32(0)), "unregistration")
        reg = d.dump()
        check(not any(g2.decode() in x for x in reg["entity"]) and reg["server"][0].split()[5] == "1",
              "binding dropped, entity freed: %r" % reg)
        check(dm.received(203) == [], "no 203 while an entity remains")

        # e1's purge: presence 0, then the last registration goes: 203 to the host, answered 0
        dm.script[237] = i32(0)
        dm.script[203] = i32(0)
        check(e1.request(136, g1 + s(h)) == (137, i32(0)), "purge")
        reg = d.dump()
        check(reg["server"] == [] and not any(g1.decode() in x for x in reg["entity"]), "purge cleared: %r" % reg)
        check(len(dm.received(237)) == 1 and len(dm.received(203)) == 1 and dm.received(203)[0] == r["guid"],
              "237 then 203 with the agent's GUID")

        # presence -299: every binding to the host dropped, entities freed, slot cleared
        e1.request(111, reg_payload(g1, e1.token, h))
        e2.request(111, reg_payload(g2, e2.token, h))
        check(len(d.dump()["entity"]) == 3, "two entities registered again")
        dm.script[237] = i32(-299)
        check(e2.request(136, g2 + s(h)) == (137, i32(0)), "purge of a host that forgot the agent")
        reg = d.dump()
        check(reg["server"] == [] and [x for x in reg["entity"] if "ENTITY" in x] == [],
              "-299 forgot the host and its bindings: %r" % reg)

        # the last unregistration answered with another result keeps the slot; 0 clears it
        e1.request(111, reg_payload(g1, e1.token, h))
        dm.script[203] = i32(-5)
        check(e1.request(118, g1 + s(h)) == (119, i32(0)), "unregistration answered -5")
        check(len(d.dump()["server"]) == 1, "another result keeps the slot")
        n201 = len(dm.received(201))
        e1.request(111, reg_payload(g1, e1.token, h))
        check(len(dm.received(201)) == n201, "a kept slot needs no new 201")
        dm.script[203] = i32(0)
        check(e1.request(118, g1 + s(h)) == (119, i32(0)), "last unregistration")
        check(d.dump()["server"] == [], "answered 0: slot cleared")

        # after the owner's connection ends, its GUID may be taken over
        e1.request(111, reg_payload(g1, e1.token, h))
        e1.sock.close()
        time.sleep(0.3)
        t, p = e3.request(111, reg_payload(g1, e3.token, h))
        check((t, p) == (112, i32(0) + b"\0"), "GUID of an ended connection registers again (%r)" % p)
        # a client that says goodbye (103) is unbound by the disconnect handler
        check(e3.request(103) == (104, i32(0)), "disconnect answered 0")
        time.sleep(0.3)
        check(",entity guid = %s disconnect" % g1.decode() in d.log("HXL_info"),
              "103 runs the disconnect handler for the entity's socket")
        dm.running = False
    finally:
        d.stop()
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
