"""A scripted local client of the relay daemon: the handshake, frames, local
message headers and sync handles, spoken over TCP as a local program does."""
import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import time

HANDSHAKE_CLIENT = b"NBXSDK\0"
HANDSHAKE_DAEMON = b"NBXHXL\0"


def die_with_parent():
    """preexec_fn of a daemon a test starts: it is killed when the test's
    process ends, also when the test is killed before its cleanup runs."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class HxlEnded(RuntimeError):
    """hxl ended before it listened on all its ports: one was taken, by another
    test's socket for instance, between the test choosing it and hxl binding it."""


def listens(pid, port):
    """Whether process pid itself holds a socket listening on the TCP port (a
    connect alone could reach another test's daemon on a reused port)."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) > 9 and cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                inodes.add("socket:[%s]" % cols[9])
    if not inodes:
        return False
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for n in names:
        try:
            if os.readlink(os.path.join(fds, n)) in inodes:
                return True
        except OSError:
            pass
    return False


class HeldPorts:
    """Loopback ports bound with SO_REUSEADDR, and not listening, until
    close(): hxl (which sets it too) can still bind them, while a bind to
    port 0 or the source port of a connection never takes them."""

    def __init__(self, ports):
        self.socks = []
        for p in ports:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", p))
            except OSError:  # already taken: hxl will tell
                s.close()
                continue
            self.socks.append(s)

    def close(self):
        for s in self.socks:
            s.close()


def start_hxl(bin_dir, cfg_dir, ports, timeout=60.0, prefix=(), **env):
    """hxl on the configuration in cfg_dir (env: more variables), returned once it
    listens itself on every one of ports; a daemon that ends first raises
    HxlEnded, one that stays deaf RuntimeError. prefix: a command that runs hxl
    in its place (as "ip netns exec NS" does)."""
    env = dict(os.environ, NBX_CFG_PATH=cfg_dir, NBX_CFG_HINT_FILE=cfg_dir + "/hint", **env)
    with open(os.path.join(cfg_dir, "hxl.out"), "w") as out:
        proc = subprocess.Popen(list(prefix) + [bin_dir + "/hxl"], preexec_fn=die_with_parent, cwd=cfg_dir, env=env,
                                stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + timeout
    waiting = list(ports)
    while waiting:
        waiting = [p for p in waiting if not listens(proc.pid, p)]
        if not waiting:
            break
        if proc.poll() is not None:
            raise HxlEnded("hxl ended with %s before it listened on %s: %s"
                           % (proc.returncode, waiting, hxl_output(cfg_dir)))
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            raise RuntimeError("hxl does not listen on %s: %s" % (waiting, hxl_output(cfg_dir)))
        time.sleep(0.02)
    return proc


def start_hxl_on_new_ports(bin_dir, configure, tries=3, **env):
    """hxl started (start_hxl) on the configuration directory and ports that
    configure() returns as (cfg_dir, ports) after choosing them and writing its
    configuration. When hxl ends because a port was taken before it bound it,
    that directory is removed and configure() called again for new ports."""
    for attempt in range(tries):
        cfg_dir, ports = configure()
        try:
            return start_hxl(bin_dir, cfg_dir, ports, **env)
        except HxlEnded:
            shutil.rmtree(cfg_dir, ignore_errors=True)
            if attempt == tries - 1:
                raise


def hxl_output(cfg_dir):
    try:
        with open(os.path.join(cfg_dir, "hxl.out"), errors="replace") as f:
            return f.read()[-400:]
    except OSError:
        return ""


def frame(body):
    return struct.pack(">I", len(body)) + body


def recv_exact(sock, n, timeout=15.0):
    sock.settimeout(timeout)
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def recv_frame(sock, timeout=15.0):
    head = recv_exact(sock, 4, timeout)
    if head is None:
        return None
    (n,) = struct.unpack(">I", head)
    return recv_exact(sock, n, timeout)


def closed(sock, timeout=15.0):
    """Seconds until the daemon closes the connection, or None if it does not."""
    t0 = time.monotonic()
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except (socket.timeout, TimeoutError):
        return None
    except ConnectionResetError:
        pass
    return time.monotonic() - t0


def connect(port, source=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


class Reply:
    def __init__(self, body):
        self.type, self.version = struct.unpack(">HH", body[:4])
        end = body.index(b"\0", 4)
        self.word = body[4:end + 1]
        (self.status,) = struct.unpack(">H", body[end + 1:end + 3])
        rest = body[end + 3:]
        self.token = None
        self.guid = None
        if rest:
            t = rest.index(b"\0")
            self.token = rest[:t].decode()
            self.guid = rest[t + 1:]


def handshake(port, version=2, pid=4242, source=None):
    """Admits a client; returns (socket, Reply or None)."""
    s = connect(port, source)
    s.sendall(HANDSHAKE_CLIENT)
    if recv_exact(s, 7) != HANDSHAKE_DAEMON:
        return s, None
    body = struct.pack(">HH", 101, version) + HANDSHAKE_CLIENT
    if version >= 2:
        body += struct.pack(">i", pid)
    s.sendall(frame(body))
    r = recv_frame(s)
    return s, Reply(r) if r else None


def local_header(dest, src, priority, security, kind):
    h = struct.pack(">HH", 0, 1) + dest.encode() + b"\0" + src.encode() + b"\0"
    h += struct.pack(">HHH", priority, security, kind)
    return struct.pack(">H", len(h)) + h[2:]


def sync_handle(deadline, thread_id, request_time):
    return struct.pack(">HiiI", 1, deadline, thread_id, request_time)
