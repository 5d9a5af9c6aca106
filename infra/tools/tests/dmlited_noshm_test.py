"""dmlited on a host whose shared-segment limit is reached (segment creation
fails through a preloaded shim): it runs on and logs the failure once."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dmlited_e2e_test import BIN, Client, RelayFixture, check, clean_stderr, failures, own_segment, wait_log  # noqa: E402


def no_segment():
    """A host whose segment limit is reached: the server runs on and logs the
    failure once."""
    fx = RelayFixture(BIN, limit=150, timeout=30,
                      extra_cfg="NBXInfo=/nonexistent;PL;x\nCFG_DM_DEBUG_LOG_ON=1\n")
    try:
        # The loader splits LD_PRELOAD at spaces, so the shim goes by its bare
        # name and is found on the library path.
        lib_path = ":".join(p for p in (BIN, fx.env.get("LD_LIBRARY_PATH", "")) if p)
        env = dict(fx.env, LD_PRELOAD="libdm_shm_fail.so", LD_LIBRARY_PATH=lib_path,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        made = time.time()
        dm = subprocess.Popen([os.path.join(BIN, "dmlited")], cwd=fx.dir, env=env, stdout=subprocess.DEVNULL,
                              stderr=open(fx.path("dmlited.err"), "w"))
        fx.procs.append(dm)
        log = wait_log(fx, " Declare as DM successfully", 45)
        check(log is not None, "dmlited without a segment declared itself DM")
        if log is None:
            return
        dmtok = log.split(" DM token = ", 1)[1].split(",", 1)[0]
        time.sleep(3)  # a few heartbeats
        a = Client(fx.inner, 6301)
        r = a.ask(dmtok, 513, b"")
        check(r is not None and r[0] == 514, "it still answers")
        a.close()
        t = open(fx.path("dm_main.log"), errors="replace").read()
        check(t.count("shmget() failed: No space left on device") == 1, "the failure is logged once")
        # a segment under this pid left by an earlier process of the same pid is not its own
        check(own_segment(dm.pid, made) is None and dm.poll() is None, "no segment, still running")
    finally:
        clean_stderr(fx)
        if failures:
            try:
                print(open(fx.path("dm_main.log"), errors="replace").read()[-3000:])
            except OSError:
                pass
        fx.stop()


if __name__ == "__main__":
    no_segment()
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")
