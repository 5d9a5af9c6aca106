"""A scripted local client of the relay daemon: the handshake, frames, local
message headers and sync handles, spoken over TCP as a local program does."""
import ctypes
import os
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


def start_hxl(bin_dir, cfg_dir, ports, timeout=10.0, **env):
    """hxl on the configuration in cfg_dir (env: more variables), returned once it
    accepts on every one of ports; a daemon that ends or stays deaf raises."""
    env = dict(os.environ, NBX_CFG_PATH=cfg_dir, NBX_CFG_HINT_FILE=cfg_dir + "/hint", **env)
    proc = subprocess.Popen([bin_dir + "/hxl"], preexec_fn=die_with_parent, cwd=cfg_dir, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    for port in ports:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                if proc.poll() is not None:
                    raise RuntimeError("hxl ended with %s before it listened on %d" % (proc.returncode, port))
                if time.monotonic() > deadline:
                    proc.kill()
                    proc.wait()
                    raise RuntimeError("hxl does not listen on %d" % port)
                time.sleep(0.02)
    return proc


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
