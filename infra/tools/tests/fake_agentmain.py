#!/usr/bin/python3
"""Stands in for agentmain in the plug-in and set-up tests: keeps the write
lock on the entity's EN_Status.run, records who and how it runs, writes its
process id and an empty registration result into Entity.cfg (not when its
program directory holds "no_result"), takes UNREG_Entity.cmd away when it
appears, and ends when STOP_Entity.cmd appears."""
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


def set_keys(path, keys):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        lines = []
    lines = [l for l in lines if l.split("=", 1)[0] not in keys]
    lines += ["%s=%s" % kv for kv in keys.items()]
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(path + ".tmp", path)


raw = open("/proc/self/environ", "rb").read().split(b"\0")
env = [e.decode(errors="replace") for e in raw if e]
rec = {"pid": os.getpid(), "ppid": os.getppid(), "uid": os.getuid(), "gid": os.getgid(),
       "groups": sorted(os.getgroups()), "argv": sys.argv, "env": env}
tmp = os.path.join(ent, "agent.json.tmp")
with open(tmp, "w") as f:
    json.dump(rec, f)
os.rename(tmp, os.path.join(ent, "agent.json"))
prog = os.path.dirname(os.path.abspath(sys.argv[0]))
keys = {"ENTITY_pid": str(os.getpid())}
if not os.path.exists(os.path.join(prog, "no_result")):
    keys["EN_reg_result"] = ""
set_keys(os.path.join(ent, "Entity.cfg"), keys)
stop = os.path.join(ent, "STOP_Entity.cmd")
unreg = os.path.join(ent, "UNREG_Entity.cmd")
t0 = time.monotonic()
while time.monotonic() - t0 < 120:
    if os.path.lexists(unreg):
        os.unlink(unreg)
        with open(os.path.join(ent, "agent.unreg"), "a") as f:
            f.write("unregistered\n")
    if os.path.lexists(stop):
        os.unlink(stop)
        break
    time.sleep(0.05)
