"""The entity role end to end: a program logs on at its own host's DM
(fake_dm) through a real hxl, sets its heartbeat mode and logs off; fake_dm
refuses a second DM, answers by its script and traces what it was sent."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))
from connect_test import check, failures  # noqa: E402
from msg_test import Peer  # noqa: E402
from relayfixture import RelayFixture  # noqa: E402

BIN = os.environ["KIVO_BIN"]


def main():
    fx = RelayFixture(BIN)
    p = None
    try:
        fx.start_fake_dm(["224 -7 once"])
        second = fx.start([os.path.join(BIN, "fake_dm"), "--trace", fx.path("second.trace")])
        check(second.wait(timeout=30) == 1, "a second fake_dm is refused and ends with 1")

        p = Peer()
        r = p.cmd("connect localhost %d" % fx.inner)
        check(r["rc"] == "0", "connected: %s" % r)
        guid = list(p.cmd("guid own"))[1]
        r = p.cmd("logon %s CERT-A 10" % fx.host_id)
        check(r["rc"] == "0" and r["result"] == "-7" and r["data"] == "-", "scripted refusal of the logon: %s" % r)
        r = p.cmd("logon %s CERT-A 10" % fx.host_id)
        check(r["rc"] == "0" and r["result"] == "0" and r["data"] != "-", "logon through hxl: %s" % r)
        rec = p.cmd("records")
        check(rec["count"] == "1" and rec["hb"] == "1/60" and rec["r0"].startswith(fx.host_id + ",-,1,0,1,CERT-A"),
              "the record of the own host: %s" % rec)
        p.cmd("hbmode 1 0")
        r = p.cmd("logoff %s CERT-A 10" % fx.host_id)
        check(r["rc"] == "0" and r["result"] == "0" and p.cmd("records")["hb"] == "0/0", "logoff: %s" % r)
        r = p.cmd("mgmt %s 5" % fx.host_id)
        check(r["rc"] == "0" and r["count"] == "0", "management-system list from fake_dm: %s" % r)

        seen = [fx.fields(l) for l in fx.trace() if not l.startswith("ready")]
        check([t for t, _ in seen] == ["224", "224", "226", "232"], "fake_dm saw 224, 224, 226, 232: %s" % seen)
        check(all(f.get("guid") == guid for t, f in seen[:3]) and seen[1][1]["certificate_len"] == "6",
              "fake_dm traced the GUID and only the certificate's length: %s" % seen)
    finally:
        if p:
            p.close("e2e")
        fx.stop()
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
