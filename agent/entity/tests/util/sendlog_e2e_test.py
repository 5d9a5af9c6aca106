"""Log sending through a real hxl, fake_dm and a scripted management server
(mgmt_peer): the request payload, the reply checks (return code, reply type,
security level by the entity's maximum), the source id cut, an unknown
product, a stale server token re-queried twice, secrets masked in the log,
a log held back in the off hours, and eight threads sending while the
token is queried again 1,000 times."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entprobe import BIN, PROBE, RelayFixture, check, failures, finish  # noqa: E402
PRODUCT = "2"  # SLF_PRODUCT_BRISEL_LN


def document(src_id="GUID-1", extra=""):
    return ("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='SLF_PRODUCT_BRISEL_LN' SrcID='%s' "
            "DstType='SLF_PRODUCT_QUAV' DstID='' Version='2.0'>\n<MSG Type='SC_LOG_STATUS_REQUEST'>\n"
            "<P Name='CLF_ComputerName' Value='host-a'/>\n%s</MSG>\n</Document>\n" % (src_id, extra))


class Server:
    """fake_dm and mgmt_peer with its script."""

    def __init__(self, script, dm_script=None, dm_env=None):
        self.fx = RelayFixture(BIN, timeout=30, limit=280)
        saved = self.fx.env
        self.fx.env = dict(saved, **(dm_env or {}))
        try:
            self.fx.start_fake_dm(dm_script)
        finally:
            self.fx.env = saved
        self.peer = self.fx.start_mgmt_peer(script)
        ready = RelayFixture.fields(self.fx.trace("mgmt_peer.trace")[0])[1]
        if ready.get("attach") != "0" or ready.get("result") != "0":
            raise RuntimeError("mgmt_peer not attached: %s" % ready)
        self.log = self.fx.path("entity.log")

    def requests(self):
        """The logs mgmt_peer was sent: (type, fields), the document whole."""
        out = []
        for line in self.fx.trace("mgmt_peer.trace"):
            tag, f = RelayFixture.fields(line)
            if tag == "log":
                f["document"] = f["document"].replace("\\n", "\n").replace("\\t", "\t")
                out.append((f["type"], f))
        return out

    def queries(self):
        return len([l for l in self.fx.trace() if l.startswith("234")])

    def send(self, steps, timeout=90):
        steps = ["log", self.log, "connect", str(self.fx.inner), "dmhost", self.fx.host_id] + steps
        p = self.fx.start([PROBE] + steps, stdout=subprocess.PIPE)
        out, err = p.communicate(timeout=timeout)
        # A sanitizer's report ends the probe with another status.
        check(p.returncode == 0, "probe %s ended with %d: %s" % (steps[6:8], p.returncode, err.decode()[-800:]))
        return [l for l in out.decode().splitlines() if l.startswith(("sendlog", "logstorm", "request", "sl_"))]

    def logtext(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        self.fx.stop()


def rcs(lines):
    return [int(l.split("rc=")[1].split()[0]) for l in lines]


def docfile(s, text, name="doc.xml"):
    path = s.fx.path(name)
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    s = Server(["1701 0 once", "1701 0 once code=00", "1701 0 once code=-", "1701 0 once reply=1704",
                "1701 0 once msg=MU_LOG_EVENT_REPLY"])
    try:
        # A '>' inside a value and blanks around '=' are plain XML; the
        # entity's own writer leaves '>' in attribute values as it is.
        doc = document(extra="<P Name='EI_AuthPassword' Value='hunter2'/>\n"
                             "<P Name=\"EI_ProxyPassword\" Value=\"hun>ter3\"/>\n"
                             "<P Name = 'EI_SmtpPassword' Value = 'hunter4'/>\n")
        path = docfile(s, doc)
        big = docfile(s, document(src_id="S" * 200), "big.xml")
        out = s.send(["sendlog", "status", PRODUCT, path] * 5 + ["sendlog", "status", "99999", path,
                                                                 "sendlog", "status", PRODUCT, big])
        r = rcs(out)
        check(r[:5] == [0, -2204, 0, -2204, -2204], "return code 0, 00, none, wrong reply type, wrong MSG: %s" % r)
        check(r[5] == -1, "a product without keyword: -1")
        req = s.requests()
        check(len(req) == 6, "the unknown product sent nothing: %d requests" % len(req))
        t, f = req[0]
        want = 4 + len("SLF_PRODUCT_BRISEL_LN") + 1 + len("GUID-1") + 1 + len(doc) + 1
        check(t == "1701" and f["sec"] == "3" and f["product"] == "SLF_PRODUCT_BRISEL_LN" and
              f["srcid"] == "GUID-1" and int(f["size"]) == want and int(f["bytes"]) == want and f["document"] == doc,
              "payload: %s %s, want size %d" % (t, f, want))
        check(req[5][1]["srcid"] == "S" * 127, "source id cut to 127: %d" % len(req[5][1]["srcid"]))
        log = s.logtext()
        check("server send error code [00]" in log and "return message type error" in log, "failures logged")
        check("hunter" not in log and "ter3" not in log and "Value='***'" in log and 'Value="***"' in log,
              "password values masked in the log: %s" % [l for l in log.splitlines() if "hunter" in l or "ter3" in l])
    finally:
        s.stop()

    # The reply's security level against the entity's maximum.
    cases = [  # maximum, kind, reply level, result
        ("3", "status", "5", 0), ("3", "event", "5", -2204), ("3", "event", "3", 0),
        ("5", "event", "2", 0), ("5", "status", "4", -2204), ("5", "status", "3", 0)]
    script = ["%d 0 once sec=%s" % ({"status": 1701, "event": 1501}[k], lvl) for _, k, lvl, _ in cases]
    s = Server(script)
    try:
        path = docfile(s, document())
        steps = []
        for mx, k, _, _ in cases:
            steps += ["maxsec", mx, "sendlog", k, PRODUCT, path]
        r = rcs(s.send(steps))
        check(r == [c[3] for c in cases], "reply levels by maximum: %s" % r)
    finally:
        s.stop()

    # The server's client has gone: two re-queries, both giving its stale token.
    s = Server([])
    try:
        s.fx.kill(s.peer)
        s.peer.wait()
        time.sleep(0.5)
        path = docfile(s, document())
        before = s.queries()
        r = rcs(s.send(["sendlog", "status", PRODUCT, path]))
        check(r == [-2204] and s.queries() - before == 3 and "return message type error" in s.logtext(),
              "stale destination twice: %s, %d queries" % (r, s.queries() - before))
        before = s.queries()
        out = s.send(["request", "1701"])
        check(out and out[0].startswith("request rc=-127") and s.queries() - before == 3,
              "a request to a stale destination twice, good re-queries: %s, %d queries" % (out, s.queries() - before))
    finally:
        s.stop()

    # Logged on in the management host's off hours (a window around now):
    # the log is held back at the source.
    t = time.localtime()
    m = t.tm_hour * 60 + t.tm_min
    s = Server([], dm_env={"FAKE_DM_WORKHOURS": "%d %d 0 0 0 0" % ((m - 20) % 1440, (m + 20) % 1440)})
    try:
        p = s.fx.start([PROBE, "guid"], stdout=subprocess.PIPE)
        guid = p.communicate(timeout=30)[0].decode().split("text=")[1].strip()
        ecfg = docfile(s, "DM_Activate=dm-login\nENTITY_guid=%s\n" % guid, "Entity.cfg")
        path = docfile(s, document(src_id=guid))
        # The server token is cached before the logon brings the off hours.
        out = s.send(["cfg", ecfg, "initial", "query", "register", "https://h/", "admin", "pw", "2.1", PRODUCT, "3.0",
                      str(0x656e0000), "SN-1", "2026-01-01 10:00:00", "sendlog", "status", PRODUCT, path])
        check(rcs(out) == [-109] and not s.requests() and
              "Entity in offhour, cannot send any log out" in s.logtext(),
              "off hours: -109, nothing sent, logged: %s %s" % (out, s.requests()))
    finally:
        s.stop()

    # Eight senders while the server token is replaced again and again.
    s = Server([])
    try:
        path = docfile(s, document())
        out = s.send(["logstorm", "8", "1000", PRODUCT, path], timeout=250)
        check(out and out[0].startswith("logstorm rc=0 ") and " failed=0" in out[0], "concurrent sends: %s" % out)
    finally:
        s.stop()

    finish()


if __name__ == "__main__":
    main()
