"""The agent program's command handlers end to end: mgmt_peer sends each
command through a real hxl, the agent answers it and hands it to the
recording product adapter; refusals (wrong security, wrong MSG Type,
missing groups) are answered and never reach the adapter. Beside it: a
host whose MaxSecurity is 3, and the DM's host id moving to another daemon.
    agentmain_commands_test.py [--real]
--real: the same on the product adapter the program links (no call trace:
what reached the product shows in its tracking logs at mgmt_peer)."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentfixture import (AGENT, Agent, RelayFixture, case_thread, check, dm_seen, finish, fixture, peer_lines,  # noqa: E402
                          peer_name, wait_for)

PRODUCT = "SLF_PRODUCT_BRISEL_LN"
REAL = "--real" in sys.argv[1:]


def doc(msg_type, body=""):
    return ("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='SLF_PRODUCT_QUAV' SrcID='x' "
            "DstType='%s' DstID='y' Version='2.0'>\n<MSG Type='%s'>\n%s</MSG>\n</Document>\n" % (PRODUCT, msg_type, body))


def p(name, value):
    return "<P Name='%s' Value='%s'/>\n" % (name, value)


class Session:
    def __init__(self, fx, peer, agent):
        self.fx, self.peer, self.agent, self.n = fx, peer, agent, 0

    def send(self, type_, sec, body, raw=False, version=1, wait=30):
        self.n += 1
        path = self.fx.path("cmd%d" % self.n)
        with open(path, "wb") as f:
            f.write(body if isinstance(body, bytes) else body.encode())
        seen = len([l for l in peer_lines(self.fx, "reply") if l["request"] == str(type_)])
        self.peer.stdin.write(("%s %d %d %s %d\n" % ("sendblock" if raw else "send", type_, sec, peer_name(self.fx, path), version)).encode())
        self.peer.stdin.flush()
        got = wait_for(lambda: [l for l in peer_lines(self.fx, "reply") if l["request"] == str(type_)][seen:], wait)
        return got[0] if got else {}

    def calls_since(self, mark):
        return self.agent.calls()[mark:]

    def tracked(self, tid):
        """The product's tracking logs of one tracking id at mgmt_peer."""
        return [l for l in peer_lines(self.fx, "log") if l["type"] == "1503" and
                "Name='ELF_TrackingID' Value='%s'" % tid in l["document"].replace('"', "'")]

    def reached(self, call, tid, timeout=10):
        """The command reached the product: the recorder's call, or the
        adapter's tracking log of its tracking id."""
        if self.agent.real:
            return wait_for(lambda: self.tracked(tid), timeout)
        return wait_for(lambda: call in self.agent.calls(), timeout)


def block(*fields):
    out = b""
    for f in fields:
        out += f if isinstance(f, bytes) else f.encode() + b"\0"
    return out


def resend_limit():
    """A debug log sent to a server that has gone: the daemon's failure
    notices bring three resends to the same destination, then no more."""
    fx = fixture()
    agent = None
    try:
        peer = fx.start_mgmt_peer()
        agent = Agent(fx, real=REAL)
        agent.start()
        check(agent.started(), "resend: agent started")
        s = Session(fx, peer, agent)
        r = s.send(1053, 5, doc("MU_CMD_GET_DEBUG_LOG_REQUEST", p("WaitingTime", "2")))
        check(r.get("type") == "1054", "resend: the command answered before the wait")
        RelayFixture.kill(peer)
        ok = wait_for(lambda: "file sent error, not sent again" in agent.log(), 40)
        log = agent.log()
        check(bool(ok) and log.count("file sent error, try to resend") == 3,
              "resend: three resends after failure notices, then none (%d)" % log.count("try to resend"))
        check(agent.stop() == 0, "resend: agent stopped")
    finally:
        if agent and agent.proc and agent.proc.poll() is None:
            agent.proc.kill()
        fx.stop()


def lowered_maximum():
    """MaxSecurity 3 on the host: the agent registers, and a handler of
    level 5 takes a command at 3 and refuses one at 5."""
    fx = fixture(max_security=3)
    agent = None
    try:
        peer = fx.start_mgmt_peer()
        agent = Agent(fx, real=REAL)
        agent.start()
        check(agent.started(), "maximum 3: the agent registered and started")
        s = Session(fx, peer, agent)
        for sec, tid in ((5, "M5"), (3, "M3")):
            r = s.send(1001, sec, doc("EN_CMD_START_SCAN_NOW_REQUEST", p("ELF_TrackingID", tid)))
            got = s.reached('EN_startScanNow(0, "", "%s") = 0' % tid, tid, 5 if sec == 5 else 10)
            if sec == 3:
                check(r.get("type") == "1002" and r.get("sec") == "3" and
                      "<P Name='ReturnCode' Value='0'/>" in r.get("document", "") and bool(got),
                      "maximum 3: a command at 3 is answered at 3 and carried out: %s" % r)
            else:
                check(r.get("type") == "8" and r.get("document") == "" and not got,
                      "maximum 3: a command at 5 is refused with 8 and not carried out: %s" % r)
        check(agent.stop() == 0, "maximum 3: agent stopped")
    finally:
        if agent and agent.proc and agent.proc.poll() is None:
            agent.proc.kill()
        fx.stop()


def host_change():
    """The DM's host id moves to another daemon (B): the agent's every copy
    of it follows, so both log libraries and the upload ask B's DM for the
    server's token; a move of another host reaches the agent not at all.
    Both daemons link over TLS at MaxSecurity 2 (no end-to-end keys)."""
    fx = fixture(max_security=2, tls=True)
    fb = None
    agent = None
    try:
        fb = fixture(max_security=2, tls=True)
        fx.start_mgmt_peer()
        agent = Agent(fx, real=REAL, cfg={"ENTITY_hostid_change_delay": "1"})
        agent.start()
        check(agent.started(), "host change: agent started")

        def queries(f):
            return [l for l in f.trace() if l.startswith("234\t")]

        def moved(old, new):
            n = len([l for l in fx.trace() if l.startswith("309\t")])
            fx.dm.stdin.write(("hostid %s %s\n" % (old, new)).encode())
            fx.dm.stdin.flush()
            got = wait_for(lambda: [l for l in fx.trace() if l.startswith("309\t")][n:], 20)
            return got[0] if got else ""

        at_a = len(queries(fx))
        r = moved("10.9.9.9:4000", "10.9.9.8:4000")
        check("\tresult=0" in r, "host change: the daemon takes another host's move: %s" % r)
        wait_for(lambda: "change server hostid" in agent.log(), 4)
        check("change server hostid" not in agent.log() and not queries(fb) and len(queries(fx)) == at_a,
              "host change: another host's move changes nothing")
        r = moved(fx.host_id, fb.host_id)
        check("\tresult=0" in r, "host change: the daemon takes its DM's move: %s" % r)
        got = wait_for(lambda: len(queries(fb)) >= 2 and "change server hostid" in agent.log(), 30)
        check(bool(got) and len(queries(fx)) == at_a,
              "host change: both log libraries ask the new host for the token: %s" % queries(fb))
        # The server on B, now the agent's management host, asks for the profile.
        peer_b = fb.start_mgmt_peer()
        src = [l["src"] for l in peer_lines(fx, "log")][0]
        peer_b.stdin.write(("to %s\n" % src).encode())
        s = Session(fb, peer_b, agent)
        r = s.send(1211, 0, doc("EN_CMD_GET_PRODUCT_PROFILE_REQUEST", p("ELF_TrackingID", "H1")))
        check(r.get("type") == "1212" and wait_for(lambda: len(queries(fb)) >= 3, 20) and len(queries(fx)) == at_a,
              "host change: the upload asks the new host too: %s %s" % (r, queries(fb)))
        check(wait_for(lambda: s.tracked("H1"), 30), "host change: the tracking log reaches the server on B")
        check(agent.stop() == 0, "host change: agent stopped")
    finally:
        if agent and agent.proc and agent.proc.poll() is None:
            agent.proc.kill()
        fx.stop()
        if fb:
            fb.stop()


def main():
    sides = [case_thread(t) for t in (resend_limit, lowered_maximum, host_change)]
    for t in sides:
        t.start()
    try:
        commands()
    finally:
        for t in sides:
            t.join()
    finish()


def commands():
    fx = fixture()
    agent = None
    try:
        peer = fx.start_mgmt_peer(recv=fx.path("recv"))
        os.makedirs(fx.path("recv"))
        # The agent runs from a directory of its own, where its product profile lies.
        prog = fx.path("prog")
        os.makedirs(prog)
        os.symlink(AGENT, os.path.join(prog, "agentmain"))
        with open(os.path.join(prog, "ProductUI.zip"), "wb") as f:
            f.write(b"PK-profile")
        agent = Agent(fx, real=REAL)
        saved = fx.env
        fx.env = agent.env()
        try:
            agent.proc = fx.start([os.path.join(prog, "agentmain"), "-r=" + agent.dir])
        finally:
            fx.env = saved
        check(agent.started(), "agent started")
        guid = agent.entity().get("ENTITY_guid")
        s = Session(fx, peer, agent)

        def ack(r, type_, sec, keyword):
            d = r.get("document", "")
            return (r.get("type") == str(type_) and r.get("sec") == str(sec) and r.get("product") == PRODUCT and
                    r.get("srcid") == guid and "<MSG Type='%s'>" % keyword in d and
                    "<P Name='ReturnCode' Value='0'/>" in d and "SrcID='%s'" % guid in d)

        # The XML command handlers: (type, document, reply type, reply keyword, the adapter's call).
        engines = ("<Group Type='ScanEngineInfo'>" + p("ET_QORE32_LINUX_X86", "9.1") + p("ET_NOSUCH", "2.0") +
                   "</Group>")
        mine = "<Group Type='%s'>%s%s</Group>" % (PRODUCT, p("a", "1"), p("b", "2"))
        later = "<Group Type='%s'>%s</Group>" % (PRODUCT, p("c", "3"))
        other = "<Group Type='SLF_PRODUCT_OTHER'>%s</Group>" % p("x", "9")
        table = [
            (1101, doc("MU_CMD_DEPLOY_AV_PATTERN_REQUEST", p("WaitingTime", "12abc") + p("PackageUrl", "http://a") +
                       "<Group Type='G'>" + p("PatternNumber", "1234") + "</Group>" + p("PackageUrl", "http://b") +
                       p("ELF_TrackingID", "T1")),
             1102, "SC_CMD_DEPLOY_AV_PATTERN_REPLY",
             'EN_updatePattern(12, "1234", "", "", "http://b", "T1", stored) = 0'),
            (1103, doc("MU_CMD_DEPLOY_AV_ENGINE_REQUEST", p("PackageUrl", "http://e") + p("ELF_TrackingID", "T2") +
                       engines),
             1104, "SC_CMD_DEPLOY_AV_ENGINE_REPLY", 'EN_updateScanEngine(0, 2, [131072:"9.1" -1:"2.0"], "http://e", "T2") = 0'),
            (1103, doc("MU_CMD_DEPLOY_AV_ENGINE_REQUEST", "<Group Type='ScanEngineInfo'/><Group Type='Other'/>"),
             1104, "SC_CMD_DEPLOY_AV_ENGINE_REPLY", 'EN_updateScanEngine(0, 0, [], "", "") = 0'),
            (1105, doc("MU_CMD_DEPLOY_PROGRAM_REQUEST", p("WaitingTime", "x") + p("ProgramVersion", "4.0") +
                       p("ELF_TrackingID", "T3")),
             1106, "SC_CMD_DEPLOY_PROGRAM_REPLY", 'EN_upgradeProduct(0, "4.0", "", "T3") = 0'),
            (1005, doc("EN_CMD_START_REALTIME_SCAN_REQUEST", p("WaitingTime", "3") + p("ELF_TrackingID", "T4")),
             1006, "SC_CMD_START_REALTIME_SCAN_REPLY", 'EN_startRealtimeScan(3, "T4") = 0'),
            (1007, doc("EN_CMD_STOP_REALTIME_SCAN_REQUEST", p("ELF_TrackingID", "T5")),
             1008, "SC_CMD_STOP_REALTIME_SCAN_REPLY", 'EN_stopRealtimeScan(0, "T5") = 0'),
            (1001, doc("EN_CMD_START_SCAN_NOW_REQUEST", p("ServerName", "srv") + p("ELF_TrackingID", "T6")),
             1002, "SC_CMD_START_SCAN_NOW_REPLY", 'EN_startScanNow(0, "srv", "T6") = 0'),
            (1003, doc("EN_CMD_STOP_SCAN_NOW_REQUEST", ""),
             1004, "SC_CMD_STOP_SCAN_NOW_REPLY", 'EN_stopScanNow(0, "", "") = 0'),
            (1009, doc("EN_CMD_START_BLOCKING_NOW_REQUEST", p("ELF_TrackingID", "T7") + mine + other + later),
             1010, "SC_CMD_START_BLOCKING_NOW_REPLY", 'EN_setBlockConfPair(0, 1, ["c":"3"], "T7", stored) = 0'),
            (1011, doc("EN_CMD_SCAN_NOW_CONFIGURATION_REQUEST", p("ELF_TrackingID", "T8") + mine),
             1012, "SC_CMD_SCAN_NOW_CONFIGURATION_REPLY", 'EN_setScanNowConfPair(0, 2, ["a":"1" "b":"2"], "T8") = 0'),
            (1013, doc("EN_CMD_REALTIME_SCAN_CONFIGURATION_REQUEST", "<Group Type='%s'/>" % PRODUCT),
             1014, "SC_CMD_REALTIME_SCAN_CONFIGURATION_REPLY", 'EN_setRealTimeConfPair(0, 0, [], "") = 0'),
        ]
        for type_, body, rtype, keyword, call in table:
            mark = len(agent.calls())
            r = s.send(type_, 5, body)
            check(ack(r, rtype, 5, keyword), "%d answered with %d %s: %s" % (type_, rtype, keyword, r))
            if not REAL:
                check(wait_for(lambda: call in s.calls_since(mark), 10), "%d reached the adapter: %s" % (type_, call))
        check("Before EN_SaveCommandXML(TrackingID='T1'" in agent.log(), "the command stored under its tracking id")
        if not REAL:
            # 1101's command was in the store during its call (stored, above) and is gone after it.
            check('> earlier "T1" not stored' in agent.calls(), "the command erased after the product's call")
        if REAL:
            # What the product carried out it tracks at the server under the command's id.
            for type_, body, _, _, call in table:
                tid = call.split('"T', 1)[1].split('"', 1)[0] if '"T' in call else None
                if tid:
                    check(s.reached(call, "T" + tid, 40), "%d reached the product: tracked as T%s" % (type_, tid))

        # Refusals: answered, never handed on.
        refusals = [
            (1101, 3, doc("MU_CMD_DEPLOY_AV_PATTERN_REQUEST"), "8", "0", "a security level not expected"),
            (1101, 5, doc("MU_CMD_DEPLOY_PROGRAM_REQUEST"), "1", "1", "MSG Type of another command"),
            (1101, 5, "<Document><MSG Type='MU_CMD_DEPLOY_AV_PATTERN_REQUEST'>", "1", "1", "a broken document"),
            (1101, 5, "<Document/>", "1", "1", "no MSG"),
            (1103, 5, doc("MU_CMD_DEPLOY_AV_ENGINE_REQUEST", "<Group Type='X'/>" + engines), "1", "1",
             "first Group not the engine list"),
            (1103, 5, doc("MU_CMD_DEPLOY_AV_ENGINE_REQUEST"), "1", "1", "no Group"),
            (1011, 5, doc("EN_CMD_SCAN_NOW_CONFIGURATION_REQUEST", other), "1", "1", "no group of the product"),
            (1101, 5, doc("MU_CMD_DEPLOY_AV_PATTERN_REQUEST", "<!DOCTYPE d [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"),
             "1", "1", "a document with an outside entity"),
        ]
        for i, (type_, sec, body, rtype, rsec, what) in enumerate(refusals):
            mark = len(agent.calls())
            # A tracking id the product would log, were the command handed on.
            body = body.replace("</MSG>", p("ELF_TrackingID", "R%d" % i) + "</MSG>")
            r = s.send(type_, sec, body)
            check(r.get("type") == rtype and r.get("sec") == rsec and r.get("document") == "",
                  "%s: answered with type %s: %s" % (what, rtype, r))
            names = [l.split("(")[0] for l in s.calls_since(mark)]
            check(not any(n.startswith("EN_update") or n.startswith("EN_set") for n in names),
                  "%s: nothing reached the adapter: %s" % (what, names))

        if REAL:
            check(not wait_for(lambda: [i for i in range(len(refusals)) if s.tracked("R%d" % i)], 2),
                  "refusals: nothing reached the product")

        # The data commands: length-prefixed blocks with raw fields after the texts.
        def seen(call, timeout=5):
            return REAL or wait_for(lambda: call(s.calls_since(mark)), timeout)

        mark = len(agent.calls())
        r = s.send(2105, 0, block(PRODUCT, "src", "<req/>", "DATA-1"), raw=True)
        rest = bytes.fromhex(r.get("rest", ""))
        if REAL:
            # The product's configuration image, framed by its length and the end byte.
            n = struct.unpack(">I", rest[7:11])[0] if len(rest) >= 11 else 0
            image = rest[:7] == b"DATA-1\0" and n > 1000 and len(rest) == 11 + n + 1 and rest[-1] == 0
        else:
            image = rest == b"DATA-1\0" + struct.pack(">I", 12) + b"config-image\0"
        check(r.get("type") == "2106" and r.get("sec") == "0" and r.get("document") == "" and image,
              "get data: 2106 with the data id, the blob and its end byte: %s" % r.get("rest", "")[:80])
        check(seen(lambda c: 'EN_getData_Request("DATA-1") = 0' in c and "EN_freeBuf(buffer) = 0" in c),
              "get data: the adapter's blob read and freed")
        mark = len(agent.calls())
        r = s.send(2107, 0, block(PRODUCT, "src", "<set/>", "DATA-2") + struct.pack(">I", 4) + b"abcd", raw=True)
        rest = bytes.fromhex(r.get("rest", ""))
        check(r.get("type") == "2108" and "<MSG Type='SC_CMD_SET_DATA_REPLY'>" in r.get("document", "") and
              "Value='0'" in r.get("document", "") and rest == struct.pack(">i", 0),
              "set data: answered 2108 with ReturnCode 0: %s" % r)
        check(seen(lambda c: 'EN_setData_Request("DATA-2", 4, "abcd") = 0' in c), "set data: the blob handed to the adapter")
        mark = len(agent.calls())
        r = s.send(2107, 0, block(PRODUCT, "src", "<set/>", "DATA-3") + struct.pack(">I", 5) + b"abcd", raw=True)
        check(r.get("type") == "2108" and seen(lambda c: 'EN_setData_Request("", 0, null) = 0' in c),
              "set data with a blob length past the block: no blob taken")
        mark = len(agent.calls())
        r = s.send(2109, 0, doc("EN_CMD_GENERIC_COMMAND_REQUEST", p("x", "1")))
        check(r.get("type") == "2110" and r.get("document", "").startswith('<Document SrcType="%s"' % PRODUCT) and
              r.get("rest") == "00000000", "generic command: 2110 with the generic reply: %s" % r)
        check(seen(lambda c: any(l.startswith('EN_handleGenericCommand("<?xml') for l in c)),
              "generic command: the document handed to the adapter")
        for type_, rtype, keyword, call in ((2111, 2112, "SC_CMD_START_RED_ALERT_REPLY", "EN_startRedAlert(7, document) = 0"),
                                            (2113, 2114, "SC_CMD_STOP_RED_ALERT_REPLY", "EN_stopRedAlert(0, document) = 0")):
            mark = len(agent.calls())
            body = p("WaitingTime", "7") if type_ == 2111 else ""
            r = s.send(type_, 0, doc("EN_CMD_%s_RED_ALERT_REQUEST" % ("START" if type_ == 2111 else "STOP"), body))
            check(r.get("type") == str(rtype) and "<MSG Type='%s'>" % keyword in r.get("document", "") and
                  r.get("rest") == "00000000", "%d: answered %d: %s" % (type_, rtype, r))
            check(seen(lambda c: call in c), "%d: %s" % (type_, call))
        r = s.send(2105, 5, block(PRODUCT, "src", "<req/>", "DATA-1"), raw=True)
        check(r.get("type") == "8" and r.get("sec") == "0" and r.get("document") == "<req/>" and
              r.get("rest") == b"DATA-1\0".hex(), "get data with security 5: type 8 with the request: %s" % r)
        big = b"x" * (0x100000 + 16)
        mark = len(agent.calls())
        r = s.send(2107, 0, block(PRODUCT, "src", "<set/>", "DATA-4") + struct.pack(">I", len(big)) + big, raw=True)
        check(r.get("type") == "2108" and seen(lambda c: 'EN_setData_Request("", 0, null) = 0' in c, 10),
              "set data over 1 MiB: answered, no blob handed on: %s" % {k: v for k, v in r.items() if k != "document"})

        # Notices and requests of the DM kind.
        n667 = len(dm_seen(fx, {"667"}))
        mark = len(agent.calls())
        r = s.send(677, 2, b"", raw=True)
        check(r.get("type") == "678" and r.get("sec") == "2", "entity status request: 678: %s" % r)
        check(wait_for(lambda: (REAL or "EN_entityStatuChanged() = 1" in s.calls_since(mark)) and
                       len(dm_seen(fx, {"667"})) > n667, 5), "entity status request: the adapter asked, 667 sent")
        mark = len(agent.calls())
        n667 = len(dm_seen(fx, {"667"}))
        r = s.send(677, 2, b"", raw=True, version=2, wait=4)
        check(not r and "EN_entityStatuChanged() = 1" not in s.calls_since(mark) and len(dm_seen(fx, {"667"})) == n667,
              "entity status request of version 2: no reply, the adapter not asked: %s" % r)
        r = s.send(6007, 5, doc("EN_CMD_GLT_CLEAN_RESULT_REQUEST"))
        check(r.get("type") == "6008" and "Service not provided" in r.get("document", ""),
              "GLT clean result without a handler: Service not provided: %s" % r)

        # Uploads: the reply first, then the file through the daemon and a tracking log.
        r = s.send(1211, 0, doc("EN_CMD_GET_PRODUCT_PROFILE_REQUEST", p("ELF_TrackingID", "T9")))
        check(r.get("type") == "1212" and r.get("sec") == "0" and
              "<MSG Type='SC_CMD_GET_PRODUCT_PROFILE_REPLY'>" in r.get("document", ""), "profile: 1212: %s" % r)
        got = wait_for(lambda: [l for l in peer_lines(fx, "351") if l["type"] == "2501"], 30)
        check(bool(got) and open(got[0]["copy"], "rb").read() == b"PK-profile",
              "profile: ProductUI.zip carried to the server: %s" % got)
        track = wait_for(lambda: [l for l in peer_lines(fx, "log") if "T9" in l["document"]], 20)
        check(bool(track) and "CTS_Success" in track[0]["document"] and
              "EN_CMD_GET_PRODUCT_PROFILE_REQUEST" in track[0]["document"], "profile: tracking log: %s" % track)
        r = s.send(1053, 5, doc("MU_CMD_GET_DEBUG_LOG_REQUEST", p("ELF_TrackingID", "T10") + p("Duration", "1")))
        check(r.get("type") == "1054" and r.get("sec") == "5", "debug log: 1054: %s" % r)
        got = wait_for(lambda: [l for l in peer_lines(fx, "351") if l["type"] == "2503"], 30)
        check(bool(got) and "dealGetDebugFileRequest" in open(got[0]["copy"], errors="replace").read(),
              "debug log: the agent's log carried to the server: %s" % got)
        check(wait_for(lambda: "file sent success" in agent.log(), 10), "the daemon's 352 for the sent file logged")
        r = s.send(1211, 5, doc("EN_CMD_GET_PRODUCT_PROFILE_REQUEST"))
        check(r.get("type") == "8", "profile with security 5: type 8: %s" % r)

        # Debug switches: off silences the log, on brings it back.
        r = s.send(6, 2, b"", raw=True)
        check(r.get("type") == "7", "debug off: 7: %s" % r)
        size = os.path.getsize(agent.log_file)
        s.send(1002, 1, doc("X"))
        check(os.path.getsize(agent.log_file) == size, "debug off: nothing more is logged")
        r = s.send(4, 2, b"", raw=True)
        check(r.get("type") == "5", "debug on: 5: %s" % r)
        s.send(1002, 1, doc("X"))
        check(os.path.getsize(agent.log_file) > size, "debug on: the log writes again")
        check(agent.stop() == 0, "agent stopped")
    finally:
        if agent and agent.proc and agent.proc.poll() is None:
            agent.proc.kill()
        fx.stop()


if __name__ == "__main__":
    main()
