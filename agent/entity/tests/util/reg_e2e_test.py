"""Registration, logon and status of the product entity through a real hxl
and fake_dm: the sealed DM login opened, what the DM is sent, the records
in Entity.cfg, the purged-entity retry, a refused login, the status
request; no secret reaches the debug log."""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entprobe import BIN, PROBE, RelayFixture, cfg, check, failures, finish, run_probe  # noqa: E402
LOGIN = "dm-login-4711"
PASSWORD = "web<pw>&secret"
HXL_GUID = "00112233445566778899aabbccddeeff"  # the fixture's daemon GUID
REG = ["register", "https://h/console", "admin", PASSWORD, "2.1", "2", "3.0<b>", str(0x656e0000), "SN-1",
       "2026-01-01 10:00:00"]


def probe(fx, steps, timeout=60):
    return run_probe(fx, steps, timeout=timeout)[1]


def rc_of(line):
    return int(line.split("rc=")[1].split()[0])


def daemon_log(fx):
    """What hxl wrote to its own logs in the fixture's directory."""
    text = ""
    for n in sorted(os.listdir(fx.dir)):
        if "HXL_" in n and n.endswith(".log"):
            with open(os.path.join(fx.dir, n), errors="replace") as f:
                text += f.read()
    return text


def traced(fx, types):
    return [RelayFixture.fields(l) for l in fx.trace() if l.split("\t")[0] in types]


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


class RefusedHeartbeatMode:
    """Stands between the probe and hxl and turns the daemon's reply 128 to
    the heartbeat-mode request into a refusal with the given code."""

    def __init__(self, hxl_port, code):
        self.hxl_port, self.code, self.refused = hxl_port, code, 0
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(8)
        self.port = self.ls.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            d = socket.create_connection(("127.0.0.1", self.hxl_port))
            threading.Thread(target=self.up, args=(c, d), daemon=True).start()
            threading.Thread(target=self.down, args=(d, c), daemon=True).start()

    @staticmethod
    def up(src, dst):
        try:
            while True:
                b = src.recv(65536)
                if not b:
                    break
                dst.sendall(b)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def down(self, src, dst):
        try:
            hello = read_exact(src, 7)  # the daemon's greeting, then length-framed messages
            if hello is None:
                return
            dst.sendall(hello)
            while True:
                head = read_exact(src, 4)
                body = read_exact(src, struct.unpack(">I", head)[0]) if head else None
                if body is None:
                    break
                (hl,) = struct.unpack(">H", body[:2])
                s = body.index(b"\0", body.index(b"\0", 4) + 1)
                kind = struct.unpack(">H", body[s + 5:s + 7])[0]
                if kind == 1 and len(body) >= hl + 22 and struct.unpack(">H", body[hl:hl + 2])[0] == 128:
                    at = hl + 4 + 14  # after type, version and the sync handle
                    body = body[:at] + struct.pack(">i", self.code) + body[at + 4:]
                    self.refused += 1
                dst.sendall(head + body)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self.ls.close()


class Case:
    """One fixture with its own Entity.cfg, sealed login and log."""

    def __init__(self, script=None, guid=True, extra=""):
        # fake_dm answers all the daemon asks it here, so no exchange waits for
        # the time-out: a long one keeps a loaded machine from failing the
        # daemon's own host registration (and with it a registration attempt).
        self.fx = RelayFixture(BIN, timeout=30, extra_cfg="HXL_LogInfo=1\nHXL_LogMsg=1\nHXL_LogMsg_Begin=100\n"
                               "HXL_LogMsg_End=140\n")
        self.fx.start_fake_dm(script)
        self.cfg = self.fx.path("Entity.cfg")
        self.log = self.fx.path("entity.log")
        self.key = self.fx.path("dm.key")
        sealed = probe(self.fx, ["mkkey", self.key, "key", self.key, "seal", LOGIN])["seal"].split("text=")[1]
        self.guid = probe(self.fx, ["guid"])["guid"].split("text=")[1] if guid else ""
        with open(self.cfg, "w") as f:
            f.write("DM_Activate=%s\nENTITY_guid=%s\n%s" % (sealed, self.guid, extra))
        self.base = ["key", self.key, "cfg", self.cfg, "log", self.log, "initial", "connect", str(self.fx.inner),
                     "dmhost", self.fx.host_id]

    def run(self, steps):
        return probe(self.fx, self.base + steps)

    def logtext(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def hexguid(self):
        return self.guid.replace("-", "").lower()

    def stop(self):
        self.fx.stop()


def main():
    c = Case()
    try:
        out = c.run(REG + ["status", c.guid, "100", "logonacct", c.guid])
        check(out["initial"].endswith("login=[%s]" % LOGIN), "sealed login opened: %s" % out["initial"])
        check(rc_of(out["register"]) == 0, "registered and logged on: %s" % out["register"])
        reg = traced(c.fx, {"220"})
        check(len(reg) == 1, "one registration: %s" % reg)
        if reg:
            f = reg[0][1]
            check(f["login"] == LOGIN and f["password_len"] == "0" and f["mgmt"] == "SLF_PRODUCT_QUAV" and
                  f["product"] == "SLF_PRODUCT_BRISEL_LN" and f["guid"] == c.hexguid(),
                  "registration fields: %s" % f)
            want = ["<?xml version='1.0' encoding='UTF-8'?>",
                    "<Document SrcType='SLF_PRODUCT_BRISEL_LN' SrcID='%s' DstType='SLF_PRODUCT_QUAV' DstID='' "
                    "Version='2.0'>" % c.guid,
                    "<MSG Type='SC_ENTITY_REG_VXS_REQUEST'>",
                    "<P Name='EI_ProductVersion' Value='3.0&lt;b&gt;'/>",
                    "<P Name='EI_ProductLanguage' Value='SLF_LANGUAGE_ENGLISH'/>",
                    "<P Name='EI_SerialNumber' Value='SN-1'/>",
                    "<P Name='EI_SetupTime' Value='2026-01-01 10:00:00'/>",
                    "<P Name='EI_MenuVersion' Value='2.1'/>",
                    "<Group Type='EI_QUAV1X_WebUI'>",
                    "<P Name='EI_QUAV1X_ConfigurationURL' Value='https://h/console'/>",
                    "<P Name='EI_QUAV1X_AuthID' Value='admin'/>",
                    "<P Name='EI_QUAV1X_AuthPassword' Value='web&lt;pw&gt;&amp;secret'/>",
                    "</Group>", "</MSG>", "</Document>"]
            check(f["hxlguid"] == HXL_GUID and f["kind"] == "1" and f["parent"] == "0" * 32 and
                  f["name"] == "SLF_PRODUCT_BRISEL_LN" and f["version"] == "3.0<b>" and f["menu"] == "2.1" and
                  f["one"] == "1" and f["codepage"] == "en_US" and f["extra"] == "",
                  "registration data: %s" % f)
            with open(f["document"]) as d:
                doc = d.read()
            got = doc.split("\n")
            check(got[-1] == "" and got[:-1] == want and int(f["doc_len"]) == len(doc) + 1,
                  "registration document line by line: %s" %
                  [(i, g, w) for i, (g, w) in enumerate(zip(got, want + [""])) if g != w] or len(got))
        logon = traced(c.fx, {"224"})
        check(len(logon) == 1 and logon[0][1]["guid"] == c.hexguid(), "logon after registration: %s" % logon)
        e = cfg(c.cfg)
        check(e.get("ENTITY_certificate") == "CERT-" + c.hexguid() and e.get("EN_reg_result") == "" and
              e.get("ENTITY_last_registration_time", "") != "", "Entity.cfg after success: %s" % e)
        st = traced(c.fx, {"667"})
        check(len(st) == 2 and st[0][1]["mask"] == "16384" and st[0][1]["count"] == "1" and
              st[0][1]["guid"] == c.hexguid() and st[0][1]["status"] == "100", "status request: %s" % st)
        check(rc_of(out["status"]) == 0 and rc_of(out["logonacct"]) == 0, "status results: %s" % out)
        log = c.logtext()
        check("EI_QUAV1X_AuthID" in log and "EI_QUAV1X_AuthPassword" not in log, "document logged without password")
        check(LOGIN not in log and "secret" not in log and "CERT-" not in log, "no login, password or certificate in the log")
        check("ui2HBMode=1" in log and "ui4HBInterval=60" in log, "logon data dumped")
        dlog = daemon_log(c.fx)
        hb = [l for l in dlog.splitlines() if "HXL_receiveEntityHeartbeatSetting:entity guid" in l]
        check(len(hb) == 1 and "hb mode = 1, hb_interval = 0," in hb[0] and "Recv (127," in dlog,
              "the daemon told heartbeat mode 1, interval 0 after logon: %s" % hb)
    finally:
        c.stop()

    c = Case(["220 -299 once"])
    try:
        child = probe(c.fx, ["guid"])["guid"].split("text=")[1]
        out = c.run(["regacct", c.guid, child, "regacct", c.guid, child])
        seq = [(t, f.get("guid")) for t, f in traced(c.fx, {"220", "222"})]
        hexchild = child.replace("-", "").lower()
        check(out["regacct"].startswith("regacct rc=-299") and seq[0] == ("220", hexchild) and
              seq[1:3] == [("222", hexchild), ("222", hexchild)] and seq[3] == ("220", hexchild),
              "account entity: purged answer given back, unregistered twice, registered: %s %s" % (out, seq))
        check(cfg(c.cfg).get("EN_reg_result") == "", "purged account entity leaves no error text")
    finally:
        c.stop()

    c = Case(guid=False)
    try:
        out = c.run(REG)
        check(rc_of(out["register"]) == -1 and "Get ENTITY_GUID fail, please verify Entity.cfg" in c.logtext() and
              not traced(c.fx, {"220", "222", "224"}), "empty ENTITY_guid: -1, nothing sent")
    finally:
        c.stop()

    c = Case(["220 -299 once"])
    try:
        out = c.run(REG)
        seq = [t for t, _ in traced(c.fx, {"220", "222", "224"})]
        check(rc_of(out["register"]) == 0 and seq == ["220", "222", "222", "220", "224"],
              "purged entity: unregistered twice, registered again, logged on: %s %s" % (out["register"], seq))
        check(cfg(c.cfg).get("ENTITY_certificate") == "CERT-" + c.hexguid(), "certificate stored after retry")
    finally:
        c.stop()

    c = Case(["220 -506"])
    try:
        out = c.run(REG)
        e = cfg(c.cfg)
        check(rc_of(out["register"]) == -506 and e.get("EN_reg_result") == "check id/password failed" and
              e.get("ENTITY_last_registration_time", "") != "" and "ENTITY_certificate" not in e and
              len(traced(c.fx, {"220"})) == 2 and not traced(c.fx, {"224"}),
              "refused twice: %s %s" % (out["register"], e))
    finally:
        c.stop()

    # The daemon refuses the heartbeat mode after a good logon: not registered.
    c = Case()
    mitm = RefusedHeartbeatMode(c.fx.inner, -118)
    try:
        steps = list(c.base)
        steps[steps.index("connect") + 1] = str(mitm.port)
        out = probe(c.fx, steps + REG)
        check(mitm.refused == 1 and len(traced(c.fx, {"224"})) == 1,
              "logged on, heartbeat mode refused once: %d" % mitm.refused)
        check(rc_of(out["register"]) == -118, "a refused heartbeat mode fails the registration: %s" % out["register"])
    finally:
        mitm.stop()
        c.stop()

    c = Case(["667 -5"])
    try:
        out = c.run(["status", c.guid, "101", "logonacct", c.guid])
        check(out["status"].startswith("status rc=0"), "status: the reply's first field: %s" % out["status"])
        check(rc_of(out["logonacct"]) == -5, "logon variant: the entity's result: %s" % out["logonacct"])
    finally:
        c.stop()

    finish()


if __name__ == "__main__":
    main()
