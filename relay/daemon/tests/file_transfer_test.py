"""File transfer through real hxl daemons: a file for a program on the own
host is copied into the save directory, one for a program behind another
daemon travels in the file window; the two programs get their notices; files
the requesting client's user may not read, and transfers nobody answers, are
reported as failures."""
import os
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import localclient as lc  # noqa: E402
from local_dispatch_test import Client, parse, poll_frame, token  # noqa: E402
from local_protocol_test import BIN, free_port  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


class Daemon:
    def __init__(self, root, name, extra=""):
        self.dir = os.path.join(root, name)

        def configure():
            os.mkdir(self.dir)
            self.port = free_port()
            outer = free_port()
            self.host = "127.0.0.1:%d" % outer
            with open(os.path.join(self.dir, "NBX.cfg"), "w") as f:
                f.write("InnerPort=%d\nHostID=%s\nGUID=00112233-4455-6677-8899-AABBCCDDEEF%s\nOuterPort=%d\n"
                        "DebugLogPath=%s\nHXL_LogInfo=1\nHXL_LogWarning=1\nHXL_LogError=1\n"
                        "FT_DEFAULT_TIMEOUT=2\nFT_MAX_RETRY_TIMES=2\nFL_DEFAULT_TIMEOUT=2\n%s"
                        % (self.port, self.host, name[-1], outer, self.dir, extra))
            return self.dir, [self.port, outer]
        self.proc = lc.start_hxl_on_new_ports(BIN, configure)

    def log(self, name):
        """The log's text, in its plain or dated file."""
        out = ""
        for f in sorted(os.listdir(self.dir)):
            if f == name or f.endswith("-" + name):
                out += open(os.path.join(self.dir, f), errors="replace").read()
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def strings(rest, n):
    out = []
    for _ in range(n):
        e = rest.index(b"\0")
        out.append(rest[:e].decode())
        rest = rest[e + 1:]
    return out, rest


def send_file(client, hxl_token, receiver, path, user=b"user-data"):
    payload = receiver.encode() + b"\0" + client.token.encode() + b"\0" + path.encode() + b"\0" + user
    client.send(hxl_token, 125, 2, payload=payload, security=0)


def status(client, timeout):
    """(status, path, receiver) of the next 352, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = poll_frame(client.sock, max(0.1, end - time.monotonic()))
        if got is None:
            return None
        p = parse(got)
        if p[5] == 352:
            (st,) = struct.unpack(">i", p[7][:4])
            (path, recv), _ = strings(p[7][4:], 2)
            return st, path, recv
    return None


def received(client, timeout):
    """(sender, path, user data) of the next 351, or None."""
    got = poll_frame(client.sock, timeout)
    if got is None:
        return None
    p = parse(got)
    if p[5] != 351:
        return None
    (sender, path, sender2), user = strings(p[7], 3)
    return sender, path, user if sender == sender2 else None


def as_user(uid, port, hxl_token, receiver, path):
    """The status a client running as uid gets for the file."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            c = Client(type("D", (), {"port": port, "host": ""}), 4000 + uid % 1000)
            send_file(c, hxl_token, receiver, path)
            s = status(c, 10)
            os.write(w, str(s[0] if s else "none").encode())
        finally:
            os._exit(0)
    os.close(w)
    out = os.read(r, 100).decode()
    os.waitpid(pid, 0)
    os.close(r)
    return out


def new_files(save, before):
    """(name, size) of the files in save that are not in before."""
    out = []
    for n in set(os.listdir(save)) - before:
        try:
            out.append((n, os.path.getsize(os.path.join(save, n))))
        except FileNotFoundError:
            continue
    return out


def cut_files(save, before, size):
    """The new files under a received file's name in save holding less than
    size bytes: what a reader of the directory would take for a whole file."""
    out = []
    for n in set(os.listdir(save)) - before:
        try:
            got = os.path.getsize(os.path.join(save, n))
        except FileNotFoundError:
            continue
        if n.startswith("recvfile-") and got < size:
            out.append((n, got))
    return out


def begun(save, before):
    """Polls until the receiving daemon has started to write a new file."""
    end = time.monotonic() + 30
    while time.monotonic() < end and not set(os.listdir(save)) - before:
        time.sleep(0.005)


def main():
    root = tempfile.mkdtemp(prefix="hxlfile.", dir=os.environ.get("TMPDIR"))
    os.chmod(root, 0o755)
    save_a = os.path.join(root, "save-a")
    save_b = os.path.join(root, "save-b")
    os.mkdir(save_a)
    os.mkdir(save_b)
    a = Daemon(root, "a", "SaveFilePath=%s/\nEnableRemoteConnect=1\n" % save_a)
    b = Daemon(root, "b", "SaveFilePath=%s\n" % save_b)
    try:
        ha, hb = token(0, 0, a.host), token(0, 0, b.host)
        x = Client(a, 1001)
        y = Client(a, 1002)
        z = Client(b, 1003)

        # own host: copied at once, announced, reported; no file segment leaves
        src = os.path.join(root, "small.bin")
        data = os.urandom(10000)
        with open(src, "wb") as f:
            f.write(data)
        send_file(x, ha, y.token, src)
        got = received(y, 10)
        check(got is not None and got[0] == x.token and got[2] == b"user-data", "351 to the local receiver")
        if got:
            check(got[1].startswith(save_a + "/recvfile-") and "//" not in got[1], "received under SaveFilePath/")
            check(open(got[1], "rb").read() == data, "local copy is byte-identical")
            check(stat.S_IMODE(os.stat(got[1]).st_mode) == 0o600, "received file is 0600")
        st = status(x, 10)
        check(st is not None and st[0] == 0 and st[1] == src and st[2] == y.token, "352 with 0 to the sender")
        check("MR_SEND_FILE_MSG" not in a.log("HXL_info.log") and "send BEGIN" not in a.log("HXL_info.log"),
              "no file segment for the own host")

        # files the client may not send: -121
        os.mkfifo(os.path.join(root, "fifo"))
        os.symlink(src, os.path.join(root, "link"))
        for what, p in (("missing", os.path.join(root, "none")), ("directory", root),
                        ("fifo", os.path.join(root, "fifo")), ("symlink", os.path.join(root, "link"))):
            send_file(x, ha, y.token, p)
            st = status(x, 10)
            check(st is not None and st[0] == -121, "%s answers -121 (%r)" % (what, st))
        secret = os.path.join(root, "secret")
        with open(secret, "wb") as f:
            f.write(b"root only")
        os.chmod(secret, 0o600)
        if os.geteuid() == 0:
            check(as_user(65534, a.port, ha, y.token, secret) == "-121", "root's 0600 file refused to another user")
            os.chmod(secret, 0o644)
            check(as_user(65534, a.port, ha, y.token, secret) == "0", "a readable file is sent for that user")
            received(y, 5)
        else:
            print("not root: the other-user check is skipped")

        # a program on another host has no files here: 352 with -132
        rs, rr = lc.handshake(a.port, 2, pid=1009, source="127.0.0.2")
        if rr is not None and rr.status == 1:
            remote = Client.__new__(Client)
            remote.sock, remote.token, remote.host = rs, rr.token, a.host
            send_file(remote, ha, y.token, src)
            st = status(remote, 10)
            check(st is not None and st[0] == -132, "a remote client gets -132 (%r)" % (st,))
        else:
            check(False, "remote client admitted")

        # a sender token that is not the requester's own is refused
        payload = y.token.encode() + b"\0" + y.token.encode() + b"\0" + src.encode() + b"\0"
        x.send(ha, 125, 2, payload=payload)
        st = status(x, 10)
        check(st is not None and st[0] != 0, "a foreign sender token is refused")

        # another host: the file window between the daemons, byte-identical
        big = os.path.join(root, "big.bin")
        bdata = os.urandom(5 * 1024 * 1024)
        with open(big, "wb") as f:
            f.write(bdata)
        t0 = time.monotonic()
        send_file(x, ha, z.token, big, b"")
        got = received(z, 60)
        check(got is not None and got[0] == x.token, "351 on the other host")
        if got:
            check(got[1].startswith(save_b + "/recvfile-"), "received under SaveFilePath (no slash)")
            check(subprocess.call(["cmp", "-s", big, got[1]]) == 0, "5 MB file arrives byte-identical (cmp)")
        st = status(x, 60)
        check(st is not None and st[0] == 0 and st[2] == z.token, "352 with 0 after the window")
        print("5 MB between daemons: %.2f s" % (time.monotonic() - t0))
        check("File Transfer: ID=" in a.log("HXL_info.log") and "send BAGINACK" in b.log("HXL_info.log"),
              "the window's segments are logged")

        # an empty file between the daemons
        empty = os.path.join(root, "empty")
        open(empty, "wb").close()
        send_file(x, ha, z.token, empty, b"")
        got = received(z, 30)
        check(got is not None and os.path.getsize(got[1]) == 0, "an empty file arrives empty")
        st = status(x, 30)
        check(st is not None and st[0] == 0, "352 with 0 for the empty file")

        # a receiving program that is not connected: the BEGIN is dropped, the sender gets -1
        t0 = time.monotonic()
        send_file(x, ha, token(999, 1, b.host), src)
        st = status(x, 40)
        check(st is not None and st[0] == -1, "unconnected receiver gives -1, not 0 (%r)" % (st,))
        check("not connected" in b.log("HXL_warning.log"), "the receiving daemon warns")
        print("unanswered transfer: %.1f s" % (time.monotonic() - t0))

        # transfers the receiving side never handed on: never reported as delivered
        mid = os.path.join(root, "mid.bin")
        with open(mid, "wb") as f:
            f.write(os.urandom(2 * 1024 * 1024))

        def nobody():
            return token(999, 1, b.host), None

        def leaves():
            # the receiver goes once its file is there, before 2 MB can arrive
            gone = Client(b, 1005)
            before = set(os.listdir(save_b))

            def when_begun():
                for _ in range(2000):
                    if set(os.listdir(save_b)) - before:
                        break
                    time.sleep(0.005)
                gone.sock.close()
            return gone.token, when_begun

        for what, path, receiver in (("empty file, unconnected receiver", empty, nobody),
                                     ("receiver gone before the end", mid, leaves)):
            recv, then = receiver()
            before = set(os.listdir(save_b))
            send_file(x, ha, recv, path, b"")
            if then:
                then()
            st = status(x, 120)
            check(st is not None and st[0] != 0, "%s: not reported delivered (%r)" % (what, st))
            check(not set(os.listdir(save_b)) - before, "%s: no received file left" % what)

        # a message of 1 MB travels in the segment window and arrives whole
        blob = os.urandom(1024 * 1024)
        sent = x.send(z.token, 56, 0, (-1, 78, 654321), blob, security=0)
        got = poll_frame(z.sock, 30)
        check(got == sent, "1 MB message between the daemons, byte for byte")
        check("Fragmentation: FINISH (" in a.log("HXL_info.log") and "Fragmentation: FINISHACK (" in b.log(
            "HXL_info.log"), "the message went through a window")

        huge = os.path.join(root, "huge.bin")
        with open(huge, "wb") as f:
            f.write(os.urandom(32 * 1024 * 1024))

        # the sending daemon is killed in the middle: until the receiving one gives up, and after,
        # nothing under a received file's name holds part of the file
        c = Daemon(root, "c")
        try:
            w = Client(c, 1006)
            before = set(os.listdir(save_b))
            send_file(w, token(0, 0, c.host), z.token, huge, b"")
            begun(save_b, before)
            c.stop()
            check(set(os.listdir(save_b)) - before, "C stopped after B began to write")
            cut = cut_files(save_b, before, os.path.getsize(huge))
            check(not cut, "sender killed: no cut file under a received name (%r)" % (cut,))
            end = time.monotonic() + 90
            while time.monotonic() < end and set(os.listdir(save_b)) - before:
                time.sleep(0.1)
            check(not set(os.listdir(save_b)) - before,
                  "sender killed: B removes what it wrote once it gives up (%r)" % (os.listdir(save_b),))
            check(received(z, 0.5) is None, "sender killed: nothing announced on B")
        finally:
            c.stop()

        # the other daemon stops in the middle of a transfer (once its received file exists, well
        # before 32 MB can arrive): -1 after the retries
        before = set(os.listdir(save_b))
        send_file(x, ha, z.token, huge, b"")
        begun(save_b, before)
        b.stop()
        left = [os.path.getsize(os.path.join(save_b, n)) for n in set(os.listdir(save_b)) - before]
        check(left and left[0] < 32 * 1024 * 1024, "B stopped in the middle (%r)" % (left,))
        cut = cut_files(save_b, before, os.path.getsize(huge))
        check(not cut, "receiver killed: no cut file under a received name (%r)" % (cut,))
        st = status(x, 40)
        check(st is not None and st[0] == -1, "a peer that stopped gives -1 (%r)" % (st,))
        check(a.proc.poll() is None, "daemon A still runs")

        # B started again on its directory removes the part file it was killed with, and nothing
        # else: no received file, no name not of its own making, no part file another daemon on
        # the same directory is still writing (that one stopped while it holds it)
        stale = [n for n in set(os.listdir(save_b)) - before if n.endswith(".part")]
        check(len(stale) == 1, "B killed leaves its part file (%r)" % (stale,))
        others = {".recvfile-12x.part": b"x", "recvfile-1.part": b"x", ".recvfile-1.part.keep": b"x",
                  ".recvfile-.part": b"x", ".other-1.part": b"x"}
        for n, body in others.items():
            with open(os.path.join(save_b, n), "wb") as f:
                f.write(body)
        finished = sorted(n for n in os.listdir(save_b) if n.startswith("recvfile-"))
        check(finished, "B received files before")
        d = Daemon(root, "d", "SaveFilePath=%s\n" % save_b)
        try:
            v = Client(d, 1007)
            mine = set(os.listdir(save_b))
            send_file(x, ha, v.token, huge, b"")
            held = []
            end = time.monotonic() + 30
            while time.monotonic() < end and not held:
                held = [n for n, size in new_files(save_b, mine) if n.endswith(".part") and size > 0]
                time.sleep(0.005)
            os.kill(d.proc.pid, signal.SIGSTOP)
            check(held, "D writes a part file in B's directory")
            b = Daemon(root, "b2", "SaveFilePath=%s\n" % save_b)
            left = set(os.listdir(save_b))
            check(not left & set(stale), "B started again removes its stale part file (%r)" % (sorted(left),))
            check(set(held) <= left, "the part file D is writing stays (%r)" % (sorted(left),))
            check(set(others) <= left, "names not of B's making stay (%r)" % (sorted(left),))
            check(set(finished) <= left, "received files stay (%r)" % (sorted(left),))
        finally:
            d.stop()
    finally:
        a.stop()
        b.stop()
        if failures and os.environ.get("HXL_KEEP"):
            print("kept", root)
        else:
            subprocess.call(["rm", "-rf", root])
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
