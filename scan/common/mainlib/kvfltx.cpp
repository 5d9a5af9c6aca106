// Calls into the content-filter bridge: loading and starting it, policies,
// the spam rule database, handing mail parts to the filter, judging the
// per-filter results, and the LMBCS to UTF-8 conversions.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvmsg.h"
#include "kvrules.h"
#include "kvtext.h"

// Starts the content-filter library, hands it mail parts and turns its answers into verdicts per
// rule. block_initfltx loads the library, lets its entry point fill the table that funcs points to
// and starts the bridge; scans then run through call_filtrix, and end_fltx takes everything down
// again. The table, the library handle, the start flag and the number of the loaded spam database
// are shared by these functions. Policies live inside the library, so they must be given back
// before it is unloaded. LMBCS text becomes UTF-8 through OSTranslate or the bridge's own
// translator, depending on the build number in the record.
FltxBridgeTable* funcs = nullptr;
int Filtrixinitialized = 0;
// putenv keeps a pointer to this buffer instead of copying it, so it has to be static and must not
// be reused for other text.
char dmctblpath_env[276];
// Permits kivoget_filtrix_version to reload the spam database; while it is 0 that function just
// reports.
int loadspamdb = 0;
int spamdbloaded = 0;
// Number of the main spam database the bridge holds, taken from its file suffix; 0 when there is
// none. The number of the additional database is not recorded.
int currentspamdb = 0;

namespace {

HMODULE hModule = nullptr;
KonfigFelder* g_rulesRec = nullptr;  // the record whose rules hold policies of the running bridge

const char* kDefaultProgramDir = "/opt/lotus/notes/latest/sunspa";

// 1 selects OSTranslate, 0 the bridge's translator. Build 166 gives 1, build 165 or a null record
// gives 0.
int convertFlag(const KonfigFelder* rec) { return rec && rec->NotesBuildVersion >= 166 ? 1 : 0; }
// Set by block_initfltx for the conversions made during the start; call_filtrix works out its own
// value from the record it is given.
int g_convert = 1;

std::string dataDirNative() {
  char d[1024];
  kvDataDirectory(d, sizeof d);
  return d;
}

// The list entries point into this object's own buffers, so a copy would still refer to the
// original. With just the additional database on disk, list[0] is that one, count is 1 and number
// stays 0.
struct SpamPaths {
  char db[700] = {0};
  char add[700] = {0};
  const char* list[2] = {nullptr, nullptr};
  int count = 0;
  int number = 0;
  void find() {
    number = findspamdb(db, sizeof db);
    int m = findaddspamdb(add, sizeof add);
    count = 0;
    if (number > 0) list[count++] = db;
    if (m > 0) list[count++] = add;
  }
};

// LMBCS of any length to UTF-8 (the 16-bit conversion would cut long bodies).
std::string toUtf8Long(const char* in, size_t len, int convert) {
  std::string out;
  if (!in || !len) return out;
  // Allows three output bytes for each input byte plus a terminator: 100 bytes of input get a
  // buffer of 301.
  std::vector<char> buf(len * 3 + 1, 0);
  if (convert || !funcs) {
    DWORD n = OSTranslate32(OS_TRANSLATE_LMBCS_TO_UTF8, in, static_cast<DWORD>(len), buf.data(),
                            static_cast<DWORD>(buf.size() - 1));
    // The reported length is capped, so a value larger than the buffer cannot make assign read
    // past its end.
    out.assign(buf.data(), std::min<size_t>(n, buf.size() - 1));
    return out;
  }
  // The bridge takes a zero-terminated string, which the caller's range need not be. A zero inside
  // the range ends the text on this path.
  std::string src(in, len);
  if (funcs->transLMBCStoUTF8(src.c_str(), "LMBCS-1", buf.data(), static_cast<int>(buf.size() - 1)) != 0)
    return out;
  buf.back() = 0;
  out = buf.data();
  return out;
}

}  // namespace

std::string kvLmbcsToUtf8(const char* in, size_t len, int convert) { return toUtf8Long(in, len, convert); }

namespace {

// Goes by way of LMBCS because both translators start from it. The intermediate buffer limits this
// to names and paths; long bodies go straight to toUtf8Long.
std::string nativeToUtf8(const char* native, int convert) {
  if (!native || !*native) return "";
  char l[4096];
  kvToLmbcs(native, l, sizeof l);
  return toUtf8Long(l, std::strlen(l), convert);
}

std::string bodyName() {
  const char* t = ReadErrorString(161);
  // A missing message can come back as null, as empty text or as its own number; each of these
  // selects the built-in name. The result is LMBCS in both cases, ready to compare with part
  // names.
  if (!t || !*t || std::strcmp(t, "161") == 0) {
    char l[64];
    kvToLmbcs("Notes Mail Body", l, sizeof l);
    return l;
  }
  return t;
}

// Position of the highest set bit: 5 is binary 101 and gives 3, 0 gives 0. checkmask uses it as
// the number of match bytes that belong to one mask.
int significantBits(unsigned v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

// Returns the length without the terminator. Input ends at inLength or at the first zero,
// whichever comes first, and a null input counts as empty.
WORD blockOSTranslate(WORD mode, const char* in, WORD inLength, char* out, WORD outSize, int convert) {
  if (!out || outSize == 0) return 0;
  std::string src(in ? in : "", in ? strnlen(in, inLength) : 0);
  if (mode != OS_TRANSLATE_LMBCS_TO_UTF8 || convert == 1 || !funcs) {
    WORD n = OSTranslate(mode, src.data(), static_cast<WORD>(src.size()), out, outSize);
    // A result that fills the buffer gives up its last byte, so the terminator on the next line
    // stays inside it.
    if (n >= outSize) n = static_cast<WORD>(outSize - 1);
    out[n] = 0;
    return n;
  }
  if (src.empty()) return static_cast<WORD>(strnlen(out, outSize));
  std::vector<char> scratch(static_cast<size_t>(outSize) + 1, 0);
  if (funcs->transLMBCStoUTF8(src.c_str(), "LMBCS-1", scratch.data(), outSize) == 0) {
    std::memcpy(out, scratch.data(), outSize);
    out[outSize - 1] = 0;
  } else {
    // A failed translation leaves an empty text and a return value of 0, not part of a result.
    std::memset(out, 0, outSize);
  }
  return static_cast<WORD>(std::strlen(out));
}

// Returns 1 when the converted copy was written; the caller then has to delete it. outPath must
// hold 1024 bytes and gets its name even when 0 is returned.
int convertLMBCSFileToUTF8(const char* path, char* outPath, int convert) {
  if (!path || !outPath) return 0;
  std::snprintf(outPath, 1024, "%s.tmp", path);
  FILE* in = std::fopen(path, "rb");
  if (!in) return 0;
  FILE* out = std::fopen(outPath, "wb");
  if (!out) {
    std::fclose(in);
    return 0;
  }
  static const size_t kChunk = 4096;
  // Three output bytes for each byte of a full chunk: 3 x 4096 = 12288.
  static const WORD kOut = 12288;
  std::vector<char> buf(kChunk + 1), conv(kOut + 1);
  size_t carry = 0;
  auto emit = [&](size_t len) {
    if (!len) return;
    // The byte after the piece may be the first one carried to the next chunk, so it is put back
    // after the translation. The buffer has one spare byte for a piece of the full 4096.
    char save = buf[len];
    buf[len] = 0;
    WORD n = blockOSTranslate(OS_TRANSLATE_LMBCS_TO_UTF8, buf.data(), static_cast<WORD>(len), conv.data(), kOut,
                              convert);
    buf[len] = save;
    std::fwrite(conv.data(), 1, n, out);
  };
  for (;;) {
    // Carried bytes already stand at the front of the buffer, so the read only fills what is left
    // behind them.
    size_t want = kChunk - carry;
    size_t got = std::fread(buf.data() + carry, 1, want, in);
    size_t total = carry + got;
    carry = 0;
    if (total >= 4) {
      // A chunk starts on a character; walk it so that a character running
      // on past its end (a group byte and its one or two bytes) goes whole
      // into the next chunk. Walking, not looking back, keeps carried bytes
      // that merely look like group bytes where they are.
      const unsigned char* u = reinterpret_cast<const unsigned char*>(buf.data());
      size_t cut = total, k = 0;
      while (k < total) {
        size_t len = LMBCSCharLength(u + k, total - k);
        // Example: a three-byte character at offset 4094 of a 4096-byte chunk would end at 4097.
        // The cut falls at 4094, two bytes are carried, and the next read asks for 4094.
        if (k + len > total) {
          // With k at 0 a cut would emit nothing and carry the whole chunk, so the loop would make
          // no progress; the chunk then goes out uncut.
          if (k > 0) cut = k;
          break;
        }
        k += len;
      }
      emit(cut);
      carry = total - cut;
      if (carry) std::memmove(buf.data(), buf.data() + cut, carry);
    } else {
      emit(total);
    }
    // A short read means the end of the file or an error. A file of exactly 4096 bytes takes a
    // second round that reads nothing.
    if (got < want || got == 0) break;
  }
  // An incomplete character at the very end of the file has been moved to the front of the buffer
  // and is written here.
  emit(carry);
  std::fclose(in);
  std::fclose(out);
  return 1;
}

// Returns 0 once the bridge runs. The working directory is the data directory while the library
// loads and starts, and each return path goes through back() to restore it.
STATUS block_initfltx(KonfigFelder* rec) {
  g_convert = convertFlag(rec);
  // Remembered so that end_fltx can find the policies to free; the record must therefore outlive
  // the running bridge. A call without a record keeps the earlier one.
  if (rec) g_rulesRec = rec;
  std::string data = dataDirNative();
  char cwd[4096];
  bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
  auto back = [&]() {
    if (haveCwd && chdir(cwd) != 0) Debug_log("block_initfltx: cannot return to %s", cwd);
  };
  if (chdir(data.c_str()) != 0) Debug_log("block_initfltx: cannot change to %s", data.c_str());

  char progL[MAXENVVALUE + 1] = {0};
  char prog[1024];
  if (OSGetEnvironmentString("NotesProgram", progL, MAXENVVALUE) && progL[0])
    kvToNative(progL, prog, sizeof prog);
  else
    kvCopy(prog, kDefaultProgramDir, sizeof prog);
  int n = std::snprintf(dmctblpath_env, sizeof dmctblpath_env, "DMC_TBLPATH=%s/base2/", prog);
  if (n < 0 || n >= static_cast<int>(sizeof dmctblpath_env))
    Debug_log("block_initfltx: DMC_TBLPATH has insufficient space to add base2.");
  // Set before the library is loaded, so the variable is already there when its code first runs.
  if (putenv(dmctblpath_env) != 0) {
    Debug_log("block_initfltx: putenv returns: insufficient space in the environment.");
    back();
    return 263;
  }

  // Still loaded but not started means an earlier start failed. The library is loaded afresh,
  // while the table is kept and filled again.
  if (hModule && !Filtrixinitialized) {
    OSFreeLibrary(hModule);
    hModule = nullptr;
  }
  if (!hModule) {
    char name[32];
    kvToLmbcs("kivofltx", name, sizeof name);
    void* entry = nullptr;
    STATUS st = OSLoadLibrary(name, 0, &hModule, &entry);
    if (st != NOERROR || !entry) {
      char t[256];
      // The load succeeded but gave no entry point, so the library is unloaded again and the error
      // becomes 263.
      if (st == NOERROR) {
        OSFreeLibrary(hModule);
        st = 263;
      }
      hModule = nullptr;
      kvErrorText(st, t, sizeof t);
      AddInLogMessageText("%s: %s", NOERROR, name, t);
      back();
      return ERR(st);
    }
    // Zeroed, so slots read as null until the entry point has filled them.
    if (!funcs) funcs = static_cast<FltxBridgeTable*>(std::calloc(1, sizeof(FltxBridgeTable)));
    if (!funcs) {
      OSFreeLibrary(hModule);
      hModule = nullptr;
      back();
      return 263;
    }
    reinterpret_cast<FltxMainEntryPoint>(entry)(funcs);
  }

  // Lives until the start call has returned, because the path list passed there points into it.
  SpamPaths sp;
  sp.find();

  char csL[256] = {0}, cs[256] = {0};
  std::string charset;
  if (OSGetEnvironmentString("KvCharset", csL, sizeof csL - 1) && csL[0]) kvToNative(csL, cs, sizeof cs);
  if (cs[0]) {
    charset = cs;
  } else {
    char l[32], u[64];
    kvToLmbcs("us-ascii", l, sizeof l);
    blockOSTranslate(OS_TRANSLATE_LMBCS_TO_UTF8, l, static_cast<WORD>(std::strlen(l)), u, sizeof u, g_convert);
    charset = u;
  }

  int instance = 0;
  if (isDebug_on(&instance)) {
    char p[1200];
    std::snprintf(p, sizeof p, "%s/kvlog/fltx_%d.dbg", data.c_str(), instance);
    std::string u = nativeToUtf8(p, g_convert);
    funcs->set_debug(u.c_str());
  }

  char* version = rec ? rec->FiltrixVersion : nullptr;
  char scratchVersion[256] = {0};
  // The bridge writes its version, or an error code when the start fails, so it needs a buffer of
  // 256 bytes even without a record.
  if (!version) version = scratchVersion;
  int r = funcs->kivoinitfiltrix(rec ? rec->Engine.engineFile : "", sp.count ? sp.list : nullptr, sp.count,
                                 data.c_str(), version, 256, charset.c_str());
  Filtrixinitialized = r;
  back();
  // A start without a main database also counts as loaded, with number 0; local_reload_spamdb
  // refuses a later reload in that state.
  if (r > 0) {
    currentspamdb = sp.number;
    spamdbloaded = 1;
    return 0;
  }
  // A negative result would test as true elsewhere, so it is turned into 0.
  Filtrixinitialized = 0;
  if (r < 0) Debug_log("block_initfltx: start failed: %s", version);
  return 263;
}

// The order matters: policies, then the stop call, then the library, and the table last, since its
// slots point into the library. Without a started bridge nothing happens.
void end_fltx(void) {
  if (!Filtrixinitialized) return;
  // Policies live in the library: give them back before it goes away.
  if (g_rulesRec && g_rulesRec->FilterRules) {
    FilterRule* rules = KV_RULES(g_rulesRec);
    for (int32_t i = 0; i <= g_rulesRec->FilterCount; ++i) {
      if (rules[i].policy) {
        funcs->freepol(rules[i].policy);
        // Cleared so that a later pass cannot free the same policy twice.
        rules[i].policy = nullptr;
      }
    }
  }
  // A call with all arguments null is the stop request.
  funcs->kivoinitfiltrix(nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
  OSFreeLibrary(hModule);
  hModule = nullptr;
  Filtrixinitialized = 0;
  std::free(funcs);
  funcs = nullptr;
  spamdbloaded = 0;
  currentspamdb = 0;
}

// Null when there is no table. The policy belongs to the library and has to go back through
// freepol while that is still loaded.
void* allocfiltrix(void) { return funcs ? funcs->allocpol() : nullptr; }

// Returns 0 when the newest database is in use, 263 when none was found or the reload is refused,
// and 1090 when the bridge cannot take it.
int local_reload_spamdb(void) {
  SpamPaths sp;
  sp.find();
  if (sp.count == 0) return 263;
  if (currentspamdb == 0 && spamdbloaded) return 263;
  // Only the main number is compared: a new additional database is picked up together with the
  // next main one, not by itself.
  if (sp.number == currentspamdb) return 0;
  if (!funcs || funcs->relod_spamdb(sp.list, sp.count) != 0) return 1090;
  currentspamdb = sp.number;
  spamdbloaded = 1;
  return 0;
}

// spamNumber works both ways: it brings the number the caller knows and takes back the newest one
// on disk. Returns -1 when the reload fails and -2 without a table, otherwise the bridge's own
// result.
int kivoget_filtrix_version(char* version, int versionSize, char* spamNumber, int spamSize) {
  char path[700];
  int n = findspamdb(path, sizeof path);
  char num[32];
  std::snprintf(num, sizeof num, "%d", n);
  if (spamNumber && spamNumber[0] && std::strcmp(spamNumber, num) != 0 && Filtrixinitialized && loadspamdb) {
    if (local_reload_spamdb() != 0) return -1;
  }
  if (spamNumber && spamSize > 0) {
    // With five bytes or fewer the text is left empty rather than given a shortened number.
    if (spamSize <= 5)
      spamNumber[0] = 0;
    else
      kvCopy(spamNumber, num, static_cast<size_t>(spamSize));
  }
  if (!funcs) return -2;
  return funcs->filtrix_version(0, "", version, versionSize);
}

// Returns 0 while no entry is complete, 1 when an entry with a single expression is met, and 2
// when a combination is. Bits gather in contentMatch from call to call, so expressions may be
// found in different parts of a mail; this function does not clear them.
int checkmask(FilterRule* rule, const unsigned char* m) {
  if (!rule || !m) return 0;
  size_t pos = 0;
  for (int32_t e = 0; e < rule->contentEntryCount; ++e) {
    unsigned mask = rule->contentMasks[e];
    int bits = significantBits(mask);
    unsigned v = rule->contentMatch[e];
    // The first match byte stands for the highest bit. With mask 7, bytes 1,0,1 give 4 + 1 = 5,
    // which is stored; a later part with 0,1,0 adds 2, and 7 equals the mask.
    for (int j = 0; j < bits; ++j)
      if (m[pos + static_cast<size_t>(j)]) v |= 1u << (bits - 1 - j);
    // Entries follow each other without gaps, so each one starts where the significant bits of the
    // previous mask ended.
    pos += static_cast<size_t>(bits);
    if (v == mask) return v <= 1 ? 1 : 2;
    rule->contentMatch[e] = static_cast<uint8_t>(v);
  }
  return 0;
}

// what == 1 scans the content, any other value the name. A null part hands over the header fields
// alone, kind 2 means data held in memory, and other kinds carry a file path. Returns a negative
// value on failure, 0 for no match, and otherwise the verdict of checkmask.
int call_filtrix(NOTEHANDLE, int ruleNo, KonfigFelder* rec, int what, uint32_t length, const FilterRuleTarget* part) {
  if (!Filtrixinitialized || !funcs || !rec || ruleNo < 0 || ruleNo >= rec->FilterCount) return 0;
  FilterRule* rule = &KV_RULES(rec)[ruleNo];
  int convert = convertFlag(rec);
  size_t bytes = 0;
  // A mask value is at least as large as its number of significant bits, so the sum covers what
  // checkmask reads: masks 7 and 1 give 8 bytes for 3 + 1 bits. The filter count can raise it
  // further.
  for (int32_t e = 0; e < rule->contentEntryCount; ++e) bytes += rule->contentMasks[e];
  bytes = std::max<size_t>(bytes, static_cast<size_t>(std::max(rule->filterCount, 0))) + 1;
  std::vector<unsigned char> mbuf(bytes, 0);
  MailHeaderFields hdr{currentMailFrom ? currentMailFrom : "", currentMailTo ? currentMailTo : "",
                       currentMailCC ? currentMailCC : "", currentMailSubject ? currentMailSubject : "", nullptr};
  char reason[256] = {0};
  int r = 0;
  if (!part) {
    r = funcs->filtrix_scanfunc(rule->policy, what == 1 ? 1 : 0, length, nullptr, nullptr, &hdr, reason,
                                sizeof reason, mbuf.data());
  } else {
    // Declared outside the branches because hdr.charset points into it until the scan calls are
    // done.
    std::string charset;
    if (part->charset && part->charset[0]) {
      charset = nativeToUtf8(part->charset, convert);
      hdr.charset = charset.c_str();
    }
    if (part->kind == 2) {
      const char* name = part->name ? part->name : "";
      // The mail body is told from an attachment by its name alone, ignoring case.
      if (strcasecmp(name, bodyName().c_str()) == 0) {
        std::string body = toUtf8Long(static_cast<const char*>(part->data), part->length, convert);
        // The body has just been converted, so the charset named by the part no longer describes
        // it.
        hdr.charset = "utf-8";
        if (what == 1) {
          r = funcs->filtrix_scanfunc(rule->policy, 1, static_cast<uint32_t>(body.size()), body.c_str(), nullptr,
                                      &hdr, reason, sizeof reason, mbuf.data());
        } else {
          std::string n8 = toUtf8Long(name, std::strlen(name), convert);
          r = funcs->filtrix_scanfunc(rule->policy, 0, part->length, static_cast<const char*>(part->data),
                                      n8.c_str(), &hdr, reason, sizeof reason, mbuf.data());
        }
      } else {
        std::string n8 = toUtf8Long(name, std::strlen(name), convert);
        const char* d = static_cast<const char*>(part->data);
        if (what == 1)
          r = funcs->filtrix_scanfunc(rule->policy, 1, part->length, d, nullptr, &hdr, reason, sizeof reason,
                                      mbuf.data());
        else
          r = funcs->filtrix_scanfunc(rule->policy, 0, part->length, d, n8.c_str(), &hdr, reason, sizeof reason,
                                      mbuf.data());
      }
    } else if (what == 1) {
      char copy[1024] = {0};
      const char* path = part->data ? static_cast<const char*>(part->data) : "";
      int written = 0;
      // An LMBCS file is scanned through a converted temporary copy, which is deleted after the
      // scan if it was written.
      if (hdr.charset && strcasecmp(hdr.charset, "LMBCS-1") == 0) {
        written = convertLMBCSFileToUTF8(path, copy, convert);
        hdr.charset = "utf-8";
        path = copy;
      }
      std::string p8 = nativeToUtf8(path, convert);
      r = funcs->filtrix_scanfunc(rule->policy, 1, part->length, p8.c_str(), part->name, &hdr, reason,
                                  sizeof reason, mbuf.data());
      if (written) unlink(copy);
    } else {
      const char* name = part->name ? part->name : "";
      std::string n8 = toUtf8Long(name, std::strlen(name), convert);
      std::string p8 = nativeToUtf8(part->data ? static_cast<const char*>(part->data) : "", convert);
      r = funcs->filtrix_scanfunc(rule->policy, 0, part->length, p8.c_str(), n8.c_str(), &hdr, reason,
                                  sizeof reason, mbuf.data());
    }
  }
  Debug_log("call_filtrix rule %d: %d %s", ruleNo, r, reason);
  // A positive result says that some filter matched; whether the rule as a whole is met depends on
  // its masks.
  if (r > 0) return checkmask(rule, mbuf.data());
  return r;
}

// Scans the header fields with no part; the last three arguments are not used.
int call_filtrix_rule(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int, int, int) {
  return call_filtrix(hNote, rule, rec, 0, 0, nullptr);
}
