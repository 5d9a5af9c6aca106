"""The agent program's command line, lock file and configuration, and the
ways a restart brings the entity back (log on, register under the stored
GUID, register under a new one), each case on a relay fixture of its own,
the cases side by side. With --real on the product adapter the program
links: the cases that set the recorder's answers are left out there, and the
agent's own log shows how far the start came."""
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentfixture import (AGENT, Agent, BIN, case_thread, check, dm_seen, finish, fixture, hex_guid,  # noqa: E402
                          wait_for)

# The second run: the product adapter the program links instead of the recorder.
REAL = "--real" in sys.argv[1:]

GUID = "02FC00000001-6B30E314-D1D3-AA78-32EC"
REGISTERED = {"ENTITY_guid": GUID, "ENTITY_certificate": "CERT-" + hex_guid(GUID), "PRODUCT_VER": "3.0",
              "PRODUCT_LANGUAGE": "SLF_LANGUAGE_ENGLISH", "PRODUCT_MENU_VER": "2.1"}


def kill(a):
    if a.proc and a.proc.poll() is None:
        os.kill(a.proc.pid, signal.SIGKILL)
        a.proc.wait()


def seq(fx, types):
    return [(t, f.get("guid")) for t, f in dm_seen(fx, types)]


def command_line():
    fx = fixture()
    try:
        def run(args, timeout=20):
            p = subprocess.run([AGENT] + args, stdout=subprocess.PIPE, timeout=timeout, env=fx.env)
            return p.returncode, p.stdout.decode()
        rc, out = run(["-h"])
        check(rc == 1 and out.startswith("\nUsage: agentmain [options].\n\nOptions:\n    -h for this help.\n") and
              "or  -r=./sol6    The path for 'Entity.cfg' config file.\n" in out, "-h: usage, exit 1: %r" % out)
        rc, out = run(["-h", "-r=x"])
        check(rc == 1 and out.startswith("Unknown option '-h'\n\nUsage:"), "-h -r=x: unknown option, usage: %r" % out)
        rc, out = run(["-x"])
        check(rc == 1 and out.startswith("Unknown option '-x'\n"), "-x: unknown option: %r" % out)

        # Without Entity.cfg the agent logs to Agent_debug.log in the directory it took as working directory.
        dirs = {n: fx.path(n) for n in ("d1", "d2", "d3", "d4")}
        for d in dirs.values():
            os.makedirs(d)
        table = [(["-r=", "-r=" + dirs["d1"]], "d1", "an empty -r= is ignored"),
                 (["-r=" + dirs["d4"], "-r=" + dirs["d2"]], "d2", "of two -r= the second counts"),
                 (["-r=" + dirs["d3"], "word", "-x"], "d3", "scanning stops at a word")]
        for args, want, what in table:
            p = subprocess.Popen([AGENT] + args, stdout=subprocess.DEVNULL, env=fx.env)
            log = os.path.join(dirs[want], "Agent_debug.log")
            ok = wait_for(lambda: os.path.exists(log) and "Cannot load Agent conf" in open(log).read(), 10)
            p.kill()
            p.wait()
            check(bool(ok), "%s: the agent ran in %s" % (what, want))
        check(not os.path.exists(os.path.join(dirs["d4"], "Agent_debug.log")), "the first of two -r= unused")
    finally:
        fx.stop()


def product_fixture():
    # The product's log sender takes a failed status log for a reason to stop
    # the entity: it needs the management server.
    fx = fixture()
    if REAL:
        fx.start_mgmt_peer()
    return fx


def lock_and_leftover_stop():
    fx = product_fixture()
    a = Agent(fx, real=REAL)
    try:
        a.drop("STOP_Entity.cmd")
        a.start()
        check(bool(started(a)), "first agent initialised the product")
        check(wait_for(lambda: not a.exists("STOP_Entity.cmd"), 5), "a leftover stop file is removed at start")
        t0 = time.time()
        second = subprocess.run([AGENT, "-r=" + a.dir], env=a.env(), stdout=subprocess.DEVNULL, timeout=30)
        check(second.returncode == 0 and time.time() - t0 < 10, "a second start exits 0 at once: %d"
              % second.returncode)
        time.sleep(4)
        check(a.proc.poll() is None and a.exists("EN_Status.run"), "the first agent runs on with its lock file")
        check(a.stop() == 0, "the first agent stops")
        # Nothing the agent made may be changed by others.
        loose = []
        for d in (a.dir, fx.dir):
            for n in os.listdir(d):
                p = os.path.join(d, n)
                if os.path.isfile(p) and (n.startswith("agent") or n in ("Entity.cfg", "Entity.tmp")):
                    if os.stat(p).st_mode & 0o022:
                        loose.append(n)
        check(not loose, "no file of the agent is group- or world-writable: %s" % loose)
    finally:
        kill(a)
        fx.stop()


def configuration():
    fx = product_fixture()
    agents = []
    try:
        # An empty LOG_level writes nothing at all.
        quiet = Agent(fx, "quiet", cfg={"LOG_level": ""}, real=REAL)
        agents.append(quiet)
        quiet.start()
        if REAL:
            # Nothing in its log: the entity's status reached the DM after the workers started.
            check(wait_for(lambda: dm_seen(fx, {"667"}), 60), "quiet agent started")
        else:
            check(wait_for(lambda: "EN_initialProduct() = 1" in quiet.calls(), 60), "quiet agent started")
        check(not os.path.exists(quiet.log_file), "an empty LOG_level logs nothing")
        # A public-key record names the server's host; without InnerPort the start fails.
        for name, edit, want in (
                ("e2e", lambda t: t.replace("E2EPublicKey=\n", "E2EPublicKey=\t10.9.8.7:4000;PL;%s;PL;KEY\n" % GUID),
                 "Got KORVA HostID from NBX E2EPublicKey: 10.9.8.7:4000"),
                ("noport", lambda t: "\n".join(l for l in t.split("\n") if not l.startswith("InnerPort=")),
                 "Cannot load conf item: HXL_port")):
            cfgdir = fx.path("nbx-" + name)
            os.makedirs(cfgdir)
            with open(fx.path("NBX.cfg")) as f:
                text = f.read()
            with open(os.path.join(cfgdir, "NBX.cfg"), "w") as f:
                f.write(edit(text))
            a = Agent(fx, name, cfg=REGISTERED, real=REAL)
            agents.append(a)
            t0 = time.time()
            a.start(extra_env={"NBX_CFG_PATH": cfgdir, "NBX_CFG_HINT_FILE": os.path.join(cfgdir, "hint")})
            log = a.log_file
            check(wait_for(lambda: os.path.exists(log) and want in open(log).read(), 30),
                  "%s: %s (%s)" % (name, want, a.log()[-600:]))
            if name == "noport":
                rc = a.wait_exit(60)
                check(rc == 255 and time.time() - t0 >= 19, "without InnerPort: exit 255 after the delay (%s, %.1f s)"
                      % (rc, time.time() - t0))
    finally:
        for a in agents:
            kill(a)
        fx.stop()


def started(a, n=1):
    if a.real:
        return wait_for(lambda: a.log().count("[After product api:EN_initialProduct]") >= n, 60)
    return wait_for(lambda: a.calls().count("EN_initialProduct() = 1") >= n, 60)


def write_cfg(a, values):
    with open(a.cfg, "w") as f:
        for k, v in values.items():
            if v is not None:
                f.write("%s=%s\n" % (k, v))


def restart(script, edit, control, what, verify):
    """A first start registers; the restart after the edit is what is checked."""
    fx = RelayCase(script).fx
    a = Agent(fx, real=REAL)
    try:
        a.start()
        check(bool(started(a)), "%s: the first start" % what)
        check(a.stop() == 0, "%s: the first agent stopped" % what)
        guid = a.entity().get("ENTITY_guid", "")
        n = len(seq(fx, {"220", "222", "224"}))
        write_cfg(a, edit(a.entity()))
        a.control(control)
        a.start()
        check(bool(started(a, 2)), "%s: the agent started again" % what)
        verify(fx, a, seq(fx, {"220", "222", "224"})[n:], guid)
    finally:
        kill(a)
        fx.stop()


class RelayCase:
    def __init__(self, script):
        from agentfixture import RelayFixture
        self.fx = RelayFixture(BIN, limit=150, timeout=30,
                               extra_cfg="HXL_LogInfo=1\nHXL_LogMsg=1\nHXL_LogMsg_Begin=100\nHXL_LogMsg_End=140\n")
        self.fx.start_fake_dm(script)
        if REAL:
            self.fx.start_mgmt_peer()


def v_unchanged(fx, a, s, guid):
    check([t for t, _ in s] == ["224"] and a.entity().get("ENTITY_guid") == guid,
          "unchanged: 224 only, same GUID: %s" % s)
    check("DEFAULT: KORVA host ID is localhost: %s" % fx.host_id in a.log(), "the own HostID is the server's host id")


def v_cert(fx, a, s, guid):
    g = hex_guid(guid)
    check(s[:2] == [("224", g), ("220", g)] and a.entity().get("ENTITY_guid") == guid,
          "reason -531: registered under the same GUID: %s" % s)
    check("wrong certification datas, re-register again." in a.log(), "reason -531 logged")


def v_purged(fx, a, s, guid):
    check([t for t, _ in s][:4] == ["224", "222", "222", "220"] and s[3][1] == hex_guid(guid) and
          a.entity().get("ENTITY_guid") == guid, "reason -299: two 222, then 220 under the same GUID: %s" % s)


def v_badguid(fx, a, s, guid):
    g = a.entity().get("ENTITY_guid", "")
    check(len(g) == 36 and g != guid and [t for t, _ in s] == ["220", "224"] and s[0][1] == hex_guid(g),
          "a GUID that does not parse: a new one saved, registered under it: %s %s" % (g, s))
    check("Translate String[not-a-guid] to GUID format error" in a.log(), "the unreadable GUID logged")


def v_newver(fx, a, s, guid):
    e = a.entity()
    check([t for t, _ in s][:2] == ["220", "224"] and s[0][1] == hex_guid(guid) and e.get("PRODUCT_VER") == "3.1",
          "new product version: 220 under the same GUID, no logon first_VER updated: %s %s" % (s, e))


def v_menu(fx, a, s, guid):
    check([t for t, _ in s][:1] == ["220"] and a.entity().get("PRODUCT_MENU_VER") == "1.0",
          "a failing menu-version call: registered again, 1.0 stored: %s" % s)


def v_nocert(fx, a, s, guid):
    g = a.entity().get("ENTITY_guid", "")
    check(g != guid and len(g) == 36 and s[:1] == [("220", hex_guid(g))],
          "no certificate: a new GUID registered: %s %s" % (g, s))


def main():
    cases = [
        (command_line, ()),
        (lock_and_leftover_stop, ()),
        (configuration, ()),
        (restart, (None, lambda e: e, [], "unchanged", v_unchanged)),
        (restart, (["224 0 once", "224 -531 once"], lambda e: e, [], "reason -531", v_cert)),
        (restart, (["224 0 once", "224 -299 once"], lambda e: e, [], "reason -299", v_purged)),
        (restart, (None, lambda e: dict(e, ENTITY_guid="not-a-guid"), [], "bad GUID", v_badguid)),
        (restart, (None, lambda e: e, ["version=3.1"], "new version", v_newver)),
        (restart, (None, lambda e: e, ["EN_getCurrentMenuVersion=-1"], "menu version", v_menu)),
        (restart, (None, lambda e: dict(e, ENTITY_certificate=None), [], "no certificate", v_nocert)),
    ]
    if REAL:
        # The product's answers are the installed product's own.
        cases = [c for c in cases if not c[1] or not c[1][2]]
    threads = [case_thread(f, *a) for f, a in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    finish()


if __name__ == "__main__":
    main()
