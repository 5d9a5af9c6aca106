"""cfgnbx against a real store: option values, the server key from a file or
downloaded from peers on 127.0.0.1 (imported only with the matching
fingerprint), default ports, host id and routing settings."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

BIN = os.environ["KIVO_BIN"]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tooltest import cfg_probe, check, failures, finish  # noqa: E402


def local_addrs():
    out = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True).stdout
    return [l.split()[3].split("/")[0] for l in out.splitlines() if len(l.split()) > 3 and not l.split()[1].startswith("lo")]


class Store:
    def __init__(self, tmp, name):
        self.dir = os.path.join(tmp, name)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
            f.write("HomeDirectory=%s\nDebugLogPath=%s\n" % (self.home, self.dir))
        self.env = dict(os.environ, NBX_CFG_PATH=self.dir, NBX_CFG_HINT_FILE=os.path.join(self.dir, "hint"))

    def run(self, *args, stdin=None):
        p = subprocess.run([os.path.join(BIN, "cfgnbx")] + list(args), env=self.env, capture_output=True, text=True,
                           input=stdin, timeout=60)
        check("Sanitizer" not in p.stderr and "runtime error" not in p.stderr, "clean stderr: %s" % p.stderr)
        return p.returncode, p.stdout

    def get(self, key):
        return cfg_probe(self.env, key)


class OnePeer:
    """Answers one connection with a canned reply and keeps the request."""
    def __init__(self, reply):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(20)
        self.port = self.sock.getsockname()[1]
        self.request = b""
        self.reply = reply
        self.t = threading.Thread(target=self.serve, daemon=True)
        self.t.start()

    def serve(self):
        try:
            c, _ = self.sock.accept()
        except OSError:
            return
        c.settimeout(10)
        while not self.request.endswith(b"\r\n\r\n"):
            d = c.recv(4096)
            if not d:
                break
            self.request += d
        c.sendall(self.reply)
        c.close()
        self.sock.close()


def options(tmp):
    s = Store(tmp, "opts")
    rc, out = s.run()
    check(rc == 0 and out.startswith("Usage: cfgnbx [OPTION]\n") and "default is SOCKS" in out, "usage")
    cases = [
        (["-f", "k", "-s", "h"], "Please use only one of options '-s' or '-f'\n"),
        (["-n", "-a"], "Please use only one of options '-n' or '-a'\n"),
        (["-in", "p:h:0"], "Invalid value for option 'p:' is used!\n"),
        (["-in", "p:h,FTP"], "Invalid value for option 'p:' is used!\n"),
        (["-in", "p:h:1,HTTP,u,@-,x"], "Invalid value for option 'p:' is used!\n"),
        (["-in", "p:h:1,HTTP,u,plain"], "Invalid value for option 'p:' is used!\n"),
        (["-in", "f:h"], "Invalid value for option 'f:' is used!\n"),
        (["-out", "f:h:1"], "Invalid value for option 'f:' is used!\n"),
        (["-s", "h" * 256], "Invalid value for option 'hh' is used!\n"),
        (["-f"], "Invalid value for option '' is used!\n"),
        (["-x"], "Unsupported option '-x' used!\n"),
    ]
    for args, want in cases:
        rc, out = s.run(*args)
        check(rc == 255 and out == want, "cfgnbx %r: %r (%d %r)" % (args, want, rc, out))
    check(s.get("InnerPort") is None, "no option error changes the store")


def key_file(tmp, probe_key):
    s = Store(tmp, "file")
    # The key file in CR LF lines: imported as the LF original.
    crlf = os.path.join(tmp, "E2EPublic.crlf")
    open(crlf, "wb").write(open(probe_key, "rb").read().replace(b"\n", b"\r\n"))
    rc, out = s.run("-f", crlf, "-n", "-in", "p:proxy.test", "-out", "d:")
    check(rc == 0 and "Server Public Key data has been set successfully" in out, "key from a file (%d %r)" % (rc, out))
    pem = os.path.join(s.home, "ServerPubKey.pem")
    check(open(pem, "rb").read() == b"-----KEY-----\nab\rcd\n", "the public key, a lone CR kept")
    check(s.get("E2EPublicKey") == "\tsrv1:10319;PL;GUID-1;PL;%s" % pem, "E2EPublicKey (%r)" % s.get("E2EPublicKey"))
    check(s.get("MaxSecurity") == "3", "MaxSecurity from the key file")
    check(s.get("InnerPort") == "10198" and s.get("OuterPort") == "10319", "default ports")
    host = s.get("HostID") or ""
    check(host.startswith("proxy.test:80&") and host.endswith(":10319"), "proxy on port 80, type 0, host name (%r)" % host)
    rc, out = s.run("-out")
    check(rc == 0 and s.get("OutboundPath") == "" and s.get("HostID") == host, "-out alone: direct, HostID kept")
    # A key is there now: no key option needed.
    addrs = local_addrs()
    if addrs:
        rc, out = s.run("-a", "%s,192.0.2.254" % addrs[0] if addrs[0] != "192.0.2.254" else addrs[0])
        check(rc == 0 and s.get("HostID") == "proxy.test:80&%s:10319" % addrs[0], "-a local,foreign: the local one")
        rc, out = s.run("-a", "198.51.100.7,%s" % addrs[0])
        check(rc == 255 and s.get("HostID") == "proxy.test:80&%s:10319" % addrs[0], "-a foreign,local: none, -1")
    else:
        print("no interface but loopback: the address choice is not exercised")


def download(tmp, probe_key):
    s = Store(tmp, "dl")
    body = open(probe_key, "rb").read()
    wire = body.replace(b"\n", b"\r\n")
    fp = hashlib.sha256(body).hexdigest()
    reply = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + wire
    peer = OnePeer(reply)
    rc, out = s.run("-s", "127.0.0.1:%d" % peer.port, "-n")
    peer.t.join(10)
    check(peer.request == b"GET http://127.0.0.1:%d/Pelorus/download/E2EPublic.dat HTTP/1.0 \r\n\r\n" % peer.port,
          "the request (%r)" % peer.request)
    check(rc == 255 and fp in out and s.get("E2EPublicKey") is None, "without -fp: fingerprint printed, nothing imported")
    peer = OnePeer(reply)
    rc, out = s.run("-s", "127.0.0.1:%d" % peer.port, "-fp", "0" * 64, "-n")
    check(rc == 255 and s.get("E2EPublicKey") is None and not os.path.exists(os.path.join(s.home, "ServerPubKey.pem")),
          "a wrong fingerprint: nothing imported")
    peer = OnePeer(reply)
    rc, out = s.run("-s", "127.0.0.1:%d" % peer.port, "-fp", fp.upper(), "-n")
    check(rc == 0 and "Server Public Key has been imported successfully" in out, "the matching fingerprint (%r)" % out)
    check(open(os.path.join(s.home, "ServerPubKey.pem"), "rb").read() == b"-----KEY-----\nab\rcd\n",
          "stored with LF lines, a lone CR kept")
    check(s.get("MaxSecurity") == "3" and (s.get("E2EPublicKey") or "").startswith("\tsrv1:10319;PL;GUID-1"),
          "E2EPublicKey and MaxSecurity")
    check(os.listdir(s.home) == ["ServerPubKey.pem"], "no temporary file left (%r)" % os.listdir(s.home))
    # A reply that fills the whole buffer is refused.
    peer = OnePeer(b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 20000)
    rc, out = s.run("-s", "127.0.0.1:%d" % peer.port, "-fp", fp, "-n")
    check(rc == 0x0f and "Error occured downloading Server Public Key: %d" % 0x7001000f in out, "oversized reply")
    # A real HTTP server without the file: 404.
    empty = os.path.join(tmp, "www")
    os.makedirs(empty)
    # On a port of its own choosing, which it names once it listens.
    srv = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"], cwd=empty,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        said = srv.stdout.readline()
        m = re.search(r" port (\d+) ", said)
        check(m is not None, "the HTTP server listens (%r)" % said)
        port = int(m.group(1)) if m else 0
        rc, out = s.run("-s", "127.0.0.1:%d" % port, "-n")
        check(rc == 404 % 256 and "Error occured downloading Server Public Key: 404" in out, "404 (%d %r)" % (rc, out))
    finally:
        srv.kill()
        srv.wait()


def main():
    tmp = tempfile.mkdtemp(prefix="cfgnbx.", dir=os.environ.get("TMPDIR"))
    try:
        pub = os.path.join(tmp, "pub.txt")
        open(pub, "wb").write(b"-----KEY-----\nab\rcd\n")
        key = os.path.join(tmp, "E2EPublic.dat")
        subprocess.check_call([os.path.join(BIN, "nbx_key_probe"), key, "srv1:10319", "GUID-1", "3", pub],
                              stdout=subprocess.DEVNULL)
        options(tmp)
        key_file(tmp, key)
        download(tmp, key)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
