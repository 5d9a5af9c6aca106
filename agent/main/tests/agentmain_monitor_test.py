"""The agent program's command files, the product service's state, the
token refresh, the limit of messages in hand and the end after the daemon
dies, each case on a relay fixture of its own, the cases side by side. With
--real on the product adapter the program links: its service is the mail
task of a stand-in server, stopped and loaded again at the console; the
agent's log shows the calls the recorder's trace shows, and the limit of
messages in hand (the recorder holds them) is left out."""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentfixture import (Agent, BIN, RelayFixture, case_thread, check, dm_seen, finish, hxl_log,
                          peer_name, wait_for)  # noqa: E402

# The second run: the product adapter the program links instead of the recorder.
REAL = "--real" in sys.argv[1:]

LOGCFG = "HXL_LogInfo=1\nHXL_LogMsg=1\nHXL_LogMsg_Begin=100\nHXL_LogMsg_End=140\n"


def new_fixture(script=None, peer=False):
    fx = RelayFixture(BIN, limit=170, timeout=30, extra_cfg=LOGCFG)
    fx.start_fake_dm(script)
    # The product's log sender takes a failed status log for a reason to stop
    # the entity: it needs the management server.
    p = fx.start_mgmt_peer() if peer or REAL else None
    return fx, p


def kill(a):
    if a.proc and a.proc.poll() is None:
        os.kill(a.proc.pid, signal.SIGKILL)
        a.proc.wait()


def started(a, n=1):
    if a.real:
        ok = wait_for(lambda: a.log().count("[After product api:EN_initialProduct]") >= n, 60)
    else:
        ok = wait_for(lambda: a.calls().count("EN_initialProduct() = 1") >= n, 60)
    if not ok:
        print("     not started: " + a.state(), flush=True)
    return ok


def count(a, line):
    return a.calls().count(line)


def logged(a, line):
    return a.log().count(line)


def console(a, command):
    import subprocess
    subprocess.run([os.path.join(BIN, "domsim"), "console", "--data", a.data, command], stdout=subprocess.DEVNULL,
                   stderr=subprocess.STDOUT, timeout=60)


def monitor_settings():
    fx, _ = new_fixture()
    agents = []
    try:
        table = [("m0", "0", "0", "3", "8"), ("m5000", "5000", "30", "3", "8"), ("m60", "60", "5", "60", "5")]
        for name, delay, hours, _, _ in table:
            a = Agent(fx, name, cfg={"ENTITY_monitor_delay": delay, "ENTITY_retry_hour": hours}, real=REAL)
            agents.append(a)
            a.start()
        for a, (name, delay, hours, want_delay, want_hours) in zip(agents, table):
            ok = wait_for(lambda: a.entity().get("ENTITY_retry_hour") == want_hours and
                          a.entity().get("ENTITY_monitor_delay") == want_delay, 60)
            check(bool(ok), "monitor delay %s, retry hour %s: %s and %s written back (%s)" %
                  (delay, hours, want_delay, want_hours, {k: v for k, v in a.entity().items() if k.startswith("ENTITY_")}))
    finally:
        for a in agents:
            kill(a)
        fx.stop()


def command_files():
    fx, _ = new_fixture()
    # Passes 6 s apart, so a loaded machine cannot hide the pass between two.
    # On the product the agent's log tells how far it came: info and up.
    a = Agent(fx, cfg={"LOG_level": "1" if REAL else "2", "ENTITY_monitor_delay": "6"}, real=REAL)
    try:
        a.start()
        check(bool(started(a)), "command files: started")
        a.drop("LOG_DEBUG_Entity.cmd")
        a.drop("LOG_FATAL_Entity.cmd")
        ok = wait_for(lambda: not a.exists("LOG_DEBUG_Entity.cmd"), 15, 0.05)
        check(bool(ok) and a.exists("LOG_FATAL_Entity.cmd"), "the first pass takes only the debug file")
        check(bool(wait_for(lambda: not a.exists("LOG_FATAL_Entity.cmd"), 15)), "the next pass takes the fatal file")

        if REAL:
            a.drop("LOG_INFO_Entity.cmd")
            check(bool(wait_for(lambda: not a.exists("LOG_INFO_Entity.cmd"), 15)), "the info file is taken")
        n222 = len(dm_seen(fx, {"222"}))
        a.drop("UNREG_Entity.cmd")
        check(bool(wait_for(lambda: not a.exists("UNREG_Entity.cmd"), 15)), "the unregister file is taken")
        if REAL:
            # The product agrees to its unregistering; the agent stops it.
            check(wait_for(lambda: "start to unregister entity" in a.log() and
                           "[After product api:EN_stopProduct]" in a.log(), 10),
                  "unregister: the product agreed, then was stopped")
        else:
            tail = [l.split("(")[0] for l in a.names()]
            check("EN_unRegisterProduct" in tail and "EN_stopProduct" in tail and
                  tail.index("EN_unRegisterProduct") < tail.index("EN_stopProduct"),
                  "unregister: EN_unRegisterProduct, then EN_stopProduct: %s" % tail[-6:])
        check(wait_for(lambda: len(dm_seen(fx, {"222"})) - n222 == 2, 10), "unregister: two 222")
        time.sleep(4)
        check(a.proc.poll() is None, "the agent runs on after unregistering")

        unreg = count(a, "EN_unRegisterProduct() = 1")
        n222 = len(dm_seen(fx, {"222"}))
        a.drop("UNREG_Entity.cmd")
        rc = a.stop()
        check(rc == 0 and a.exists("UNREG_Entity.cmd") and count(a, "EN_unRegisterProduct() = 1") == unreg and
              len(dm_seen(fx, {"222"})) == n222,
              "stop and unregister files together: stopped, the unregister file stays (%s)" % rc)
    finally:
        kill(a)
        fx.stop()


def service_state():
    fx, _ = new_fixture(peer=True)
    a = Agent(fx, real=REAL)
    try:
        a.start()
        check(bool(started(a)), "service state: started")
        if REAL:
            # The service is the mail task: it quits and is loaded again.
            check(wait_for(lambda: logged(a, "After SendForceStatusLog(...)") >= 2, 20), "service state: status logs")
            console(a, "tell vxmscan quit")
        else:
            check(wait_for(lambda: count(a, "EN_generateStatusLog(1) = 0") >= 2, 20), "service state: status logs")
            a.control(["EN_getProductServiceStatus=-1"])
        ok = wait_for(lambda: [f for _, f in dm_seen(fx, {"667"}) if f.get("status") == "101"], 15 if REAL else 8)
        stopped = (logged(a, "[Before product api:EN_stopProduct]") if REAL else
                   count(a, "EN_stopProduct(0) = 0"))
        check(bool(ok) and "Product Service stopped" in a.log() and stopped == 1,
              "service down: logged, 667 with 101 within a pass, the product stopped")
        if REAL:
            logs = logged(a, "After SendForceStatusLog(...)")
            console(a, "load vxmscan")
        else:
            logs = count(a, "EN_generateStatusLog(1) = 0")
            a.control([])
        ok = wait_for(lambda: [f for _, f in dm_seen(fx, {"667"}) if f.get("status") == "100"][1:], 15 if REAL else 8)
        check(bool(ok), "service back: 667 with 100")
        if REAL:
            check(wait_for(lambda: logged(a, "[After product api:EN_initialProduct]") == 2 and
                           logged(a, "After SendForceStatusLog(...)") == logs + 1, 10),
                  "service back: the product initialised, a status log sent")
        else:
            check(wait_for(lambda: count(a, "EN_initialProduct() = 1") == 2 and
                           count(a, "EN_generateStatusLog(1) = 0") == logs + 1, 10),
                  "service back: the product initialised, a status log sent")
        check(a.stop() == 0, "service state: stopped")
    finally:
        kill(a)
        fx.stop()


def token_refresh(purged):
    # The DM answers every token query as for a purged entity, or, without
    # mgmt_peer, knows no component to give the token of.
    # On the product mgmt_peer runs (see new_fixture), and the log sender takes
    # a failed token query for a reason to stop the entity: the query of the
    # refresh fails, those of the status logs after the start (one or two) not.
    code = "-533" if purged else "-521"
    if REAL:
        script = ["234 0 once", "234 0 once", "234 %s once" % code]
    else:
        script = ["234 -533"] if purged else None
    fx, _ = new_fixture(script)
    what = "purged" if purged else "other failure"
    a = Agent(fx, cfg={"ENTITY_retry_hour": "1"}, real=REAL)
    try:
        a.start(extra_env={"AGENTMAIN_TEST_HOUR_SECONDS": "4"})
        check(bool(started(a)), "token refresh (%s): started" % what)
        ok = wait_for(lambda: len(dm_seen(fx, {"220"})) >= 2, 30)
        check(bool(ok), "token refresh (%s): registered again" % what)
        reconnected = "Recv (103," in hxl_log(fx)
        check(reconnected != purged, "token refresh (%s): %s" % (what, "no reconnection" if purged else "reconnected"))
        check(a.proc.poll() is None, "token refresh (%s): the agent runs on" % what)
    finally:
        kill(a)
        fx.stop()


def in_hand():
    """Two agents in two directories, each with 30 commands its adapter holds."""
    sides = []
    try:
        for name in ("h1", "h2"):
            fx, peer = new_fixture(peer=True)
            a = Agent(fx, name, control=["claim=3001", "block=EN_dealPrivateCommandMessage"])
            sides.append((fx, peer, a))
            a.start()
        for fx, peer, a in sides:
            check(bool(started(a)), "%s: started" % a.dir)
            check(wait_for(lambda: count(a, "EN_generateStatusLog(1) = 0") >= 2, 20), "status logs known the agent")
            doc = fx.path("private.xml")
            with open(doc, "w") as f:
                f.write("<Document><MSG Type='PRIVATE'/></Document>")
            peer.stdin.write(("send 3001 1 %s\n" % peer_name(fx, doc)).encode() * 30)
            peer.stdin.flush()

        def held(a):
            return [l for l in a.calls() if l.startswith("> EN_dealPrivateCommandMessage")]
        for fx, peer, a in sides:
            check(wait_for(lambda: len(held(a)) >= 25, 30), "25 commands inside the adapter")
        time.sleep(2)
        for fx, peer, a in sides:
            h = held(a)
            most = max(int(l.split("inside=")[1]) for l in h) if h else 0
            check(len(h) == 25 and most == 25, "%s: at most 25 at once, the 26th waits (%d, %d)" % (a.dir, len(h), most))
        for fx, peer, a in sides:
            a.control(["claim=3001"])
        for fx, peer, a in sides:
            check(wait_for(lambda: count(a, "EN_dealPrivateCommandMessage(3001) = -1") == 30, 30),
                  "all 30 handled once the adapter lets go")
        # The daemon dies: the agent stops the product and ends in order.
        fx, peer, a = sides[0]
        RelayFixture.kill(fx.procs[0])
        rc = a.wait_exit(40)
        log = a.log()
        check(rc == 0 and "MR_receive() error" in log and "entity abort execution" in log and
              "EN_stopProduct(0) = 0" in a.calls() and not a.exists("EN_Status.run"),
              "daemon killed: receive error, product stopped, orderly end (%s)" % rc)
        fx, peer, a = sides[1]
        check(a.stop() == 0, "the second agent stops")
        with open("/proc/sysvipc/sem") as f:
            keys = [l.split()[0] for l in f.read().splitlines()[1:]]
        check("1234" not in keys, "no System V semaphore set of key 1234: %s" % keys)
    finally:
        for fx, peer, a in sides:
            kill(a)
            fx.stop()


def daemon_dies():
    """The daemon dies under a running agent: it stops the product and its
    workers and ends in order."""
    fx, _ = new_fixture()
    a = Agent(fx, real=REAL)
    try:
        a.start()
        check(bool(started(a)), "daemon dies: started")
        RelayFixture.kill(fx.procs[0])
        rc = a.wait_exit(40)
        log = a.log()
        stop, workers = log.find("[Before product api:EN_stopProduct]"), log.find("Product Library successfully terminated")
        check(rc == 0 and "MR_receive() error" in log and "entity abort execution" in log and -1 < stop < workers and
              not a.exists("EN_Status.run"), "daemon killed: receive error, product and workers stopped, orderly end (%s)"
              % rc)
    finally:
        kill(a)
        fx.stop()


def foreign_stop_file():
    if os.geteuid() != 0:
        print("skip a stop file of another user: needs root")
        return
    fx, _ = new_fixture()
    a = Agent(fx, real=REAL)
    try:
        a.start()
        check(bool(started(a)), "foreign stop file: started")
        a.drop("STOP_Entity.cmd")
        os.chown(os.path.join(a.dir, "STOP_Entity.cmd"), 65534, 65534)
        time.sleep(8)
        check(a.proc.poll() is None and a.exists("STOP_Entity.cmd") and "STOP_Entity.cmd of user 65534 ignored" in a.log(),
              "a stop file of another user is logged and left alone")
        os.chown(os.path.join(a.dir, "STOP_Entity.cmd"), 0, 0)
        check(a.wait_exit(40) == 0, "the agent's own stop file stops it")
    finally:
        kill(a)
        fx.stop()


def main():
    cases = [(monitor_settings, ()), (command_files, ()), (service_state, ()), (token_refresh, (True,)),
             (token_refresh, (False,)), (daemon_dies if REAL else in_hand, ()), (foreign_stop_file, ())]
    threads = [case_thread(f, *a) for f, a in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    finish()


if __name__ == "__main__":
    main()
