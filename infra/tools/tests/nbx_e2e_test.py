"""The installer nbx and the service tool nbx_service as real processes: a
package directory with the programs and a stand-in PL, a private NBX.cfg
directory named by a hint file, installations into temporary directories,
upgrades with a real hxl and a peer that answers the stop request."""
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time

SRC = os.environ["KIVO_SRC"]
BIN = os.environ["KIVO_BIN"]
sys.path.insert(0, os.path.join(SRC, "relay/client/tests/peers"))
from relayfixture import RelayFixture  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tooltest import check, failures  # noqa: E402
LIMIT = 60

PL_SCRIPT = """#!/bin/sh
d=$(dirname "$0")
{ echo "LD=${LD_LIBRARY_PATH-<unset>}"; echo "umask=$(umask)"; } > "$d/pl.out"
[ -e "$d/pl.die" ] && exit 3
echo $$ > "$d/pl.pid"
exec sleep 30 </dev/null >/dev/null 2>&1
"""


def sanitizer_clean(err, what):
    text = err.decode(errors="replace")
    check("Sanitizer" not in text and "runtime error:" not in text, "sanitizer report from %s: %s" % (what, text[:2000]))


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def cfg_of(path):
    out = {}
    for line in read(path).splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Site:
    """One host as the installer sees it: package, NBX.cfg directory, install
    directory, backup and older-layout paths, all in a temporary directory."""

    def __init__(self, name, cfg_dir=None):
        self.dir = tempfile.mkdtemp(prefix="nbx.%s." % name, dir=os.environ.get("TMPDIR"))
        os.chmod(self.dir, 0o755)
        self.pkg = self.path("pkg")
        self.cfgdir = cfg_dir or self.path("cfg")
        self.home = self.path("inst")
        self.logdir = self.path("log")
        for d in (self.pkg, self.cfgdir, self.logdir):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.logdir, 0o777)
        for prog in ("nbx", "nbx_service"):
            shutil.copy(os.path.join(BIN, prog), self.pkg)
        shutil.copy(os.path.join(BIN, "nbx"), os.path.join(self.pkg, "NBXsetup"))
        with open(os.path.join(self.pkg, "PL"), "w") as f:
            f.write(PL_SCRIPT)
        os.chmod(os.path.join(self.pkg, "PL"), 0o700)
        with open(os.path.join(self.pkg, "libdemo.so"), "w") as f:
            f.write("library\n")
        os.makedirs(os.path.join(self.pkg, "res"))
        with open(os.path.join(self.pkg, "res", "table.dat"), "w") as f:
            f.write("v1\n")
        self.hint = self.path("hint")
        with open(self.hint, "w") as f:
            f.write('NBX_CFG_PATH="%s"\n' % self.cfgdir)
        self.env = dict(os.environ, NBX_CFG_HINT_FILE=self.hint, NBX_BACKUP_DIR=self.path("backup"),
                        NBX_OLD_CFG_FILE=self.path("old/NBX.cfg"), NBX_OLD_HOME=self.path("oldhome"))
        self.env.pop("NBX_CFG_PATH", None)
        self.env.pop("LD_LIBRARY_PATH", None)

    def path(self, *p):
        return os.path.join(self.dir, *p)

    @property
    def cfg_file(self):
        return os.path.join(self.cfgdir, "NBX.cfg")

    def cfg(self):
        return cfg_of(self.cfg_file)

    def nbx(self, *args, env=None, prefix=(), cwd=None, default_args=True, umask=None):
        argv = list(prefix) + [os.path.join(self.pkg, "NBXsetup")]
        if default_args:
            argv += ["INSTALLDIR=" + self.home, "DEBUGLOGPATH=" + self.logdir]
        argv += list(args)
        e = dict(self.env)
        e.update(env or {})
        for k, v in list(e.items()):
            if v is None:
                del e[k]
        p = subprocess.run(argv, cwd=cwd or self.dir, env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=LIMIT, preexec_fn=None if umask is None else (lambda: os.umask(umask)))
        sanitizer_clean(p.stderr, argv)
        return p.returncode, p.stdout.decode(errors="replace")

    def log(self):
        return read(os.path.join(self.logdir, "NBXsetup.log"))

    def results(self):
        return [int(x) for x in re.findall(r"NBX INSTALL/UPGRADE RESULT:(-?\d+)", self.log())]

    def service(self, *args, timeout=LIMIT):
        t = time.time()
        p = subprocess.run([os.path.join(self.home, "nbx_service")] + list(args), cwd=self.dir, env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        sanitizer_clean(p.stderr, args)
        return p.returncode, p.stdout + p.stderr, time.time() - t

    def service_log(self):
        return read(os.path.join(self.cfg().get("DebugLogPath", "/nonexistent"), "nbx_service.log"))

    def stop_pl(self):
        for home in (self.home, self.path("oldhome")):
            pid = read(os.path.join(home, "pl.pid")).strip()
            if pid:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass

    def wait_pl(self, home=None):
        out = os.path.join(home or self.home, "pl.out")
        for _ in range(100):
            if read(out):
                return read(out)
            time.sleep(0.05)
        return ""

    def close(self):
        self.stop_pl()
        shutil.rmtree(self.dir, ignore_errors=True)


def probe(site, what, cwd=None):
    p = subprocess.run([os.path.join(BIN, "nbx_probe"), what], env=site.env, cwd=cwd, stdout=subprocess.PIPE,
                       timeout=LIMIT)
    return p.stdout.decode().strip() if p.returncode == 0 else None


def unseal_pass(site):
    """The pass phrase of SSLPrivateKey, unsealed with the installation's keys."""
    return probe(site, "unseal")


def openssl(*args):
    p = subprocess.run(["openssl"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=LIMIT)
    return p.returncode, p.stdout.decode(errors="replace")


def fqdn():
    return subprocess.run(["hostname", "-f"], stdout=subprocess.PIPE).stdout.decode().strip()


def test_command_line():
    s = Site("cmdline")
    try:
        rc, out = s.nbx("-v", default_args=False)
        check(rc == 0 and out == "NBX version:1.11 Build NO:1092\n", "-v: %d %r" % (rc, out))
        check(not os.path.exists(s.path("NBXsetup.log")), "-v writes no log")
        rc, _ = s.nbx("STARTSERVICE=2", "-v", default_args=False)
        check(rc == 24, "invalid argument before -v: %d" % rc)
        for args in (["-j", "0"], ["-j", "x"], ["-j"], ["-j", "12x"]):
            rc, out = s.nbx(*args)
            check(rc == 24 and "Invalid arguments after -j" in out, "%s: %d %r" % (args, rc, out))
        for bad in ("ADDRESSTYPE=2", "BOGUS", "INSTALLDIR=" + "x" * 1024):
            rc, out = s.nbx(bad)
            check(rc == 24 and "Invalid arguments" in out and "Failed to parse input arguments" in out,
                  "%s: %d" % (bad[:20], rc))
        rc, out = s.nbx(env={"NBX_BACKUP_DIR": "/" + "b" * 1024})
        check(rc == 24, "an environment path over 1,023 characters: %d" % rc)
        check(not s.results(), "a failed parse writes no result line")
        # STANDALONE=yes is not standalone; ADDRESSTYPE=1x counts as 1.
        rc, _ = s.nbx("STANDALONE=yes", "ADDRESSTYPE=1x", "STARTSERVICE=0", "-j", "7", "-s")
        c = s.cfg()
        check(rc == 231 and c.get("StandaloneNBX") == "0", "STANDALONE=yes: %d %s" % (rc, c.get("StandaloneNBX")))
        check(fqdn() + ":" not in c.get("HostID", "-"), "ADDRESSTYPE=1x lists addresses, not the name")
        check(not os.path.exists(os.path.join(s.home, "pl.out")), "STARTSERVICE=0 starts no PL")
        # An ordinary user: 28 with its result line.
        os.unlink(os.path.join(s.logdir, "NBXsetup.log"))
        rc, _ = s.nbx(prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        check(rc == 28 and s.results() == [28], "non-root: %d %s" % (rc, s.results()))
        # The log cannot be opened: 10, no result line anywhere.
        rc, out = s.nbx("DEBUGLOGPATH=" + s.path("nodir", "x"), default_args=False)
        check(rc == 10 and "Can't open log file:" in out, "unopenable log: %d" % rc)
    finally:
        s.close()


def test_log_and_fresh_install():
    s = Site("fresh")
    try:
        # Started under a strict umask: the modes below are the installer's own.
        rc, out = s.nbx(umask=0o077)
        check(rc == 231, "fresh install: %d %s" % (rc, s.log()))
        check(s.results() == [0, 999], "two result lines: %s" % s.results())
        c = s.cfg()
        want = {"SSLCertificate": "hxl_SSLcert.pem", "SSLCACertificate": "hxl_SSLcert.pem",
                "NBXInfo": "%s;PL;%s" % (s.home, s.home),
                "TypeInstalled": "AGENT_PACK", "HomeDirectory": s.home, "DebugLogPath": s.home + "/DbgLog",
                "SaveFilePath": s.home + "/Download", "ScanInterval": "30", "StandaloneNBX": "0",
                "InnerPort": "10198", "OuterPort": "10319", "HostID": fqdn() + ":10319", "CLOSE_IDLE_CONN": "0",
                "MAX_IDLE_TIME": "300", "NBXVersion": "1.11", "BuildNo": "1092"}
        for k, v in want.items():
            check(c.get(k) == v, "%s: %r, not %r" % (k, c.get(k), v))
        check(c.get("SSLPrivateKey", "").startswith("hxl_SSLpri.pem;PL;") and
              len(c["SSLPrivateKey"]) > len("hxl_SSLpri.pem;PL;") + 40, "SSLPrivateKey sealed")
        check(len(c.get("GUID", "")) == 36 and c.get("UpgradeAuthStr") == c.get("GUID"), "GUID and UpgradeAuthStr")
        key = os.path.join(s.home, "nbx.key")
        check(c.get("SealKeyFile") == key and c.get("CryptKeyFile") == key, "key file keys")
        check(os.path.exists(key) and mode(key) == 0o600 and os.stat(key).st_uid == 0, "nbx.key 0600 root")
        check(re.fullmatch(r"[0-9a-f]{64}\n", read(key)) is not None, "nbx.key holds a random key")
        # Modes.
        check(mode(s.cfg_file) == 0o640, "NBX.cfg mode %o" % mode(s.cfg_file))
        for d in ("", "DbgLog", "Download", "res"):
            check(mode(os.path.join(s.home, d)) == 0o755, "%s mode" % (d or "home"))
        for p in ("PL", "nbx", "nbx_service"):
            check(mode(os.path.join(s.home, p)) == 0o755, "%s mode" % p)
        check(mode(os.path.join(s.home, "libdemo.so")) == 0o644, "library mode")
        check(mode(os.path.join(s.home, "hxl_SSLpri.pem")) == 0o600, "private key mode")
        check(not os.path.exists(os.path.join(s.home, "NBXsetup")), "NBXsetup not installed")
        check(read(os.path.join(s.home, "res", "table.dat")) == "v1\n", "package tree copied")
        # PL started with the home directory as its library path and umask 022.
        out = s.wait_pl()
        check("LD=%s\n" % s.home in out and "umask=0022" in out, "PL environment: %r" % out)
        # The certificate and the key.
        cert = os.path.join(s.home, "hxl_SSLcert.pem")
        rc, text = openssl("x509", "-in", cert, "-noout", "-text", "-serial", "-startdate", "-enddate")
        check(rc == 0 and "Public-Key: (3072 bit)" in text and "sha256WithRSAEncryption" in text, "cert text")
        subj = "C = US, ST = CA, O = Orvane, OU = NBX, CN = ZEPL"
        check("Issuer: " + subj in text and "Subject: " + subj in text, "issuer = subject")
        m = re.search(r"serial=([0-9A-F]+)", text)
        check(m and int(m.group(1), 16) != 0, "serial other than 0")
        nb = re.search(r"notBefore=(.*)", text).group(1)
        na = re.search(r"notAfter=(.*)", text).group(1)
        fmt = "%b %d %H:%M:%S %Y GMT"
        import calendar
        span = calendar.timegm(time.strptime(na.replace("  ", " "), fmt)) - calendar.timegm(
            time.strptime(nb.replace("  ", " "), fmt))
        check(span == 864000000, "validity %d s" % span)
        body = read(cert)
        check(body.startswith("Certificate:") and body.count("-----BEGIN CERTIFICATE-----") == 1,
              "cert file: text dump and one PEM block")
        pkey = os.path.join(s.home, "hxl_SSLpri.pem")
        check("BEGIN RSA PRIVATE KEY" in read(pkey) and "DES-EDE3-CBC" in read(pkey), "traditional 3DES key")
        phrase = unseal_pass(s)
        check(phrase is not None and re.fullmatch(r"\d{40}", phrase or "") is not None, "pass phrase %r" % phrase)
        rc, _ = openssl("rsa", "-in", pkey, "-noout", "-passin", "pass:" + (phrase or ""))
        check(rc == 0, "the key opens with the unsealed phrase")
        rc, _ = openssl("rsa", "-in", pkey, "-noout", "-passin", "pass:" + "1" * 40)
        check(rc != 0, "the key does not open with another phrase")
        # hxl on the installation reads its TLS files and accepts an SSL link.
        check(hxl_serves_tls(s), "hxl on the installed NBX.cfg serves TLS")
        # A result reader in the log directory finds 999.
        r = probe(s, "result", cwd=s.logdir)
        check(r == "999", "NBX_GetInstallResult: %s" % r)
        s.stop_pl()

        # A second site: different key pair and phrase.
        t = Site("fresh2")
        try:
            rc, _ = t.nbx("STARTSERVICE=0")
            check(rc == 231, "second install")
            m1 = openssl("x509", "-in", cert, "-noout", "-modulus", "-serial")[1]
            m2 = openssl("x509", "-in", os.path.join(t.home, "hxl_SSLcert.pem"), "-noout", "-modulus", "-serial")[1]
            l1, l2 = m1.splitlines(), m2.splitlines()
            check(l1[0] != l2[0] and l1[1] != l2[1], "two installations differ in key and serial")
            check(unseal_pass(t) != phrase, "two installations differ in pass phrase")
            check(read(os.path.join(t.home, "nbx.key")) != read(key), "two installations differ in key file")
        finally:
            t.close()

        # The same version again: up to date; -f upgrades.
        rc, _ = s.nbx("STARTSERVICE=0")
        check(rc == 231 and "The existed NBX version is up to date!!" in s.log() and s.results() == [999],
              "same version: %d %s" % (rc, s.results()))
        check(not os.path.exists(s.path("backup")), "no backup without an upgrade")
    finally:
        s.close()


def hxl_serves_tls(s):
    """Starts hxl in the installation; True when it printed no TLS file error and
    its outer port completes "SSL HEADER" and a handshake verified against the
    installed certificate."""
    c = s.cfg()
    cert = os.path.join(s.home, c.get("SSLCACertificate", "hxl_SSLcert.pem"))
    out = s.path("hxl.out")
    with open(out, "wb") as f:
        hxl = subprocess.Popen([os.path.join(BIN, "hxl")], cwd=s.home, env=s.env, stdout=f, stderr=subprocess.STDOUT)
    ok = False
    try:
        for _ in range(500):
            try:
                k = socket.create_connection(("127.0.0.1", int(c["OuterPort"])), 0.2)
                break
            except OSError:
                time.sleep(0.02)
        else:
            return False
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(cert)
        try:
            k.settimeout(10)
            k.sendall(b"SSL HEADER\r\n\r\n")
            ctx.wrap_socket(k).close()
            ok = True
        except (OSError, ssl.SSLError) as e:
            print("TLS to the installed hxl:", e)
        finally:
            k.close()
    finally:
        hxl.terminate()
        try:
            hxl.wait(timeout=10)
        except subprocess.TimeoutExpired:
            hxl.kill()
            hxl.wait()
    text = read(out)
    check("File error" not in text, "hxl start-up: %r" % text[-500:])
    return ok


def test_log_paths():
    s = Site("logpath")
    try:
        for arg in (s.logdir, s.logdir + "/"):
            rc, _ = s.nbx("INSTALLDIR=" + s.home, "DEBUGLOGPATH=" + arg, "STARTSERVICE=0", default_args=False)
            check(rc == 231 and s.results()[-1] == 999, "DEBUGLOGPATH=%s: %d" % (arg, rc))
            os.unlink(os.path.join(s.logdir, "NBXsetup.log"))
        rc, out = s.nbx("INSTALLDIR=" + s.home, "DEBUGLOGPATH=stdout", "STARTSERVICE=0", default_args=False)
        check(rc == 231 and "RESULT:999" in out and not os.listdir(s.logdir), "stdout log")
        # Without DEBUGLOGPATH the log is in the current directory.
        rc, _ = s.nbx("INSTALLDIR=" + s.home, "STARTSERVICE=0", default_args=False, cwd=s.logdir)
        check(rc == 231 and s.results() == [999], "log in the current directory")
        # INSTALLDIR below a regular file.
        t = Site("badhome")
        try:
            with open(t.path("plain"), "w") as f:
                f.write("x")
            rc, _ = t.nbx("INSTALLDIR=" + t.path("plain", "inst"), "DEBUGLOGPATH=" + t.logdir, default_args=False)
            check(rc == 15 and "Failed to create target directory" in t.log(), "install dir under a file: %d" % rc)
        finally:
            t.close()
    finally:
        s.close()


def test_environment():
    s = Site("env")
    try:
        rc, _ = s.nbx(env={"LD_LIBRARY_PATH": "/usr/lib"})
        check(rc == 231 and "LD=%s:/usr/lib\n" % s.home in s.wait_pl(), "/usr/lib: %r" % read(s.home + "/pl.out"))
        s.stop_pl()
        for ld in (s.home, "/x:%s/lib:/y" % s.home):
            os.unlink(os.path.join(s.home, "pl.out"))
            rc, _ = s.nbx("-f", env={"LD_LIBRARY_PATH": ld})
            check(rc == 231 and "LD=%s\n" % ld in s.wait_pl(), "unchanged %s: %r" % (ld, read(s.home + "/pl.out")))
            s.stop_pl()
        # PL dying in its first second: 17.
        open(os.path.join(s.home, "pl.die"), "w").close()
        rc, _ = s.nbx("-f")
        check(rc == 17 and "PL is dead!" in s.log() and s.results() == [0, 17], "PL dead: %d %s" % (rc, s.results()))
    finally:
        s.close()


def test_ports_and_host_id():
    # 10319 held: the outer port moves to 10320.
    s = Site("ports")
    held = []
    try:
        def hold(port):
            k = socket.socket()
            k.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            k.bind(("0.0.0.0", port))
            k.listen(1)
            held.append(k)
        hold(10319)
        rc, _ = s.nbx("STARTSERVICE=0")
        c = s.cfg()
        # The first free one of 10320 to 10328 (10320 unless another program holds it).
        outer = c.get("OuterPort", "")
        check(rc == 231 and outer.isdigit() and 10320 <= int(outer) <= 10328 and c.get("InnerPort") == "10198" and
              c.get("HostID") == fqdn() + ":" + outer, "10319 busy: %s %s" % (outer, c.get("HostID")))
        for p in range(10320, 10329):
            try:
                hold(p)
            except OSError:
                pass  # held by someone else: busy all the same
        t = Site("allbusy")
        try:
            rc, _ = t.nbx("STARTSERVICE=0")
            check(rc == 25 and "no free port is available" in t.log(), "ten ports busy: %d" % rc)
        finally:
            t.close()
    finally:
        for k in held:
            k.close()
        s.close()

    # CFGFILE: existing GUID, SSLCertificate, outbound and proxy parts stay.
    s = Site("cfgfile")
    try:
        with open(s.path("adopt.cfg"), "w") as f:
            f.write("GUID=00112233-4455-6677-8899-AABBCCDDEEFF\nSSLCertificate=own.pem\n"
                    "SSLPrivateKey=own.key;PL;00\nHostID=gw>p:3128~old:1\nCustom=kept\n")
        rc, _ = s.nbx("CFGFILE=" + s.path("adopt.cfg"), "STARTSERVICE=0")
        c = s.cfg()
        check(rc == 231 and c.get("GUID") == "00112233-4455-6677-8899-AABBCCDDEEFF" and
              c.get("UpgradeAuthStr") == c.get("GUID"), "CFGFILE GUID")
        check(c.get("SSLCertificate") == "own.pem" and c.get("SSLPrivateKey") == "own.key;PL;00" and
              not os.path.exists(os.path.join(s.home, "hxl_SSLcert.pem")), "CFGFILE certificate kept")
        check("SSLCACertificate" not in c, "no CA guessed for a site's own certificate")
        check(c.get("HostID") == "gw>p:3128~%s:10319" % fqdn(), "outbound and proxy parts: %s" % c.get("HostID"))
        check(c.get("Custom") == "kept", "other keys stay")
    finally:
        s.close()

    # CFGFILE from an installation with the installer's certificate: the CA key
    # is added when missing and kept when the site set one.
    for given, want in (("", "hxl_SSLcert.pem"), ("SSLCACertificate=site-ca.pem\n", "site-ca.pem")):
        s = Site("cfgca")
        try:
            with open(s.path("adopt.cfg"), "w") as f:
                f.write("SSLCertificate=hxl_SSLcert.pem\nSSLPrivateKey=hxl_SSLpri.pem;PL;00\n" + given)
            rc, _ = s.nbx("CFGFILE=" + s.path("adopt.cfg"), "STARTSERVICE=0")
            c = s.cfg()
            check(rc == 231 and c.get("SSLCACertificate") == want and c.get("SSLPrivateKey") == "hxl_SSLpri.pem;PL;00",
                  "CFGFILE %r: CA %r" % (given, c.get("SSLCACertificate")))
        finally:
            s.close()

    # ADDRESSTYPE=1 in a network namespace with two veths: both addresses, no loopback.
    s = Site("netns")
    try:
        setup = ("ip link set lo up && ip link add va type veth peer name vb && ip link add vc type veth peer name vd"
                 " && ip addr add 10.77.1.1/24 dev va && ip addr add 10.77.2.1/24 dev vc && exec \"$@\"")
        rc, _ = s.nbx("ADDRESSTYPE=1", "STARTSERVICE=0", prefix=["unshare", "--net", "sh", "-c", setup, "sh"])
        hid = s.cfg().get("HostID")
        check(rc == 231 and hid == "10.77.1.1:10319|10.77.2.1:10319", "ADDRESSTYPE=1: %d %s" % (rc, hid))
    finally:
        s.close()


def test_site_key_file():
    s = Site("sitekey")
    try:
        with open(s.path("site.key"), "w") as f:
            f.write("K1=0123456789abcdef\nK2=fedcba9876543210\nK3=00112233445566ff\nIV3=8899aabbccddeeff\n"
                    "DigestPassword=site-secret\nE2EDigestK1=0123456789abcdef\nOther=not copied\n")
        os.chmod(s.path("site.key"), 0o600)
        rc, _ = s.nbx("SITEKEYFILE=" + s.path("site.key"), "STARTSERVICE=0")
        c = s.cfg()
        site = os.path.join(s.home, "nbxsite.key")
        check(rc == 231 and c.get("SealKeyFile") == site and mode(site) == 0o600, "site key file: %d" % rc)
        copied = cfg_of(site)
        check(copied.get("K1") == "0123456789abcdef" and copied.get("DigestPassword") == "site-secret" and
              "Other" not in copied, "site keys copied: %s" % sorted(copied))
        phrase = unseal_pass(s)
        rc, _ = openssl("rsa", "-in", os.path.join(s.home, "hxl_SSLpri.pem"), "-noout", "-passin",
                        "pass:" + (phrase or ""))
        check(phrase and rc == 0, "phrase sealed with the site keys opens the key")
        with open(s.path("bad.key"), "w") as f:
            f.write("K1=123\n")
        t = Site("badsite")
        try:
            rc, _ = t.nbx("SITEKEYFILE=" + s.path("bad.key"), "STARTSERVICE=0")
            check(rc == 25 and "Bad site key file:" in t.log(), "malformed site key file: %d" % rc)
        finally:
            t.close()
    finally:
        s.close()


def test_upgrade_without_daemon():
    s = Site("upgrade")
    try:
        # Nothing installed, -f: a fresh installation.
        rc, _ = s.nbx("-f", "STARTSERVICE=0")
        check(rc == 231 and "NBX is installing" in s.log(), "-f with nothing installed installs")
        guid = s.cfg()["GUID"]
        key = read(os.path.join(s.home, "nbx.key"))
        with open(os.path.join(s.home, "DbgLog", "old.log"), "w") as f:
            f.write("kept\n")
        # An installed 1.9 is older than 1.11.
        subprocess.run([os.path.join(BIN, "infra_cfg_probe"), "set", "NBXVersion", "1.9"], env=s.env, check=False, stdout=subprocess.DEVNULL)
        with open(os.path.join(s.pkg, "libdemo.so"), "w") as f:
            f.write("library v2\n")
        os.chmod(os.path.join(s.pkg, "nbx_service"), 0o700)
        rc, _ = s.nbx("STARTSERVICE=0")
        check(rc == 231 and "NBX is updating" in s.log() and "connect ok!" not in s.log(), "1.9 upgraded: %d" % rc)
        check(read(os.path.join(s.home, "libdemo.so")) == "library v2\n", "new file copied")
        check(mode(os.path.join(s.home, "nbx_service")) == 0o755, "programs 0755 after an upgrade")
        backups = os.listdir(s.path("backup"))
        check(backups == ["inst"] and read(s.path("backup", "inst", "libdemo.so")) == "library\n" and
              read(s.path("backup", "inst", "DbgLog", "old.log")) == "kept\n", "one backup: %s" % backups)
        check(s.cfg()["GUID"] == guid and read(os.path.join(s.home, "nbx.key")) == key, "upgrade keeps keys")
        # A copy that fails: 15, the old files back.
        with open(os.path.join(s.pkg, "libdemo.so"), "w") as f:
            f.write("library v3\n")
        os.makedirs(os.path.join(s.home, "blocker", "inner"))
        with open(os.path.join(s.pkg, "blocker"), "w") as f:
            f.write("a file where the installation has a directory\n")
        rc, _ = s.nbx("-f", "STARTSERVICE=0")
        check(rc == 15 and s.results() == [0, 15], "failing copy: %d %s" % (rc, s.results()))
        check(read(os.path.join(s.home, "libdemo.so")) == "library v2\n" and
              os.path.isdir(os.path.join(s.home, "blocker", "inner")), "old files restored")
        os.unlink(os.path.join(s.pkg, "blocker"))
    finally:
        s.close()

    # The older layout: its NBX.cfg adopted, installed into NBX_OLD_HOME, seeded anew.
    s = Site("oldlayout")
    try:
        os.makedirs(s.path("old"))
        os.makedirs(s.path("oldhome"))
        with open(s.path("oldhome", "legacy.dat"), "w") as f:
            f.write("old\n")
        with open(s.path("old", "NBX.cfg"), "w") as f:
            f.write("NBXVersion=1.0\nBuildNo=100\nInnerPort=%d\nNBXInfo=%s;PL;%s\nGUID=AABBCCDDEEFF-00000001-0002-0003-0004\n"
                    % (free_port(), s.path("oldhome"), s.path("oldhome")))
        rc, _ = s.nbx("STARTSERVICE=0")
        c = s.cfg()
        oh = s.path("oldhome")
        check(rc == 231 and c.get("NBXInfo") == "%s;PL;%s" % (oh, oh) and c.get("HomeDirectory") == oh,
              "older layout: %d %s" % (rc, c.get("NBXInfo")))
        check(c.get("GUID") == "AABBCCDDEEFF-00000001-0002-0003-0004" and c.get("UpgradeAuthStr") == c["GUID"] and
              c.get("SSLCertificate") == "hxl_SSLcert.pem" and c.get("NBXVersion") == "1.11", "seeded anew")
        check(os.path.exists(os.path.join(oh, "nbx")) and not os.path.exists(s.home), "copied into the old home")
        check(read(s.path("backup", "oldhome", "legacy.dat")) == "old\n", "older installation backed up")
    finally:
        s.close()


def free_port():
    k = socket.socket()
    k.bind(("127.0.0.1", 0))
    p = k.getsockname()[1]
    k.close()
    return p


def test_stop_request_and_service():
    """Upgrades and nbx_service stop through a real hxl and the stop peer."""
    fx = RelayFixture(BIN, limit=LIMIT)
    s = Site("stop", cfg_dir=fx.dir)
    try:
        with open(s.hint, "w") as f:
            f.write('NBX_CFG_PATH="%s"\n' % fx.dir)
        s.env.update(fx.env, NBX_CFG_HINT_FILE=s.hint)
        s.env.pop("NBX_CFG_PATH", None)
        # Give the store what an installation has.
        probe = os.path.join(BIN, "infra_cfg_probe")
        for k, v in (("NBXInfo", "%s;PL;%s" % (s.home, s.home)), ("NBXVersion", "1.9"), ("BuildNo", "1"),
                     ("DebugLogPath", s.logdir), ("HomeDirectory", s.home)):
            subprocess.run([probe, "set", k, v], env=s.env, check=True, stdout=subprocess.DEVNULL)
        os.makedirs(s.home, exist_ok=True)
        shutil.copy(os.path.join(BIN, "nbx_service"), s.home)
        # No UpgradeAuthStr with a running daemon: 25.
        peer = fx.start([os.path.join(BIN, "nbx_stop_peer"), fx.path("peer.trace"), "refuse", "busy now"])
        wait_ready(fx, "peer.trace")
        rc, _ = s.nbx("STARTSERVICE=0")
        check(rc == 25 and "connect ok!" in s.log() and "NBX_getCfgData failed!" in s.log(), "no auth: %d" % rc)
        subprocess.run([probe, "set", "UpgradeAuthStr", "AUTH-1"], env=s.env, check=True, stdout=subprocess.DEVNULL)
        # PL refuses: 33 with its text, no backup.
        rc, _ = s.nbx("STARTSERVICE=0", "-j", "42")
        check(rc == 33 and "PL's reply msg: busy now" in s.log() and not os.path.exists(s.path("backup")),
              "refused: %d %s" % (rc, s.log()[-300:]))
        check("481 AUTH-1 42" in read(fx.path("peer.trace")), "request carries auth and job id")
        rc, _, _ = s.service("stop")
        slog = s.service_log()
        check(rc == 255 and "PL's reply msg::busy now" in slog, "nbx_service stop refused: %d" % rc)
        check("481 AUTH-1 0" in read(fx.path("peer.trace")), "the service tool sends job id 0")
        RelayFixture.kill(peer)
        peer.wait()

        # Stop ends hxl: the service tool returns 0 after about 5 s.
        fx_pid = fx.hxl.pid
        subprocess.run([probe, "set", "HXL_Process_ID", str(fx_pid)], env=s.env, check=True, stdout=subprocess.DEVNULL)
        peer = fx.start([os.path.join(BIN, "nbx_stop_peer"), fx.path("peer2.trace"), "stop"])
        wait_ready(fx, "peer2.trace")
        rc, _, took = s.service("stop")
        check(rc == 0 and took >= 4.5 and "nbx stop ok!" in s.service_log(), "stop: %d %.1f s" % (rc, took))
        fx.hxl.wait(timeout=10)
        # No daemon any more, but a signalable HXL_Process_ID: nothing to stop.
        sleeper = subprocess.Popen(["sleep", "30"])
        subprocess.run([probe, "set", "HXL_Process_ID", str(sleeper.pid)], env=s.env, check=True, stdout=subprocess.DEVNULL)
        rc, _, took = s.service("stop")
        check(rc == 0 and took < 4, "stop without a daemon: %d" % rc)
        sleeper.kill()
        sleeper.wait()
        rc, _, _ = s.service("stop")
        slog = s.service_log()
        check(rc == 255 and "Doesn't have enough privilege to send signal to hxl! hxl pid=:%d" % sleeper.pid in slog
              and "Doesn't have enough privilege to stop NBX!" in slog, "vanished hxl pid: %d" % rc)
        subprocess.run([probe, "set", "HXL_Process_ID", "0"], env=s.env, check=True, stdout=subprocess.DEVNULL)
        rc, _, _ = s.service("stop")
        check(rc == 255, "HXL_Process_ID 0: %d" % rc)
    finally:
        s.close()
        fx.stop()

    # The upgrade over a running daemon that PL stops: a pause, backup, copy.
    fx = RelayFixture(BIN, limit=LIMIT)
    s = Site("stopup", cfg_dir=fx.dir)
    try:
        with open(s.hint, "w") as f:
            f.write('NBX_CFG_PATH="%s"\n' % fx.dir)
        s.env.update(fx.env, NBX_CFG_HINT_FILE=s.hint)
        s.env.pop("NBX_CFG_PATH", None)
        probe = os.path.join(BIN, "infra_cfg_probe")
        os.makedirs(s.home)
        with open(os.path.join(s.home, "old.dat"), "w") as f:
            f.write("old\n")
        for k, v in (("NBXInfo", "%s;PL;%s" % (s.home, s.home)), ("NBXVersion", "1.9"), ("BuildNo", "1"),
                     ("UpgradeAuthStr", "AUTH-2"), ("HXL_Process_ID", str(fx.hxl.pid)),
                     ("HomeDirectory", s.home)):
            subprocess.run([probe, "set", k, v], env=s.env, check=True, stdout=subprocess.DEVNULL)
        fx.start([os.path.join(BIN, "nbx_stop_peer"), fx.path("peer.trace"), "stop"])
        wait_ready(fx, "peer.trace")
        t = time.time()
        rc, _ = s.nbx("STARTSERVICE=0")
        took = time.time() - t
        check(rc == 231 and took >= 4.5 and fx.hxl.poll() is not None, "stopping upgrade: %d %.1f" % (rc, took))
        check(read(s.path("backup", "inst", "old.dat")) == "old\n" and
              mode(os.path.join(s.home, "nbx")) == 0o755, "backed up and copied")
    finally:
        s.close()
        fx.stop()


def wait_ready(fx, trace):
    for _ in range(500):
        if "ready" in read(fx.path(trace)):
            return
        time.sleep(0.02)
    raise RuntimeError("stop peer not ready")


def test_service_basics():
    s = Site("service")
    try:
        rc, _ = s.nbx("STARTSERVICE=0")
        check(rc == 231, "install for nbx_service")
        for args in ([], ["start", "stop"], ["restart"]):
            rc, out, _ = s.service(*args)
            check(rc == 255 and out == b"", "%s: %d" % (args, rc))
        check(s.service_log().count("Usage: ./nbx_service { start | stop | version }") == 3, "usage lines")
        rc, out, _ = s.service("version")
        check(rc == 0 and out == b"" and re.search(r",\[Info\],1\.11:1092, \[nbx_service\(\d+\)\]\n$",
                                                   s.service_log()), "version line")
        rc, _, _ = s.service("start")
        check(rc == 0 and "nbx start ok!" in s.service_log() and "umask=0022" in s.wait_pl(), "start")
        s.stop_pl()
        open(os.path.join(s.home, "pl.die"), "w").close()
        rc, _, _ = s.service("start")
        check(rc == 255 and "PL is dead!" in s.service_log() and "Failed to start nbx" in s.service_log(), "PL dead")
        # DebugLogPath with and without its final '/': one log that grows.
        probe = os.path.join(BIN, "infra_cfg_probe")
        subprocess.run([probe, "set", "DebugLogPath", s.logdir + "/"], env=s.env, check=True, stdout=subprocess.DEVNULL)
        s.service("version")
        subprocess.run([probe, "set", "DebugLogPath", s.logdir], env=s.env, check=True, stdout=subprocess.DEVNULL)
        s.service("version")
        check(read(os.path.join(s.logdir, "nbx_service.log")).count("1.11:1092") == 2, "one growing log")
        # Without HXL_Process_ID stop fails.
        rc, _, _ = s.service("stop")
        check(rc == 255 and "NBX_getCfgData failed to get HXL_Process_ID data!" in s.service_log(), "no pid")
    finally:
        s.close()


def main():
    if os.getuid() != 0:
        print("SKIP: the installer runs as root only")
        return 0
    for t in (test_command_line, test_log_and_fresh_install, test_log_paths, test_environment,
              test_ports_and_host_id, test_site_key_file, test_upgrade_without_daemon, test_service_basics,
              test_stop_request_and_service):
        t0 = time.time()
        t()
        print("-- %s %.1f s" % (t.__name__, time.time() - t0))
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
