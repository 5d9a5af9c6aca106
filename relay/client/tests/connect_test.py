"""The client library's connection and handshake, through the hxlc_connect
probe: scripted daemons play what no correct daemon does (wrong word,
silence, refusal, an old protocol version); a real hxl plays the rest."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))
from relayfixture import listens  # noqa: E402

BIN = os.environ["KIVO_BIN"]
PROBE = BIN + "/hxlc_connect"
failures = []
lock = threading.Lock()

GUID = bytes(range(0xA0, 0xB0))


def check(cond, what):
    if not cond:
        with lock:
            failures.append(what)
        print("FAIL:", what, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def frame(body):
    return struct.pack(">I", len(body)) + body


def recv_exact(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def parse(line):
    """'tag k=v k=v' -> dict."""
    parts = line.split()
    d = {"tag": parts[0]}
    for p in parts[1:]:
        k, _, v = p.partition("=")
        d[k] = v
    return d


class FakeDaemon:
    """Accepts one client and plays `mode`; records what the client sent."""

    def __init__(self, mode, port=None, addr="127.0.0.1"):
        self.mode = mode
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, port or 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.request = None
        self.word = None
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        c, _ = self.sock.accept()
        c.settimeout(20)
        try:
            self.word = recv_exact(c, 7)
            if self.mode == "silent":
                time.sleep(12)
                return
            if self.mode == "wrongword":
                c.sendall(b"NBXFOO\0")
                time.sleep(2)
                return
            c.sendall(b"NBXHXL\0")
            (n,) = struct.unpack(">I", recv_exact(c, 4))
            self.request = recv_exact(c, n)
            ver = 1 if self.mode == "v1" else 2
            body = struct.pack(">HH", 102, ver) + b"NBXHXL\0"
            if self.mode == "refuse":
                body += struct.pack(">H", 0)
            else:
                pid = 0 if ver == 1 else struct.unpack(">i", self.request[-4:])[0]
                token = "01" + "0609" + "%06d" % 7 + "%08d" % pid + "127.0.0.1:4000"
                body += struct.pack(">H", 1) + token.encode() + b"\0" + GUID
            c.sendall(frame(body))
            time.sleep(1.5)
        except (OSError, EOFError):
            pass
        finally:
            c.close()

    def close(self):
        self.t.join(25)
        self.sock.close()


def probe(host, port, mode=None, stdin=None):
    args = [PROBE, host, str(port)] + ([mode] if mode else [])
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def ended_clean(p, what):
    """The probe ends with status 0 and nothing from the sanitizers."""
    err = p.stderr.read()
    check(p.wait(timeout=30) == 0 and "Sanitizer" not in err, "%s: probe ended cleanly: %s" % (what, err[-2000:]))


def run_probe(host, port):
    p = probe(host, port)
    out, err = p.communicate(timeout=40)
    check(p.returncode == 0 and "Sanitizer" not in err, "probe %s:%s ended cleanly: %s" % (host, port, err[-2000:]))
    return parse(out.splitlines()[0])


def fake_case(mode, host, expect_rc):
    d = FakeDaemon(mode)
    t0 = time.time()
    r = run_probe(host, d.port)
    took = time.time() - t0
    d.close()
    check(d.word == b"NBXSDK\0", "%s: client word sent raw with its 0 (%r)" % (mode, d.word))
    check(r["rc"] == str(expect_rc), "%s: MR_connect %s, wanted %d" % (mode, r["rc"], expect_rc))
    if expect_rc != 0:
        check(r["sockfd"] == "0" and r["self"] == "-" and r["hxl"] == "-" and r["guid"] == "0" * 32,
              "%s: no socket, no tokens, GUID zero after the failure: %s" % (mode, r))
    return r, d, took


def fake_cases():
    results = {}

    def one(mode, host, rc):
        results[mode] = fake_case(mode, host, rc)

    cases = [("silent", "127.0.0.1", -103), ("wrongword", "localhost", -103), ("refuse", "LOCALHOST", -131),
             ("v1", "LocalHost", 0), ("v2", "127.0.0.1", 0)]
    ts = [threading.Thread(target=one, args=c) for c in cases]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    r, _, took = results["silent"]
    check(9 <= took < 20, "silence ends the handshake after 10 s (took %.1f)" % took)
    for mode in ("v1", "v2"):
        r, d, _ = results[mode]
        check(r["self"].endswith("127.0.0.1:4000") and r["self"][12:20] == "%08d" % int(r["pid"]),
              "%s: self_token_str carries the own pid: %s" % (mode, r))
        check(r["hxl"] == "010609000000000000000127.0.0.1:4000"[:0] + "01" + "0609" + "000000" + "00000000" +
              "127.0.0.1:4000", "%s: daemon token id 0, pid 0: %s" % (mode, r["hxl"]))
        check(r["guid"] == GUID.hex(), "%s: daemon GUID from the reply" % mode)
        req = d.request or b""
        check(req[:4] == struct.pack(">HH", 101, 2) and req[4:11] == b"NBXSDK\0" and
              req[11:] == struct.pack(">i", int(r["pid"])), "%s: connect request 101, 2, word, pid: %r" % (mode, req))


def default_port_case():
    """No host and port 0 dial 127.0.0.1:1234, in a network namespace of its own."""
    if os.environ.get("HXLC_IN_NS") != "1":
        rc = subprocess.call(["unshare", "-rn", sys.executable, os.path.abspath(__file__), "--default-port"],
                             env=dict(os.environ, HXLC_IN_NS="1"), timeout=60)
        check(rc == 0, "no host and port 0 reach 127.0.0.1:1234")
        return
    subprocess.call(["ip", "link", "set", "lo", "up"])
    d = FakeDaemon("v2", port=1234)
    r = run_probe("-", 0)
    d.close()
    check(r["rc"] == "0" and d.request is not None, "default address and port: %s" % r)


MULTI = "hxl-multi.test"


def several_addresses_case():
    """A name with several addresses: a refused one is followed by the next; all refused is -107.
    Runs in namespaces of its own, where the name is in a hosts file mounted over /etc/hosts."""
    if os.environ.get("HXLC_IN_NS") != "1":
        d = tempfile.mkdtemp(prefix="hxlc.", dir=os.environ.get("TMPDIR"))
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.9 %s\n127.0.0.1 %s\n127.0.0.5 %s\n" % (MULTI, MULTI, MULTI))
        rc = subprocess.call(["unshare", "-rnm", sys.executable, os.path.abspath(__file__), "--several-addresses",
                              hosts], env=dict(os.environ, HXLC_IN_NS="1"), timeout=90)
        subprocess.call(["rm", "-rf", d])
        check(rc == 0, "a name with several addresses")
        return
    subprocess.call(["ip", "link", "set", "lo", "up"])
    if subprocess.call(["mount", "--bind", sys.argv[2], "/etc/hosts"]) != 0:
        check(False, "several addresses: the hosts file could not be mounted")
        return
    addrs = []
    for ai in socket.getaddrinfo(MULTI, None, socket.AF_INET, socket.SOCK_STREAM):
        if ai[4][0] not in addrs:
            addrs.append(ai[4][0])
    check(len(addrs) == 3, "several addresses: the name has three (%s)" % addrs)
    # Only the last address the resolver gives listens: the first two refuse.
    dmn = FakeDaemon("v2", addr=addrs[-1])
    r = run_probe(MULTI, dmn.port)
    dmn.close()
    check(r["rc"] == "0" and r["connected"] == "1" and dmn.request is not None,
          "several addresses: refused ones skipped, connected to %s: %s" % (addrs[-1], r))
    r = run_probe(MULTI, free_port())
    check(r["rc"] == "-107" and r["sockfd"] == "0" and r["self"] == "-",
          "several addresses, all refused: -107, no socket: %s" % r)


class Hxl:
    def __init__(self, inner):
        # A free port can be taken by another test before hxl binds it: hxl
        # then ends, and it starts again on new ports.
        ended = []
        for _ in range(3):
            self.dir = tempfile.mkdtemp(prefix="hxlc.", dir=os.environ.get("TMPDIR"))
            self.inner = inner
            outer = free_port()
            with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
                f.write("InnerPort=%d\nHostID=127.0.0.1:%d\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\n"
                        "OuterPort=%d\nDebugLogPath=%s\n" % (inner, outer, outer, self.dir))
            env = dict(os.environ, NBX_CFG_PATH=self.dir, NBX_CFG_HINT_FILE=self.dir + "/hint")
            with open(os.path.join(self.dir, "hxl.out"), "w") as out:
                self.proc = subprocess.Popen([BIN + "/hxl"], cwd=self.dir, env=env, stdout=out,
                                             stderr=subprocess.STDOUT)
            end = time.time() + 60
            while time.time() < end and self.proc.poll() is None and not self.listening(inner, outer):
                time.sleep(0.02)
            if self.proc.poll() is None and self.listening(inner, outer):
                return
            with open(os.path.join(self.dir, "hxl.out"), errors="replace") as f:
                ended.append("%s (ports %d, %d): %s" % ("ended" if self.proc.poll() is not None else "not listening",
                                                       inner, outer, f.read()[-400:]))
            running = self.proc.poll() is None
            self.stop()
            if running:
                break
            inner = free_port()
        raise RuntimeError("hxl does not listen: " + " | ".join(ended))

    def listening(self, *ports):
        return all(listens(self.proc.pid, p) for p in ports)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.call(["rm", "-rf", self.dir])


def hxl_cases():
    a = Hxl(free_port())
    b = None
    try:
        p = probe("localhost", a.inner, "twice")
        out, err = p.communicate(timeout=30)
        check(p.returncode == 0 and "Sanitizer" not in err, "twice: probe ended cleanly: %s" % err[-2000:])
        lines = [parse(x) for x in out.splitlines()]
        first, second = lines[0], lines[1]
        check(first["rc"] == "0" and first["self"][12:20] == "%08d" % int(first["pid"]),
              "hxl: connected with the own pid in the token: %s" % first)
        check(first["nodelay"] == "1", "hxl: frames leave at once (TCP_NODELAY on the connection): %s" % first)
        check(first["hxl"][2:6] == "0609" and first["hxl"][6:20] == "0" * 14, "hxl: daemon token %s" % first["hxl"])
        check(second["rc"] == "-105" and second["connected"] == "1" and second["sockfd"] == first["sockfd"],
              "hxl: a second MR_connect -105, connection kept: %s" % second)

        # A killed daemon resets the client; a reconnect takes away the one notice.
        p = probe("localhost", a.inner, "break")
        first = parse(p.stdout.readline())
        check(first["rc"] == "0", "hxl: connected before the break")
        a.stop()
        a = None
        notices = p.stdout.readline().strip()
        broken = parse(p.stdout.readline())
        check(notices == "notices=1", "break: one broken-connection notice (%s)" % notices)
        check(broken["connected"] == "0" and broken["sockfd"] == "0" and broken["self"] == "-" and
              broken["hxl"] == "-" and broken["guid"] == "0" * 32 and broken["selfguid"] == "0" * 32 and
              broken["flags"] == "000" and broken["hb"] == "0/0" and broken["hosts"] == "0" and
              broken["empty"] == "1", "break: client state reset: %s" % broken)
        b = Hxl(free_port())
        p.stdin.write("%d\n" % b.inner)
        p.stdin.flush()
        again = parse(p.stdout.readline())
        notices = p.stdout.readline().strip()
        ended_clean(p, "break")
        check(again["rc"] == "0" and again["connected"] == "1", "reconnect: %s" % again)
        check(notices == "notices=0", "reconnect removed the notice (%s)" % notices)
    finally:
        if a:
            a.stop()
        if b:
            b.stop()


def main():
    if "--default-port" in sys.argv:
        default_port_case()
        return 1 if failures else 0
    if "--several-addresses" in sys.argv:
        several_addresses_case()
        return 1 if failures else 0
    t = threading.Thread(target=fake_cases)
    t.start()
    default_port_case()
    several_addresses_case()
    hxl_cases()
    t.join()
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
