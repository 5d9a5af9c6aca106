#!/usr/bin/env python3
"""An updater's check of spam rule databases through the engine library,
before any start-up: the scan engine bound from ./VxFltx.ini, the key read
from ./VxFltx.key, the check's temporary directory its own."""
import ctypes as C
import os
import shutil
import subprocess
import sys
import tempfile

lib_path, mkspamdb, bin_dir = sys.argv[1], sys.argv[2], sys.argv[3]
OK = 0x01D10000
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got:#x}, want {want:#x}")


work = tempfile.mkdtemp(prefix="spamchk.", dir=os.environ.get("TMPDIR") or os.getcwd())
try:
    os.chdir(work)
    with open("VxFltx.ini", "w") as f:
        f.write(f"[QORE]\nPath={bin_dir}/libqore.so\n")
    shutil.copyfile(os.path.join(bin_dir, "VxFltx.key"), "VxFltx.key")
    os.chmod("VxFltx.key", 0o600)
    with open("words.txt", "w") as f:
        f.write("free money\n")
    subprocess.run([sys.executable, mkspamdb, "words.txt", "VX_AntiSpam.7", "OtherKey"], check=True)
    subprocess.run([sys.executable, mkspamdb, "words.txt", "VX_AntiSpam.8",
                    open("VxFltx.key").read()], check=True)

    lib = C.CDLL(lib_path)
    lib.vxfx_checkSpamDBValidity.restype = C.c_ubyte
    lib.vxfx_checkSpamDBValidity.argtypes = [C.c_char_p, C.c_char_p, C.POINTER(C.c_int32)]
    cases = [
        ("missing", "none.1", 0x81D10018),
        ("the build's rule database", os.path.join(bin_dir, "VX_Orvane$SE.1"), OK),
        ("the build's content-scan list", os.path.join(bin_dir, "VX_AntiSpam.1"), OK),
        ("another key", "VX_AntiSpam.7", 0x81D11309),
        ("a list under this key", "VX_AntiSpam.8", OK),
    ]
    for name, path, want in cases:
        st = C.c_int32(OK)
        ok = lib.vxfx_checkSpamDBValidity(path.encode(), b"./chk", C.byref(st))
        check(name, st.value & 0xFFFFFFFF, want)
        check(name + " (answer)", ok, 1 if want == OK else 0)
    # The check's temporary files are gone and the engine's own temporary
    # directory was never made.
    left = [os.path.join(d, f) for d, _, fs in os.walk("chk") for f in fs]
    if left:
        failures.append(f"left behind: {left}")
    if os.path.exists("temp"):
        failures.append("the engine's temporary directory was used")
finally:
    os.chdir("/")
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
