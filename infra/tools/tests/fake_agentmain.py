#!/usr/bin/python3
"""Stands in for agentmain in the plug-in's test: keeps the write lock on the
entity's EN_Status.run, records who and how it runs, and ends when
STOP_Entity.cmd appears."""
import fcntl
import json
import os
import sys
import time

ent = sys.argv[1][len("-r="):] if len(sys.argv) > 1 and sys.argv[1].startswith("-r=") else None
if ent is None:
    sys.exit(2)
lock = open(os.path.join(ent, "EN_Status.run"), "a+")
try:
    fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    sys.exit(0)  # another agent of this entity runs
raw = open("/proc/self/environ", "rb").read().split(b"\0")
env = [e.decode(errors="replace") for e in raw if e]
rec = {"pid": os.getpid(), "ppid": os.getppid(), "uid": os.getuid(), "gid": os.getgid(),
       "groups": sorted(os.getgroups()), "argv": sys.argv, "env": env}
tmp = os.path.join(ent, "agent.json.tmp")
with open(tmp, "w") as f:
    json.dump(rec, f)
os.rename(tmp, os.path.join(ent, "agent.json"))
stop = os.path.join(ent, "STOP_Entity.cmd")
t0 = time.monotonic()
while time.monotonic() - t0 < 120:
    if os.path.lexists(stop):
        os.unlink(stop)
        break
    time.sleep(0.05)
