"""HXL_PL through the host program aphost: the daemon counts as alive when
the relay client connects; a start is remembered for a limited time; stop
kills only the hxl of the service's directory."""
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
from relayfixture import DeadPort, RelayFixture, free_port  # noqa: E402

PLUGIN = os.path.join(BIN, "HXL_PL.so")
# The same plug-in with a start limit of 2 s instead of a minute.
FAST = os.path.join(BIN, "hxl_pl_fast", "HXL_PL.so")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tooltest import alive, aphost, cfg_probe, check, failures, finish  # noqa: E402


class Host:
    def __init__(self, cfgdir):
        self.dir = cfgdir
        self.env = dict(os.environ, NBX_CFG_PATH=cfgdir, NBX_CFG_HINT_FILE=os.path.join(cfgdir, "hint"))
        self.n = 0

    def __call__(self, *calls, plugin=PLUGIN):
        """Results of the calls, run in one aphost process, and its run time."""
        self.n += 1
        t0 = time.monotonic()
        results = aphost(plugin, calls, self.dir, self.env, os.path.join(self.dir, "aphost.%d.out" % self.n))
        return results, time.monotonic() - t0

    def cfg(self, key, value=None):
        return cfg_probe(self.env, key, value)

    def log(self):
        try:
            return open(os.path.join(self.dir, "HXL_PL_debug.log"), errors="replace").read()
        except OSError:
            return ""


def fake_hxl(d):
    """A directory whose hxl only leaves a mark that it ran."""
    with open(os.path.join(d, "hxl"), "w") as f:
        f.write("#!/bin/sh\necho \"$0\" >> %s\n" % shlex.quote(os.path.join(d, "ran")))
    os.chmod(os.path.join(d, "hxl"), 0o755)
    return os.path.join(d, "ran")


def without_daemon(tmp):
    """A store whose InnerPort nobody listens on."""
    with DeadPort() as inner:
        without_daemon_on(tmp, inner.port)


def without_daemon_on(tmp, inner):
    cfg = os.path.join(tmp, "cfg")
    fake = os.path.join(tmp, "fake")
    os.makedirs(cfg)
    os.makedirs(fake)
    mark = fake_hxl(fake)
    with open(os.path.join(cfg, "NBX.cfg"), "w") as f:
        f.write("CFG_PL_DEBUG_LOG_ON=1\nDebugLogPath=%s\n" % cfg)
    ap = Host(cfg)
    r, _ = ap("status", "x")
    check(r == [-2002] and "[TryConnect] Cannot get HXL inner port" in ap.log(), "no InnerPort: stopped, logged")
    ap.cfg("InnerPort", str(inner))
    # Start without a daemon coming up: starting, then stopped once the limit passed.
    r, _ = ap("start", fake, "status", "x", "sleep", "3000", "status", "x", "status", "x", plugin=FAST)
    check(r == [-1001, -2004, -2002, -2002], "starting, then stopped after the limit (%r)" % (r,))
    lg = ap.log()
    check("[ERROR],[GetStatus] HXL cannot start after 1 min, return NBXPL_SERVICE_STOP" in lg,
          "the level-3 line")
    check("[INFO],[GetStatus] return NBXPL_SERVICE_STOP," in lg.rstrip().splitlines()[-1], "then the level-1 line")
    time.sleep(0.5)
    check(os.path.exists(mark) and open(mark).read().strip() == os.path.join(fake, "hxl"), "start ran <dir>/hxl")
    r, _ = ap("start", fake, "status", "x")
    check(r == [-1001, -2004], "a minute's limit: still starting")
    # Stop without a recorded process id: no kill, a 2 s pause, done.
    r, paused = ap("stop", fake)
    check(r == [-1001] and paused >= 2, "stop without HXL_Process_ID pauses 2 s (%r, %.1f)" % (r, paused))
    r, took = ap("stop")
    check(r == [-1002] and took + 1.5 < paused, "stop with a null parameter fails at once (%.1f)" % took)
    # A recorded id of another program is never signalled.
    sleeper = subprocess.Popen(["sleep", "120"])
    try:
        ap.cfg("HXL_Process_ID", str(sleeper.pid))
        r, _ = ap("stop", BIN, "force", BIN)
        check(r == [-1002, -1002], "stop of a foreign process fails (%r)" % (r,))
        check(sleeper.poll() is None, "the foreign process still runs")
        ap.cfg("HXL_Process_ID", "1")
        r, _ = ap("stop", BIN)
        check(r == [-1002], "process id 1 is never signalled")
    finally:
        sleeper.kill()
        sleeper.wait()
    ap.cfg("HXL_Process_ID", str(sleeper.pid))
    r, _ = ap("stop", BIN)
    check(r == [-1001], "a vanished process counts as stopped")


def with_daemon(tmp):
    fx = RelayFixture(BIN, limit=150, timeout=30, extra_cfg="CFG_PL_DEBUG_LOG_ON=1\n")
    ap = Host(fx.dir)
    started = []
    try:
        fake = os.path.join(tmp, "fake2")
        os.makedirs(fake)
        mark = fake_hxl(fake)
        r, _ = ap("start", fake)
        time.sleep(0.5)
        check(r == [-1001] and not os.path.exists(mark), "start while the daemon answers: no fork")
        check("[GetStatus] HXL is up, return NBXPL_SERVICE_ALIVE" in ap.log(), "alive logged")
        # hxl records its id once it runs.
        t0 = time.monotonic()
        while ap.cfg("HXL_Process_ID") != str(fx.hxl.pid) and time.monotonic() - t0 < 30:
            time.sleep(0.1)
        r, _ = ap("stop", BIN, "status", "x")
        check(r == [-1001, -2002], "stop kills the daemon, then stopped (%r)" % (r,))
        try:
            fx.hxl.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        check(fx.hxl.poll() == -signal.SIGKILL, "hxl was killed (%r)" % (fx.hxl.poll(),))
        # Start a real daemon through the plug-in; its status reaches alive.
        # The ports the killed daemon had are free until the new one binds
        # them, and another test can take one meanwhile: the new daemon then
        # ends at its bind, and is started again on new ports (after the
        # short start limit of the fast plug-in, which is the same code).
        for attempt in range(3):
            if attempt:
                time.sleep(2.2)
                inner, outer = free_port(), free_port()
                ap.cfg("InnerPort", str(inner))
                ap.cfg("OuterPort", str(outer))
                ap.cfg("HostID", "127.0.0.1:%d" % outer)
            r, _ = ap("start", BIN, "status", "x", plugin=FAST if attempt else PLUGIN)
            out = os.path.join(ap.dir, "aphost.%d.out" % ap.n)
            check(r[:1] == [-1001] and r[1] in (-2004, -2001), "start forks hxl (%r)" % (r,))
            ok = False
            t0 = time.monotonic()
            while time.monotonic() - t0 < 30 and not ok:
                ok = ap("status", "x")[0] == [-2001]
                if not ok and "Error: bind!" in open(out, errors="replace").read():
                    break
                time.sleep(0 if ok else 0.2)
            if ok or "Error: bind!" not in open(out, errors="replace").read():
                break
        check(ok, "the started hxl is alive")
        pid = int(ap.cfg("HXL_Process_ID") or 0)
        started.append(pid)
        check(pid not in (0, fx.hxl.pid) and alive(pid), "the new hxl recorded its id")
        r, _ = ap("force", BIN)
        check(r == [-1001], "force-stop")
        t0 = time.monotonic()
        while alive(pid) and time.monotonic() - t0 < 10:
            time.sleep(0.05)
        check(not alive(pid), "force-stop ends the started hxl")
    finally:
        for p in started:
            if alive(p) and os.readlink("/proc/%d/exe" % p) == os.path.realpath(os.path.join(BIN, "hxl")):
                os.kill(p, signal.SIGKILL)
        if failures:
            print(ap.log()[-3000:])
        fx.stop()


def main():
    tmp = tempfile.mkdtemp(prefix="hxlpl.", dir=os.environ.get("TMPDIR"))
    try:
        without_daemon(tmp)
        with_daemon(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
