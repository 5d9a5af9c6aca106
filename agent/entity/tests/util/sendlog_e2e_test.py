"""Log sending through a real hxl, fake_dm and a scripted management server
(logpeer): the request payload, the reply checks (return code, reply type,
security level by the entity's maximum), the source id cut, an unknown
product, a stale server token re-queried twice, secrets masked in the log,
and eight threads sending while the token is queried again."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "relay", "client", "tests", "peers"))
from relayfixture import RelayFixture  # noqa: E402

BIN = os.environ["KIVO_BIN"]
PROBE = os.path.join(BIN, "entutil_probe")
failures = []
PRODUCT = "2"  # SLF_PRODUCT_BRISEL_LN


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def document(src_id="GUID-1", extra=""):
    return ("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='SLF_PRODUCT_BRISEL_LN' SrcID='%s' "
            "DstType='SLF_PRODUCT_QUAV' DstID='' Version='2.0'>\n<MSG Type='SC_LOG_STATUS_REQUEST'>\n"
            "<P Name='CLF_ComputerName' Value='host-a'/>\n%s</MSG>\n</Document>\n" % (src_id, extra))


class Server:
    """fake_dm and one logpeer with its script."""

    def __init__(self, script):
        self.fx = RelayFixture(BIN, timeout=30)
        self.fx.start_fake_dm()
        self.n = 0
        self.peer = self.start_peer(script)
        self.log = self.fx.path("entity.log")

    def start_peer(self, script):
        self.n += 1
        trace = self.fx.path("peer%d.trace" % self.n)
        with open(trace + ".script", "w") as f:
            f.write("\n".join(script) + "\n")
        p = self.fx.start([os.path.join(BIN, "logpeer"), str(self.fx.inner), self.fx.host_id, trace,
                           trace + ".script"])
        for _ in range(500):
            if os.path.exists(trace) and open(trace).read().startswith("ready\tattach=0\tdeclare=0"):
                break
            time.sleep(0.02)
        else:
            raise RuntimeError("logpeer not ready")
        self.trace_path = trace
        return p

    def requests(self):
        with open(self.trace_path) as f:
            return [RelayFixture.fields(l) for l in f.read().splitlines()[1:]]

    def queries(self):
        return len([l for l in self.fx.trace() if l.startswith("234")])

    def send(self, steps, timeout=90):
        steps = ["log", self.log, "connect", str(self.fx.inner), "dmhost", self.fx.host_id] + steps
        p = self.fx.start([PROBE] + steps, stdout=subprocess.PIPE)
        out, _ = p.communicate(timeout=timeout)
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
    s = Server(["1702 3 MU_LOG_STATUS_REPLY 0", "1702 3 MU_LOG_STATUS_REPLY 00", "1702 3 MU_LOG_STATUS_REPLY -",
                "1704 3 MU_LOG_VIRUS_REPLY 0", "1702 3 MU_LOG_EVENT_REPLY 0"])
    try:
        doc = document(extra="<P Name='EI_AuthPassword' Value='hunter2'/>\n")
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
        check(t == "1701" and f["sec"] == "3" and f["kw"] == "SLF_PRODUCT_BRISEL_LN" and f["srcid"] == "GUID-1" and
              int(f["size"]) == want and int(f["bytes"]) == want and int(f["doclen"]) == len(doc),
              "payload: %s %s, want size %d" % (t, f, want))
        check(req[5][1]["srcid"] == "S" * 127, "source id cut to 127: %d" % len(req[5][1]["srcid"]))
        log = s.logtext()
        check("server send error code [00]" in log and "return message type error" in log, "failures logged")
        check("hunter2" not in log and "Value='***'" in log, "password values masked in the log")
    finally:
        s.stop()

    # The reply's security level against the entity's maximum.
    cases = [  # maximum, kind, reply level, result
        ("3", "status", "5", 0), ("3", "event", "5", -2204), ("3", "event", "3", 0),
        ("5", "event", "2", 0), ("5", "status", "4", -2204), ("5", "status", "3", 0)]
    script = ["%s %s %s 0" % ({"status": 1702, "event": 1502}[k], lvl,
                               {"status": "MU_LOG_STATUS_REPLY", "event": "MU_LOG_EVENT_REPLY"}[k])
              for _, k, lvl, _ in cases]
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
    s = Server(["1702 3 MU_LOG_STATUS_REPLY 0"])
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

    # Eight senders while the server token is replaced again and again.
    s = Server(["1702 3 MU_LOG_STATUS_REPLY 0"])
    try:
        path = docfile(s, document())
        out = s.send(["logstorm", "8", "100", PRODUCT, path], timeout=110)
        check(out and out[0].startswith("logstorm rc=0 ") and " failed=0" in out[0], "concurrent sends: %s" % out)
    finally:
        s.stop()

    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
