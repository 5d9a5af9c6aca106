"""What the tools' end-to-end scripts share: the list of failed checks, the
way a script ends on it, and a look at processes and NBX.cfg-style files."""
import sys
import time

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def finish():
    """Ends the script: 1 after any failed check, else "ok"."""
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


def alive(pid):
    """Running: listed under /proc and not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_cfg(path):
    try:
        return dict(l.split("=", 1) for l in open(path).read().splitlines() if "=" in l)
    except OSError:
        return {}


def wait_for(pred, timeout=20):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        if pred():
            return True
        time.sleep(0.05)
    return False
