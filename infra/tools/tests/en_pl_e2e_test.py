"""libEN_PL through the host program aphost and the Domino stand-in: the
agent starts only while the server holds its lock, runs detached as the owner
of notes.ini with the Notes paths in its environment, stops through the
command file, and only the entity's own agent is killed."""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import fcntl

SRC = os.environ["KIVO_SRC"]
BIN = os.environ["KIVO_BIN"]
PLUGIN = os.path.join(BIN, "libEN_PL.so")
FAKE_AGENT = os.path.join(SRC, "infra/tools/tests/fake_agentmain.py")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tooltest import alive, aphost, check, failures, finish, read_cfg, wait_for  # noqa: E402


def locked(path):
    """Whether some process holds a lock on path that a write lock would meet."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return False
    try:
        fl = struct.pack("hh4xqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0)
        r = fcntl.fcntl(fd, fcntl.F_GETLK, fl)
        return struct.unpack("hh4xqqi4x", r)[0] != fcntl.F_UNLCK
    finally:
        os.close(fd)


def write_cfg(path, d):
    st = os.stat(path) if os.path.exists(path) else None
    with open(path, "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in d.items()))
    if st:
        os.chown(path, st.st_uid, st.st_gid)


class Env:
    def __init__(self, tmp):
        self.tmp = tmp
        self.data = os.path.join(tmp, "data")
        self.ent = os.path.join(tmp, "entity")
        self.prog = os.path.join(tmp, "prog")
        self.cfgdir = os.path.join(tmp, "cfg")
        self.logs = os.path.join(tmp, "logs")
        for d in (self.ent, self.prog, self.cfgdir, self.logs):
            os.makedirs(d)
        subprocess.check_call([os.path.join(BIN, "domsim"), "init", "--data", self.data],
                              stdout=subprocess.DEVNULL, timeout=60)
        shutil.copy(os.path.join(self.data, "notes.ini"), os.path.join(self.ent, "notes.ini"))
        shutil.copy(FAKE_AGENT, os.path.join(self.prog, "agentmain"))
        os.chmod(os.path.join(self.prog, "agentmain"), 0o755)
        self.entcfg = os.path.join(self.ent, "Entity.cfg")
        write_cfg(self.entcfg, {"LOG_level": "0", "ENTITY_name": "ent1", "NotesAPIInitTimeout": "0"})
        with open(os.path.join(self.cfgdir, "NBX.cfg"), "w") as f:
            f.write("DebugLogPath=%s\n" % self.logs)
        self.env = dict(os.environ, NBX_CFG_PATH=self.cfgdir, NBX_CFG_HINT_FILE=os.path.join(self.cfgdir, "hint"),
                        LANG="en_US.UTF-8", Notes_ExecDirectory="/old/exec",
                        PATH="/usr/bin::/bin:", LD_LIBRARY_PATH=":/opt/lib")
        self.param = "%s|%s" % (self.prog, self.ent)
        self.n = 0

    def ap(self, *calls):
        self.n += 1
        return aphost(PLUGIN, calls, self.tmp, self.env, os.path.join(self.tmp, "aphost.%d.out" % self.n))

    def log(self):
        try:
            return open(os.path.join(self.logs, "ent1-EN_PL.log"), errors="replace").read()
        except OSError:
            return ""

    def agent(self):
        try:
            return json.load(open(os.path.join(self.ent, "agent.json")))
        except (OSError, ValueError):
            return None


def invalid(e):
    for bad in ("no-bar", "x|", "|y", "x" * 1024 + "|y"):
        check(e.ap("start", bad, "status", bad, "stop", bad, "force", bad) == [-1002, -2002, -1002, -1002],
              "parameter %r is refused" % bad)
    std = open(os.path.join(e.tmp, "KIVO-EN_PL.log")).read()
    check(std.count("Invalid parameters") == 16, "each refusal in the default log")


def domino_down(e):
    check(not locked(os.path.join(e.data, "~notes.lck")), "no server lock yet")
    check(e.ap("start", e.param) == [-1002], "Domino down: start fails")
    check(read_cfg(e.entcfg).get("EN_reg_result") == "Domino is not running", "registration result written")
    check("Domino is not running" in e.log(), "logged")
    cfg = read_cfg(e.entcfg)
    del cfg["EN_reg_result"]
    cfg["ENTITY_certificate"] = "cert"
    write_cfg(e.entcfg, cfg)
    check(e.ap("start", e.param) == [-1002] and "EN_reg_result" not in read_cfg(e.entcfg),
          "a registered entity gets no registration result")
    del cfg["ENTITY_certificate"]
    write_cfg(e.entcfg, cfg)


def as_owner(e):
    """Run as root: the agent and the registration result writer take the
    identity of notes.ini's owner."""
    nobody = 65534
    for root, dirs, files in os.walk(e.tmp):
        for n in dirs + files:
            os.lchown(os.path.join(root, n), nobody, nobody)
    os.chown(e.tmp, nobody, nobody)
    os.chmod(e.tmp, 0o755)
    # The result is written as the owner: an entity directory the owner
    # cannot write keeps it out, though root could write there.
    os.chmod(e.ent, 0o500)
    check(e.ap("start", e.param) == [-1002] and "EN_reg_result" not in read_cfg(e.entcfg),
          "the registration result is written as the owner")
    os.chmod(e.ent, 0o755)

    server = subprocess.Popen([os.path.join(BIN, "domsim"), "serve", "--data", e.data], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e.env)
    sleeper = None
    try:
        check(wait_for(lambda: locked(os.path.join(e.data, "~notes.lck"))), "domsim serve holds ~notes.lck")
        os.chown(os.path.join(e.ent, "notes.ini"), 0, 0)
        check(e.ap("start", e.param) == [-1002] and "owned by root" in e.log() and e.agent() is None,
              "notes.ini owned by root: refused")
        os.chown(os.path.join(e.ent, "notes.ini"), nobody, nobody)
        check(e.ap("start", e.param) == [-1001], "start while Domino runs")
        check(wait_for(lambda: e.agent() is not None), "the agent runs")
        a = e.agent() or {"env": [], "argv": [], "groups": [], "pid": 0}
        pid = a["pid"]
        check(a.get("uid") == nobody and a.get("gid") == nobody, "as the owner of notes.ini (%r)" % (a.get("uid"),))
        want = sorted(set([nobody] + [g.gr_gid for g in __import__("grp").getgrall() if "nobody" in g.gr_mem]))
        check(a["groups"] == want, "with the owner's groups, not root's (%r)" % (a["groups"],))
        check(a["argv"][1:] == ["-r=%s" % e.ent], "argument -r=<entity dir> (%r)" % (a["argv"],))
        check(a.get("ppid") != 0 and not alive_child_of_host(a), "detached from the host")
        env = a["env"]
        names = [x.split("=", 1)[0] for x in env]
        check(names.count("LANG") == 1 and "LANG=C" in env, "LANG en_US.UTF-8 becomes C, once")
        check(names.count("Notes_ExecDirectory") == 1 and "Notes_ExecDirectory=%s/program" % e.data in env,
              "Notes_ExecDirectory once, the program directory")
        np = "%s/program" % e.data
        path = [x for x in env if x.startswith("PATH=")]
        check(path == ["PATH=%s:%s:%s/res/C:/usr/bin:/bin" % (e.data, np, np)], "PATH (%r)" % path)
        lib = [x for x in env if x.startswith("LD_LIBRARY_PATH=")]
        check(lib == ["LD_LIBRARY_PATH=%s:%s:/opt/lib" % (np, e.prog)], "LD_LIBRARY_PATH (%r)" % lib)
        check(e.ap("status", e.param) == [-2001], "alive while EN_Status.run is locked")
        check(e.ap("stop", e.param) == [-1001], "stop")
        check(wait_for(lambda: not alive(pid)), "the agent ended on the command file")
        check(e.ap("status", e.param) == [-2002], "dead after the stop")

        # A command file that is a link: counts as made, nothing is written through it.
        target = os.path.join(e.tmp, "target")
        os.symlink(target, os.path.join(e.ent, "STOP_Entity.cmd"))
        check(e.ap("stop", e.param) == [-1001] and not os.path.exists(target), "no write through a link")
        os.unlink(os.path.join(e.ent, "STOP_Entity.cmd"))

        # Force-stop: only the holder of the entity's lock is killed.
        os.unlink(os.path.join(e.ent, "agent.json"))
        check(e.ap("start", e.param) == [-1001], "second start")
        check(wait_for(lambda: e.agent() is not None), "the agent runs again")
        pid = (e.agent() or {"pid": 0})["pid"]
        # The agent records its id after agent.json; a cfg written before that would be overwritten.
        check(wait_for(lambda: read_cfg(e.entcfg).get("ENTITY_pid") == str(pid)), "the agent recorded its id")
        sleeper = subprocess.Popen(["sleep", "120"])
        cfg = read_cfg(e.entcfg)
        for value, want_rc in (("0", -1002), ("abc", -1002), (str(sleeper.pid), -1002), ("1", -1002)):
            cfg["ENTITY_pid"] = value
            write_cfg(e.entcfg, cfg)
            check(e.ap("force", e.param) == [want_rc], "force with ENTITY_pid %r" % value)
        check(sleeper.poll() is None and alive(pid), "neither the foreign process nor the agent was killed")
        cfg["ENTITY_pid"] = str(pid)
        write_cfg(e.entcfg, cfg)
        check(e.ap("force", e.param) == [-1001], "force-stop of the agent")
        check(wait_for(lambda: not alive(pid)), "the agent was killed")
        check(e.ap("force", e.param) == [-1001], "force-stop of an agent already gone")

        # The agent program itself through the plug-in: it starts detached as the
        # owner of notes.ini and records its id (without a relay it then ends).
        real = os.path.join(e.tmp, "realprog")
        os.makedirs(real)
        os.chmod(real, 0o755)
        os.symlink(os.path.join(BIN, "agentmain"), os.path.join(real, "agentmain"))
        cfg = read_cfg(e.entcfg)
        cfg.pop("ENTITY_pid", None)
        write_cfg(e.entcfg, cfg)
        check(e.ap("start", "%s|%s" % (real, e.ent)) == [-1001], "start of agentmain")
        check(wait_for(lambda: bool(read_cfg(e.entcfg).get("ENTITY_pid")), 30), "agentmain recorded its id")
        apid = int(read_cfg(e.entcfg).get("ENTITY_pid") or 0)
        if apid and alive(apid):
            check(os.stat("/proc/%d" % apid).st_uid == nobody, "agentmain runs as the owner of notes.ini")
            check(os.path.realpath("/proc/%d/exe" % apid) == os.path.realpath(os.path.join(BIN, "agentmain")),
                  "the program is agentmain")
            os.kill(apid, signal.SIGKILL)
    finally:
        if sleeper:
            sleeper.kill()
            sleeper.wait()
        a = e.agent()
        if a and alive(a["pid"]):
            os.kill(a["pid"], signal.SIGKILL)
        server.kill()
        server.wait()


def alive_child_of_host(a):
    # aphost has ended by now; the agent's parent is never an aphost.
    try:
        return "aphost" in os.readlink("/proc/%d/exe" % a["ppid"])
    except OSError:
        return False


def main():
    tmp = tempfile.mkdtemp(prefix="enpl.", dir=os.environ.get("TMPDIR"))
    try:
        e = Env(tmp)
        invalid(e)
        domino_down(e)
        if os.geteuid() == 0:
            as_owner(e)
        else:
            print("not root: the start as the owner of notes.ini is not exercised")
        if failures:
            print(e.log()[-4000:])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
