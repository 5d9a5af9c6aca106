"""The agent entity set-up tools against a real store, the Domino stand-in,
the host program aphost serving the store's product requests and the agent's
plug-in: options and reports, a new entity registered and started, changes
that keep or replace the entity, removal, and the counting tools."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SRC = os.environ["KIVO_SRC"]
BIN = os.environ["KIVO_BIN"]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tooltest import cfg_probe, check, failures, finish, read_cfg  # noqa: E402


class Env:
    def __init__(self, tmp):
        self.tmp = tmp
        self.cfgdir = os.path.join(tmp, "cfg")
        self.prog = os.path.join(tmp, "prog")
        self.data = os.path.join(tmp, "data")
        self.logs = os.path.join(tmp, "logs")
        keydir = os.path.join(tmp, "key")
        for d in (self.cfgdir, self.prog, self.logs, keydir):
            os.makedirs(d)
        self.key = os.path.join(keydir, "crypt.key")
        subprocess.check_call([os.path.join(BIN, "dm_crypt_probe"), "new", self.key])
        self.seal = os.path.join(keydir, "seal.key")
        with open(self.seal, "w") as f:
            f.write("K1=0123456789abcdef\nK2=1123456789abcdef\nK3=2123456789abcdef\nIV3=3123456789abcdef\n"
                    "DigestPassword=pw\n")
        os.chmod(self.seal, 0o600)
        with open(os.path.join(self.cfgdir, "NBX.cfg"), "w") as f:
            f.write("NBXVersion=1.0\nProductWaitSeconds=20\nDebugLogPath=%s\nCryptKeyFile=%s\nSealKeyFile=%s\n"
                    % (self.logs, self.key, self.seal))
        pkg = os.path.join(tmp, "plagentpkg")
        with open(pkg, "w") as f:
            f.write("plagentdir=%s\n" % self.prog)
        self.env = dict(os.environ, NBX_CFG_PATH=self.cfgdir, NBX_CFG_HINT_FILE=os.path.join(self.cfgdir, "hint"),
                        KIVO_PLAGENTPKG=pkg)
        subprocess.check_call([os.path.join(BIN, "domsim"), "init", "--data", self.data],
                              stdout=subprocess.DEVNULL, timeout=60)
        shutil.copy(os.path.join(SRC, "infra/tools/tests/fake_agentmain.py"), os.path.join(self.prog, "agentmain"))
        os.chmod(os.path.join(self.prog, "agentmain"), 0o755)
        os.symlink(os.path.join(BIN, "libEN_PL.so"), os.path.join(self.prog, "libEN_PL.so"))
        self.entcfg = os.path.join(self.data, "Entity.cfg")

    def run(self, tool, *args, stdin=None):
        p = subprocess.run([os.path.join(BIN, tool)] + list(args), env=self.env, capture_output=True, text=True,
                           input=stdin, timeout=280, cwd=self.tmp)
        check("Sanitizer" not in p.stderr and "runtime error" not in p.stderr, "%s: clean stderr %s" % (tool, p.stderr))
        return p.returncode, p.stdout

    def cfg(self, key, value=None):
        return cfg_probe(self.env, key, value)

    def cfg_as(self, uid, gid, key):
        """A store read by a process of another user and group: its lock is taken first."""
        return subprocess.run([os.path.join(BIN, "infra_cfg_probe"), "get", key], env=self.env, capture_output=True,
                              text=True, timeout=60, user=uid, group=gid, extra_groups=[]).stdout.strip()

    def decrypt(self, text):
        return subprocess.run([os.path.join(BIN, "dm_crypt_probe"), "dec", self.key, text], capture_output=True,
                              text=True).stdout.strip()


def options(e):
    rc, out = e.run("cfgpla")
    check(rc == 0 and out.startswith("Usage: cfgpla [OPTION]\n") and "   cfgpla -d /local/notesdata -a admin" in out,
          "no arguments: usage")
    rc, out = e.run("cfgpla", "-d", "x", "-?")
    check(rc == 0 and out.startswith("Usage: cfgpla"), "-? prints the usage")
    nowhere = os.path.join(e.tmp, "nowhere")
    cases = [
        (["-d", nowhere], "Notes initialization file %s/notes.ini not found!\n" % nowhere),
        (["-d", e.data, "-l", "3"], "Invalid value for option '-l' is used!\n"),
        (["-d"], "Invalid value for option '-d' is used!\n"),
        (["-d", e.data, "-a", "a" * 64], "Invalid value for option '-a' is used!\n"),
        (["-d", e.data, "-p", "plain"], "Invalid value for option '-p' is used!\n"),
        (["-d", e.data, "-x"], "Unsupported option '-x' used!\n"),
        (["-a", "admin"], "Domino server data path is required!\n"),
        (["-d", e.data, "-f", os.path.join(e.tmp, "no.id")], "Domino user's id file %s/no.id not found\n" % e.tmp),
    ]
    for args, want in cases:
        rc, out = e.run("cfgpla", *args)
        check(rc == 255 and out == want, "cfgpla %r: %r (%d %r)" % (args, want, rc, out))
    rc, out = e.run("rmvpla", "-d", e.data, "-all")
    check(rc == 255 and out == "Please use only one of options '-d' or '-all'\n", "rmvpla -d with -all: code 43")
    rc, out = e.run("rmvpla", "-o")
    check(rc == 255 and out == "Domino server data path is required!\n", "rmvpla without -d or -all")


def counting(e):
    rc, _ = e.run("updplaver")
    info = read_cfg(os.path.join(e.prog, "AgentVer.ini"))
    check(rc == 0 and info.get("ENTITY_version") == "2.5" and info.get("ENTITY_build") == "1142", "updplaver")
    rc, _ = e.run("getplacnt")
    check(rc == 0, "no entities yet")
    rc, out = e.run("rmvpla", "-all")
    check(rc == 0 and out == "Reading Agent Information File.\n", "rmvpla -all without entities (%r)" % out)
    e.cfg("ProductRegistered", "a;b;")
    rc, _ = e.run("getprodcnt")
    check(rc == 2, "getprodcnt of a;b; (%d)" % rc)
    e.cfg("ProductRegistered", "")


def new_entity_needs_account(e):
    rc, out = e.run("cfgpla", "-d", e.data, "-n", "ent1")
    check(rc == 0x09 and "PL Server administrator's account required!" in out and not os.path.exists(e.entcfg),
          "a new entity without an account: 0x70010009, nothing written (%d %r)" % (rc, out))


def agent_never_answers(e, tmp):
    """The agent does not report: the set-up gives up after the wait."""
    open(os.path.join(e.prog, "no_result"), "w").close()
    rc, out = e.run("cfgpla_shortwait", "-d", e.data, "-a", "admin", "-n", "ent0")
    check(rc == 255 and "Agent failed to start" in out, "no registration result: Agent failed to start (%r)" % out)
    os.unlink(os.path.join(e.prog, "no_result"))
    # KIVO-1 is listed now; it counts as not registered when only KIVO-10 is.
    e.cfg("ProductInfo", "")
    e.cfg("ProductRegistered", "KIVO-10;")
    rc, out = e.run("rmvpla", "-d", e.data)
    check("Entity ent0 isn't registered to NBX" in out, "KIVO-1 is not KIVO-10 (%r)" % out)
    check(rc == 0 and "Entity ent0 has been removed." in out and not os.path.exists(e.entcfg), "removed")
    e.cfg("ProductRegistered", "")


def with_host(e):
    nobody = 65534
    for root, dirs, files in os.walk(e.data):
        for n in dirs + files:
            os.lchown(os.path.join(root, n), nobody, nobody)
    os.chown(e.data, nobody, nobody)
    os.chmod(e.tmp, 0o755)
    server = subprocess.Popen([os.path.join(BIN, "domsim"), "serve", "--data", e.data], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e.env)
    host_out = open(os.path.join(e.tmp, "aphost.out"), "w")
    home = os.path.join(e.tmp, "home")
    os.makedirs(home)
    host = subprocess.Popen([os.path.join(BIN, "aphost"), "serve", home], env=e.env, stdout=host_out,
                            stderr=subprocess.STDOUT)
    try:
        # Before the set-up the lock is the owner's alone: a process of the
        # agent's group cannot take it.
        e.cfg("NBXVersion")
        check(e.cfg_as(nobody, nobody, "NBXVersion").startswith("rc=-2017"),
              "the agent's group cannot take the lock before the set-up")
        with open(os.path.join(e.tmp, "pw"), "w") as f:
            f.write("s3cret-psw\n")
        rc, out = e.run("cfgpla", "-d", e.data, "-a", "admin", "-n", "ent1", "-f", os.path.join(e.data, "names.nsf"),
                        "-p", "@" + os.path.join(e.tmp, "pw"), "-l", "1")
        check(rc == 0 and "Entity ent1 configuration completed." in out, "a new entity (%d %r)" % (rc, out))
        check("s3cret-psw" not in out, "the password is not printed")
        c = read_cfg(e.entcfg)
        check(c.get("DM_Activate", "").startswith("!CRYPT!") and e.decrypt(c["DM_Activate"]) == "admin",
              "the account is stored enciphered")
        check(c.get("UserKeyFilePsw", "").startswith("!CRYPT!") and e.decrypt(c["UserKeyFilePsw"]) == "s3cret-psw",
              "the password is stored enciphered")
        check(c.get("ENTITY_product_reg_name") == "KIVO-1" and c.get("LOG_level") == "1"
              and c.get("LOG_filename") == "ent1.log", "the entity's keys (%r)" % c)
        check(os.stat(e.entcfg).st_uid == nobody, "Entity.cfg belongs to the owner of notes.ini")
        product = "\tKIVO-1;PL;%s|%s;PL;%s/libEN_PL.so" % (e.prog, e.data, e.prog)
        check(e.cfg("ProductInfo") == product, "the host was asked to start KIVO-1 (%r)" % e.cfg("ProductInfo"))
        check(e.cfg("ProductRegistered") == "KIVO-1;", "registered")
        check("KIVO-1=ent1;%s" % e.entcfg in open(os.path.join(e.prog, "AgentVer.ini")).read(), "listed")
        rc, out = e.run("getplacnt")
        check(rc == 1, "one entity")
        # The agent's group may use the store, the seal key and the log directory.
        for path, bits in ((os.path.join(e.cfgdir, "NBX.cfg"), 0o060), (e.seal, 0o040), (e.logs, 0o070)):
            st = os.stat(path)
            check(st.st_gid == nobody and st.st_mode & bits == bits, "%s shared with the agent's group" % path)
        check(os.stat(e.key).st_mode & 0o077 == 0, "the string-encryption key stays private")
        got = e.cfg_as(nobody, nobody, "NBXVersion")
        check(got == "rc=0 value=1.0", "the agent's group takes the store's lock (%r)" % got)
        lock = [l.split() for l in subprocess.run(["ipcs", "-s"], capture_output=True, text=True).stdout.splitlines()
                if l.lower().startswith("0x6b29d742")]
        check(len(lock) == 1 and lock[0][2] == "root" and lock[0][3] == "660", "the lock's owner stays (%r)" % lock)

        rc, out = e.run("cfgpla", "-d", e.data, "-l", "1")
        check(rc == 0x0a and "Nothing to do" in out, "the same log level: 0x7001000a (%d)" % rc)

        # Registered with the server: a new log level keeps the registration.
        with open(e.entcfg, "a") as f:
            f.write("ENTITY_certificate=cert\n")
        rc, out = e.run("cfgpla", "-d", e.data, "-l", "0", "-f")
        c = read_cfg(e.entcfg)
        check(rc == 0 and c.get("LOG_level") == "0" and c.get("ENTITY_certificate") == "cert",
              "another log level rewrites LOG_level, keeps the rest (%d %r)" % (rc, out))
        check("UserKeyFileName" not in c, "-f as the last word clears the id file")
        check(not os.path.exists(os.path.join(e.data, "agent.unreg")), "no unregistration")

        # A new name: the agent unregisters, Entity.cfg is made anew, same registration name.
        rc, out = e.run("cfgpla", "-d", e.data, "-n", "ent2")
        c = read_cfg(e.entcfg)
        check(rc == 0 and os.path.exists(os.path.join(e.data, "agent.unreg")), "a new name unregisters (%r)" % out)
        check(c.get("ENTITY_name") == "ent2" and c.get("ENTITY_product_reg_name") == "KIVO-1"
              and "ENTITY_certificate" not in c, "Entity.cfg replaced, registration name kept (%r)" % c)

        rc, out = e.run("rmvpla", "-all")
        check(rc == 0 and "Entity ent2 has been removed." in out and not os.path.exists(e.entcfg),
              "rmvpla -all (%r)" % out)
        check(e.cfg("ProductRegistered") == "" and e.run("getplacnt")[0] == 0, "nothing left")
        with open(os.path.join(e.prog, "AgentVer.ini"), "a") as f:
            for n in (1, 2, 3):
                f.write("KIVO-%d=e%d;%s/e%d/Entity.cfg\n" % (n, n, e.tmp, n))
        check(e.run("getplacnt")[0] == 3, "getplacnt of 3 entities")
    finally:
        host.terminate()
        try:
            host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            host.kill()
        server.kill()
        server.wait()
        try:
            import json
            a = json.load(open(os.path.join(e.data, "agent.json")))
            os.kill(a["pid"], 9)
        except (OSError, ValueError, KeyError):
            pass
        if failures:
            print(open(os.path.join(e.tmp, "aphost.out")).read()[-3000:])


def own_ipc_namespace():
    """The store's lock is one set per IPC namespace: as root the test runs in
    a namespace of its own so sharing the lock never touches the machine's."""
    if os.environ.get("KIVO_PLA_OWN_IPC") == "1":
        return True
    if subprocess.run(["unshare", "-i", "true"], capture_output=True).returncode != 0:
        return False
    os.environ["KIVO_PLA_OWN_IPC"] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "-i", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])


def main():
    as_root = os.geteuid() == 0 and own_ipc_namespace()
    # The host is laid out as an administrator would for the server's user
    # (folders it can enter, the agent's program it can run), whatever the
    # umask the suite was started under.
    os.umask(0o022)
    tmp = tempfile.mkdtemp(prefix="pla.", dir=os.environ.get("TMPDIR"))
    try:
        e = Env(tmp)
        options(e)
        counting(e)
        new_entity_needs_account(e)
        agent_never_answers(e, tmp)
        if as_root:
            with_host(e)
        else:
            print("not root or no IPC namespace of its own: the set-up through the host and the agent as the owner "
                  "of notes.ini is not exercised")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
