"""The server-token query of the entity services through a real hxl and
fake_dm: the Entity.cfg record of a first and an unchanged token, a purged
entity, a missing HostID, and copies of the token taken by eight threads
while the token is queried again 1,000 times."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entprobe import BIN, PROBE, RelayFixture, cfg, check, finish, run_probe as probe  # noqa: E402


def queries(fx):
    return [l for l in fx.trace() if l.startswith("234")]


def main():
    fx = RelayFixture(BIN, timeout=30, limit=280)
    try:
        fx.start_fake_dm()
        ecfg = fx.path("Entity.cfg")
        log = fx.path("entity.log")
        with open(ecfg, "w") as f:
            f.write("DM_Activate=x\n")
        # The management server: a component attached under the product name.
        server = fx.start([PROBE, "connect", str(fx.inner), "dmhost", fx.host_id, "attach", "SLF_PRODUCT_QUAV",
                           "sleep", "100"], stdout=subprocess.PIPE)
        for _ in range(500):
            if any("SLF_PRODUCT_QUAV" in l for l in fx.trace() if l.startswith("228")):
                break
            import time
            time.sleep(0.02)
        base = ["cfg", ecfg, "log", log, "connect", str(fx.inner)]

        rc, out, err = probe(fx, base + ["query", "copy"])
        check(out["query"].startswith("query rc=0 host=" + fx.host_id), "first query, host from HostID: %s" % out)
        c = cfg(ecfg)
        tok = c.get("ENTITY_msg_token", "")
        check(tok != "" and c.get("ENTITY_last_msg_token") == tok, "first token in both keys: %s" % c)
        check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", c.get("ENTITY_last_querytoken_time", "")) is not None,
              "query time stamped: %s" % c.get("ENTITY_last_querytoken_time"))
        check(c.get("ENTITY_last_querytoken_sts") == "MR_queryToken status, ret=[0]. result_code=[0].",
              "status key: %s" % c.get("ENTITY_last_querytoken_sts"))
        check(out["copy"] == "copy rc=0 token=" + tok, "a copy of the cached token: %s" % out["copy"])

        # The same token again: only the status key changes.
        with open(ecfg, "w") as f:
            f.write("DM_Activate=x\nENTITY_msg_token=%s\nENTITY_last_msg_token=OLD\n"
                    "ENTITY_last_querytoken_time=MARK\nENTITY_last_querytoken_sts=none\n" % tok)
        rc, out, err = probe(fx, base + ["query"])
        c = cfg(ecfg)
        check(out["query"].startswith("query rc=0") and c["ENTITY_msg_token"] == tok and
              c["ENTITY_last_msg_token"] == "OLD" and c["ENTITY_last_querytoken_time"] == "MARK" and
              c["ENTITY_last_querytoken_sts"].startswith("MR_queryToken status, ret=[0]"),
              "an unchanged token rewrites only the status: %s" % c)

        # A changed token: the old text moves to ENTITY_last_msg_token.
        with open(ecfg, "w") as f:
            f.write("DM_Activate=x\nENTITY_msg_token=STALE\nENTITY_last_querytoken_time=MARK\n")
        probe(fx, base + ["query"])
        c = cfg(ecfg)
        check(c["ENTITY_msg_token"] == tok and c["ENTITY_last_msg_token"] == "STALE" and
              c["ENTITY_last_querytoken_time"] != "MARK", "a changed token is recorded: %s" % c)

        # Purged on the management side.
        fx2 = RelayFixture(BIN, timeout=30)
        try:
            fx2.start_fake_dm(["234 -533"])
            e2 = fx2.path("Entity.cfg")
            with open(e2, "w") as f:
                f.write("DM_Activate=x\nENTITY_msg_token=KEPT\n")
            rc, out, err = probe(fx2, ["cfg", e2, "log", fx2.path("e.log"), "connect", str(fx2.inner), "query",
                                       "copy"])
            with open(fx2.path("e.log")) as f:
                elog = f.read()
            c = cfg(e2)
            check(out["query"].startswith("query rc=-533") and out["copy"].startswith("copy rc=-1"),
                  "purged: -533 and no cached token: %s" % out)
            check("Entity be purged, force stop! Will re-register when next start" in elog, "purge logged")
            check(c["ENTITY_last_querytoken_sts"] == "MR_queryToken status, ret=[0]. result_code=[-533]." and
                  c["ENTITY_msg_token"] == "KEPT", "purge status recorded: %s" % c)

            # No DM host and no HostID in NBX.cfg: the store's code, no request.
            nohost = fx2.path("nohost")
            os.mkdir(nohost)
            with open(os.path.join(fx2.dir, "NBX.cfg")) as f:
                lines = [l for l in f.read().splitlines() if not l.startswith("HostID=")]
            with open(os.path.join(nohost, "NBX.cfg"), "w") as f:
                f.write("\n".join(lines) + "\n")
            env = dict(fx2.env, NBX_CFG_PATH=nohost)
            before = len(queries(fx2))
            rc, out, err = probe(fx2, ["cfg", e2, "log", fx2.path("e.log"), "connect", str(fx2.inner), "query"],
                                 env=env)
            code = int(out["query"].split("rc=")[1].split()[0])
            c = cfg(e2)
            check(code != 0 and len(queries(fx2)) == before, "no HostID: %d, no query sent" % code)
            check(c["ENTITY_last_querytoken_sts"] == "MR_queryToken status, ret=[%d]. result_code=[0]." % code,
                  "no HostID: status key %s" % c["ENTITY_last_querytoken_sts"])
        finally:
            fx2.stop()

        # Eight threads use copies while the cache is replaced 1,000 times
        # (without Entity.cfg, whose synced rewrites would take most of the time).
        rc, out, err = probe(fx, ["connect", str(fx.inner), "query", "hammer", "8", "1000"],
                             timeout=250)
        m = re.match(r"hammer rc=(\d+) used=(\d+) bad=(\d+)", out.get("hammer", ""))
        check(rc == 0 and m is not None and m.group(1) == "0" and int(m.group(2)) > 0 and m.group(3) == "0",
              "token copies under re-queries: %s %s" % (out.get("hammer"), err[-500:]))
        with open(log) as f:
            check("DM_Activate=x" not in f.read(), "no login in the log")
        fx.kill(server)
    finally:
        fx.stop()
    finish()


if __name__ == "__main__":
    main()
