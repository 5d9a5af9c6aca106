"""The agent program on the product adapter, end to end: domsim serve on a
fresh installation with the mail task running, a real hxl, fake_dm and
mgmt_peer, the download directory served over HTTP. The adapter attaches
under its own Entity.ini and starts its workers after the logon; its status
log reaches mgmt_peer; mgmt_peer's commands start real-time scanning, read
the configuration image, start an alert whose policy blocks x.vbs at the
mail task until it ends, update the pattern and the engine and write the
image back; the stop file ends the agent with every worker stopped and the
Notes session closed."""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ.get("KIVO_SRC", os.path.join(HERE, "..", "..", "..")), "agent", "main", "tests"))
from agentfixture import Agent, BIN, check, finish, fixture, peer_lines, peer_name, wait_for  # noqa: E402


PRODUCT = "SLF_PRODUCT_BRISEL_LN"


def doc(msg_type, body=""):
    return ("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='SLF_PRODUCT_QUAV' SrcID='x' "
            "DstType='%s' DstID='y' Version='2.0'>\n<MSG Type='%s'>\n%s</MSG>\n</Document>\n" % (PRODUCT, msg_type, body))


def p(name, value):
    return "<P Name='%s' Value='%s'/>\n" % (name, value)


def utc(offset):
    t = time.gmtime(time.time() + offset)
    return "%d-%d-%d %d:%d:%d" % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)


def run(args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60).stdout.decode()


def main():
    fx = fixture(limit=200)
    try:
        data = fx.path("data")
        run([os.path.join(BIN, "domsim"), "init", "--data", data])
        run([os.path.join(BIN, "kvinstall"), "--data", data])
        # The installed pattern replaced by an older one, the update client in a
        # directory of its own, the download directory served over HTTP.
        src = os.environ["KIVO_SRC"]
        lists = os.path.join(src, "platform", "qore", "patterns", "qpat.list")
        for n in os.listdir(data):
            if n.startswith("qpat$sig."):
                os.remove(os.path.join(data, n))
        run([os.path.join(BIN, "qpatc"), "--internal", "150000", "-o", os.path.join(data, "qpat$sig.500"), lists])
        client, download = fx.path("client"), fx.path("download")
        os.makedirs(client, mode=0o700)
        os.makedirs(download)
        shutil.copy(os.path.join(BIN, "librenewlink.so"), client)

        def offer(kind, version, name, source):
            shutil.copy(source, os.path.join(download, name))
            with open(os.path.join(download, name), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            with open(os.path.join(download, "renewlink.lst"), "a") as f:
                f.write("%s %s %s %s\n" % (kind, version, name, digest))

        made = fx.path("qpat$sig.600")
        run([os.path.join(BIN, "qpatc"), "--internal", "160000", "-o", made, lists])
        # First offered: a pattern the engine cannot read and an engine library
        # cut short, each with the checksum of the file served.
        broken, cut = fx.path("broken.600"), fx.path("libqore_cut.so")
        with open(made, "rb") as f, open(broken, "wb") as g:
            g.write(f.read()[:100])
        with open(os.path.join(BIN, "libqore_next.so"), "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[:65536])
        offer("pattern", "600", "qpat$sig.600", broken)
        offer("engine", "6.600.1002", "libqore_cut.so", cut)

        def offer_whole():
            os.remove(os.path.join(download, "renewlink.lst"))
            offer("pattern", "600", "qpat$sig.600", made)
            offer("engine", "6.600.1002", "libqore_next.so", os.path.join(BIN, "libqore_next.so"))
        with open(os.path.join(data, "notes.ini"), "a") as f:
            f.write("KIVOPATH_RENEWLINK=%s\n" % client)
        port_file = fx.path("http.port")
        fx.start(["python3", "-c",
                  "import functools, http.server, os, socketserver, sys\n"
                  "class H(http.server.SimpleHTTPRequestHandler):\n"
                  "    def log_message(self, *a): pass\n"
                  "s = socketserver.TCPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))\n"
                  "open(sys.argv[2] + '.t', 'w').write(str(s.server_address[1]))\n"
                  "os.rename(sys.argv[2] + '.t', sys.argv[2])\n"
                  "s.serve_forever()\n", download, port_file], stdout=subprocess.DEVNULL)
        check(wait_for(lambda: os.path.exists(port_file), 10), "the download directory is served")
        with open(port_file) as f:
            url = "http://127.0.0.1:%s/" % f.read().strip()
        fx.start([os.path.join(BIN, "domsim"), "serve", "--data", data], stdout=subprocess.DEVNULL)
        console = os.path.join(data, "console.log")

        def console_text():
            try:
                with open(console, errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        check(wait_for(lambda: "started" in console_text(), 20), "domsim serve started")
        run([os.path.join(BIN, "domsim"), "console", "--data", data, "load vxmscan"])
        check(wait_for(lambda: "Kivo Mail Scanner: configuration read" in console_text(), 30),
              "the mail task runs: %s" % console_text()[-400:])

        peer = fx.start_mgmt_peer()
        a = Agent(fx)
        os.symlink(os.path.join(data, "notes.ini"), os.path.join(a.dir, "notes.ini"))
        pkg = os.path.join(a.dir, "plagentpkg")
        with open(pkg, "w") as f:
            f.write("plagentdir=%s\n" % BIN)
        a.start(extra_env={"LD_LIBRARY_PATH": "", "KIVO_PLAGENTPKG": pkg})
        got = wait_for(lambda: [l for l in peer_lines(fx, "log") if l["type"] == "1701"], 60)
        check(bool(got), "mgmt_peer got the status log")
        log = a.log()
        check(wait_for(lambda: "Product Library successfully started" in a.log(), 30),
              "the workers started after the logon")
        check("Server name: CN=mail1/O=Kivo" in log and "Primary Notes API initilization succeed" in log,
              "the adapter attached under Entity.ini")
        check(os.path.exists(os.path.join(a.dir, "Entity.ini")), "Entity.ini kept at debug level")
        e = a.entity()
        check(e.get("ENTITY_version") == "2.5" and e.get("ENTITY_build") == "1142" and
              e.get("PRODUCT_MENU_VER") == "2.1", "Entity.cfg: %s" % e)

        # A real-time scan start from the server: answered, carried out by the
        # command queue (the replication task is loaded), tracked to the end.
        cmd = fx.path("start.xml")
        with open(cmd, "w") as f:
            f.write("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='SLF_PRODUCT_QUAV' SrcID='x' "
                    "DstType='SLF_PRODUCT_BRISEL_LN' DstID='y' Version='2.0'>\n"
                    "<MSG Type='EN_CMD_START_REALTIME_SCAN_REQUEST'>\n<P Name='WaitingTime' Value='3'/>\n"
                    "<P Name='ELF_TrackingID' Value='T-e2e'/>\n</MSG>\n</Document>\n")
        peer.stdin.write(("send 1005 5 %s\n" % peer_name(fx, cmd)).encode())
        peer.stdin.flush()
        r = wait_for(lambda: [l for l in peer_lines(fx, "reply") if l["request"] == "1005"], 30)
        check(bool(r) and r[0].get("type") == "1006", "1005 answered with 1006: %s" % r)

        def tracking():
            return [l["document"] for l in peer_lines(fx, "log")
                    if l["type"] == "1503" and "T-e2e" in l.get("document", "")]

        done = wait_for(lambda: [d for d in tracking() if "CTS_Success" in d], 60)
        docs = tracking()
        check(bool(done) and "CTS_In_Progress_Min" in docs[0] and "CTS_Success" in docs[-1] and
              "EN_CMD_START_REALTIME_SCAN_REQUEST" in docs[-1],
              "tracking logs at mgmt_peer, in progress first, success last: %d" % len(docs))
        check("Task REPLGUARD started" in console_text(), "the replication task was loaded")

        sent = [0]

        def send(type_, sec, body):
            sent[0] += 1
            path = fx.path("cmd%d" % sent[0])
            with open(path, "wb") as f:
                f.write(body if isinstance(body, bytes) else body.encode())
            seen = len([l for l in peer_lines(fx, "reply") if l["request"] == str(type_)])
            raw = isinstance(body, bytes)
            peer.stdin.write(("%s %d %d %s\n" % ("sendblock" if raw else "send", type_, sec, peer_name(fx, path))).encode())
            peer.stdin.flush()
            got = wait_for(lambda: [l for l in peer_lines(fx, "reply") if l["request"] == str(type_)][seen:], 30)
            return got[0] if got else {}

        # The configuration image comes back whole.
        r = send(2105, 0, PRODUCT.encode() + b"\0src\0<req/>\0DATA-1\0")
        rest = bytes.fromhex(r.get("rest", ""))
        n = struct.unpack(">I", rest[7:11])[0] if len(rest) >= 11 else 0
        check(r.get("type") == "2106" and rest[:7] == b"DATA-1\0" and n == 141151 and rest[11] == 0x71 and
              len(rest) == 11 + n + 1, "2106 carries the image: %d bytes" % n)

        # An alert with a policy: the running mail task blocks x.vbs until it ends.
        r = send(2111, 0, doc("EN_CMD_START_RED_ALERT_REQUEST", p("RedAlertID", "A-e2e") +
                                 p("MaxOutbreakDuration", "60")))
        check(r.get("type") == "2112", "2111 answered: %s" % r.get("type"))
        group = "<Group Type='%s'>%s%s</Group>" % (PRODUCT, p("Active", "true"), p("AttachmentFilter_Filemask", "*.vbs"))
        r = send(1009, 5, doc("EN_CMD_START_BLOCKING_NOW_REQUEST", p("ELF_TrackingID", "T-opp") +
                              p("RedAlertID", "A-e2e") + p("IssueTime", utc(-3600 + 30)) +
                              p("MaxOutbreakPreventionPolicyDuration", "60") + group))
        check(r.get("type") == "1010", "1009 answered: %s" % r.get("type"))
        check(wait_for(lambda: [l for l in peer_lines(fx, "log") if l["type"] == "1503" and
                                "T-opp" in l.get("document", "") and "CTS_Success" in l.get("document", "")], 20),
              "the policy is tracked as applied")
        payload = fx.path("x.vbs")
        with open(payload, "w") as f:
            f.write("WScript.Echo 1\r\n")

        def deposit(subject):
            run([os.path.join(BIN, "kvdeposit"), "--data", data, "--from", "Alice Adams", "--to", "Bob Brown",
                 "--subject", subject, "--body", "hello", "--attach", payload])

        def dump(db, form=None):
            args = [os.path.join(BIN, "domsim"), "dump", "--data", data, db] + (["--form", form] if form else [])
            return run(args)

        time.sleep(12)  # the task rereads its configuration within 10 s
        deposit("during the alert")
        check(wait_for(lambda: "I_Actual_Action" in dump("kvvlog.nsf", "Events"), 30), "an Events document")
        ev = dump("kvvlog.nsf", "Events")
        check('I_Actual_Action flags=0x0004 TEXT "F' in ev, "its action code is F: %s" % ev[-600:])
        box = dump("mail/bbrown.nsf")
        during = box.split("during the alert", 1)[1].split("\nNOTE ", 1)[0] if "during the alert" in box else ""
        check("x.vbs" not in during, "the mail is not delivered with x.vbs")
        check(wait_for(lambda: "Red Alert expired, Alert ID:A-e2e" in a.log(), 40), "the alert ended")
        # The session removes its rule set right after it logs the end.
        check(wait_for(lambda: "OPP" not in dump("kvconf.nsf", "Filter"), 10), "its rule set is gone")
        time.sleep(12)
        deposit("after the alert")
        check(wait_for(lambda: "after the alert" in dump("mail/bbrown.nsf") and
                       "x.vbs" in dump("mail/bbrown.nsf").split("after the alert", 1)[-1], 30),
              "after the alert x.vbs is delivered")

        # Pattern and engine updates from the download location.
        def tracked(tid):
            return [l["document"] for l in peer_lines(fx, "log") if l["type"] == "1503" and
                    tid in l.get("document", "") and ("CTS_Success" in l["document"] or "CTS_Failure" in l["document"])]

        with open(os.path.join(data, "kivo", "scanengine", "libqore.so"), "rb") as f:
            engine_before = f.read()
        r = send(1101, 5, doc("MU_CMD_DEPLOY_AV_PATTERN_REQUEST", p("WaitingTime", "10") + p("PackageUrl", url) +
                              "<Group Type='G'>" + p("PatternNumber", "600") + "</Group>" +
                              p("ELF_TrackingID", "T-badpat")))
        check(r.get("type") == "1102", "1101 answered: %s" % r.get("type"))
        done = wait_for(lambda: tracked("T-badpat"), 90)
        check(bool(done) and "CTS_Failure" in done[0], "the unreadable pattern is told as not updated: %s" % done)
        check(not os.path.exists(os.path.join(data, "qpat$sig.600")), "the unreadable pattern is not installed")
        r = send(1103, 5, doc("MU_CMD_DEPLOY_AV_ENGINE_REQUEST", p("PackageUrl", url) + p("ELF_TrackingID", "T-badeng") +
                              "<Group Type='ScanEngineInfo'>" + p("ET_QORE32_LINUX_X86", "6.600") + "</Group>"))
        check(r.get("type") == "1104", "1103 answered: %s" % r.get("type"))
        done = wait_for(lambda: tracked("T-badeng"), 90)
        check(bool(done) and "CTS_Failure" in done[0], "the cut engine is told as not updated: %s" % done)
        with open(os.path.join(data, "kivo", "scanengine", "libqore.so"), "rb") as g:
            check(g.read() == engine_before, "the engine in place stays")

        offer_whole()
        r = send(1101, 5, doc("MU_CMD_DEPLOY_AV_PATTERN_REQUEST", p("WaitingTime", "10") + p("PackageUrl", url) +
                              "<Group Type='G'>" + p("PatternNumber", "600") + "</Group>" +
                              p("ELF_TrackingID", "T-pat")))
        check(r.get("type") == "1102", "1101 answered: %s" % r.get("type"))
        done = wait_for(lambda: tracked("T-pat"), 90)
        check(bool(done) and "CTS_Success" in done[0], "the pattern update succeeded: %s" % done)
        with open(made, "rb") as f, open(os.path.join(data, "qpat$sig.600"), "rb") as g:
            check(f.read() == g.read(), "qpat$sig.600 installed byte for byte")
        r = send(1103, 5, doc("MU_CMD_DEPLOY_AV_ENGINE_REQUEST", p("PackageUrl", url) + p("ELF_TrackingID", "T-eng") +
                              "<Group Type='ScanEngineInfo'>" + p("ET_QORE32_LINUX_X86", "6.600") + "</Group>"))
        check(r.get("type") == "1104", "1103 answered: %s" % r.get("type"))
        done = wait_for(lambda: tracked("T-eng"), 90)
        check(bool(done) and "CTS_Success" in done[0], "the engine update succeeded: %s" % done)
        with open(os.path.join(BIN, "libqore_next.so"), "rb") as f, \
                open(os.path.join(data, "kivo", "scanengine", "libqore.so"), "rb") as g:
            check(f.read() == g.read(), "the new engine installed")

        # The image with one action changed goes back into kvconf.nsf.
        image = bytearray(rest[11:11 + n])
        check(image[12309] == 4, "ActionOnVirus of the mail task in the image")
        image[12309] = 2
        r = send(2107, 0, PRODUCT.encode() + b"\0src\0<set/>\0DATA-2\0" + struct.pack(">I", n) + bytes(image))
        check(r.get("type") == "2108", "2107 answered: %s" % r.get("type"))
        check(wait_for(lambda: 'ActionOnVirus flags=0x0004 TEXT "D"' in dump("kvconf.nsf", "MailConfiguration"), 20),
              "the changed action is in kvconf.nsf")

        rc = a.stop()
        check(rc == 0, "the stop file ends the agent with 0: %s" % rc)
        log = a.log()
        check("Product Library successfully terminated" in log and "Primary Notes API termination succeed" in log and
              log.index("Product Library successfully terminated") < log.index("Primary Notes API termination succeed"),
              "workers stopped, then the Notes session closed")
    finally:
        fx.stop()
    finish()


if __name__ == "__main__":
    main()
