"""The agent program under test: agentmain on a working directory of its
own beside a relay fixture (hxl, fake_dm, mgmt_peer), loading the recording
product adapter through LD_LIBRARY_PATH, or (real=True) the product adapter
it links, on a fresh stand-in server data directory."""
import os
import select
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "relay", "client", "tests", "peers"))
from relayfixture import RelayFixture  # noqa: E402,F401

BIN = os.environ["KIVO_BIN"]
AGENT = os.path.join(BIN, "agentmain")
PROBE = os.path.join(BIN, "entutil_probe")
REC_DIR = os.path.join(BIN, "entproduct_rec")
LOGIN = "dm-login-4711"

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def case_thread(f, *args):
    """A thread that runs one case; a case that raises counts as failed
    (an exception would otherwise end only its thread)."""
    def run():
        try:
            f(*args)
        except Exception as e:  # noqa: BLE001
            check(False, "%s%r raised %r" % (f.__name__, args, e))
    return threading.Thread(target=run)


def wait_for(pred, timeout=30, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def read_cfg(path):
    out = {}
    try:
        with open(path) as f:
            for line in f.read().splitlines():
                if "=" in line:
                    k, v = line.split("=", 1)
                    out[k] = v
    except FileNotFoundError:
        pass
    return out


class Agent:
    """One working directory with Entity.cfg, the recorder's trace and control files."""

    def __init__(self, fx, name="agent", cfg=None, control=None, sealed=None, real=False):
        self.fx = fx
        self.real = real
        self.dir = fx.path(name)
        os.makedirs(self.dir, exist_ok=True)
        self.cfg = os.path.join(self.dir, "Entity.cfg")
        self.trace_file = os.path.join(self.dir, "rec.trace")
        self.control_file = os.path.join(self.dir, "rec.control")
        self.key = fx.path("dm.key")
        if not os.path.exists(self.key):
            subprocess.run([PROBE, "mkkey", self.key], env=fx.env, stdout=subprocess.DEVNULL, check=True)
        if sealed is None:
            out = subprocess.run([PROBE, "key", self.key, "seal", LOGIN], env=fx.env, stdout=subprocess.PIPE,
                                 check=True).stdout.decode()
            sealed = [l for l in out.splitlines() if l.startswith("seal")][0].split("text=")[1]
        values = {"DM_Activate": sealed, "LOG_level": "0", "LOG_filename": name + ".log"}
        values.update(cfg or {})
        with open(self.cfg, "w") as f:
            for k, v in values.items():
                if v is not None:
                    f.write("%s=%s\n" % (k, v))
        os.chmod(self.cfg, 0o600)
        if real:
            self._install()
        self.control(control or [])
        self.log_file = fx.path(values.get("LOG_filename") or "Agent_debug.log")
        self.proc = None

    def _install(self):
        """A server data directory with the product installed, the server
        running with the mail task (whose status documents the product
        reads), its notes.ini in the agent's directory, the package file
        naming the programs, the key of the sealed login in NBX.cfg."""
        self.data = self.fx.path(os.path.basename(self.dir) + ".data")
        domsim = os.path.join(BIN, "domsim")
        for argv in ([domsim, "init", "--data", self.data], [os.path.join(BIN, "kvinstall"), "--data", self.data]):
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=60, check=True)
        os.symlink(os.path.join(self.data, "notes.ini"), os.path.join(self.dir, "notes.ini"))
        self.pkg = os.path.join(self.dir, "plagentpkg")
        with open(self.pkg, "w") as f:
            f.write("plagentdir=%s\n" % BIN)
        # Once: a key named twice makes NBX.cfg unreadable.
        line = "CryptKeyFile=%s\n" % self.fx.path("dm.key")
        with open(self.fx.path("NBX.cfg")) as f:
            named = line in f.read()
        if not named:
            with open(self.fx.path("NBX.cfg"), "a") as f:
                f.write(line)
        self.fx.start([domsim, "serve", "--data", self.data], stdout=subprocess.DEVNULL)
        if not wait_for(lambda: "started" in self.console(), 20):
            raise RuntimeError("domsim serve did not start: " + self.console()[-400:])
        subprocess.run([domsim, "console", "--data", self.data, "load vxmscan"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.STDOUT, timeout=60)
        if not wait_for(lambda: "Kivo Mail Scanner: configuration read" in self.console(), 30):
            raise RuntimeError("the mail task did not start: " + self.console()[-400:])

    def console(self):
        try:
            with open(os.path.join(self.data, "console.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def started(self, timeout=60):
        """The agent has logged on and its product answers: the recorder's
        second status log, or the adapter's status log at mgmt_peer."""
        if self.real:
            return wait_for(lambda: [l for l in peer_lines(self.fx, "log") if l["type"] == "1701"] and
                            "Product Library successfully started" in self.log(), timeout)
        return wait_for(lambda: self.calls().count("EN_generateStatusLog(1) = 0") >= 2, timeout)

    def control(self, lines):
        with open(self.control_file + ".tmp", "w") as f:
            f.write("".join(l + "\n" for l in lines))
        os.replace(self.control_file + ".tmp", self.control_file)

    def env(self, extra=None):
        if self.real:
            e = dict(self.fx.env, LD_LIBRARY_PATH="", KIVO_PLAGENTPKG=self.pkg)
        else:
            e = dict(self.fx.env, LD_LIBRARY_PATH=REC_DIR, ENTPRODUCT_REC_TRACE=self.trace_file,
                     ENTPRODUCT_REC_CONTROL=self.control_file, ENTPRODUCT_REC_KEY=self.key)
        e.update(extra or {})
        return e

    def start(self, args=None, extra_env=None):
        argv = [AGENT] + (args if args is not None else ["-r=" + self.dir])
        # As the fixture starts its peers (time limit, ended at its stop), with
        # the agent's own environment.
        saved = self.fx.env
        self.fx.env = self.env(extra_env)
        try:
            self.proc = self.fx.start(argv, stdout=subprocess.PIPE)
        finally:
            self.fx.env = saved
        return self.proc

    def calls(self):
        try:
            with open(self.trace_file) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def names(self, skip=("EN_getProductServiceStatus",)):
        out = []
        for l in self.calls():
            if l.startswith(">"):
                continue
            n = l.split("(", 1)[0]
            if n not in skip:
                out.append(l)
        return out

    def log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def entity(self):
        return read_cfg(self.cfg)

    def drop(self, name):
        open(os.path.join(self.dir, name), "w").close()

    def exists(self, name):
        return os.path.exists(os.path.join(self.dir, name))

    def state(self):
        """How the agent stands, for a failed check: its exit code and its
        last fatal log lines."""
        rc = self.proc.poll() if self.proc else None
        fatal = [l for l in self.log().splitlines() if "[FATAL ]" in l][-4:]
        err = ""
        if rc is not None and self.proc.stderr and select.select([self.proc.stderr], [], [], 1)[0]:
            err = self.proc.stderr.read1(4000).decode(errors="replace")
        return "exit code %s, last fatal lines: %s, standard error: %r" % (rc, fatal, err)

    def wait_exit(self, timeout=40):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=40):
        self.drop("STOP_Entity.cmd")
        return self.wait_exit(timeout)


def dm_seen(fx, types):
    return [RelayFixture.fields(l) for l in fx.trace() if l.split("\t")[0] in types]


def peer_lines(fx, tag):
    return [RelayFixture.fields(l)[1] for l in fx.trace("mgmt_peer.trace") if l.split("\t")[0] == tag]


def peer_name(fx, path):
    """A file of the fixture as mgmt_peer's command lines name it: they are
    words split at blanks, and it runs in the fixture's directory."""
    return os.path.relpath(path, fx.dir)


def hex_guid(text):
    return text.replace("-", "").lower()


def hxl_log(fx):
    log = ""
    for root, _, files in os.walk(fx.dir):
        for n in files:
            if "HXL_msg" in n:
                with open(os.path.join(root, n), errors="replace") as f:
                    log += f.read()
    return log


def fixture(limit=150, max_security=5, tls=False):
    fx = RelayFixture(BIN, limit=limit, timeout=30, max_security=max_security, tls=tls,
                      extra_cfg="HXL_LogInfo=1\nHXL_LogMsg=1\nHXL_LogMsg_Begin=100\nHXL_LogMsg_End=140\n")
    fx.dm = fx.start_fake_dm()
    return fx


def finish():
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
