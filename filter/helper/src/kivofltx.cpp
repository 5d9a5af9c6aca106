// The content-filter bridge: the one door through which the Notes scan tasks
// reach the content filter. MainEntryPoint fills the tasks' eleven-slot table;
// the slots build a policy from the tasks' rules, start and stop the engine,
// scan one mail part at a time and condense the per-filter outcomes into one
// byte per filter. Single-threaded by contract (the scan tasks are), hence the
// static buffers.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fx_core.h"
#include "fxh/fx_helpr.h"
#include "fxh/fx_helpr_filters.h"
#include "kvfltxbridge.h"
#include "notesapi.h"

#define KIVOFLTX_EXPORT extern "C" __attribute__((visibility("default")))

// Reached by the unit tests under these names; not part of the table.
KIVOFLTX_EXPORT int getHtmlCharset(const char* text, int length, const char** charset);
KIVOFLTX_EXPORT const char* getFltxCanonicalName(const char* name);
KIVOFLTX_EXPORT void MainEntryPoint(FltxBridgeTable* table);

namespace {

typedef int (*MsgDetector)(const char* text, long length, const char* contentType, const char** charset);

// Filled by kivoinitfiltrix and handed to the engine again by relod_spamdb, so whatever it points
// to must outlive the init call: static buffers, literals or allocghome. A non-null szHome also
// tells filtrix_version that an init has been made.
tagFxSGlobalSettingInfo globalInfo;
char defaultCharset[128];
char* allocghome = nullptr;
char ghome[] = "./";

// Scans place these by address in the header-field record, whose pointers are not const. They are
// empty until kivoinitfiltrix fills them, so an init must come before the first scan.
char utf8from[32], utf8to[32], utf8cc[32], utf8Subject[32], utf8Ctype[32], utf8Cdispo[32], utf8tepl[32],
    utf8name[32], utf8fname[32], utf8charset[32], utf8usascii[32];

MsgDetector Msgdct = nullptr;
char lmb_message_detector[20];
HMODULE detectorModule = nullptr;

// getHtmlCharset works on this copy and returns a pointer into it, so a found charset lasts only
// until the next call.
char htmlBuffer[512];

const char kNotifyFilter[] = "%filter_type%;%detected%";

// Length of the longest prefix of text, at most limit bytes, that does not
// end inside a UTF-8 character.
size_t utf8Cut(const char* text, size_t limit) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
  size_t k = strnlen(text, limit);
  size_t j = k;
  while (j > 0 && (u[j - 1] & 0xC0) == 0x80 && k - j < 3) --j;
  if (j == 0) return k;
  unsigned char lead = u[j - 1];
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (need == 1) return k;  // stray continuation bytes: nothing to keep whole
  // k - (j - 1) bytes of the last character are present. For C3 A9 with limit 1, k and j are 1 and
  // need is 2; one byte is there, so the cut moves back to 0. With limit 2 both bytes fit and k
  // stays 2.
  return k - (j - 1) >= need ? k : j - 1;
}

// Copies text cut to size - 1 bytes on a character boundary, terminated.
void copyCut(char* out, int size, const char* text) {
  if (!out || size <= 0) return;
  size_t n = utf8Cut(text ? text : "", size_t(size - 1));
  if (n) std::memcpy(out, text, n);
  out[n] = 0;
}

void fillBuffer(char* buf, const char* text) { copyCut(buf, 32, text); }

// LMBCS-1 and us-ascii are treated like no charset at all, so such a label lets detection run and
// does not override its result.
bool missingCharset(const char* cs) {
  return !cs || !*cs || strcasecmp(cs, "LMBCS-1") == 0 || strcasecmp(cs, "us-ascii") == 0;
}

bool nonEmpty(const char* s) { return s && *s; }

// Gives the engine a valid array even when there is no list: count 0 with one empty entry instead
// of a null pointer. A null lists with a positive count is treated the same way.
const char* const* spamListsOrNone(const char** lists, int count, int& n) {
  static const char* none[1] = {""};
  if (lists && count > 0) {
    n = count;
    return lists;
  }
  n = 0;
  return none;
}

// Closes a scan section whose outcomes nobody reads: the engine needs an
// array to hand them to.
void closeWithoutOutcomes(int handle) {
  int32_t st = 0;
  uint32_t scratch[1] = {0};
  vxfx_hf_closeScanSection(&st, handle, scratch, 1, nullptr);
}

// ---- slot 0

int generalfilter(void* policy, uint32_t options, const char* name, const char* subjectWords,
                  const char* bodyExpression, const char* attachmentNames) {
  if (!name) return 0;
  tagFxData* so = static_cast<tagFxData*>(policy);
  tagFxData* filter = nullptr;
  int32_t st = 0;
  // With all three criteria null, the call asks for the engine's spam filter, which gets the fixed
  // name SPAM whatever name holds. Empty strings are not null and lead to a standard filter.
  if (!subjectWords && !bodyExpression && !attachmentNames) {
    filter = vxfx_hf_composeSpamFilter(&st, "us-ascii", "SPAM", FX_SPAM_PROVIDED_AND_CONTENT, "");
    if (st < 0 || !filter) return -1;
  } else {
    const char* subject = subjectWords ? subjectWords : "";
    const char* body = bodyExpression ? bodyExpression : "";
    const char* attach = (options & 0x4) && attachmentNames ? attachmentNames : "";
    filter = vxfx_hf_composeStandardFilter(&st, "us-ascii", name, 0, 1, 1, (options & 0x400) ? 1 : 0, subject,
                                           nonEmpty(subjectWords) ? 1 : 0, (options & 0x200) ? 1 : 0, body,
                                           nonEmpty(bodyExpression) ? 1 : 0, 0, attach,
                                           nonEmpty(attachmentNames) ? 1 : 0);
    if (st < 0 || !filter) return -2;
  }
  st = 0;
  vxfx_hf_addFiltertoScanOption(&st, so, filter);
  return st < 0 ? -3 : 0;
}

// ---- slot 1

int advcontentfilter(void* policy, uint32_t scope, const char* name, int /*no further header names*/,
                     int threshold, int count, const char** expressions, const int* caseFlags,
                     const FltxProximity* proximity) {
  if (count < 0) count = 0;
  auto* items = static_cast<tagFxExpParm*>(std::calloc(size_t(count ? count : 1), sizeof(tagFxExpParm)));
  if (!items) return 0;
  uint32_t header = 0;
  // The tasks' bits are mapped one by one, as the engine numbers them differently: 0x1 and 0x2
  // trade places and the higher ones move. A scope of 0x8B gives header 0x2 | 0x1 | 0x4 = 0x7 and
  // attach 0x1.
  if (scope & 0x1) header |= 0x2;
  if (scope & 0x2) header |= 0x1;
  if (scope & 0x8) header |= 0x4;
  if (scope & 0x10) header |= 0x8;
  if (scope & 0x20) header |= 0x10;
  if (scope & 0x40) header |= 0x80000000u;
  uint32_t attach = 0;
  if (scope & 0x80) attach |= 0x1;
  if (scope & 0x100) attach |= 0x2;
  for (int i = 0; i < count; ++i) {
    items[i].bCaseSensitive = caseFlags ? char(caseFlags[i] & 0xFF) : 0;
    items[i].bEnable = 1;
    items[i].bEnableSynonym = 0;
    items[i].uiWeight = 1;
    items[i].szExpression = const_cast<char*>(expressions && expressions[i] ? expressions[i] : "");
  }
  tagFxExpVecParm vec{count, items};
  uint32_t nearness = proximity ? uint32_t(proximity->proximity) : 5;
  uint32_t occurrence = proximity ? uint32_t(proximity->frequency) : 1;
  int32_t st = 0;
  tagFxData* filter = vxfx_hf_composeContentFilter(&st, "us-ascii", name, header, "", attach, "", &vec, nearness,
                                                   occurrence, uint32_t(threshold), 1);
  // Freed before the status check so that success and failure share one free. This holds only as
  // long as the composed filter keeps no pointer into items.
  std::free(items);
  if (st < 0 || !filter) return -1;
  st = 0;
  vxfx_hf_addFiltertoScanOption(&st, static_cast<tagFxData*>(policy), filter);
  return st < 0 ? -2 : 0;
}

// ---- slots 2 and 6

void* allocpol(void) {
  int32_t st = 0;
  tagFxData* so = vxfx_hf_allocScanOption(&st, "us-ascii", "Global Policy");
  return st < 0 ? nullptr : so;
}

void freepol(void* policy) {
  int32_t st = 0;
  vxfx_hf_freeScanOption(&st, static_cast<tagFxData*>(policy));
}

// ---- slot 3

void fillVersion(char* version, int size) {
  if (!version || size <= 0) return;
  std::memset(version, 0, size_t(size));
  int32_t st = 0;
  const char* v = vxfx_getFilterVersion("CONTENT FILTER", &st);
  if (st >= 0 && v && *v) copyCut(version, size, v);
}

int kivoinitfiltrix(const char* enginePath, const char** spamPaths, int spamCount, const char* homeDir,
                    char* version, int versionSize, const char* charset) {
  // All four pointers null is the shutdown call: the engine's static state is cleaned up and 0
  // returned, where a successful init gives 1. globalInfo and the detector module are left as they
  // are.
  if (!enginePath && !spamPaths && !homeDir && !version) {
    int32_t st = 0;
    vxfx_hf_staticCleanup(&st);
    return 0;
  }
  fillBuffer(utf8from, "From");
  fillBuffer(utf8to, "To");
  fillBuffer(utf8cc, "Cc");
  fillBuffer(utf8Subject, "Subject");
  fillBuffer(utf8Ctype, "Content-Type");
  fillBuffer(utf8Cdispo, "Content-Disposition");
  fillBuffer(utf8tepl, "text/plain");
  fillBuffer(utf8name, "name");
  fillBuffer(utf8fname, "filename");
  fillBuffer(utf8charset, "charset");
  fillBuffer(utf8usascii, "us-ascii");

  std::memset(&globalInfo, 0, sizeof globalInfo);
  if (nonEmpty(charset)) {
    copyCut(defaultCharset, sizeof defaultCharset, charset);
    globalInfo.szDefaultCharset = defaultCharset;
  } else {
    globalInfo.szDefaultCharset = utf8usascii;
  }
  globalInfo.uiMaxDecomposeDepth = 20;
  globalInfo.uiMaxFrontEndScanSizeMB = 100;
  globalInfo.uiMaxBackEndScanSizeMB = 100;
  globalInfo.uiExtractFileSizeLimitMB = 100;
  globalInfo.iTimeoutMin = 0;
  std::free(allocghome);
  allocghome = nullptr;
  // Copied because globalInfo keeps the pointer after this call. If strdup fails, the fallback
  // directory is used, so szHome is still not null.
  if (nonEmpty(homeDir)) allocghome = strdup(homeDir);
  globalInfo.szHome = allocghome ? allocghome : ghome;
  globalInfo.szNotifyCharset = utf8usascii;
  globalInfo.szNotifyContentFilter = kNotifyFilter;
  globalInfo.szNotifyAttachFilter = kNotifyFilter;
  globalInfo.szNotifyStandardFilter = kNotifyFilter;
  globalInfo.szNotifySizeFilter = kNotifyFilter;
  globalInfo.szNotifyMsgSize = "message size: %msg_size%%CRLF%";
  globalInfo.szNotifyAttachSize = "attachment: %attachment%, size: %attach_size%%CRLF%";
  globalInfo.szNotifyAttachNum = "attachment number: %attach_count%%CRLF%";
  globalInfo.szNotifyRealFileType = "attachment: %attachment%, type: %file_type%%CRLF%";
  globalInfo.szNotifyExpression = "%expr%;%entity%";

  int n = 0;
  const char* const* lists = spamListsOrNone(spamPaths, spamCount, n);
  int32_t st = 0;
  vxfx_hf_staticInit(&st, &globalInfo, lists, n, nullptr, nullptr, enginePath, nullptr);
  if (st < 0) {
    // On failure the version buffer carries the engine's status in hex: a status of -2 reads
    // 0xfffffffe.
    if (version && versionSize > 0) std::snprintf(version, size_t(versionSize), "0x%x", unsigned(st));
    return -1;
  }
  fillVersion(version, versionSize);

  // A detector once found is kept by later inits. When it cannot be loaded the init still returns
  // 1, scans do without detection, and the next init tries again.
  if (!Msgdct) {
    std::memset(lmb_message_detector, 0, sizeof lmb_message_detector);
    // The Notes loader takes the module name in LMBCS. One byte less than the buffer is offered,
    // so a zero from the memset ends the name.
    OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, "Message", 7, lmb_message_detector,
                sizeof lmb_message_detector - 1);
    HMODULE module = nullptr;
    void* entry = nullptr;
    if (OSLoadLibrary(lmb_message_detector, 0, &module, &entry) != NOERROR || !module) return 1;
    if (entry) reinterpret_cast<int (*)(void*)>(entry)(&Msgdct);
    Msgdct = reinterpret_cast<MsgDetector>(GetProcAddress(module, "VxMsg_CharsetDetector"));
    detectorModule = module;  // stays loaded with the bridge
  }
  return 1;
}

// ---- slot 4

int relod_spamdb(const char** spamPaths, int spamCount) {
  int n = 0;
  const char* const* lists = spamListsOrNone(spamPaths, spamCount, n);
  int32_t st = 0;
  // Passes the globalInfo filled by the last init, so an init has to come first.
  vxfx_hf_staticUpdate(&st, &globalInfo, lists, n);
  return st < 0 ? -1 : 0;
}

// ---- slot 5

const char* detectCharset(const char* text, size_t length) {
  // A charset named in the HTML itself wins over the detector's guess. Msgdct is called unchecked,
  // so a caller must test it first, as filtrix_scanfunc does. The result is borrowed, either from
  // htmlBuffer or from the detector.
  const char* found = nullptr;
  if (getHtmlCharset(text, int(length), &found) == 0 && found) return found;
  found = nullptr;
  Msgdct(text, long(length), "text/plain", &found);
  return found;
}

// The texts in the record are borrowed, so their pointers are cleared before the engine's free
// routine sees a block. Parameter blocks were allocated as tagFxSStr2PairLink, hence the cast
// back, and hold at most two pairs. Each param slot is nulled after its free so that freeing the
// outer record cannot reach the block again.
void releaseFields(tagFxSStr2PairLink* fields, int used) {
  for (int i = 0; i < used; ++i) {
    fields->name[i] = nullptr;
    fields->value[i] = nullptr;
    if (tagFxSPairLink* p = fields->param[i]) {
      for (int j = 0; j < 2; ++j) {
        p->name[j] = nullptr;
        p->value[j] = nullptr;
      }
      int32_t st = 0;
      vxfx_hf_freeExportedField(&st, reinterpret_cast<tagFxSStr2PairLink*>(p));
      fields->param[i] = nullptr;
    }
  }
}

// Runs one part through the engine: settle the charset, open a section, build the header record,
// feed the data, read the reason, free the record, then close the section to collect the outcomes.
// With length above 0 dataOrPath is the data; with length 0 and a part name it is a file path.
// Returns the filter count if at least one filter matched, 0 if none did, and a negative number
// for a failed stage.
int filtrix_scanfunc(void* policy, int isBody, uint32_t length, const char* dataOrPath, const char* partName,
                     const MailHeaderFields* header, char* reason, int reasonSize, unsigned char* match) {
  tagFxData* so = static_cast<tagFxData*>(policy);
  tagFxSGlobalMsgInfo msg;
  if (partName) {
    msg.uiMsgSize = 100;
    msg.uiAttachNum = 1;
  } else {
    msg.uiMsgSize = length;
    msg.uiAttachNum = 0;
  }
  const char* headerCharset = header ? header->charset : nullptr;
  const char* detected = nullptr;
  if (missingCharset(headerCharset) && Msgdct) {
    if (length > 0 && dataOrPath) {
      detected = detectCharset(dataOrPath, length);
    } else if (length == 0 && nonEmpty(partName) && dataOrPath) {
      if (FILE* f = std::fopen(dataOrPath, "r")) {
        static char head[4097];
        size_t got = std::fread(head, 1, 4096, f);
        std::fclose(f);
        head[got] = 0;
        if (got) detected = detectCharset(head, got);
      }
    }
    detected = getFltxCanonicalName(detected);
  }

  int32_t st = 0;
  // From here on a section is open, so the early returns below go through closeWithoutOutcomes
  // until the real close takes over.
  int handle = vxfx_hf_prepareScanSection(&st, so, &msg);
  if (st < 0) {
    std::printf("Eror vxfx_hf_prepareScanSection = 0x%lx\n", static_cast<unsigned long>(uint32_t(st)));
    return -1;
  }
  st = 0;
  tagFxSStr2PairLink* fields = vxfx_hf_allocExportedField(&st);
  if (st < 0 || !fields) {
    closeWithoutOutcomes(handle);
    return -2;
  }

  // The header-field record: borrowed texts only. Ten entries fit one block.
  int used = 0;
  bool paramsOk = true;
  auto add = [&](char* name, const char* value) {
    fields->name[used] = name;
    fields->value[used] = const_cast<char*>(value);
    return used++;
  };
  auto params = [&](int entry) -> tagFxSPairLink* {
    int32_t s = 0;
    tagFxSStr2PairLink* p = vxfx_hf_allocExportedField(&s);
    if (s < 0 || !p) {
      paramsOk = false;
      return nullptr;
    }
    fields->param[entry] = reinterpret_cast<tagFxSPairLink*>(p);
    return fields->param[entry];
  };
  if (header) {
    if (nonEmpty(header->from)) add(utf8from, header->from);
    if (nonEmpty(header->to)) add(utf8to, header->to);
    if (nonEmpty(header->cc)) add(utf8cc, header->cc);
    if (nonEmpty(header->subject)) add(utf8Subject, header->subject);
  }
  // The header's charset wins if usable, then the detected one, then us-ascii. With LMBCS-1 in the
  // header and utf-8 detected, the value is utf-8.
  const char* charsetValue = !missingCharset(headerCharset) ? headerCharset : detected ? detected : utf8usascii;
  if (nonEmpty(partName)) {
    int e = add(utf8Ctype, utf8tepl);
    if (tagFxSPairLink* p = params(e)) {
      p->name[0] = utf8name;
      p->value[0] = const_cast<char*>(partName);
      if (headerCharset) {
        p->name[1] = utf8charset;
        p->value[1] = const_cast<char*>(charsetValue);
      }
    }
    e = add(utf8Cdispo, utf8tepl);
    if (tagFxSPairLink* p = params(e)) {
      p->name[0] = utf8fname;
      p->value[0] = const_cast<char*>(partName);
    }
  } else {
    int e = add(utf8Ctype, utf8tepl);
    if (tagFxSPairLink* p = params(e)) {
      p->name[0] = utf8name;
      p->value[0] = const_cast<char*>("t.txt");
      p->name[1] = utf8charset;
      p->value[1] = const_cast<char*>(charsetValue);
    }
  }
  auto release = [&]() {
    releaseFields(fields, used);
    int32_t s = 0;
    vxfx_hf_freeExportedField(&s, fields);
    return s >= 0;
  };
  if (!paramsOk) {
    release();
    closeWithoutOutcomes(handle);
    return -2;
  }

  st = 0;
  if (length > 0) {
    char flag = char(isBody ? 1 : 0);
    size_t nl = partName ? std::strlen(partName) : 0;
    // A mail held in memory as an attachment is scanned with the same flag as a body. The name
    // needs something before the extension: a.eml has 5 bytes and passes, .eml alone has 4 and
    // does not.
    if (nl > 4 && strcasecmp(partName + nl - 4, ".eml") == 0) flag = 1;
    vxfx_hf_scanContentM(&st, handle, flag, fields, " ", 1, nullptr);
    if (st >= 0) vxfx_hf_scanContentM(&st, handle, flag, fields, dataOrPath, length, nullptr);
  } else if (nonEmpty(partName)) {
    vxfx_hf_scanContentM(&st, handle, 1, fields, " ", 1, nullptr);
    if (st >= 0) vxfx_hf_scanContentF(&st, handle, char(isBody ? 1 : 0), fields, dataOrPath, nullptr);
  } else {
    // Neither data nor a part name: the single space still carries the header fields to the
    // engine.
    vxfx_hf_scanContentM(&st, handle, 1, fields, " ", 1, nullptr);
  }
  if (st < 0) {
    release();
    closeWithoutOutcomes(handle);
    return -3;
  }

  st = 0;
  tagFxSPairLink* result = nullptr;
  vxfx_hf_queryScanResult(&st, handle, &result, nullptr);
  if (st < 0) {
    release();
    closeWithoutOutcomes(handle);
    return -4;
  }
  // reason is written only when the engine names a result; otherwise it keeps what the caller put
  // there.
  if (result && nonEmpty(result->name[0]) && reason && reasonSize > 0)
    copyCut(reason, reasonSize, result->value[0] ? result->value[0] : "");

  if (!release()) {
    closeWithoutOutcomes(handle);
    return -5;
  }
  st = 0;
  int n = vxfx_hf_getFilterNo(&st, so);
  if (st < 0) {
    closeWithoutOutcomes(handle);
    return -6;
  }
  if (n <= 0) {
    closeWithoutOutcomes(handle);
    return 0;
  }
  auto* outcomes = static_cast<uint32_t*>(std::calloc(size_t(n), sizeof(uint32_t)));
  if (!outcomes) {
    closeWithoutOutcomes(handle);
    return -7;
  }
  st = 0;
  vxfx_hf_closeScanSection(&st, handle, outcomes, n, nullptr);
  if (st < 0) {
    std::free(outcomes);
    return -7;
  }
  // Tested only after the close, so that a null match does not leave the section open.
  if (!match) {
    std::free(outcomes);
    return -8;
  }
  bool any = false;
  for (int i = 0; i < n; ++i) {
    // Outcomes 1 and 2 are matches, other values are not. Outcomes 0, 2, 5 give match 0, 1, 0 and
    // a return of 3, the filter count and not the number of matches. match must have room for n
    // bytes, as no size is passed along with it.
    match[i] = outcomes[i] == 1 || outcomes[i] == 2 ? 1 : 0;
    any = any || match[i];
  }
  std::free(outcomes);
  return any ? n : 0;
}

// ---- slot 7

int filtrix_version(int, const char*, char* version, int versionSize) {
  if (!globalInfo.szHome) {
    if (version && versionSize > 0) std::memset(version, 0, size_t(versionSize));
    return 0;
  }
  int32_t st = 0;
  const char* v = vxfx_getFilterVersion("CONTENT FILTER", &st);
  if (st < 0) return -6;
  if (!v) return -7;
  if (!*v) return -8;
  copyCut(version, versionSize, v);
  return 0;
}

// ---- slots 8 and 9

void set_debug(const char* logPath) {
  int32_t st = 0;
  vxfx_hf_debugFlag(&st, 1, 80, logPath, nullptr, nullptr);
}

void clear_debug(const char* logPath) {
  int32_t st = 0;
  vxfx_hf_debugFlag(&st, 0, 80, logPath, nullptr, nullptr);
}

// ---- slot 10

int transLMBCStoUTF8(const char* input, const char* converter, char* output, int limit) {
  int32_t st = 0;
  int n = vxfx_hf_transLMBCStoUTF8(&st, input, converter, output, limit);
  // Any non-zero status counts as failure here, where the other slots test only for negative ones.
  if (st != 0) return 1;
  // The helper cuts at the byte limit; keep whole characters only.
  if (n > 0) output[utf8Cut(output, size_t(n))] = 0;
  return 0;
}

}  // namespace

// Finds the charset by plain, case-sensitive searches, each starting where the last one ended.
// Only the first 511 bytes are looked at, up to a zero byte, and they must hold an opening html
// tag without attributes. Returns 0 with charset set, or -1 with charset untouched.
int getHtmlCharset(const char* text, int length, const char** charset) {
  if (!text || !charset) return -1;
  size_t n = length < 0 ? 0 : size_t(length) > sizeof htmlBuffer - 1 ? sizeof htmlBuffer - 1 : size_t(length);
  n = strnlen(text, n);
  std::memcpy(htmlBuffer, text, n);
  htmlBuffer[n] = 0;
  char* p = std::strstr(htmlBuffer, "<html>");
  if (!p) return -1;
  p = std::strstr(p, "content=");
  if (!p) return -1;
  p += 8;
  if (*p != '"') return -1;
  // In content="text/html; charset=utf-8" the search starts behind the opening quote, p lands on
  // the u of utf-8, and the closing quote is overwritten with the terminator.
  p = std::strstr(p + 1, "charset=");
  if (!p) return -1;
  p += 8;
  char* q = std::strchr(p, '"');
  if (!q) return -1;
  *q = 0;
  *charset = p;
  return 0;
}

const char* getFltxCanonicalName(const char* name) { return name; }

void MainEntryPoint(FltxBridgeTable* table) {
  if (!table) return;
  table->generalfilter = generalfilter;
  table->advcontentfilter = advcontentfilter;
  table->allocpol = allocpol;
  table->kivoinitfiltrix = kivoinitfiltrix;
  table->relod_spamdb = relod_spamdb;
  table->filtrix_scanfunc = filtrix_scanfunc;
  table->freepol = freepol;
  table->filtrix_version = filtrix_version;
  table->set_debug = set_debug;
  table->clear_debug = clear_debug;
  table->transLMBCStoUTF8 = transLMBCStoUTF8;
}
