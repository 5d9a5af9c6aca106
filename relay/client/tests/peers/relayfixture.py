"""A relay daemon for end-to-end tests, with the test peers beside it: hxl
on free loopback ports under its own NBX.cfg (MaxSecurity 5, no end-to-end
public key, a 2 s default time-out unless given), then fake_dm and mgmt_peer, each under
a time limit and ended by its process id."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# One reading of "does this process itself listen" for every relay test.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "daemon", "tests"))
from localclient import listens  # noqa: E402,F401


def quoted(path):
    """path as one word of a test peer's command line (read there with
    std::quoted): in double quotes, backslash and quote escaped."""
    return '"%s"' % path.replace("\\", "\\\\").replace('"', '\\"')


def tls_settings(bindir):
    """The test CA's daemon certificate, for links between two daemons."""
    certs = os.path.join(os.path.dirname(bindir), "infra", "transport", "certs")
    key = subprocess.run([os.path.join(bindir, "hxlprobe"), "sslkey", os.path.join(certs, "server.key")],
                         stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout.strip()
    return "SSLCertificate=%s\nSSLPrivateKey=%s\nSSLCACertificate=%s\n" % (
        os.path.join(certs, "server.pem"), key, os.path.join(certs, "ca.pem"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class DeadPort:
    """A loopback port bound, and not listening, until close(): a connection
    to it is refused, and no other socket binds it meanwhile (a port only
    chosen free can be taken by another test's listener)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RelayFixture:
    def __init__(self, bindir, limit=120, extra_cfg="", timeout=2, max_security=5, tls=False):
        self.bin = bindir
        self.limit = limit
        # A free port can be taken by another test before hxl binds it: hxl
        # then ends, and the daemon starts again on new ports.
        ended = []
        for _ in range(3):
            self.dir = tempfile.mkdtemp(prefix="relayfx.", dir=os.environ.get("TMPDIR"))
            self.env = dict(os.environ, NBX_CFG_PATH=self.dir, NBX_CFG_HINT_FILE=os.path.join(self.dir, "hint"))
            self.procs = []
            self.groups = []
            self.inner, self.outer = free_port(), free_port()
            self.host_id = "127.0.0.1:%d" % self.outer
            with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
                f.write("InnerPort=%d\nHostID=%s\nOuterPort=%d\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\n"
                        "MaxSecurity=%d\nE2EPublicKey=\nSYS_DEFAULT_TIMEOUT=%d\nDebugLogPath=%s\n%s"
                        % (self.inner, self.host_id, self.outer, max_security, timeout, self.dir, extra_cfg))
                if tls:
                    f.write(tls_settings(bindir))
            with open(self.path("hxl.out"), "w") as out:
                self.hxl = self.start([os.path.join(bindir, "hxl")], stdout=out, stderr=subprocess.STDOUT)
            state = self._listening(self.hxl)
            if state == "listening":
                return
            ended.append("%s (ports %d, %d): %s" % (state, self.inner, self.outer, self.text("hxl.out")[-400:]))
            self.stop()
            if state != "ended":
                break
        raise RuntimeError("hxl does not listen: " + " | ".join(ended))

    def _listening(self, p, limit=60):
        """Waits until hxl listens on both its ports while it runs, or ends."""
        end = time.time() + limit
        while time.time() < end:
            if p.poll() is not None:
                return "ended"
            # A port may be someone else's, with hxl about to end.
            if listens(p.pid, self.inner) and listens(p.pid, self.outer):
                return "listening"
            time.sleep(0.02)
        return "not listening after %d s" % limit

    def start(self, argv, **kw):
        # A group of its own: what it starts (a server's tasks) ends with it.
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(argv, cwd=self.dir, env=self.env, stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=kw.pop("stderr", subprocess.PIPE), **kw)
        self.procs.append(p)
        if kw.get("start_new_session"):
            self.groups.append(p.pid)
        # The time limit: whatever still runs then is killed.
        t = threading.Timer(self.limit, lambda: self.kill(p))
        t.daemon = True
        t.start()
        return p

    @staticmethod
    def kill(p):
        if p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def path(self, name):
        return os.path.join(self.dir, name)

    def start_fake_dm(self, script_lines=None, trace="fake_dm.trace"):
        """Starts fake_dm (commands on its standard input); returns its process
        once it has declared itself DM."""
        args = [os.path.join(self.bin, "fake_dm"), "--trace", self.path(trace)]
        if script_lines is not None:
            with open(self.path(trace + ".script"), "w") as f:
                f.write("\n".join(script_lines) + "\n")
            args += ["--script", self.path(trace + ".script")]
        with open(self.path(trace + ".err"), "w") as err:
            p = self.start(args, stdin=subprocess.PIPE, stderr=err)
        for _ in range(500):
            if any(l.startswith("ready") for l in self.trace(trace)):
                return p
            if p.poll() is not None:
                raise RuntimeError("fake_dm ended: %d: %s" % (p.returncode, self.text(trace + ".err")[-2000:]))
            time.sleep(0.02)
        raise RuntimeError("fake_dm not ready")

    def start_mgmt_peer(self, script_lines=None, recv=None, trace="mgmt_peer.trace"):
        """Starts mgmt_peer (commands on its standard input); returns it once attached."""
        args = [os.path.join(self.bin, "mgmt_peer"), "--trace", self.path(trace)]
        if script_lines is not None:
            with open(self.path(trace + ".script"), "w") as f:
                f.write("\n".join(script_lines) + "\n")
            args += ["--script", self.path(trace + ".script")]
        if recv:
            args += ["--recv", recv]
        with open(self.path(trace + ".err"), "w") as err:
            p = self.start(args, stdin=subprocess.PIPE, stderr=err)
        for _ in range(500):
            if any(l.startswith("ready") for l in self.trace(trace)):
                return p
            if p.poll() is not None:
                raise RuntimeError("mgmt_peer ended: %d: %s" % (p.returncode, self.text(trace + ".err")[-2000:]))
            time.sleep(0.02)
        raise RuntimeError("mgmt_peer not ready")

    def text(self, name):
        try:
            with open(self.path(name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def trace(self, name="fake_dm.trace"):
        """The trace lines (see fields)."""
        try:
            with open(self.path(name)) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        # A peer writes a long line in several pieces: one not yet ended is left for the next read.
        return text.split("\n")[:-1]

    @staticmethod
    def fields(line):
        parts = line.split("\t")
        return parts[0], dict(p.split("=", 1) for p in parts[1:])

    def stop(self):
        for p in reversed(self.procs):
            self.kill(p)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for g in self.groups:
            try:
                os.killpg(g, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        subprocess.call(["rm", "-rf", self.dir])
