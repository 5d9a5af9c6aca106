"""hxl started in a network namespace of its own whose ephemeral ports are
its even inner port and the next one: a connection takes an even port first,
so every connection made there draws the inner port as its source while it
is free, as one on a site whose inner port lies inside the ephemeral range
now and then does. The start-up probe, which connects to the inner port
before the daemon listens, would reach itself, and any other connection of
the daemon's made before it listens would hold the port: the daemon must
still take its port. Skipped with a message where the machine does not
allow namespaces."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import localclient as lc  # noqa: E402
from local_protocol_test import BIN  # noqa: E402

INNER, OUTER = 41234, 45001


def main():
    if subprocess.run(["unshare", "-n", "true"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        print("network namespaces are not allowed here: skipped")
        return 0
    root = tempfile.mkdtemp(prefix="hxlprobe.", dir=os.environ.get("TMPDIR"))
    failed = False
    try:
        with open(os.path.join(root, "NBX.cfg"), "w") as f:
            f.write("InnerPort=%d\nHostID=127.0.0.1:%d\nGUID=00112233-4455-6677-8899-AABBCCDDEEF1\n"
                    "OuterPort=%d\nDebugLogPath=%s\nHXL_LogInfo=1\nHXL_LogWarning=1\nHXL_LogError=1\n"
                    "READER_COUNT=1\n"
                    % (INNER, OUTER, OUTER, root))
        # hxl takes the shell's place: its pid is the one whose sockets are looked at; one reader,
        # so that its wake-up connections fit in the two ports
        ns = ("ip link set lo up && echo %d %d > /proc/sys/net/ipv4/ip_local_port_range && exec \"$0\""
              % (INNER, INNER + 1))
        try:
            proc = lc.start_hxl(BIN, root, [INNER, OUTER], timeout=30, prefix=["unshare", "-n", "sh", "-c", ns])
            proc.kill()
            proc.wait()
        except (lc.HxlEnded, RuntimeError) as e:
            failed = True
            print("FAIL: hxl takes its inner port though connections draw it as their source (%s)" % e)
    finally:
        if failed and os.environ.get("HXL_KEEP"):
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    if failed:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
