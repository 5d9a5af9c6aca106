"""The service-component and management-server roles end to end through
hxl, fake_dm and mgmt_peer: attach and detach, a request to a component
found by name, the management-server token and its tests, a second
declarer, a command from mgmt_peer and a file to it."""
import os
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))
from connect_test import check, failures  # noqa: E402
from msg_test import Peer  # noqa: E402
from relayfixture import RelayFixture, quoted  # noqa: E402

BIN = os.environ["KIVO_BIN"]


def agent_payload(doc):
    texts = b"PRODUCT\0" + b"SRC-1\0" + doc.encode() + b"\0"
    return (struct.pack(">I", 4 + len(texts)) + texts).hex()


def wait_for(fx, trace, tag, count=1):
    for _ in range(200):
        got = [fx.fields(l) for l in fx.trace(trace) if l.split("\t")[0] == tag]
        if len(got) >= count:
            return got
        time.sleep(0.05)
    return [fx.fields(l) for l in fx.trace(trace) if l.split("\t")[0] == tag]


def main():
    fx = RelayFixture(BIN, extra_cfg="HXL_LogMsg=1\nHXL_LogMsg_Begin=100\nHXL_LogMsg_End=140\n")
    p = None
    tmp = tempfile.mkdtemp(prefix="roles.", dir=os.environ.get("TMPDIR"))
    try:
        fx.start_fake_dm()
        recv = os.path.join(tmp, "recv")
        os.mkdir(recv)
        mp = fx.start_mgmt_peer(["1501 0", "1703 -3 once"], recv=recv)
        ready = fx.fields(fx.trace("mgmt_peer.trace")[0])[1]
        pl_token = "010609-00002-0000002" + fx.host_id
        check(ready["token"] == pl_token and ready["attach"] == "0" and ready["result"] == "0",
              "mgmt_peer is the PL and attached: %s" % ready)

        p = Peer()
        r = p.cmd("plcheck %s" % pl_token)
        check(r["rc"] == "0" and r["pl"] == "1" and r["localrc"] == "-104", "token tests unconnected: %s" % r)
        p.cmd("connect localhost %d" % fx.inner)
        r = p.cmd("declare_pl")
        check(r["rc"] == "0" and r["result"] == "-1" and r["pl"] == "0", "a second PL: -1 (%s)" % r)
        r = p.cmd("pltoken LOCALHOST")
        check(r["rc"] == "0" and r["token"] == pl_token, "PL token of LOCALHOST: %s" % r)
        r = p.cmd("plcheck %s" % ("010609000007000000" + "01" + "10.0.0.1:4000"))
        check(r["pl"] == "0" and r["local"] == "0", "another host's plain token: %s" % r)
        check(p.cmd("plcheck %s" % pl_token)["local"] == "1", "the own host's PL token is local")

        # Attach and detach.
        r = p.cmd("detach SVC1 5")
        check(r["rc"] == "-126", "detach unattached: %s" % r)
        r = p.cmd("attach SVC1 3 5")
        check(r["rc"] == "0" and r["result"] == "-507" and r["sc"] == "0", "attach type 3: 0 with -507 (%s)" % r)
        r = p.cmd("attach SVC1 2 5")
        check(r["rc"] == "0" and r["result"] == "0" and r["sc"] == "1", "attach: %s" % r)
        n228 = len([l for l in fx.trace() if l.startswith("228")])
        r = p.cmd("attach SVC1 2 5")
        check(r["rc"] == "-128" and len([l for l in fx.trace() if l.startswith("228")]) == n228,
              "second attach: -128, nothing sent (%s)" % r)

        # Requests to a component by name.
        for line in ("aprequest localhost SVC9 1000 0 1 5 -", "aprequest localhost SVC9 1000 6 1 5 -",
                     "aprequest localhost SVC9 1000 1 6 5 -"):
            check(p.cmd(line)["rc"] == "-101", "%s: -101" % line)
        r = p.cmd("aprequest localhost SVC9 1000 1 1 5 -")
        check(r["rc"] == "-521", "unknown component: the DM's code (%s)" % r)
        doc = "<?xml version='1.0'?><Document SrcID='SRC-1'><MSG Type='SC_LOG_EVENT_REQUEST'/></Document>"
        r = p.cmd("aprequest localhost SLF_PRODUCT_QUAV 1501 1 5 10 %s" % agent_payload(doc))
        reply = bytes.fromhex(r["payload"]) if r["payload"] != "-" else b""
        check(r["rc"] == "0" and r["type"] == "1502" and r["sec"] == "5" and
              b"<P Name='ReturnCode' Value='0'/>" in reply and b"MU_LOG_EVENT_REPLY" in reply,
              "a log to the management server found by name is answered: %s" % r)
        logs = wait_for(fx, "mgmt_peer.trace", "log")
        check(logs and logs[0][1]["document"] == doc and logs[0][1]["product"] == "PRODUCT" and
              logs[0][1]["srcid"] == "SRC-1", "mgmt_peer traced the log: %s" % logs)
        r = p.cmd("aprequest localhost SLF_PRODUCT_QUAV 1703 1 3 10 %s" % agent_payload(doc))
        check(b"Value='-3'" in bytes.fromhex(r["payload"]), "the scripted ReturnCode: %s" % r)

        # A command from mgmt_peer to the program it learned from the first log.
        cmd = os.path.join(tmp, "cmd.xml")
        with open(cmd, "w") as f:
            f.write("<Document><MSG Type='SC_CMD'/></Document>")
        mp.stdin.write(b"send 2001 1 %s\n" % quoted(cmd).encode())
        mp.stdin.flush()
        r = p.cmd("recv 10")
        check(r["type"] == "2001" and b"<MSG Type='SC_CMD'/>" in bytes.fromhex(r["payload"]),
              "the command arrives: %s" % r)
        p.cmd("reply pub %s 2002 1 1 %s" % (r["slot"], agent_payload("<Document><MSG Type='R'/></Document>")))
        got = wait_for(fx, "mgmt_peer.trace", "reply")
        check(got and got[0][1]["rc"] == "0" and got[0][1]["type"] == "2002" and
              got[0][1]["document"] == "<Document><MSG Type='R'/></Document>", "mgmt_peer traced the reply: %s" % got)

        # A file to the management server.
        path = os.path.join(tmp, "profile.dat")
        data = os.urandom(200000)
        with open(path, "wb") as f:
            f.write(data)
        check(p.cmd("sendfile %s %s 1600 2 beef" % (pl_token, quoted(path)))["rc"] == "0", "sendfile to mgmt_peer")
        got = wait_for(fx, "mgmt_peer.trace", "351")
        copy = got[0][1]["copy"] if got else ""
        check(got and os.path.isfile(copy) and open(copy, "rb").read() == data and got[0][1]["type"] == "1600" and
              got[0][1]["ver"] == "3" and got[0][1]["block"] == "2", "mgmt_peer got 351 with the copy: %s" % got)
        r = p.cmd("recv 10")
        check(r["type"] == "352" and r["payload"].startswith("00000000"), "the sender's 352: %s" % r)

        r = p.cmd("detach SVC1 5")
        check(r["rc"] == "0" and r["result"] == "0" and r["sc"] == "0", "detach: %s" % r)
        log = ""
        for n in os.listdir(fx.dir):
            if "HXL_msg" in n:
                log += open(os.path.join(fx.dir, n), errors="replace").read()
        check(log.count("Recv (107,") == 2 and "Recv (109," in log,
              "hxl was told of two attaches (mgmt_peer's, the accepted one) and the detach")

        # The daemon's end ends mgmt_peer (its senders still waiting for commands).
        fx.kill(fx.hxl)
        try:
            rc = mp.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0 and wait_for(fx, "mgmt_peer.trace", "broken"), "mgmt_peer ends with the daemon (%r)" % rc)
    finally:
        if p:
            p.close("roles")
        fx.stop()
        subprocess.call(["rm", "-rf", tmp])
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
