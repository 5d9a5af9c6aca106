"""The entity role end to end: a program logs on at its own host's DM
(fake_dm) through a real hxl, sets its heartbeat mode and logs off; fake_dm
refuses a second DM, answers by its script and traces what it was sent."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))
from connect_test import check, failures  # noqa: E402
from msg_test import Peer  # noqa: E402
from relayfixture import RelayFixture  # noqa: E402

BIN = os.environ["KIVO_BIN"]


def main():
    fx = RelayFixture(BIN, extra_cfg="HXL_LogMsg=1\nHXL_LogMsg_Begin=100\nHXL_LogMsg_End=140\n")
    p = None
    try:
        fx.start_fake_dm(["224 -7 once"])
        second = fx.start([os.path.join(BIN, "fake_dm"), "--trace", fx.path("second.trace")])
        check(second.wait(timeout=30) == 1, "a second fake_dm is refused and ends with 1")

        p = Peer()
        r = p.cmd("connect localhost %d" % fx.inner)
        check(r["rc"] == "0", "connected: %s" % r)
        guid = list(p.cmd("guid own"))[1]
        r = p.cmd("reg %s 30" % fx.host_id)
        check(r["rc"] == "0" and r["result"] == "0" and r["cert"] == "CERT-" + guid, "registration: %s" % r)
        r = p.cmd("logon %s CERT-A 10" % fx.host_id)
        check(r["rc"] == "0" and r["result"] == "-7" and r["data"] == "-", "scripted refusal of the logon: %s" % r)
        r = p.cmd("logon %s CERT-A 10" % fx.host_id)
        check(r["rc"] == "0" and r["result"] == "0" and r["data"] != "-", "logon through hxl: %s" % r)
        rec = p.cmd("records")
        check(rec["count"] == "1" and rec["hb"] == "1/60" and rec["r0"].startswith(fx.host_id + ",-,1,0,1,CERT-A"),
              "the record of the own host: %s" % rec)
        r = p.cmd("hbmode 1 0")
        check(r["rc"] == "0" and r["result"] == "0", "heartbeat mode 1 accepted by hxl: %s" % r)
        r = p.cmd("logoff %s CERT-A 10" % fx.host_id)
        check(r["rc"] == "0" and r["result"] == "0" and p.cmd("records")["hb"] == "0/0", "logoff: %s" % r)
        r = p.cmd("mgmt %s 5" % fx.host_id)
        check(r["rc"] == "0" and r["count"] == "0", "management-system list from fake_dm: %s" % r)

        # The daemon's own traffic with its DM (heartbeats) may come between.
        seen = [fx.fields(l) for l in fx.trace() if l.split("\t")[0] in ("201", "220", "224", "226", "232")]
        check([t for t, _ in seen] == ["201", "220", "224", "224", "226", "232"],
              "fake_dm saw 201, 220, 224, 224, 226, 232: %s" % seen)
        check(all(f.get("guid") == guid for t, f in seen[1:5]) and seen[3][1]["certificate_len"] == "6",
              "fake_dm traced the GUID and only the certificate's length: %s" % seen)
        # The daemon's message log: each notice of the entity answered.
        def answered():
            log = ""
            for root, _, files in os.walk(fx.dir):
                for n in files:
                    if "HXL_msg" in n:
                        with open(os.path.join(root, n), errors="replace") as f:
                            log += f.read()
            return [t for t in (111, 130, 114, 127, 116)
                    if "Recv (%d," % t in log and "Send (%d," % (t + 1) in log]
        for _ in range(50):
            if answered() == [111, 130, 114, 127, 116]:
                break
            time.sleep(0.1)
        check(answered() == [111, 130, 114, 127, 116], "hxl's message log: 111, 130, 114, 127, 116 answered (%s)"
              % answered())
    finally:
        if p:
            p.close("e2e")
        fx.stop()
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
