"""The agent program end to end through a real hxl, fake_dm and mgmt_peer:
the first start registers and logs on, a restart only logs on, an unknown
message type is answered as unknown, the stop file logs off and ends the
agent in order. With --real on the product adapter the program links, a
stand-in server with its mail task running: what the recorder's trace shows
is read from the adapter's log lines and the peers instead."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentfixture import (Agent, LOGIN, check, dm_seen, finish, fixture, hex_guid, peer_lines,  # noqa: E402
                          peer_name, wait_for, RelayFixture)

# The second run: the product adapter the program links instead of the recorder.
REAL = "--real" in sys.argv[1:]


def daemon_log(fx):
    text = ""
    for root, _, files in os.walk(fx.dir):
        for n in files:
            p = os.path.join(root, n)
            if n.endswith(".log") or "HXL" in n:
                try:
                    with open(p, errors="replace") as f:
                        text += f.read()
                except OSError:
                    pass
    return text


def status_logs(fx):
    return [l for l in peer_lines(fx, "log") if l["type"] == "1701"]


def first_start_and_stop():
    fx = fixture()
    try:
        peer = fx.start_mgmt_peer()
        a = Agent(fx, real=REAL)
        a.start()
        got = wait_for(lambda: status_logs(fx), 60)
        check(bool(got), "mgmt_peer got the status log")
        e = a.entity()
        guid = e.get("ENTITY_guid", "")
        # The recorder's product is 3.0; the installed one says its version in its log.
        version = "3.0"
        if REAL:
            info = [l for l in a.log().splitlines() if "ProductVersion=" in l]
            version = info[0].split("ProductVersion=")[1].split(",")[0] if info else "?"
        check(len(guid) == 36 and e.get("ENTITY_certificate") == "CERT-" + hex_guid(guid) and
              e.get("PRODUCT_VER") == version and e.get("PRODUCT_LANGUAGE", "") != "" and
              e.get("PRODUCT_MENU_VER") == "2.1" and e.get("ENTITY_pid") == str(a.proc.pid),
              "Entity.cfg after the first start: %s" % e)
        reg = dm_seen(fx, {"220"})
        check(len(reg) == 1 and reg[0][1]["login"] == LOGIN and reg[0][1]["password_len"] == "0" and
              reg[0][1]["guid"] == hex_guid(guid), "fake_dm got 220 with the opened login: %s" % reg)
        check(len(dm_seen(fx, {"224"})) == 1, "fake_dm got 224")
        st = wait_for(lambda: dm_seen(fx, {"667"}), 20)
        check(len(st) == 1 and st[0][1].get("status") == "100", "fake_dm got 667 with status 100: %s" % st)
        check(wait_for(lambda: "hb mode = 1, hb_interval = 0" in daemon_log(fx), 10),
              "the daemon got heartbeat mode 1, interval 0")
        # One status log from the registration, one after the product is initialised.
        if REAL:
            check(wait_for(lambda: a.log().count("After SendForceStatusLog(...)") == 2, 20),
                  "two forced status logs asked for")
            log = a.log()
            order = ["Primary Notes API initilization succeed", "[After product api:EN_getStatusInfo]",
                     "Product Library successfully started", "[After product api:EN_initialProduct]"]
            pos = [log.find(n) for n in order] + [log.rfind("After SendForceStatusLog(...)")]
            check(-1 not in pos and pos == sorted(pos), "attach, status info, workers after the logon, initial, "
                  "status log: %s" % pos)
            doc = status_logs(fx)[-1].get("document", "")
            check(("SrcID=\"%s\"" % guid) in doc and version in doc, "the status log is the entity's: %s" % doc[:300])
        else:
            check(wait_for(lambda: a.calls().count("EN_generateStatusLog(1) = 0") == 2, 20),
                  "two forced status logs sent: %s" % a.calls())
            names = [l.split("(")[0] for l in a.names()]
            want = ["EN_processAttach", "EN_getStatusInfo", "EN_getCurrentMenuVersion"]
            check(names[:3] == want, "attach, then the status info: %s" % names[:6])
            order = ["EN_processAttach", "EN_getStatusInfo", "EN_processAttachAfterLogon", "EN_initialProduct",
                     "EN_generateStatusLog"]
            pos = [names.index(n) if n in names else -1 for n in order[:-1]] + \
                [len(names) - 1 - names[::-1].index(order[-1])]
            check(-1 not in pos and pos == sorted(pos), "attach, status info, attach after logon, initial, status "
                  "log: %s" % names)
        check(LOGIN not in a.log() and "CERT-" not in a.log(), "neither login nor certificate in the debug log")
        check(oct(os.stat(os.path.join(a.dir, "EN_Status.run")).st_mode & 0o777) == "0o600", "lock file 0600")

        # A reply type nobody handles is answered as unknown.
        doc = fx.path("any.xml")
        with open(doc, "w") as f:
            f.write("<Document><MSG Type='X'/></Document>")
        peer.stdin.write(("send 1002 1 %s\n" % peer_name(fx, doc)).encode())
        peer.stdin.flush()
        r = wait_for(lambda: [l for l in peer_lines(fx, "reply") if l["request"] == "1002"], 20)
        check(len(r) == 1 and r[0]["rc"] == "0" and r[0]["type"] == "1" and r[0]["sec"] == "1",
              "type 1002 answered with type 1, security 1: %s" % r)

        before, logged = len(a.calls()), len(a.log())
        rc = a.stop()
        check(rc == 0, "the stop file ends the agent with 0: %s" % rc)
        check(not a.exists("EN_Status.run") and not a.exists("STOP_Entity.cmd"), "lock and stop file removed")
        if REAL:
            log = a.log()[logged:]
            check("EN_stopProduct" not in log, "no EN_stopProduct on the stop path")
            first, then = log.find("Product Library successfully terminated"), log.find("Primary Notes API termination "
                                                                                        "succeed")
            check(-1 < first < then, "workers stopped before the logoff, then the Notes session closed")
        else:
            tail = [l.split("(")[0] for l in a.calls()[before:] if not l.startswith("EN_getProductServiceStatus")]
            check("EN_stopProduct" not in tail, "no EN_stopProduct on the stop path: %s" % tail)
            check("EN_processDetachBeforeLogoff" in tail and "EN_processDetach" in tail and
                  tail.index("EN_processDetachBeforeLogoff") < tail.index("EN_processDetach"),
                  "detach before logoff, then detach: %s" % tail)
        off = dm_seen(fx, {"226"})
        check(len(off) == 1 and off[0][1]["guid"] == hex_guid(guid), "fake_dm got the logoff 226: %s" % off)
        check(all(f.get("status") != "101" for _, f in dm_seen(fx, {"667"})), "no status 101 on the stop path")
        log = daemon_log(fx)
        check("Recv (116," in log and "Recv (103," in log and log.index("Recv (116,") < log.index("Recv (103,"),
              "the daemon got 116 before 103")

        # Unchanged product: the restart only logs on.
        a.start()
        check(wait_for(lambda: len(dm_seen(fx, {"224"})) == 2, 60), "restart logged on again")
        check(len(dm_seen(fx, {"220"})) == 1 and a.entity().get("ENTITY_guid") == guid,
              "restart: no new registration, same GUID")
        if REAL:
            wait_for(lambda: "After SendForceStatusLog(...)" in a.log()[logged:], 20)
        else:
            wait_for(lambda: "EN_generateStatusLog(1) = 0" in a.calls()[before:], 20)
        check(a.stop() == 0, "second stop")
    finally:
        fx.stop()


def main():
    first_start_and_stop()
    finish()


if __name__ == "__main__":
    main()
