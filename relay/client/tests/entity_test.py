"""The entity and DM role libraries through hxlc_peer against a scripted
daemon that also plays the management hosts' DMs: registration, logon,
logoff, unregistration, the standby partner, the heartbeat mode, the GUID
origin check and the time budget of the two-step calls."""
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from connect_test import check, failures  # noqa: E402
from msg_test import DAEMON, HOST, Peer, Scripted  # noqa: E402

HOSTS = ["10.1.1.%d:4000" % i for i in range(1, 6)]
STANDBY = "10.9.9.9:4000"
LEVELS = {221: 5, 223: 5, 225: 5, 227: 5, 233: 3, 310: 5}


def dm_token(host):
    return "010609-00001-0000001" + host


def away_from_now():
    """An off-hour window that does not hold the local time now (the tests run at any hour)."""
    t = time.localtime()
    m = t.tm_hour * 60 + t.tm_min
    return (m + 60) % 1440, (m + 120) % 1440


B0, B1 = away_from_now()


def logon_data():
    d = struct.pack(">HI", 1, 30) + struct.pack(">6H", B0, B1, 0, 0, 0, 0)
    return d + struct.pack(">HH2H", 65001, 2, 1501, 1502) + struct.pack(">HHH", 65002, 1, 1600)


def cstr(s):
    return s.encode() + b"\0"


class Responder:
    """Answers every frame of the client by its type; keeps what it saw."""

    def __init__(self, d):
        self.d = d
        self.seen = []
        self.rules = {}
        self.lock = threading.Lock()
        self.set_defaults()
        threading.Thread(target=self.run, daemon=True).start()

    def set_defaults(self):
        self.rules = {
            130: (131, cstr("")),
            224: (225, struct.pack(">i", 0) + logon_data()),
            114: (115, struct.pack(">i", 0) + cstr("")),
            226: (227, struct.pack(">i", 0)),
            116: (117, struct.pack(">i", 0)),
            111: (112, struct.pack(">i", 0) + cstr("")),
            220: (221, struct.pack(">iI", 0, 2) + b"\x77\x88" + cstr("CERT-1")),
            222: (223, struct.pack(">i", 0)),
            118: (119, struct.pack(">i", 0)),
            136: (137, struct.pack(">i", 0)),
            127: (128, struct.pack(">i", 0)),
            232: (233, struct.pack(">H", 3) + b"\x01\x02"),
            236: (310, struct.pack(">i", 0)),
            134: (135, struct.pack(">i", 0)),
        }
        self.delay = {}

    def run(self):
        while True:
            try:
                f = self.d.read(timeout=600)
            except Exception:
                return
            with self.lock:
                self.seen.append(f)
            rule = self.rules.get(f.type)
            if f.kind == 0 and rule:
                time.sleep(self.delay.get(f.type, 0))
                self.d.put(1, rule[0], rule[1], src=f.dst, handle=f.handle, sec=LEVELS.get(rule[0], 2))

    def take(self):
        time.sleep(0.2)
        with self.lock:
            s, self.seen = self.seen, []
        return s


def types(frames):
    return [f.type for f in frames]


def window(off):
    """Six bounds: a window around the local time now (off hours) or away from it."""
    t = time.localtime()
    m = t.tm_hour * 60 + t.tm_min
    if off:
        return [(m - 20) % 1440, (m + 20) % 1440, 0, 0, 0, 0]
    return [(m + 60) % 1440, (m + 120) % 1440, 0, 0, 0, 0]


def counts(rec, i=0):
    f = rec["r%d" % i].split(",")
    return dict(main=f[0], standby=f[1], ma=f[2], sa=f[3], b0=f[6], b1=f[7], em=int(f[8]), no=int(f[9]))


def notices(p, d, resp):
    """The daemon's notices about management hosts and the policy they set."""
    m, other = HOSTS[0], "010609000003000000" + "09" + HOSTS[0]
    resp.set_defaults()
    resp.rules[130] = (131, cstr(STANDBY) + struct.pack(">i", 0))
    resp.rules[114] = (115, struct.pack(">i", 0) + cstr(STANDBY) + struct.pack(">i", 0))
    check(p.cmd("logon %s CERT 10" % m)["rc"] == "0", "logon with a standby")
    resp.set_defaults()
    check(p.cmd("logon %s CERT 10" % HOSTS[1])["rc"] == "0", "logon without one")
    resp.take()

    # Filters: the range is cleared in both lists first; a full list drops the rest.
    sec = lambda a, b: struct.pack(">HH", a, len(b)) + b"".join(struct.pack(">H", x) for x in b)
    d.put(0, 401, cstr(m) + struct.pack(">HH", 1501, 1600) + sec(65001, [1501, 1700, 1701]) + sec(65002, [1600, 1601]),
          src=other, handle=(1, -1, 8, 1), sec=5)
    time.sleep(0.3)
    seen = resp.take()
    check([f.type for f in seen] == [374] and seen[0].payload == struct.pack(">i", 0) and seen[0].kind == 1,
          "401 answered with 374, 0: %s" % [f.type for f in seen])
    r = p.cmd("recv 2")
    check(r["type"] == "373", "notice 373: %s" % r)
    c = counts(p.cmd("records"))
    check(c["em"] == 3 and c["no"] == 2, "lists after the filter: %s" % c)
    d.put(0, 401, cstr(m) + struct.pack(">HH", 1, 1) + sec(65001, list(range(2000, 2120))) + sec(65002, [1602]),
          src=other, handle=(1, -1, 8, 2), sec=5)
    time.sleep(0.3)
    resp.take()
    p.cmd("recv 2")
    c = counts(p.cmd("records"))
    check(c["em"] == 100 and c["no"] == 3, "a full list drops extras, the second section still reads: %s" % c)
    d.put(0, 401, cstr(m) + struct.pack(">HH", 1, 65000) + sec(65001, []) + sec(65002, []),
          src="010609000003000000" + "09" + "10.66.0.1:4000", handle=(1, -1, 8, 3), sec=5)
    time.sleep(0.3)
    check(not resp.take() and p.cmd("queue")["n"] == "0", "401 from a host not logged on: no reply, nothing queued")

    # Work hours and the policy at the source.
    def hours(off):
        d.put(2, 120, cstr(m) + struct.pack(">6H", *window(off)), sec=2)
        check(p.cmd("recv 2")["type"] == "372", "notice 372")
    hours(True)
    check(counts(p.cmd("records"))["b0"] == str(window(True)[0]), "120 stores the bounds")
    for dest, mtype, want in [("dm:" + m, 1800, "-109"), ("dm:" + m, 1700, "0"), ("daemon", 1800, "0"),
                              ("dm:10.7.7.7:4000", 1800, "0")]:
        r = p.cmd("send in %s %d 1 1 -" % (dest, mtype))
        check(r["rc"] == want, "off hours: %d to %s gives %s (%s)" % (mtype, dest, want, r))
    hours(False)
    for mtype, want in [(1600, "-110"), (1800, "0")]:
        r = p.cmd("send in dm:%s %d 1 1 -" % (m, mtype))
        check(r["rc"] == want, "work hours: %d gives %s (%s)" % (mtype, want, r))
    d.put(2, 120, cstr(STANDBY) + struct.pack(">6H", *window(True)), sec=2)
    p.cmd("recv 2")
    r = p.cmd("send in dm:%s 1800 1 1 -" % STANDBY)
    check(r["rc"] == "-109", "the standby host's name finds the same record: %s" % r)
    hours(False)
    resp.take()

    # Unreachable main host: the standby's DM takes the logon, the daemon is told.
    d.put(2, 129, cstr(m), sec=2)
    time.sleep(0.8)
    seen = resp.take()
    check([f.type for f in seen] == [236, 134] and seen[0].dst == dm_token(STANDBY) and
          seen[1].payload[16:] == cstr(STANDBY), "129: 236 to the standby's DM, then 134: %s" % [f.type for f in seen])
    c = counts(p.cmd("records"))
    check(c["ma"] == "0" and c["sa"] == "1", "main inactive, standby active: %s" % c)
    r = p.cmd("send in dm:%s 1800 1 1 -" % m)
    f = resp.take()
    check(r["host"] == STANDBY and f and f[-1].dst == dm_token(STANDBY), "a one-way message goes to the standby: %s" % r)
    p.send("req 90 in dm:%s 1800 1 1 2 -" % m)
    p.req(90)
    f = resp.take()
    check(f and f[-1].dst == dm_token(m), "a request is not redirected")
    d.put(2, 129, cstr(HOSTS[1]), sec=2)
    time.sleep(0.5)
    c = counts(p.cmd("records"), 1)
    check(not resp.take() and c["ma"] == "0", "129 without a standby: only main_active 0 (%s)" % c)

    # Host ids that change.
    d.put(0, 308, cstr(HOSTS[1]) + cstr("10.1.1.99:4000"), handle=(1, -1, 8, 4), sec=5)
    time.sleep(0.3)
    f = resp.take()
    check(f and f[0].type == 309 and f[0].payload == struct.pack(">i", 0), "308 answered 309, 0")
    check(p.cmd("recv 2")["type"] == "376" and counts(p.cmd("records"), 1)["main"] == "10.1.1.99:4000",
          "308 renames the main host, notice 376")
    d.put(0, 308, cstr(HOSTS[2]) + cstr("bad host!"), handle=(1, -1, 8, 5), sec=5)
    time.sleep(0.3)
    f = resp.take()
    check(f and f[0].payload == struct.pack(">i", -1), "308 to a new id of bad grammar: -1")
    p.cmd("recv 2")
    d.put(0, 138, cstr("10.4.4.4:4000") + cstr("10.5.5.5:4000"), handle=(1, -1, 8, 6), sec=2)
    time.sleep(0.3)
    f = resp.take()
    check(f and f[0].type == 139 and f[0].payload == struct.pack(">i", -1), "138 for another host's id: -1")
    d.put(0, 138, cstr(HOST) + cstr("10.8.8.8:4000"), handle=(1, -1, 8, 7), sec=2)
    time.sleep(0.3)
    f = resp.take()
    r = p.cmd("state")
    check(f and f[0].payload == struct.pack(">i", 0) and r["self"].endswith("10.8.8.8:4000"),
          "138 for the own id renames the tokens: %s" % r)


def main():
    d = Scripted()
    p = Peer()
    try:
        r = p.cmd("connect 127.0.0.1 %d" % d.port)
        d.ready.wait(10)
        check(r["rc"] == "0", "connected: %s" % r)
        resp = Responder(d)
        own = list(p.cmd("guid own"))[1]

        # Logon to four hosts; a fifth is refused after its DM accepted.
        for h in HOSTS[:4]:
            r = p.cmd("logon %s CERT 10" % h)
            check(r["rc"] == "0" and r["result"] == "0" and r["data"] == logon_data().hex(), "logon %s: %s" % (h, r))
        seen = resp.take()
        check(types(seen) == [130, 224, 114] * 4, "logon: 130, 224, 114 each time: %s" % types(seen))
        f224, f114 = seen[1], seen[2]
        check(f224.dst == dm_token(HOSTS[0]) and f224.payload[:5] == b"CERT\0" and len(f224.payload) == 21,
              "224 to the host's DM: certificate and GUID")
        check(f114.dst == DAEMON and f114.payload[16:] == cstr(HOSTS[0]) + struct.pack(">6H", B0, B1, 0, 0, 0, 0),
              "114 names the host and its bounds")
        r = p.cmd("records")
        check(r["hb"] == "1/30" and r["count"] == "4" and
              r["r0"] == "%s,-,1,0,1,CERT,%d,%d,2,1" % (HOSTS[0], B0, B1), "records after four logons: %s" % r)
        r = p.cmd("logon %s CERT 10" % HOSTS[4])
        check(r["rc"] == "-114" and r["data"] == logon_data().hex(), "fifth host -114, logon data kept: %s" % r)
        check(types(resp.take()) == [130, 224], "the fifth DM was asked, the daemon not told")

        # Logoff: an unknown host sends nothing; the last one clears the heartbeat.
        r = p.cmd("logoff %s CERT 10" % HOSTS[4])
        check(r["rc"] == "-113" and not resp.take(), "logoff from an unknown host: -113, nothing sent (%s)" % r)
        for i, h in enumerate(HOSTS[:4]):
            r = p.cmd("logoff %s CERT 10" % h)
            check(r["rc"] == "0" and r["result"] == "0", "logoff %s: %s" % (h, r))
            rec = p.cmd("records")
            want = "1/30" if i < 3 else "0/0"
            check(rec["hb"] == want and rec["count"] == str(3 - i), "after logoff %d: %s" % (i, rec))
        check(types(resp.take()) == [226, 116] * 4, "logoff: 226 then 116")

        # A DM refusing the logon: its code, nothing stored, nothing told.
        resp.rules[224] = (225, struct.pack(">i", -9))
        r = p.cmd("logon %s CERT 10" % HOSTS[0])
        check(r["rc"] == "0" and r["result"] == "-9" and r["data"] == "-" and p.cmd("records")["count"] == "0",
              "DM refusal of the logon: %s" % r)
        check(types(resp.take()) == [130, 224], "no 114 after a refusal")
        resp.set_defaults()

        # The active standby partner takes the logon and is named to the daemon.
        resp.rules[130] = (131, cstr(STANDBY) + struct.pack(">i", 1))
        resp.rules[114] = (115, struct.pack(">i", 0) + cstr(STANDBY) + struct.pack(">i", 1))
        r = p.cmd("logon %s CERT 10" % HOSTS[0])
        seen = resp.take()
        check(r["rc"] == "0" and seen[1].dst == dm_token(STANDBY) and seen[2].payload[16:16 + len(STANDBY) + 1] ==
              cstr(STANDBY), "logon through the active standby: %s" % r)
        rec = p.cmd("records")
        check(rec["r0"].startswith("%s,%s,1,1,1" % (HOSTS[0], STANDBY)), "standby recorded: %s" % rec)
        resp.rules[130] = (131, cstr(""))
        r = p.cmd("slave %s 5" % HOSTS[0])
        rec = p.cmd("records")
        check(r["rc"] == "0" and r["other"] == "-" and r["active"] == "0" and rec["r0"].startswith(HOSTS[0] + ",-,"),
              "an empty counterpart removes the standby: %s %s" % (r, rec))
        p.cmd("logoff %s CERT 10" % HOSTS[0])
        resp.set_defaults()
        resp.take()

        # Registration.
        resp.rules[111] = (112, struct.pack(">i", -1))
        r = p.cmd("reg %s 10" % HOSTS[0])
        check(r["rc"] == "-117" and types(resp.take()) == [111], "daemon refusing 111: -117, no 220, no 113 (%s)" % r)
        resp.set_defaults()
        resp.rules[220] = (221, struct.pack(">iI", -5, 1) + b"\x42")
        r = p.cmd("reg %s 10" % HOSTS[0])
        seen = resp.take()
        check(r["rc"] == "0" and r["result"] == "-5" and r["data"] == "42" and r["cert"] == "-" and
              types(seen) == [111, 220, 113], "DM refusing 220: its code, data out, 113 sent (%s, %s)" %
              (r, types(seen)))
        f220 = seen[1]
        want = cstr("admin") + cstr("") + cstr("SLF_PRODUCT_QUAV") + cstr("PRODUCT")
        check(f220.payload.startswith(want) and f220.payload[len(want) + 16:] == bytes(16) + b"\xaa\x01" +
              struct.pack(">I", 3) + b"\xbb\x02\x03", "220 payload: texts, GUIDs, data bytes, message with length")
        check(seen[2].kind == 2 and seen[2].payload[16:] == cstr(HOSTS[0]), "113 one-way with GUID and host")
        resp.set_defaults()
        r = p.cmd("reg %s 10" % HOSTS[0])
        rec = p.cmd("records")
        check(r["rc"] == "0" and r["result"] == "0" and r["cert"] == "CERT-1" and r["data"] == "7788" and
              types(resp.take()) == [111, 220], "registration: %s" % r)
        check(rec["selfguid"] == own, "the registered GUID becomes self_guid: %s" % rec["selfguid"])

        # Unregistration: -298 purges instead.
        r = p.cmd("unreg %s 10" % HOSTS[0])
        check(r["rc"] == "0" and types(resp.take()) == [222, 118], "unregistration: 222, 118 (%s)" % r)
        resp.rules[222] = (223, struct.pack(">i", -298))
        r = p.cmd("unreg %s 10" % HOSTS[0])
        check(r["rc"] == "0" and r["result"] == "-298" and types(resp.take()) == [222, 136], "-298: 136, not 118")
        resp.set_defaults()

        # GUID origin: a foreign one is refused for another host only.
        p.cmd("guid foreign")
        r = p.cmd("logon %s CERT 10" % HOSTS[0])
        check(r["rc"] == "-112" and not resp.take(), "foreign GUID to a remote host: -112, nothing sent")
        r = p.cmd("logon %s CERT 10" % HOST)
        check(r["rc"] == "0", "the own host skips the check: %s" % r)
        p.cmd("logoff %s CERT 10" % HOST)
        p.cmd("guid random")
        r = p.cmd("logon %s CERT 10" % HOSTS[0])
        check(r["rc"] == "0", "a random (type 3) GUID passes: %s" % r)
        p.cmd("logoff %s CERT 10" % HOSTS[0])
        resp.take()

        # Arguments.
        for line, want in [("logon %s CERT -2" % HOSTS[0], "-101"), ("hbmode 3 0", "-101"),
                           ("reg bad_host! 5", "-101"), ("mgmt %s -2" % HOSTS[0], "-101")]:
            check(p.cmd(line)["rc"] == want, "%s: %s" % (line, want))
        check(not resp.take(), "refused arguments send nothing")

        # Heartbeat mode and heartbeat.
        r = p.cmd("hbmode 2 15")
        check(r["rc"] == "0" and r["result"] == "0" and p.cmd("records")["hb"] == "2/15", "hbmode: %s" % r)
        resp.rules[127] = (128, struct.pack(">i", -1))
        r = p.cmd("hbmode 1 0")
        check(r["result"] == "-1" and p.cmd("records")["hb"] == "2/15", "a refused mode changes nothing")
        r = p.cmd("hb")
        seen = resp.take()
        check(r["rc"] == "0" and types(seen)[-1] == 126 and seen[-1].kind == 2 and seen[-1].payload == b"",
              "heartbeat: one-way 126, empty")
        resp.set_defaults()
        r = p.cmd("mgmt %s 5" % HOSTS[0])
        check(r["rc"] == "0" and r["count"] == "3" and r["list"] == "0102", "management-system list: %s" % r)
        resp.take()

        # A budget spent by the first exchange fails the second with -101.
        p.cmd("guid own")
        resp.delay[222] = 1.8
        now = time.time()
        time.sleep((1.5 - (now % 1.0)) % 1.0)  # start at half a second
        r = p.cmd("unreg %s 2" % HOSTS[0])
        check(r["rc"] == "-101" and types(resp.take()) == [222], "spent budget: -101, no 118 (%s)" % r)
        resp.delay = {}
        notices(p, d, resp)
    finally:
        p.close("entity")
        d.close()
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
