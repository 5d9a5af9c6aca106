#!/usr/bin/env python3
"""The engine library from outside: loaded by a host through ctypes, with the
status codes read from the public header, and its exported names."""
import ctypes as C
import re
import subprocess
import sys

lib_path, header = sys.argv[1], sys.argv[2]
codes = {m.group(1): int(m.group(2), 16) for m in re.finditer(
    r"#define (FX_\w+) \(\(int32_t\)(0x[0-9A-Fa-f]+)u?\)", open(header).read())}
OK = codes["FX_OK"]
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def signed(v):
    return C.c_int32(v).value


lib = C.CDLL(lib_path)
S = C.c_int32

lib.vxfx_getProductName.restype = C.c_char_p
lib.vxfx_countFilters.restype = C.c_uint16
lib.vxfx_getFilterName.restype = C.c_char_p
lib.vxfx_getFilterName.argtypes = [C.c_uint16, C.POINTER(S)]
lib.vxfx_getFilterVersion.restype = C.c_char_p
lib.vxfx_getFilterVersion.argtypes = [C.c_char_p, C.POINTER(S)]
lib.vxfx_queryNumberOfLocks.restype = C.c_uint16
lib.vxfx_queryNumberOfLocks.argtypes = [C.c_int]

check("product", lib.vxfx_getProductName(), b"Filtrix")
check("count", lib.vxfx_countFilters(), 6)
for index, name, code in [(0, b"CONTENT FILTER", OK), (5, b"SPAM FILTER", OK), (6, b"", codes["FX_E_FILTER_INDEX"])]:
    st = S(OK)
    check(f"name {index}", lib.vxfx_getFilterName(index, C.byref(st)), name)
    check(f"name {index} status", st.value, signed(code))
for name, version, start, code in [(b"content filter", b"5.200.0.1199", OK, OK),
                                   (b"x", b"", OK, codes["FX_E_UNKNOWN_FILTER"]),
                                   (None, b"", 77, 77)]:
    st = S(start)
    check(f"version {name}", lib.vxfx_getFilterVersion(name, C.byref(st)), version)
    check(f"version {name} status", st.value, signed(code))
ints = [C.c_int(-1) for _ in range(4)]
lib.libfx_core(*[C.byref(i) for i in ints])
check("version words", [i.value for i in ints], [5, 2, 0, 1199])
lib.libfx_core(None, None, None, None)
for cls, n in [(0, 0), (1, 5), (2, 0)]:
    check(f"locks of class {cls}", lib.vxfx_queryNumberOfLocks(cls), n)

# The status convention through the C boundary.
class MsgInfo(C.Structure):
    _fields_ = [("uiMsgSize", C.c_uint32), ("uiAttachNum", C.c_uint32)]


class Uuid(C.Structure):
    _fields_ = [("bytes", C.c_ubyte * 16)]


lib.vxfx_openMsg.restype = C.c_int
lib.vxfx_openMsg.argtypes = [C.POINTER(MsgInfo), C.c_void_p, C.POINTER(Uuid), C.c_int, C.POINTER(C.c_ubyte),
                             C.POINTER(S)]
lib.vxfx_closeMsg.argtypes = [C.c_int, C.POINTER(C.c_uint32), C.c_int, C.POINTER(S), C.c_void_p]
lib.vxfx_scanContentF.argtypes = [C.c_int, C.c_char, C.c_void_p, C.c_char_p, C.c_char_p, C.POINTER(C.c_char),
                                  C.POINTER(C.c_int), C.POINTER(S), C.c_void_p]
msg, ids, flags = MsgInfo(10, 0), (Uuid * 2)(), (C.c_ubyte * 2)()
st = S(OK)
check("open before start-up", lib.vxfx_openMsg(C.byref(msg), None, ids, 2, flags, C.byref(st)), 0)
check("open status", st.value, signed(codes["FX_E_NOT_STARTED"]))
st = S(OK)
check("open count 0", lib.vxfx_openMsg(C.byref(msg), None, ids, 0, flags, C.byref(st)), 0)
check("open count 0 status", st.value, signed(codes["FX_E_BAD_ARGUMENT"]))
trig, idx = C.c_char(b"\x07"), C.c_int(7)
st = S(signed(codes["FX_E_BAD_ARGUMENT"]))
lib.vxfx_scanContentF(1, b"\x01", C.c_void_p(1), b"f", None, C.byref(trig), C.byref(idx), C.byref(st), None)
check("scan after a failure", (st.value, trig.value, idx.value), (signed(codes["FX_E_BAD_ARGUMENT"]), b"\x07", 7))
out = (C.c_uint32 * 2)()
st = S(signed(codes["FX_E_NOT_STARTED"]))
lib.vxfx_closeMsg(1, out, 2, C.byref(st), None)
check("close keeps a failure", st.value, signed(codes["FX_E_NOT_STARTED"]))
lib.vxfx_closeMsg(1, None, 2, C.byref(st), None)
check("close with no array", st.value, signed(codes["FX_E_BAD_ARGUMENT"]))

# The settings-tree exports.
for f, res, args in [("vxfx_createFilterSettingRoot", C.c_void_p, []),
                     ("vxfx_getTheFolder", C.c_void_p, [C.c_void_p, C.c_char_p]),
                     ("vxfx_addAFolder", C.c_void_p, [C.c_void_p, C.c_char_p]),
                     ("vxfx_findChildFolder", C.c_void_p, [C.c_void_p, C.c_char_p]),
                     ("vxfx_addAnUint", C.c_ubyte, [C.c_void_p, C.c_char_p, C.c_char_p]),
                     ("vxfx_addAString", C.c_ubyte, [C.c_void_p, C.c_char_p, C.c_char_p]),
                     ("vxfx_addAnUuid", C.c_ubyte, [C.c_void_p, C.c_char_p, C.c_char_p]),
                     ("vxfx_freeFilterSetting", None, [C.c_void_p])]:
    getattr(lib, f).restype = res
    getattr(lib, f).argtypes = args
root = lib.vxfx_createFilterSettingRoot()
top = lib.vxfx_getTheFolder(root, b"fxreg")
sub = lib.vxfx_addAFolder(top, b"f_000")
check("find child", lib.vxfx_findChildFolder(top, b"f_000"), sub)
check("find missing", lib.vxfx_findChildFolder(top, b"nope"), None)
check("add uint", lib.vxfx_addAnUint(sub, b"eFilterType", b"1"), 1)
check("add string", lib.vxfx_addAString(sub, b"strSignature", b"Fltx"), 1)
check("add uuid", lib.vxfx_addAnUuid(sub, b"eUUID", b",".join(b"%02x" % i for i in range(16))), 1)
check("add bad uuid", lib.vxfx_addAnUuid(sub, b"eUUID", b"xyz"), 0)
lib.vxfx_freeFilterSetting(None)
lib.vxfx_freeFilterSetting(root)

# Exported names: the C interface with C names, and the classes and
# process-wide state the helper library shares; nothing else.
allowed = re.compile(r"^(vxfx_\w+|libfx_core|g_fLockOp|g_bUseInclude|g_fQueryDirtyBit|g_objDynamicQore|g_pAhoScan"
                     r"|g_nMaxNumOfExtraction|pGlobalSkippedAsciiFileList(Ex)?"
                     r"|(vtable for |typeinfo for |typeinfo name for )?(CFxError|fxString|cString|CFxIni|c_ini_2_reg"
                     r"|CFileHandler|CFileTypeInfo|CTokenParser|CUtf8Converter|CExpTree|CReadBufferBase|CMemReadBuffer|CLockSentry|CMimeJobWorker|CSettingBase|CBasicInfo|CAnnotation|CSizeThreshold|CVecSz|CMapSz|CDataTypeConfig|CExpression|CVecExp|CScanPart|CLexAnalysis|CSimpleEncoder|CBasicBase|CFilterSettingBase|CContentFilterInfo|CAttachFilterInfo|CStandardFilterInfo|CSizeFilterInfo|CDMgrInfo|CSpamFilterInfoEx|CSpamFilterInfo)(::.*)?"
                     r"|operator(==|<)\(tagFxUuidStruc const&, tagFxUuidStruc const&\)|FX_UNSET_TEXT"
                     r"|operator\+\((char const\*, fxString const&|fxString const&, char const\*|fxString const&, fxString const&)\)"
                     r"|(fx_base_name|fx_stricmp|fx_itoa|InitializeIni|ReadIniString|WriteIniString|UninitiailizeIni"
                     r"|InitDebug|SetFlag|IsEnable|TraceA|DumpA|dump_a_root|dump_uuid_array|dump_bool_array"
                     r"|dump_str_2_pair|GetDebugSettings|fxCreateARoot|fxDeleteARoot|fxGetTheFolder|fxAddAFolder"
                     r"|fxFindChildFolder|fxAddAnUint|fxAddAString|fxAddAnUuid|fxHexToUint|createFilterFolder"
                     r"|deleteFilterFolder|fxCreateStr2Pair|fxDeleteStr2Pair|fxDeletePairLink|fxAddFirst"
                     r"|fxAddNameValue)\(.*\))$")
nm = subprocess.run(["nm", "-D", "--defined-only", lib_path], capture_output=True, text=True, check=True).stdout
raw = [l.split()[-1] for l in nm.splitlines() if l.strip()]
names = subprocess.run(["c++filt"], input="\n".join(raw), capture_output=True, text=True, check=True).stdout.split("\n")
c_names = set(raw)
for want in ["vxfx_startup", "vxfx_closeMsg", "vxfx_getFilterVersion", "vxfx_addAnUuid", "vxfx_debugFlag",
             "libfx_core"]:
    if want not in c_names:
        failures.append(f"{want} is not exported with its C name")
for n in names:
    # toolchain and sanitizer bookkeeping the linker always exports
    if not n or n.startswith(("_init", "_fini", "__asan", "__ubsan", "__odr_asan", "___asan", "__sancov", "_edata",
                              "_end", "__bss_start")):
        continue
    if not allowed.match(n):
        failures.append(f"exported but not part of the interface: {n}")
if not any(n.startswith("CLockSentry::") for n in names):
    failures.append("CLockSentry is not exported")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
