"""What the tools' end-to-end scripts share: the list of failed checks, the
way a script ends on it, and a look at processes and NBX.cfg-style files."""
import os
import subprocess
import sys
import time

BIN = os.environ["KIVO_BIN"]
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


def cfg_probe(env, key, value=None):
    """The key of the NBX.cfg that env names (None when missing), or with a
    value sets it (None)."""
    args = ["get", key] if value is None else ["set", key, value]
    r = subprocess.run([os.path.join(BIN, "infra_cfg_probe")] + args, env=env, capture_output=True, text=True,
                       timeout=60).stdout
    return r.split(" value=", 1)[1].rstrip("\n") if value is None and "rc=0" in r else None


def aphost(plugin, calls, cwd, env, out, timeout=60):
    """Runs the host program aphost with the plug-in and the calls, its output
    in the file out (a server it starts inherits it and may outlive aphost);
    the numbers it printed, in order."""
    with open(out, "w") as o:
        p = subprocess.Popen([os.path.join(BIN, "aphost"), plugin] + list(calls), cwd=cwd, env=env, stdout=o,
                             stderr=subprocess.STDOUT)
        p.wait(timeout=timeout)
    text = open(out, errors="replace").read()
    check("Sanitizer" not in text and "runtime error" not in text, "aphost output is clean: %s" % text[-2000:])
    return [int(l) for l in text.split() if l.lstrip("-").isdigit()]
