"""bench_agent_logparse with its logs sent through a real hxl to mgmt_peer
(fake_dm the DM the entity logs on with): the pass, the stand-in's raw rate
and the sender's rate into mgmt_peer, all in one run, plus what mgmt_peer
counted.  python3 bench/agent/logparse_mgmt.py BUILD/bin"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "relay", "client", "tests", "peers"))
from relayfixture import RelayFixture  # noqa: E402


def main():
    bindir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ["KIVO_BIN"])
    fx = RelayFixture(bindir, timeout=30, limit=600)
    try:
        fx.start_fake_dm()
        fx.start_mgmt_peer([])
        p = fx.start([os.path.join(bindir, "bench_agent_logparse"), str(fx.inner), fx.host_id],
                     stdout=subprocess.PIPE)
        out, err = p.communicate(timeout=580)
        sys.stdout.write(out.decode())
        got = sum(1 for l in fx.trace("mgmt_peer.trace") if l.startswith("log\ttype=1703\t") or
                  l.startswith("log\ttype=1705\t"))
        print("mgmt_peer received %d virus and security logs" % got)
        if p.returncode != 0:
            sys.stderr.write(err.decode()[-2000:])
        return p.returncode
    finally:
        fx.stop()


if __name__ == "__main__":
    sys.exit(main())
