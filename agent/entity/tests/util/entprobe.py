"""What the entity utility scripts share: the relay fixture (hxl with
fake_dm), the probe program, the list of failed checks and Entity.cfg
records."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "relay", "client", "tests", "peers"))
from relayfixture import RelayFixture  # noqa: E402,F401

BIN = os.environ["KIVO_BIN"]
PROBE = os.path.join(BIN, "entutil_probe")
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def finish():
    """Ends the script with 1 after any failed check."""
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)


def cfg(path):
    out = {}
    with open(path) as f:
        for line in f.read().splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                out[k] = v
    return out


def run_probe(fx, steps, env=None, timeout=60):
    """The probe's exit code, its first output line of each step name, and its standard error."""
    saved = fx.env
    fx.env = env or saved
    try:
        p = fx.start([PROBE] + steps, stdout=subprocess.PIPE)
    finally:
        fx.env = saved
    out, err = p.communicate(timeout=timeout)
    lines = {}
    for line in out.decode().splitlines():
        lines.setdefault(line.split(" ", 1)[0], line)
    return p.returncode, lines, err.decode()
