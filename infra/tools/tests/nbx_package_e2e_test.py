"""The assembled package build/nbx_package/ installed for real: the installer
starts PL (the host stand-in), which brings hxl and dmlited up through their
plug-ins; nbx_service stops and starts them; PL refuses a stop under its test
switch; an upgrade over the running installation stops, backs up, copies and
restarts. Every process is ended by its id at the end."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

BIN = os.environ["KIVO_BIN"]
PKG = os.path.join(os.path.dirname(BIN), "nbx_package")
LIMIT = 60
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tooltest import check, failures  # noqa: E402


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError):
        return ""


def cfg(path):
    out = {}
    for line in read(path).splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


def procs_under(d):
    """Process ids whose program lives in directory d."""
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % p)
        except OSError:
            continue
        if exe.startswith(d + "/"):
            out.append(int(p))
    return out


def wait_for(pred, seconds):
    until = time.time() + seconds
    while time.time() < until:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


class Install:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="nbxpkg.", dir=os.environ.get("TMPDIR"))
        os.chmod(self.dir, 0o755)
        self.pkg = os.path.join(self.dir, "pkg")
        shutil.copytree(PKG, self.pkg, symlinks=True)
        self.home = os.path.join(self.dir, "inst")
        self.cfgdir = os.path.join(self.dir, "cfg")
        self.logdir = os.path.join(self.dir, "log")
        os.makedirs(self.cfgdir)
        os.makedirs(self.logdir)
        hint = os.path.join(self.dir, "hint")
        with open(hint, "w") as f:
            f.write('NBX_CFG_PATH="%s"\n' % self.cfgdir)
        self.env = dict(os.environ, NBX_CFG_HINT_FILE=hint, NBX_BACKUP_DIR=os.path.join(self.dir, "backup"),
                        NBX_OLD_CFG_FILE=os.path.join(self.dir, "none", "NBX.cfg"))
        for k in ("NBX_CFG_PATH", "LD_LIBRARY_PATH", "APHOST_REFUSE_STOP"):
            self.env.pop(k, None)

    def cfg(self):
        return cfg(os.path.join(self.cfgdir, "NBX.cfg"))

    def pl_log(self):
        return read(os.path.join(self.home, "DbgLog", "PL.log"))

    def setup(self, *args):
        p = subprocess.run([os.path.join(self.pkg, "NBXsetup"), "INSTALLDIR=" + self.home,
                            "DEBUGLOGPATH=" + self.logdir] + list(args), cwd=self.dir, env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=LIMIT)
        return p.returncode

    def service(self, arg, env=None):
        e = dict(self.env)
        e.update(env or {})
        t = time.time()
        p = subprocess.run([os.path.join(self.home, "nbx_service"), arg], cwd=self.dir, env=e,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=LIMIT + 200)
        return p.returncode, time.time() - t

    def both_alive(self, since=0):
        log = self.pl_log()[since:]
        return "status hxl -2001" in log and "status dm -2001" in log and "declared PL" in log

    def running(self, name):
        return [p for p in procs_under(self.home) if os.readlink("/proc/%d/exe" % p).endswith("/" + name)]

    def close(self):
        for _ in range(3):
            for p in procs_under(self.dir):
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.2)
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    if os.getuid() != 0:
        print("SKIP: the installer runs as root only")
        return 0
    for prog in ("NBXsetup", "nbx", "nbx_service", "hxl", "dmlited", "PL", "DM_PL.so", "HXL_PL.so", "libEN_PL.so",
                 "libNBX_Config.so", "libHXL_PL.so"):
        check(os.path.exists(os.path.join(PKG, prog)), "package holds %s" % prog)
    s = Install()
    try:
        rc = s.setup()
        check(rc == 231, "install: %d %s" % (rc, read(os.path.join(s.logdir, "NBXsetup.log"))[-500:]))
        check(wait_for(s.both_alive, 30), "hxl and dmlited alive: %s" % s.pl_log()[-800:])
        check(len(s.running("PL")) == 1 and len(s.running("hxl")) == 1 and len(s.running("dmlited")) == 1,
              "one PL, hxl and dmlited")
        env = read("/proc/%d/environ" % s.running("PL")[0]).split("\0") if s.running("PL") else []
        check("LD_LIBRARY_PATH=" + s.home in env, "PL's library path")

        # Stop through PL: every service ends, the tool returns 0.
        rc, took = s.service("stop")
        check(rc == 0 and took >= 4.5, "nbx_service stop: %d %.1f s" % (rc, took))
        check(wait_for(lambda: not procs_under(s.home), 10), "no service process after stop: %s" % procs_under(s.home))

        # Start again: both services back.
        mark = len(s.pl_log())
        rc, _ = s.service("start")
        check(rc == 0 and wait_for(lambda: s.both_alive(mark), 30), "nbx_service start: %d" % rc)

        # PL under its refusal switch: the stop is refused, everything keeps running.
        rc, _ = s.service("stop")
        check(rc == 0 and wait_for(lambda: not procs_under(s.home), 10), "second stop: %d %s %s" % (
            rc, s.pl_log()[-600:], read(os.path.join(s.home, "DbgLog", "nbx_service.log"))[-600:]))
        mark = len(s.pl_log())
        rc, _ = s.service("start", env={"APHOST_REFUSE_STOP": "maintenance window"})
        check(rc == 0 and wait_for(lambda: s.both_alive(mark), 30), "start with the switch")
        rc, _ = s.service("stop")
        svc_log = read(os.path.join(s.home, "DbgLog", "nbx_service.log"))
        check(rc == 255 and "PL's reply msg::maintenance window" in svc_log, "refused stop: %d" % rc)
        check(len(s.running("hxl")) == 1 and len(s.running("PL")) == 1, "services still run after a refusal")
        rc = s.setup("-f")
        check(rc == 33 and not os.path.exists(os.path.join(s.dir, "backup")), "refused upgrade: %d" % rc)
        pid = s.running("PL")
        if pid:
            os.kill(pid[0], signal.SIGTERM)
        check(wait_for(lambda: not procs_under(s.home), 15), "PL's SIGTERM stops everything")

        # An upgrade over the running installation: stop, backup, copy, restart.
        mark = len(s.pl_log())
        rc, _ = s.service("start")
        check(rc == 0 and wait_for(lambda: s.both_alive(mark), 30), "start before the upgrade")
        old_pl = s.running("PL")
        with open(os.path.join(s.pkg, "upgrade.txt"), "w") as f:
            f.write("new\n")
        mark = len(s.pl_log())
        rc = s.setup("-f")
        log = read(os.path.join(s.logdir, "NBXsetup.log"))
        check(rc == 231 and "connect ok!" in log, "upgrade: %d %s" % (rc, log[-600:]))
        check(os.path.isdir(os.path.join(s.dir, "backup", "inst")) and
              read(os.path.join(s.home, "upgrade.txt")) == "new\n", "backed up and copied")
        check(stat.S_IMODE(os.stat(os.path.join(s.home, "hxl")).st_mode) == 0o755, "programs 0755")
        check(wait_for(lambda: s.both_alive(mark), 30) and s.running("PL") != old_pl, "restarted after the upgrade")
        check(s.cfg().get("NBXVersion") == "1.11", "version recorded")
    finally:
        s.close()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
