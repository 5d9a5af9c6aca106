"""The flat send-log library through a real hxl, fake_dm and mgmt_peer: the
status log's engine entries, the filter log as a virus log, an empty
computer name left out, the ready-document send (unknown product, stale
destination) and its own token query seeing a purged entity."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sendlog_e2e_test import RelayFixture, Server, check, docfile, document, failures  # noqa: E402


def docs(s):
    return [f["document"] for _, f in s.requests()]


def main():
    s = Server([])
    try:
        cfg = docfile(s, "ENTITY_guid=02FC00000001-6B30CD45-137C-9824-0001\n", "Entity.cfg")
        out = s.send(["cfg", cfg, "sl_dmhost", s.fx.host_id, "sl_status", "host-a", "sl_status", "", "sl_filter",
                      "sl_mail"])
        check(out == ["sl_status rc=0", "sl_status rc=0", "sl_filter rc=0", "sl_mail rc=0"],
              "wrappers answered: %s" % out)
        req, d = s.requests(), docs(s)
        check([t for t, _ in req] == ["1701", "1701", "1703", "1703"], "message types: %s" % [t for t, _ in req])
        if len(d) == 4:
            check(d[3].rstrip().endswith('<P Name="MVL_FolderName" Value="Inbox"/><P Name="MVL_MessageID" '
                                         'Value="MID-7"/></MSG></Document>') and "MVL_Protocol" in d[3],
                  "mail virus log with its parameters last")
            check("ET_QORE32_95" in d[0] and "ET_QORE32_NT_I386" in d[0] and "ET_QORE32_VXD" not in d[0],
                  "two engine entries of three")
            check("EI_SerialNumber" in d[0] and "SN-1" in d[0], "registration info added")
            check("host-a" in d[0] and "host-a" not in d[1] and "CLF_ComputerName" in d[0],
                  "an empty computer name gives no value")
            check("SLF_SECURITY_INCIDENT" in d[2] and "BadWords" in d[2], "filter log is a security incident")
            check(d[2].rstrip().endswith('<P Name="VLF_PolicyContent" Value="body contains x"/></MSG></Document>'),
                  "policy content after the builder's parameters")
    finally:
        s.stop()

    s = Server([])
    try:
        path = docfile(s, document())
        out = s.send(["sl_dmhost", s.fx.host_id, "sl_generic", "99999", path, "sl_generic", "2", path])
        check(out == ["sl_generic rc=-2201", "sl_generic rc=0"] and len(s.requests()) == 1,
              "unknown product refused before sending: %s" % out)
        s.fx.kill(s.peer)
        s.peer.wait()
        time.sleep(0.5)
        before = s.queries()
        out = s.send(["sl_dmhost", s.fx.host_id, "sl_generic", "2", path])
        check(out == ["sl_generic rc=-2202"] and s.queries() - before == 2,
              "stale destination: -2202 after one refresh, no resend: %s, %d queries" % (out, s.queries() - before))
    finally:
        s.stop()

    # The library's own token query sees the entity purged.
    fx = RelayFixture(os.environ["KIVO_BIN"], timeout=30)
    try:
        fx.start_fake_dm(["234 -533"])
        p = fx.start([os.path.join(os.environ["KIVO_BIN"], "entutil_probe"), "connect", str(fx.inner), "sl_dmhost",
                      fx.host_id, "sl_query"], stdout=subprocess.PIPE)
        out, _ = p.communicate(timeout=60)
        check("sl_query rc=-2207" in out.decode(), "purged entity: -2207: %s" % out.decode().strip())
    finally:
        fx.stop()

    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
