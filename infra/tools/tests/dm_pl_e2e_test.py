"""DM_PL through the host program aphost, a real hxl and the real dmlited:
start, the heartbeat and its probe mark, status words passed on, stop through
the command word, forced stop that signals only the DM server."""
import ctypes
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SRC = os.environ["KIVO_SRC"]
BIN = os.environ["KIVO_BIN"]
sys.path.insert(0, os.path.join(SRC, "relay/client/tests/peers"))
from relayfixture import RelayFixture  # noqa: E402

PLUGIN = os.path.join(BIN, "DM_PL.so")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tooltest import alive, aphost, cfg_probe, check, failures, finish  # noqa: E402


libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]


def segment(pid):
    """The two words of the server's segment, or None."""
    sid = libc.shmget(pid, 8, 0o644)
    if sid < 0:
        return None
    a = libc.shmat(sid, None, 0)
    if a in (None, ctypes.c_void_p(-1).value):
        return None
    return (ctypes.c_int * 2).from_address(a)


def exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return ""


class Host:
    def __init__(self, fx):
        self.fx = fx
        self.n = 0

    def __call__(self, *calls):
        """Runs aphost with the calls; their results in order. Output goes to a
        file: the server it starts inherits it and outlives aphost."""
        self.n += 1
        return aphost(PLUGIN, calls, self.fx.dir, self.fx.env, self.fx.path("aphost.%d.out" % self.n), timeout=30)

    def cfg(self, key, value=None):
        return cfg_probe(self.fx.env, key, value)


def log(fx):
    try:
        return open(fx.path("DM_PL_error.log"), errors="replace").read()
    except OSError:
        return ""


def wait_status(pid, want, timeout=45):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        s = segment(pid)
        if s is not None and s[1] == want:
            return s
        time.sleep(0.05)
    return None


def wait_gone(pid, timeout=15):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False


def main():
    fx = RelayFixture(BIN, limit=150, timeout=30,
                      extra_cfg="NBXInfo=/nonexistent;PL;x\nTypeInstalled=OTHER\nCFG_PL_DEBUG_LOG_ON=1\n")
    ap = Host(fx)
    servers = []
    sleeper = None
    home = tempfile.mkdtemp(prefix="dmplhome.", dir=os.environ.get("TMPDIR"))
    try:
        # No server recorded yet.
        check(ap("status", "x", "stop", "x", "force", "x") == [-2002, -1002, -1002],
              "without CFG_DM_PID: stopped, stop and force fail")
        check("dm_pl_getDMID() failed [pid = 0]" in log(fx) and "NBX_getCfgData(CFG_DM_PID) failed" in log(fx),
              "the missing id is logged")
        check(ap("start") == [-1002], "a null home fails")
        check(ap("start", BIN) == [-1002] and ap.cfg("CFG_DM_PID") is None, "another TypeInstalled: nothing runs")

        # AGENT_PACK runs <home>/dmlited.
        ap.cfg("TypeInstalled", "AGENT_PACK")
        check(ap("start", BIN) == [-1001], "start")
        pid = int(ap.cfg("CFG_DM_PID") or 0)
        servers.append(pid)
        check(os.path.basename(exe(pid)) == "dmlited", "the recorded id runs dmlited (%r)" % exe(pid))
        seg = wait_status(pid, -2001)
        check(seg is not None, "the server's status reaches -2001")
        if seg is None:
            return
        check(ap("start", BIN) == [-1001] and int(ap.cfg("CFG_DM_PID")) == pid, "start while alive: no fork")
        check(seg[1] == -2003, "the status query left the probe mark")

        # Hold the server so that its heartbeat stops.
        os.kill(pid, signal.SIGSTOP)
        seg[1] = -2004
        check(ap("start", BIN) == [-1001] and int(ap.cfg("CFG_DM_PID")) == pid, "start while starting: no fork")
        seg[1] = -2001
        check(ap("status", "x", "status", "x") == [-2001, -2002], "two queries without a heartbeat")
        check("*** DM NO RESPONSE ***" in log(fx), "no response logged")
        seg[1] = 7
        check(ap("status", "x", "status", "x") == [7, 7] and seg[1] == 7, "status 7 returned and kept")
        os.kill(pid, signal.SIGCONT)
        check(wait_status(pid, -2001) is not None, "heartbeat again")

        # Stop through the command word: the server ends and removes its segment.
        check(ap("stop", "x") == [-1001], "stop")
        check(wait_gone(pid), "dmlited ended")
        check(ap("status", "x") == [-2002], "stopped after the stop")
        check(ap("force", "x") == [-1001], "force-stop of a process that is gone")

        # A recorded id that belongs to another program is never signalled.
        sleeper = subprocess.Popen(["sleep", "120"])
        ap.cfg("CFG_DM_PID", str(sleeper.pid))
        check(ap("force", "x") == [-1002], "force-stop of a foreign process fails")
        time.sleep(0.2)
        check(sleeper.poll() is None, "the foreign process still runs")
        check(ap("status", "x") == [-2002], "a foreign process without a segment counts as stopped")

        # Force-stop of a running server.
        check(ap("start", BIN) == [-1001], "second start")
        pid2 = int(ap.cfg("CFG_DM_PID") or 0)
        servers.append(pid2)
        check(pid2 != sleeper.pid and wait_status(pid2, -2001) is not None, "second server alive")
        check(ap("force", "x") == [-1001], "force-stop")
        check(wait_gone(pid2), "force-stop ends the server")
        check(segment(pid2) is None, "force-stop removes the segment")

        # SERVER_PACK runs dmfulld from the home directory.
        mark = os.path.join(home, "ran")
        with open(os.path.join(home, "dmfulld"), "w") as f:
            f.write("#!/bin/sh\necho \"$0\" > %s\n" % shlex.quote(mark))
        os.chmod(os.path.join(home, "dmfulld"), 0o755)
        ap.cfg("TypeInstalled", "SERVER_PACK")
        check(ap("start", home) == [-1001], "start of the full server")
        t0 = time.monotonic()
        while not os.path.exists(mark) and time.monotonic() - t0 < 10:
            time.sleep(0.05)
        check(os.path.exists(mark) and open(mark).read().strip() == os.path.join(home, "dmfulld"),
              "dmfulld runs from home")
    finally:
        for p in servers:
            if alive(p) and os.path.basename(exe(p)) == "dmlited":
                os.kill(p, signal.SIGCONT)
                os.kill(p, signal.SIGKILL)
            s = libc.shmget(p, 8, 0)
            if s >= 0:
                libc.shmctl(s, 0, None)  # IPC_RMID
        if sleeper:
            sleeper.kill()
            sleeper.wait()
        if failures:
            print(log(fx)[-3000:])
        fx.stop()
        shutil.rmtree(home, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
