"""A 64 MB file from daemon A to daemon B over a veth link between two
network namespaces, with the default file window and with FT_PKT_SIZE 32768
and FT_WINDOW_SIZE 32, each beside socat copying the same file over the same
link in the same run."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.environ["RELAY_TESTS"])
from file_transfer_netns_test import Daemon, drop_pair, make_pair  # noqa: E402
from file_transfer_test import received, send_file, status  # noqa: E402
from local_dispatch_test import token  # noqa: E402

SIZE = 64 * 1024 * 1024


def socat_copy(na, nb, addr, src, dst):
    rx = subprocess.Popen(["ip", "netns", "exec", nb, "socat", "-u", "TCP-LISTEN:47001,reuseaddr",
                           "CREATE:" + dst])
    time.sleep(0.3)
    t0 = time.monotonic()
    subprocess.call(["ip", "netns", "exec", na, "socat", "-u", "FILE:" + src, "TCP:%s:47001" % addr])
    rx.wait(timeout=120)
    return time.monotonic() - t0


def ours(root, name, na, nb, net, src, extra):
    a = Daemon(root, name + "a", na, net + ".1", extra)
    b = Daemon(root, name + "b", nb, net + ".2", extra)
    try:
        x, z = a.client(1001), b.client(1003)
        t0 = time.monotonic()
        send_file(x, token(0, 0, a.host), z.token, src, b"")
        got = received(z, 600)
        st = status(x, 60)
        took = time.monotonic() - t0
        ok = got is not None and st is not None and st[0] == 0 and \
            subprocess.call(["cmp", "-s", src, got[1]]) == 0
        if got:
            os.unlink(got[1])
        return took if ok else None
    finally:
        a.stop()
        b.stop()


def main():
    pair = make_pair("%d" % (os.getpid() % 100000))
    if not pair:
        print("bench_relay_files: network namespaces are not allowed here")
        return 1
    na, nb, net = pair
    root = tempfile.mkdtemp(prefix="hxlfilebench.")
    os.chmod(root, 0o755)
    try:
        src = os.path.join(root, "file.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(SIZE))
        mb = SIZE / 1e6
        for label, extra in (("defaults (4096, window 3)", ""),
                             ("FT_PKT_SIZE 32768, FT_WINDOW_SIZE 32", "FT_PKT_SIZE=32768\nFT_WINDOW_SIZE=32\n")):
            t = ours(root, "d%d" % len(extra), na, nb, net, src, extra)
            s = socat_copy(na, nb, net + ".2", src, os.path.join(root, "socat.out"))
            os.unlink(os.path.join(root, "socat.out"))
            if t is None:
                print("%-40s hxl: transfer failed; socat %.1f MB/s" % (label, mb / s))
                continue
            print("%-40s hxl %.1f MB/s  socat %.1f MB/s  ratio %.3f" % (label, mb / t, mb / s, s / t))
    finally:
        drop_pair(na, nb)
        subprocess.call(["rm", "-rf", root])
    return 0


if __name__ == "__main__":
    sys.exit(main())
