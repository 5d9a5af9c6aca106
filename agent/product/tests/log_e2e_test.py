"""The product adapter's logs end to end: the real vxmscan under domsim serve
writes its log documents, the adapter's parser and sender (the entity
services' own send operations) carry them through a real hxl to mgmt_peer,
with fake_dm as the DM the entity registered and logged on with. An EICAR
mail gives exactly one virus log, a clean mail none, a mail stopped by a
filter rule one security log."""
import os
import socket
import subprocess
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "relay", "client", "tests", "peers"))
from relayfixture import RelayFixture  # noqa: E402

BIN = os.environ["KIVO_BIN"]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def params(document):
    root = ET.fromstring(document.encode())
    return {p.get("Name"): p.get("Value") for p in root.iter("P")}


def main():
    fx = RelayFixture(BIN, timeout=30, limit=280)
    try:
        fx.start_fake_dm()
        fx.start_mgmt_peer([])
        trace = fx.path("mgmt_peer.trace")
        p = fx.start([os.path.join(BIN, "log_e2e_driver"), str(fx.inner), fx.host_id, trace], stdout=subprocess.PIPE)
        out, err = p.communicate(timeout=260)
        steps = out.decode()
        print(steps)
        check(p.returncode == 0, "driver: every step passed (%d): %s" % (p.returncode, err.decode()[-1500:]))
        logs = []
        for line in fx.trace("mgmt_peer.trace"):
            tag, f = RelayFixture.fields(line)
            if tag == "log":
                f["document"] = f["document"].replace("\\n", "\n").replace("\\t", "\t")
                logs.append(f)
        virus = [f for f in logs if f["type"] == "1703"]
        security = [f for f in logs if f["type"] == "1705"]
        check(len(virus) == 1, "exactly one virus log: %d" % len(virus))
        check(len(security) == 1, "exactly one security log: %d" % len(security))
        check(all(f["type"] in ("1703", "1705") for f in logs), "nothing else: %s" % [f["type"] for f in logs])
        host = socket.gethostname().split(".")[0]
        if virus:
            v = params(virus[0]["document"])
            check(virus[0]["product"] == "SLF_PRODUCT_BRISEL_LN", "the product's keyword: %s" % virus[0]["product"])
            for k, want in [("VLF_VirusName", "Eicar_test_file"), ("VLF_FirstAction", "SLF_SCAN_ACTION_DELETE"),
                            ("VLF_FirstActionResult", "SLF_SCAN_ACTION_RESULT_DELETE_S"),
                            ("VLF_VirusLogType", "SLF_EMAIL_VIRUS")]:
                check(v.get(k) == want, "virus log %s: %s" % (k, v.get(k)))
            check((v.get("CLF_ComputerName") or "").startswith(host), "computer name: %s" % v.get("CLF_ComputerName"))
        if security:
            s = params(security[0]["document"])
            for k in ["SL_Subject", "SL_PolicyName", "SL_PolicyContent", "SL_FilterName", "SL_FilterContent",
                      "SL_ViolationDescription", "SL_Protocol_Name"]:
                check(s.get(k) == "Unknown", "security log %s: %s" % (k, s.get(k)))
    finally:
        fx.stop()
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
