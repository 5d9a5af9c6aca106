"""dmlited through a real hxl: scripted local clients attach, detach, ask
for tokens, DM data and debug switching; a closed component connection
reaches the VXS components as a dead notice; the service plug-in's stop
through the shared command word."""
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SRC = os.environ["KIVO_SRC"]
BIN = os.environ["KIVO_BIN"]
sys.path.insert(0, os.path.join(SRC, "relay/client/tests/peers"))
sys.path.insert(0, os.path.join(SRC, "relay/daemon/tests"))
import localclient as lc  # noqa: E402
from relayfixture import RelayFixture  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tooltest import check, failures, finish  # noqa: E402


def text(s):
    return (s.encode() if isinstance(s, str) else s) + b"\0"


def parse(body):
    (hl,) = struct.unpack(">H", body[:2])
    p = 4
    d = body.index(b"\0", p)
    s = body.index(b"\0", d + 1)
    pri, sec, kind = struct.unpack(">HHH", body[s + 1:s + 7])
    t, v = struct.unpack(">HH", body[hl:hl + 4])
    return body[p:d].decode(), body[d + 1:s].decode(), pri, sec, kind, t, v, body[hl + 4:]


def poll(sock, timeout=5):
    try:
        return lc.recv_frame(sock, timeout)
    except (TimeoutError, OSError):
        return None


class Client:
    seq = 100

    def __init__(self, port, pid):
        self.sock, r = lc.handshake(port, 2, pid=pid)
        assert r is not None and r.status == 1, "handshake"
        self.token = r.token

    def ask(self, dest, type_, payload, security=2, want=True):
        Client.seq += 1
        h = (-1, 7, Client.seq)
        body = lc.local_header(dest, self.token, 1, security, 0) + struct.pack(">HH", type_, 1)
        body += lc.sync_handle(*h) + payload
        self.sock.sendall(lc.frame(body))
        if not want:
            return None
        r = poll(self.sock)
        if r is None:
            return None
        f = parse(r)
        return f[5], f[3], f[7][14:]

    def close(self):
        self.sock.close()


def i32(b, off=0):
    return struct.unpack(">i", b[off:off + 4])[0]


libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]


def shm_words(key):
    """The two words of the segment under key, or None when there is none."""
    sid = libc.shmget(key, 8, 0o644)
    if sid < 0:
        return None
    a = libc.shmat(sid, None, 0)
    if a in (None, ctypes.c_void_p(-1).value):
        return None
    return sid, (ctypes.c_int * 2).from_address(a), a


def own_segment(key, since):
    """The id of the segment under key made at since or later, or None. A pid is
    used again in time, and an older segment under it is an earlier process's."""
    with open("/proc/sysvipc/shm") as f:
        for line in f.read().splitlines()[1:]:
            v = line.split()
            if int(v[0]) == key and int(v[13]) >= int(since):
                return int(v[1])
    return None


def drop_segment(p, since):
    # dmlited ended by the time limit or the fixture's kill leaves its segment
    sid = own_segment(p.pid, since) if p is not None else None
    if sid is not None:
        libc.shmctl(sid, 0, None)  # IPC_RMID


def version_only():
    env = dict(os.environ, NBX_CFG_PATH="/nonexistent", NBX_CFG_HINT_FILE="/nonexistent/hint")
    made = time.time()
    p = subprocess.Popen([os.path.join(BIN, "dmlited"), "-V"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    out, _ = p.communicate(timeout=20)
    check(p.returncode == 1, "-V exits 1 (%d)" % p.returncode)
    check(out == b"NBX-DM version: 1.11, build: 1021\n", "-V prints the version (%r)" % out)
    check(own_segment(p.pid, made) is None, "-V makes no shared segment")


def wait_log(fx, needle, timeout=10):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        try:
            with open(fx.path("dm_main.log"), errors="replace") as f:
                t = f.read()
            if needle in t:
                return t
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return None


def wait_declared(fx, timeout=45):
    # The token and host id are logged and the status word set after the declare
    # line; the first receive comes after all of them.
    log = wait_log(fx, " Call MR_receive() ...>", timeout)
    return log if log is not None and " Declare as DM successfully" in log else None


def clean_stderr(fx):
    try:
        err = open(fx.path("dmlited.err"), errors="replace").read()
    except OSError:
        return
    check("Sanitizer" not in err and "runtime error" not in err, "dmlited's stderr is clean: %s" % err[-2000:])


def close_down(fx, dm, made, tail=4000):
    """The end of a case: dmlited's stderr checked, after a failure the tail
    of the DM log shown, hxl and the DM segment gone."""
    clean_stderr(fx)
    if failures:
        try:
            print(open(fx.path("dm_main.log"), errors="replace").read()[-tail:])
        except OSError:
            pass
    fx.stop()
    drop_segment(dm, made)


def authen_off():
    """Attach without authentication: a name bound to another connection is
    refused; no local ID or password is configured, so the CGI query and the
    debug switch never match empty credentials."""
    # Every key is in NBX.cfg before hxl starts: hxl rewrites the file once it
    # listens, and a line added beside it then can be lost.
    fx = RelayFixture(BIN, limit=150, timeout=30,
                      extra_cfg="NBXInfo=/nonexistent;PL;x\nCFG_DM_DEBUG_LOG_ON=1\nCFG_DM_SC_ATTACH_AUTHEN_OFF=1\n")
    dm, made = None, time.time()
    try:
        dm = fx.start([os.path.join(BIN, "dmlited")], stderr=open(fx.path("dmlited.err"), "w"))
        log = wait_declared(fx)
        check(log is not None, "dmlited (authentication off) declared itself DM")
        if log is None:
            return
        dmtok = log.split(" DM token = ", 1)[1].split(",", 1)[0]
        hxltok = "010609000000%08d%s" % (0, fx.host_id)
        a = Client(fx.inner, 6001)
        b = Client(fx.inner, 6002)

        def attach(c, name):
            r = c.ask(dmtok, 228, text(name) + struct.pack(">h", 2) + text("") + text(""))
            return i32(r[2]) if r and r[0] == 229 else r

        check(attach(a, "svc") == 0, "attach with empty credentials, authentication off")
        check(attach(b, "svc") == -503, "a name bound to another connection: -503")
        check(attach(a, "svc") == 0, "the same connection attaches again")
        r = a.ask(dmtok, 234, text("svc"), security=5)
        check(r is not None and r[0] == 235 and r[2][4:-1].decode() == a.token, "still bound to the first")
        r = b.ask(dmtok, 511, text("") + text("") + text("svc"))
        check(r is not None and r[0] == 512 and r[2] == struct.pack(">i", -506) + b"\0",
              "CGI query with empty credentials: -506")
        r = b.ask(dmtok, 695, text("") + text("") + struct.pack(">i", 3))
        check(r is not None and r[0] == 696 and i32(r[2]) == -506, "debug switch with empty credentials: -506")
        # the dead notice frees the name
        r = a.ask(hxltok, 107, text(a.token))
        check(r is not None and r[0] == 108, "daemon told of the attachment")
        a.close()
        ok = False
        for _ in range(100):
            if attach(b, "svc") == 0:
                ok = True
                break
            time.sleep(0.1)
        check(ok, "the name is free once its connection has gone")
        b.close()
    finally:
        close_down(fx, dm, made)


def max_security_three():
    """With MaxSecurity 3 a token query must travel at level 3; a reply to a
    client that has gone comes back as type 3 and is dropped, its destination
    logged."""
    fx = RelayFixture(BIN, limit=150, timeout=30,
                      extra_cfg="NBXInfo=/nonexistent;PL;x\nCFG_DM_DEBUG_LOG_ON=1\nCFG_DM_SC_ATTACH_AUTHEN_OFF=1\n")
    dm, made = None, time.time()
    try:
        # hxl has written its last keys once it recorded its process id.
        t0 = time.monotonic()
        while "HXL_Process_ID=" not in open(fx.path("NBX.cfg")).read() and time.monotonic() - t0 < 30:
            time.sleep(0.05)
        subprocess.run([os.path.join(BIN, "infra_cfg_probe"), "set", "MaxSecurity", "3"], env=fx.env,
                       stdout=subprocess.DEVNULL, timeout=60)
        dm = fx.start([os.path.join(BIN, "dmlited")], stderr=open(fx.path("dmlited.err"), "w"))
        log = wait_declared(fx)
        check(log is not None, "dmlited (MaxSecurity 3) declared itself DM")
        if log is None:
            return
        dmtok = log.split(" DM token = ", 1)[1].split(",", 1)[0]
        a = Client(fx.inner, 6101)
        r = a.ask(dmtok, 228, text("svc") + struct.pack(">h", 2) + text("") + text(""))
        check(r is not None and r[0] == 229 and i32(r[2]) == 0, "attach")
        r = a.ask(dmtok, 234, text("svc"), security=5)
        check(r is not None and r[0] == 8 and r[2] == struct.pack(">HHH", 234, 1, 5), "234 at level 5 answered 8 (%r)" % (r,))
        r = a.ask(dmtok, 234, text("svc"), security=3)
        check(r is not None and r[0] == 235 and r[2][4:-1].decode() == a.token, "234 at level 3 answered (%r)" % (r,))
        gone = []
        for i in range(30):
            c = Client(fx.inner, 6200 + i)
            gone.append(c.token)
            c.ask(dmtok, 234, text("svc"), security=3, want=False)
            c.close()
            if wait_log(fx, " receive message MU_DESTINATION_ERROR and drop", 0.2):
                break
        t = wait_log(fx, " receive message MU_DESTINATION_ERROR and drop", 10) or ""
        check(any("Dest token = [%s]" % g in t for g in gone), "a reply to a gone client: type 3 dropped, its token logged")
        a.close()
    finally:
        close_down(fx, dm, made)


def main():
    version_only()
    # The string encryption's key, made by the foundation's own call, in a
    # directory of its own so that all keys can go into NBX.cfg before hxl
    # starts (hxl rewrites the file once it listens).
    keydir = tempfile.mkdtemp(prefix="dmkey.", dir=os.environ.get("TMPDIR"))
    keyfile = os.path.join(keydir, "crypt.key")
    try:
        subprocess.check_call([os.path.join(BIN, "dm_crypt_probe"), "new", keyfile])
        fx = RelayFixture(BIN, limit=150, timeout=30,
                          extra_cfg="NBXInfo=%s;PL;x\nCFG_DM_DEBUG_LOG_ON=1\nCryptKeyFile=%s\n"
                          "CFG_DM_LOCAL_AUTHEN_ID=admin\nCFG_DM_LOCAL_AUTHEN_PWD=plain\n"
                          "CFG_DM_FAST_QUEUE_THREAD_NO=4\n" % (keydir, keyfile))
    except BaseException:
        shutil.rmtree(keydir, ignore_errors=True)
        raise
    dm, made = None, time.time()
    try:
        dm = fx.start([os.path.join(BIN, "dmlited")], stderr=open(fx.path("dmlited.err"), "w"))
        log = wait_declared(fx)
        check(log is not None, "dmlited declared itself DM")
        if log is None:
            return
        cfg = dict(l.split("=", 1) for l in open(fx.path("NBX.cfg")).read().splitlines() if "=" in l)
        pwd = cfg.get("CFG_DM_LOCAL_AUTHEN_PWD", "")
        check(pwd.startswith("!CRYPT!"), "the generated password is stored enciphered")
        plain = subprocess.run([os.path.join(BIN, "dm_crypt_probe"), "dec", keyfile, pwd],
                               capture_output=True, text=True).stdout.strip()
        check(len(plain) == 32 and plain.isalnum(), "a 32-character generated password")
        shm = shm_words(dm.pid)
        check(shm is not None and shm[1][1] == -2001, "status word alive")

        dmtok = log.split(" DM token = ", 1)[1].split(",", 1)[0]
        x = Client(fx.inner, 5001)
        y = Client(fx.inner, 5002)
        z = Client(fx.inner, 5003)

        def attach(c, name, type_=2, ident="admin", password=pwd):
            r = c.ask(dmtok, 228, text(name) + struct.pack(">h", type_) + text(ident) + text(password))
            return (r[0], i32(r[2])) if r else None

        # level check before any worker: 228 travels at 2
        r = x.ask(dmtok, 228, text("lvl") + struct.pack(">h", 2) + text("admin") + text(pwd), security=3)
        check(r is not None and r[0] == 8 and r[2] == struct.pack(">HHH", 228, 1, 3),
              "228 at level 3 answered 8 with type, version, level (%r)" % (r,))
        # an unknown type passes only at level 0 and gets type 1
        r = x.ask(dmtok, 777, b"", security=0)
        check(r is not None and r[0] == 1 and r[2] == struct.pack(">HH", 777, 1), "unknown type answered 1 (%r)" % (r,))

        check(attach(x, "compA", type_=3, ident="", password="") == (229, -507), "attach type 3: -507")
        check(attach(x, "compA", password="!CRYPT!AAAA") == (229, -506), "wrong password: -506")
        check(attach(x, "compA", ident="other") == (229, -506), "wrong id: -506")
        check(attach(x, "a" * 33) == (229, -502), "33 characters: -502")
        check(attach(x, "") == (229, -559), "empty name: -559")
        # a request that ends before its fields changes nothing
        r = x.ask(dmtok, 228, text("compA"))
        check(r is not None and r[0] == 229 and i32(r[2]) == -551, "short attach: -551 (%r)" % (r,))
        check(attach(x, "compA") == (229, 0), "attach compA")

        def query(c, name):
            r = c.ask(dmtok, 234, text(name), security=5)
            if r is None or r[0] != 235:
                return r
            code = i32(r[2])
            return code, r[2][4:-1].decode() if code == 0 else None

        check(query(y, "compA") == (-533, None), "token query from an unattached program: -533")
        check(query(x, "b" * 33) == (-502, None), "token query, 33 characters: -502")
        check(query(x, "absent") == (-521, None), "token query, absent: -521")
        check(query(x, "compA") == (0, x.token), "token query: the attaching connection's token")

        # re-attach from another connection (authentication on): one entry, the new token
        check(attach(z, "compA") == (229, 0), "re-attach from a second connection")
        check(query(z, "compA") == (0, z.token), "the name follows the new connection")
        check(query(x, "compA") == (-533, None), "the replaced connection is no longer attached")
        r = x.ask(dmtok, 230, text("compA"))
        check(r is not None and r[0] == 231 and i32(r[2]) == -520, "detach from another connection: -520")

        r = y.ask(dmtok, 513, b"")
        check(r is not None and r[0] == 514 and r[2] == struct.pack(">iHH", 2, 1, 110), "DM data 2, 1, 110")
        r = y.ask(dmtok, 511, text("admin") + text("!CRYPT!AAAA") + text("compA"))
        check(r is not None and r[0] == 512 and r[2] == struct.pack(">i", -506) + b"\0", "CGI query wrong password")
        r = y.ask(dmtok, 511, text("admin") + text(pwd) + text("compA"))
        check(r is not None and r[0] == 512 and r[2] == struct.pack(">i", 0) + text(z.token), "CGI query answered")

        # dead notice: w holds two names; v is a VXS component
        v = Client(fx.inner, 5004)
        w = Client(fx.inner, 5005)
        check(attach(v, "vxs", type_=1) == (229, 0), "attach a VXS component")
        check(attach(w, "w1") == (229, 0) and attach(w, "w2") == (229, 0), "two names on one connection")
        hxltok = "010609000000%08d%s" % (0, fx.host_id)
        r = w.ask(hxltok, 107, text(w.token))
        check(r is not None and r[0] == 108, "daemon told of the attachment (%r)" % (r,))
        w.close()
        got = poll(v.sock, 10)
        f = parse(got) if got else None
        check(f is not None and f[5] == 442, "the VXS component gets 442 (%r)" % (f,))
        if f:
            body = f[7][14:]
            n = i32(body)
            names = sorted(x_.decode() for x_ in body[4:].split(b"\0")[:n])
            check(n == 2 and names == ["w1", "w2"], "442 with n 2 and both names (%r)" % (body,))
            reply = lc.local_header(f[1], v.token, 1, 2, 1) + struct.pack(">HH", 443, 1) + f[7][:14]
            v.sock.sendall(lc.frame(reply + struct.pack(">i", 0)))
        check(query(v, "w1") == (-521, None) and query(v, "w2") == (-521, None), "dead names are gone")
        # a connection the DM never had: the notice still goes out, with n 0
        u = Client(fx.inner, 5006)
        r = u.ask(hxltok, 107, text(u.token))
        check(r is not None and r[0] == 108, "daemon told of a second attachment")
        u.close()
        got = poll(v.sock, 10)
        f = parse(got) if got else None
        check(f is not None and f[5] == 442 and f[7][14:18] == struct.pack(">i", 0), "442 with n 0 (%r)" % (f,))
        if f:
            reply = lc.local_header(f[1], v.token, 1, 2, 1) + struct.pack(">HH", 443, 1) + f[7][:14]
            v.sock.sendall(lc.frame(reply + struct.pack(">i", 0)))
        check(wait_log(fx, " > notify vxs SC disconnect OK") is not None, "the notice's answer is logged")

        # debug switch: a wrong password -506, 0 turns both outputs off
        r = y.ask(dmtok, 695, text("admin") + text("x") + struct.pack(">i", 3))
        check(r is not None and r[0] == 696 and i32(r[2]) == -506, "debug switch with a wrong password")
        r = y.ask(dmtok, 695, text("admin") + text(pwd) + struct.pack(">i", 0))
        check(r is not None and r[0] == 696 and i32(r[2]) == 0, "debug switch 0")
        t = wait_log(fx, " Turn off debug log OK !")
        check(t is not None, "the turn-off line is still written")
        check(plain not in (t or "") and pwd not in (t or ""), "no password in the debug log")
        r = y.ask(dmtok, 695, text("admin") + text(pwd) + struct.pack(">i", 1))
        check(r is not None and r[0] == 696 and i32(r[2]) == 0, "debug switch 1: the log file again")

        # the plug-in's stop: command 1; the server ends with status 1, the segment goes
        if shm:
            shm[1][1] = -2003
            time.sleep(1.5)
            check(shm[1][1] == -2001, "heartbeat rewrites the status word")
            shm[1][0] = 1
            libc.shmdt(ctypes.c_void_p(shm[2]))
        try:
            rc = dm.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 1, "stop through the command word ends with status 1 (%r)" % (rc,))
        check(own_segment(dm.pid, made) is None, "segment removed at the end")
        t = wait_log(fx, " > Terminate main()", 1) or ""
        check(t.count(" Exit: process_Time=") == 4, "one exit event per worker")
        for c in (x, y, z, v):
            c.close()
    finally:
        close_down(fx, dm, made, tail=6000)
        shutil.rmtree(keydir, ignore_errors=True)
    authen_off()
    max_security_three()
    finish()


if __name__ == "__main__":
    main()
