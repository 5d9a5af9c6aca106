// The configuration image: the fixed part (four task records, the update and
// notification records), the value converters, and the two entry points.
// The filter lists behind the fixed part are in filterlists.cpp.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "configimage_fields.h"
#include "entconfig.h"
#include "entlogger.h"

namespace {

inline bool hostIsBig() { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

void logAt(int level, const char *func, const std::string &msg, int code = 0) {
  EN_Logger(level, __FILE__, __LINE__, func, msg.c_str(), code);
}

// The host text of a short item; empty when missing.
std::string hostText(NOTEHANDLE note, const char *item, WORD size) {
  char buf[64];
  if (size > sizeof buf) size = sizeof buf;
  if (GetItemValue(note, item, buf, size, ';', OS_TRANSLATE_LMBCS_TO_NATIVE) != NOERROR) return std::string();
  return buf;
}

STATUS setHostText(NOTEHANDLE note, const char *item, const char *text) {
  return SetTextItemValue(note, item, text, static_cast<WORD>(strlen(text)), OS_TRANSLATE_NATIVE_TO_LMBCS);
}

}  // namespace

namespace enimage {

int32_t load32(const char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  if (hostIsBig()) v = __builtin_bswap32(v);
  return static_cast<int32_t>(v);
}

void store32(char *p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  if (hostIsBig()) v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}

size_t fieldText(const char *field, size_t length) { return strnlen(field, length ? length - 1 : 0); }

// A value already in block order.
void putRaw(char *at, int value) { memcpy(at, &value, 4); }

void readField(NOTEHANDLE note, const Field &f, char *record) {
  char *at = record + f.offset;
  switch (f.kind) {
    case K_FLAG:
      *at = grpGetLogicalItemValue(note, f.item);
      break;
    case K_ZEROFLAG: {
      char buf[4];
      *at = (GetItemValue(note, f.item, buf, sizeof buf, ';', OS_TRANSLATE_LMBCS_TO_NATIVE) == NOERROR &&
             buf[0] == '0')
                ? 1
                : 0;
      break;
    }
    case K_ACTION:
      putRaw(at, grpGetScanActionItemValue(note, f.item));
      break;
    case K_FILESET:
      putRaw(at, grpGetFilesToScanSelectorItemValue(note, f.item));
      break;
    case K_MEASURE:
      putRaw(at, grpGetSizeMeasureItemValue(note, f.item));
      break;
    case K_NUMBER:
      putRaw(at, grpGetIntegerItemValue(note, f.item));
      break;
    case K_NUMTEXT:
      putRaw(at, grpGetIntFromTextItemValue(note, f.item));
      break;
    case K_BITFIELD:
      putRaw(at, grpGetBitFieldItemValue(note, f.item));
      break;
    case K_DOUBLE: {
      double d = grpGetFloatItemValue(note, f.item);
      memcpy(at, &d, 8);
      break;
    }
    case K_TIME: {
      TIMEDATE t = grpGetTimeItemValue(note, f.item);
      memcpy(at, &t, 8);
      break;
    }
    case K_TEXT:
      if (f.sep) {
        GetItemValue(note, f.item, at, static_cast<WORD>(f.length), f.sep, EN_XLATE_NONE);
      } else {
        // Only the first value of a list.
        WORD n = NSFItemGetText(note, f.item, at, static_cast<WORD>(f.length));
        if (n >= f.length) n = static_cast<WORD>(f.length - 1);
        at[n] = 0;
      }
      break;
    case K_LIST:
    case K_REF:
      GetItemValue(note, f.item, at, static_cast<WORD>(f.length), f.sep, EN_XLATE_NONE);
      break;
    case K_RESERVED:
      break;
  }
}

void writeField(NOTEHANDLE note, const Field &f, const char *record) {
  const char *at = record + f.offset;
  switch (f.kind) {
    case K_FLAG:
      grpSetLogicalItemValue(note, f.item, *at, f.style);
      break;
    case K_ZEROFLAG:
      grpSetLogicalItemValue(note, f.item, *at, 4);
      break;
    case K_ACTION:
      grpSetScanActionItemValue(note, f.item, load32(at));
      break;
    case K_FILESET:
      grpSetFilesToScanSelectorItemValue(note, f.item, load32(at));
      break;
    case K_MEASURE:
      grpSetSizeMeasureItemValue(note, f.item, load32(at));
      break;
    case K_NUMBER:
      grpSetIntegerItemValue(note, f.item, load32(at));
      break;
    case K_NUMTEXT:
      grpSetIntAsTextItemValue(note, f.item, load32(at));
      break;
    case K_BITFIELD:
      grpSetBitFieldItemValue(note, f.item, load32(at));
      break;
    case K_DOUBLE: {
      double d;
      memcpy(&d, at, 8);
      grpSetFloatItemValue(note, f.item, d);
      break;
    }
    case K_TIME: {
      TIMEDATE t;
      memcpy(&t, at, 8);
      grpSetTimeItemValue(note, f.item, t);
      break;
    }
    case K_TEXT:
      SetTextItemValue(note, f.item, at, static_cast<WORD>(fieldText(at, f.length)), EN_XLATE_NONE);
      break;
    case K_LIST:
      SetTextListItemValue(note, f.item, at, static_cast<WORD>(fieldText(at, f.length)), f.sep, EN_XLATE_NONE);
      break;
    case K_REF:
    case K_RESERVED:
      break;
  }
}

}  // namespace enimage

using namespace enimage;

namespace {

// Task record fields, scan settings form.
const Field kScanFields[] = {
    {4, 1, K_FLAG, "ScanEnable", T_ALL, 0, 0},
    {5, 4, K_NUMBER, "KVSCANMEM", T_ALL, 0, 0},
    {9, 4, K_FILESET, "FileTypeSet", T_ALL, 0, 0},
    {13, 1024, K_LIST, "FileExtensions3", T_ALL, 0, ';'},
    {1037, 4096, K_LIST, "FileExtensions2", T_ALL, 0, ';'},
    {5133, 2048, K_LIST, "RealTypeExclude", T_ALL, 0, ';'},
    {7181, 1024, K_LIST, "FileExtensions", T_ALL, 0, ';'},
    {8205, 1, K_FLAG, "CompressedScan", T_ALL, 2, 0},
    {8206, 1, K_FLAG, "ZipCleaningYN", T_ALL, 2, 0},
    {8207, 1, K_FLAG, "MailBodyScan", T_1, 1, 0},
    {8208, 1, K_FLAG, "OleScan", T_ALL, 1, 0},
    {8209, 1, K_FLAG, "Scriptscanning", T_ALL, 2, 0},
    {8210, 1, K_FLAG, "MacroStrip", T_ALL, 1, 0},
    {8211, 1, K_FLAG, "TrustedServerControl", T_1, 1, 0},
    {8212, 2048, K_LIST, "DomainList", T_1, 0, ';'},
    {10260, 2048, K_LIST, "ServerList", T_1, 0, ';'},
    {12308, 4, K_ACTION, "ActionOnVirus", T_ALL, 0, 0},
    {12312, 4, K_ACTION, "ActionOnNonClean", T_ALL, 0, 0},
    {12316, 1, K_FLAG, "TrojanYN", T_ALL, 2, 0},
    {12317, 4, K_ACTION, "ActionVirusTypeWorm", T_ALL, 0, 0},
    {12321, 1, K_FLAG, "JokeYN", T_ALL, 2, 0},
    {12322, 4, K_ACTION, "ActionVirusTypeJoke", T_ALL, 0, 0},
    {12326, 1, K_FLAG, "MassMailingYN", T_ALL, 2, 0},
    {12327, 4, K_ACTION, "ActionVirusTypeMassMailing", T_ALL, 0, 0},
    {12331, 1, K_FLAG, "USMaxExtractYN", T_1, 2, 0},
    {12332, 4, K_NUMBER, "USMaxFileSize", T_1, 0, 0},
    {12336, 4, K_ACTION, "USActionMaxExtract", T_1, 0, 0},
    {12340, 1, K_FLAG, "USMaxCompressedYN", T_1, 2, 0},
    {12341, 4, K_NUMBER, "USMaxCompressionLevel", T_1, 0, 0},
    {12345, 4, K_ACTION, "USActionMaxCompressed", T_1, 0, 0},
    {12349, 1, K_FLAG, "USPasswordYN", T_1, 2, 0},
    {12350, 4, K_ACTION, "USActionPassword", T_1, 0, 0},
    {12354, 1, K_FLAG, "USEncryptedYN", T_1, 2, 0},
    {12355, 4, K_ACTION, "USActionEncrypted", T_1, 0, 0},
    {12359, 1, K_FLAG, "USOtherYN", T_1, 2, 0},
    {12360, 4, K_ACTION, "USActionOther", T_1, 0, 0},
    {12364, 1, K_FLAG, "USAdminYN", T_1, 2, 0},
    {12365, 1024, K_TEXT, "USMessagesAdmin", T_1, 0, 0},
    {13389, 1, K_FLAG, "USSenderYN", T_1, 2, 0},
    {13390, 1024, K_TEXT, "USMessagesSender", T_1, 0, 0},
    {14414, 1, K_FLAG, "USRecipientYN", T_1, 2, 0},
    {14415, 1024, K_TEXT, "USMessagesRecipient", T_1, 0, 0},
    {15439, 256, K_TEXT, "ReturnUserAdress", T_ALL, 0, ','},
    {15695, 1, K_FLAG, "UseRTFYN", T_1, 1, 0},
    {15696, 1, K_FLAG, "AdminYN", T_ALL, 1, 0},
    {15697, 1024, K_LIST, "MessagesAdmin", T_ALL, 0, 0x7F},
    {16721, 1024, K_LIST, "SendTo", T_ALL, 0, ','},
    {17745, 1, K_FLAG, "OnlyNotifyNonCleanYN", T_1, 2, 0},
    {17746, 1, K_FLAG, "SenderYN", T_1, 1, 0},
    {17747, 1024, K_LIST, "MessagesSender", T_1, 0, 0x7F},
    {18771, 1024, K_LIST, "MessagesSenderIntern", T_1, 0, 0x7F},
    {19795, 1, K_FLAG, "RecepientYN", T_ALL, 1, 0},
    {19796, 1024, K_LIST, "MessagesRecepient", T_1, 0, 0x7F},
    {20820, 1024, K_LIST, "MessagesRecepientIntern", T_ALL, 0, 0x7F},
    {21844, 1, K_FLAG, "DisableNotificationAdminYN", T_234, 2, 0},
    {21845, 1, K_FLAG, "BlockMessageYN", T_1, 2, 0},
    {21846, 1024, K_LIST, "BlockMessageText", T_1, 0, 0x7F},
    {22870, 1024, K_LIST, "BlockMessageTextIntern", T_1, 0, 0x7F},
    {23894, 256, K_TEXT, "RecipientSubject", T_1, 0, 0},
    {24150, 1, K_FLAG, "RecipientBody", T_1, 2, 0},
    {24151, 1, K_FLAG, "ActionOnInfectedFile", T_ALL, 3, 0},
    {24152, 1, K_FLAG, "LogOnEncrypted", T_ALL, 2, 0},
    {24153, 1, K_FLAG, "MessagesYN", T_1, 1, 0},
    {24154, 256, K_TEXT, "MessagesNotInfected", T_1, 0, 0},
    {24410, 1, K_FLAG, "EncryptYN", T_1, 1, 0},
    {24411, 256, K_TEXT, "MessagesEncrypt", T_1, 0, 0},
    {24667, 1, K_FLAG, "MacroStripYN", T_1, 1, 0},
    {24668, 256, K_TEXT, "MessagesMacroStrip", T_1, 0, 0},
    {24924, 1, K_FLAG, "DisclaimerYN", T_1, 1, 0},
    {24925, 1024, K_TEXT, "Disclaimer", T_1, 0, 0},
    {25949, 1, K_FLAG, "Emessage", T_1, 1, 0},
    {25950, 256, K_TEXT, "ERecipientSubject", T_1, 0, 0},
    {26206, 1, K_FLAG, "Amessage", T_1, 1, 0},
    {26207, 256, K_TEXT, "ARecipientSubject", T_1, 0, 0},
    {26463, 1, K_FLAG, "Filter_RulesYN", T_1, 1, 0},
    {26464, 1, K_FLAG, "IncScanYNBuf", T_34, 1, 0},
};

// Task record fields, script-bomb form.
const Field kScriptFields[] = {
    {26465, 1, K_FLAG, "StoredFormType", T_ALL, 1, 0},
    {26466, 4, K_ACTION, "ActionOnStoredForm", T_ALL, 0, 0},
    {26470, 1, K_FLAG, "RichTextType", T_ALL, 1, 0},
    {26471, 4, K_ACTION, "ActionOnRichText", T_ALL, 0, 0},
    {26475, 1, K_FLAG, "SPopWarningYN", T_ALL, 1, 0},
    {26476, 1024, K_TEXT, "MessageScript", T_ALL, 0, 0x7F},
    {27500, 128, K_LIST, "FormulaList", T_ALL, 0, ','},
    {27628, 128, K_LIST, "CommandList", T_ALL, 0, ';'},
    {27756, 128, K_LIST, "scriptlist", T_ALL, 0, ';'},
    {27884, 1024, K_LIST, "URLList", T_ALL, 0, ';'},
    {28908, 1024, K_LIST, "SBSMessagesAdmin", T_ALL, 0, 0x7F},
    {29932, 1024, K_LIST, "SBSMessagesSender", T_1, 0, 0x7F},
    {30956, 1024, K_LIST, "SBSMessagesRecipient", T_1, 0, 0x7F},
    {31980, 256, K_LIST, "SBSSubject", T_1, 0, 0x7F},
    {32236, 1024, K_LIST, "SBSBody", T_1, 0, 0x7F},
};

const Field kUpdateFields[] = {
    {0, 4, K_BITFIELD, "Components", T_ALL, 0, 0},
    {4, 4, K_NUMTEXT, "PatternServer", T_ALL, 0, 0},
    {8, 512, K_TEXT, "PUServer_Path", T_ALL, 0, 0},
    {520, 4, K_NUMBER, "MaxPatternFiles", T_ALL, 0, 0},
    {524, 4, K_NUMTEXT, "ScanEngineServer", T_ALL, 0, 0},
    {528, 512, K_TEXT, "SEServer_Path", T_ALL, 0, 0},
    {1040, 4, K_BITFIELD, "OS", T_ALL, 0, 0},
    {1044, 512, K_TEXT, "RLServer", T_ALL, 0, 0},
    {1556, 512, K_TEXT, "RLEdit", T_ALL, 0, 0},
    {2068, 64, K_TEXT, "RLUser", T_ALL, 0, 0},
    {2132, 64, K_TEXT, "RLPassword", T_ALL, 0, 0},
    {2196, 64, K_TEXT, "RLPassword1", T_ALL, 0, 0},
    {2260, 256, K_TEXT, "ProxyIPNumber", T_ALL, 0, 0},
    {2516, 4, K_NUMTEXT, "ProxyPort", T_ALL, 0, 0},
    {2520, 4, K_NUMTEXT, "ProxyTyp", T_ALL, 0, 0},
    {2524, 64, K_TEXT, "ProxyIUserName", T_ALL, 0, 0},
    {2588, 64, K_TEXT, "ProxyPassword", T_ALL, 0, 0},
    {2652, 64, K_TEXT, "ProxyPassword1", T_ALL, 0, 0},
    {2716, 1, K_FLAG, "PatternAdminYN", T_ALL, 1, 0},
    {2717, 1024, K_LIST, "PUMessagesAdmin", T_ALL, 0, 0x7F},
    {3741, 1024, K_LIST, "PUSendTo", T_ALL, 0, ';'},
    {4765, 1, K_FLAG, "SEngineAdminYN", T_ALL, 1, 0},
    {4766, 1024, K_LIST, "SEMessagesAdmin", T_ALL, 0, 0x7F},
    {5790, 1024, K_LIST, "SESendTo", T_ALL, 0, ';'},
};

const Field kNotifyFields[] = {
    {0, 256, K_TEXT, "Subject", T_ALL, 0, 0x7F},
    {256, 1024, K_TEXT, "Body", T_ALL, 0, 0x7F},
};

// The task id is the one big-endian word of the block.
int taskOf(const char *record) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(record);
  return static_cast<int>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

void putTask(char *record, int task) {
  const uint32_t v = static_cast<uint32_t>(task);
  record[0] = static_cast<char>(v >> 24);
  record[1] = static_cast<char>(v >> 16);
  record[2] = static_cast<char>(v >> 8);
  record[3] = static_cast<char>(v);
}

STATUS openFor(void *searchContext, DWORD noteId, NOTEHANDLE *note, char **record) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  *record = static_cast<char *>(ctx->context);
  return NSFNoteOpen(ctx->database, noteId, 0, note);
}

const char *const kScanForms[4] = {"MailConfiguration", "ReplicationConfiguration", "OnDemand",
                                   "PrescheduledConfiguration"};
const char *const kScriptForms[4] = {"SBSMailConfiguration", "SBSReplicationConfiguration", "SBSOnDemand",
                                     "SBSPrescheduledConfiguration"};

int search(void *record, EN_DOCPROC proc, const char *form) {
  char formula[96];
  snprintf(formula, sizeof formula, "Form='%s'", form);
  return processDocEx(record, proc, "kvconf.nsf", formula, nullptr, nullptr, 1);
}

// Every later step relies on this: the version, the fixed part and each
// list's records inside the given length.
int checkImage(const char *block, int length) {
  if (!block || length < 1) return EN_ERR_IMAGE_MALFORMED;
  if (static_cast<unsigned char>(block[0]) != EN_IMAGE_VERSION) return EN_ERR_IMAGE_VERSION;
  if (length < EN_IMAGE_EMPTY) return EN_ERR_IMAGE_MALFORMED;
  static const int64_t sizes[4] = {EN_RULESET_RECORD, EN_ADVFILTER_RECORD, EN_GENFILTER_RECORD,
                                   EN_EXPRESSION_RECORD};
  int64_t at = EN_IMAGE_FIXED;
  for (int64_t size : sizes) {
    if (at + 4 > length) return EN_ERR_IMAGE_MALFORMED;
    int64_t count = static_cast<uint32_t>(load32(block + at));
    at += 4;
    if (count > (length - at) / size) return EN_ERR_IMAGE_MALFORMED;
    at += count * size;
  }
  return 0;
}

std::mutex writeMutex;

}  // namespace

namespace {
// One configuration document read into its record or written from it
// (byTask: only the fields of the record's task).
template <size_t N>
STATUS eachField(void *searchContext, DWORD noteId, const Field (&fields)[N], bool byTask, bool write) {
  NOTEHANDLE note = NULLHANDLE;
  char *record = nullptr;
  STATUS s = openFor(searchContext, noteId, &note, &record);
  if (s != NOERROR) return s;
  const int task = byTask ? taskOf(record) : 0;
  for (const Field &f : fields) {
    if (!appliesTo(f, task)) continue;
    if (write)
      writeField(note, f, record);
    else
      readField(note, f, record);
  }
  s = write ? NSFNoteUpdate(note, UPDATE_FORCE) : NOERROR;
  NSFNoteClose(note);
  return s;
}

template <size_t N>
STATUS readDoc(void *searchContext, DWORD noteId, const Field (&fields)[N], bool byTask) {
  return eachField(searchContext, noteId, fields, byTask, false);
}

template <size_t N>
STATUS writeDoc(void *searchContext, DWORD noteId, const Field (&fields)[N], bool byTask) {
  return eachField(searchContext, noteId, fields, byTask, true);
}
}  // namespace

namespace enimage {
bool appliesTo(const Field &f, int task) { return task < 1 || task > 4 || (f.tasks & (1u << (task - 1))); }
}  // namespace enimage

extern "C" {

void repackInteger(int *value) {
  if (!value) return;
  uint32_t v;
  memcpy(&v, value, 4);
  v = __builtin_bswap32(v);
  memcpy(value, &v, 4);
}

void repackTime(TIMEDATE *value) {
  if (!value) return;
  for (DWORD &w : value->Innards) w = __builtin_bswap32(w);
}

void repackDouble(double *value) {
  if (!value) return;
  uint32_t w[2];
  memcpy(w, value, 8);
  uint32_t a = __builtin_bswap32(w[1]), b = __builtin_bswap32(w[0]);
  w[0] = a;
  w[1] = b;
  memcpy(value, w, 8);
}

#define EN_TO_BLOCK(v)                  \
  do {                                  \
    if (hostIsBig()) repackInteger(&v); \
  } while (0)

char grpGetLogicalItemValue(NOTEHANDLE note, const char *item) {
  std::string t = hostText(note, item, 4);
  return (!t.empty() && (t[0] == 'Y' || t[0] == '1' || t[0] == 'K')) ? 1 : 0;
}

STATUS grpSetLogicalItemValue(NOTEHANDLE note, const char *item, char flag, int style) {
  static const char *const on[] = {"", "1", "Y", "K", "0", "Y"};
  if (style < 1 || style > 5) style = 1;
  const char *text = flag ? on[style] : (style == 5 ? "N" : "");
  return setHostText(note, item, text);
}

int grpGetScanActionItemValue(NOTEHANDLE note, const char *item) {
  std::string t = hostText(note, item, 4);
  int v = -1;
  if (!t.empty()) {
    const char *p = strchr("PQDBA", t[0]);
    if (p && *p) v = static_cast<int>(p - "PQDBA");
  }
  EN_TO_BLOCK(v);
  return v;
}

STATUS grpSetScanActionItemValue(NOTEHANDLE note, const char *item, int action) {
  EN_TO_BLOCK(action);
  static const char *const letters[] = {"P", "Q", "D", "B", "A"};
  return setHostText(note, item, action >= 0 && action <= 4 ? letters[action] : "");
}

int grpGetFilesToScanSelectorItemValue(NOTEHANDLE note, const char *item) {
  std::string t = hostText(note, item, 8);
  int v = -1;
  if (IsItemExist(note, item)) {
    if (strcasecmp(t.c_str(), "all") == 0) v = 0;
    if (strcasecmp(t.c_str(), "att") == 0) v = 1;
  }
  EN_TO_BLOCK(v);
  return v;
}

STATUS grpSetFilesToScanSelectorItemValue(NOTEHANDLE note, const char *item, int selector) {
  EN_TO_BLOCK(selector);
  return setHostText(note, item, selector == 0 ? "All" : selector == 1 ? "Att" : "");
}

int grpGetSizeMeasureItemValue(NOTEHANDLE note, const char *item) {
  std::string t = hostText(note, item, 4);
  int v = 0;
  if (!t.empty()) v = t[0] == 'B' ? 1 : t[0] == 'K' ? 2 : t[0] == 'M' ? 3 : 0;
  EN_TO_BLOCK(v);
  return v;
}

STATUS grpSetSizeMeasureItemValue(NOTEHANDLE note, const char *item, int measure) {
  EN_TO_BLOCK(measure);
  return setHostText(note, item, measure == 1 ? "B" : measure == 2 ? "K" : measure == 3 ? "M" : "");
}

int grpGetIntegerItemValue(NOTEHANDLE note, const char *item) {
  int v = GetIntegerItemValue(note, item);
  EN_TO_BLOCK(v);
  return v;
}

STATUS grpSetIntegerItemValue(NOTEHANDLE note, const char *item, int value) {
  EN_TO_BLOCK(value);
  return SetIntegerItemValue(note, item, value);
}

int grpGetIntFromTextItemValue(NOTEHANDLE note, const char *item) {
  int v = GetIntFromTextItemValue(note, item);
  EN_TO_BLOCK(v);
  return v;
}

STATUS grpSetIntAsTextItemValue(NOTEHANDLE note, const char *item, int value) {
  EN_TO_BLOCK(value);
  return SetIntAsTextItemValue(note, item, value);
}

int grpGetBitFieldItemValue(NOTEHANDLE note, const char *item) {
  int v = GetBitFieldItemValue(note, item);
  EN_TO_BLOCK(v);
  return v;
}

STATUS grpSetBitFieldItemValue(NOTEHANDLE note, const char *item, int bits) {
  EN_TO_BLOCK(bits);
  return SetBitFieldItemValue(note, item, bits);
}

double grpGetFloatItemValue(NOTEHANDLE note, const char *item) {
  double d = GetFloatItemValue(note, item);
  if (hostIsBig()) repackDouble(&d);
  return d;
}

STATUS grpSetFloatItemValue(NOTEHANDLE note, const char *item, double value) {
  if (hostIsBig()) repackDouble(&value);
  return SetFloatItemValue(note, item, value);
}

TIMEDATE grpGetTimeItemValue(NOTEHANDLE note, const char *item) {
  TIMEDATE t = GetTimeItemValue(note, item);
  if (hostIsBig()) repackTime(&t);
  return t;
}

STATUS grpSetTimeItemValue(NOTEHANDLE note, const char *item, TIMEDATE value) {
  if (hostIsBig()) repackTime(&value);
  return SetTimeItemValue(note, item, &value);
}

STATUS readScanConfigDocProc(void *searchContext, DWORD noteId) {
  return readDoc(searchContext, noteId, kScanFields, true);
}

STATUS readScriptBombScanConfigDocProc(void *searchContext, DWORD noteId) {
  return readDoc(searchContext, noteId, kScriptFields, true);
}

STATUS readUpdateConfigDocProc(void *searchContext, DWORD noteId) {
  return readDoc(searchContext, noteId, kUpdateFields, false);
}

STATUS readRichTextNotificationDocProc(void *searchContext, DWORD noteId) {
  return readDoc(searchContext, noteId, kNotifyFields, false);
}

STATUS writeScanConfigDocProc(void *searchContext, DWORD noteId) {
  NOTEHANDLE note = NULLHANDLE;
  char *record = nullptr;
  STATUS s = openFor(searchContext, noteId, &note, &record);
  if (s != NOERROR) return s;
  const int task = taskOf(record);
  setHostText(note, "CloseKey", "SELECT(RIDAVID)");
  const char enable = record[4];
  char text[8];
  snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<unsigned char>(enable)));
  setHostText(note, "ScanEnable", text);
  if (enable == 0) setHostText(note, "FileType", "2");
  writeField(note, kScanFields[1], record);  // KVSCANMEM
  writeField(note, kScanFields[2], record);  // FileTypeSet
  if (enable != 0) {
    int set = load32(record + 9);
    setHostText(note, "FileType", set == 0 ? "0" : set == 1 ? "1" : "2");
  }
  for (size_t i = 3; i < sizeof kScanFields / sizeof kScanFields[0]; i++) {
    const Field &f = kScanFields[i];
    if (!appliesTo(f, task)) continue;
    writeField(note, f, record);
    if (strcmp(f.item, "ServerList") == 0) {
      // The task reads the two lists as one.
      std::string domains(record + 8212, fieldText(record + 8212, 2048));
      std::string servers(record + 10260, fieldText(record + 10260, 2048));
      std::string both = domains + (domains.empty() ? "" : ";") + servers;
      SetTextListItemValue(note, "TrustedServerList", both.data(), static_cast<WORD>(both.size()), ';',
                           EN_XLATE_NONE);
    } else if (strcmp(f.item, "SendTo") == 0) {
      SetTextItemValue(note, "MessagesUserGroup", record + f.offset,
                       static_cast<WORD>(fieldText(record + f.offset, f.length)), EN_XLATE_NONE);
    }
  }
  s = NSFNoteUpdate(note, UPDATE_FORCE);
  NSFNoteClose(note);
  return s;
}

STATUS writeScriptBombScanConfigDocProc(void *searchContext, DWORD noteId) {
  return writeDoc(searchContext, noteId, kScriptFields, true);
}

STATUS writeUpdateConfigDocProc(void *searchContext, DWORD noteId) {
  return writeDoc(searchContext, noteId, kUpdateFields, false);
}

STATUS writeRichTextNotificationDocProc(void *searchContext, DWORD noteId) {
  return writeDoc(searchContext, noteId, kNotifyFields, false);
}

int readKIVOConfig(void **block, int *length) {
  if (!block || !length) return 0;
  *block = nullptr;
  *length = 0;
  // A form without a document leaves its part zero; a document there but
  // not read would too, and that image, written back, would zero its
  // settings or drop the filter documents it lacks: none is handed out.
  int failed = 0;
  auto keep = [&failed](int r) {
    if (r != 0 && r != EN_NO_DOCUMENT && failed == 0) failed = r;
  };
  _DocListInfo lists[4] = {};
  keep(readDocsToList(&lists[0], "Filter", EN_RULESET_RECORD, readRuleSetProc));
  keep(readDocsToList(&lists[1], "AdvContentFilter", EN_ADVFILTER_RECORD, readAdvancedFilterProc));
  keep(readDocsToList(&lists[2], "GenContentFilter", EN_GENFILTER_RECORD, readGeneralFilterProc));
  keep(readDocsToList(&lists[3], "Expression", EN_EXPRESSION_RECORD, readExpressionProc));
  if (failed != 0) {
    for (_DocListInfo &l : lists) freeList(&l);
    logAt(EN_LOG_FATAL, __func__, "Failed to read the filter documents", failed);
    return failed;
  }
  int64_t total = EN_IMAGE_FIXED;
  for (const _DocListInfo &l : lists) total += 4 + static_cast<int64_t>(l.count) * l.recordSize;
  char *image = total <= INT32_MAX ? static_cast<char *>(calloc(1, static_cast<size_t>(total))) : nullptr;
  if (!image) {
    for (_DocListInfo &l : lists) freeList(&l);
    logAt(EN_LOG_FATAL, __func__, "Failed to allocate the configuration image", EN_ERR_NO_MEMORY);
    return 0;
  }
  image[0] = static_cast<char>(EN_IMAGE_VERSION);
  for (int task = 1; task <= 4; task++) {
    char *record = image + 1 + (task - 1) * EN_IMAGE_TASK_RECORD;
    putTask(record, task);
    keep(search(record, readScanConfigDocProc, kScanForms[task - 1]));
  }
  for (int task = 1; task <= 4; task++) {
    char *record = image + 1 + (task - 1) * EN_IMAGE_TASK_RECORD;
    putTask(record, task);
    keep(search(record, readScriptBombScanConfigDocProc, kScriptForms[task - 1]));
  }
  keep(search(image + EN_IMAGE_UPDATE_OFFSET, readUpdateConfigDocProc, "PatternUpdate"));
  keep(search(image + EN_IMAGE_NOTIFY_OFFSET, readRichTextNotificationDocProc, "RichTextNotification"));
  if (failed != 0) {
    for (_DocListInfo &l : lists) freeList(&l);
    free(image);
    logAt(EN_LOG_FATAL, __func__, "Failed to read the configuration documents", failed);
    return failed;
  }
  char *at = image + EN_IMAGE_FIXED;
  for (_DocListInfo &l : lists) {
    at = copyListInBuffer(at, &l);
    freeList(&l);
  }
  *block = image;
  *length = static_cast<int>(total);
  return 0;
}

int writeKIVOConfig(void *block, int length) {
  char *image = static_cast<char *>(block);
  int r = checkImage(image, length);
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__,
          r == EN_ERR_IMAGE_VERSION ? "Unsupported configuration image version" : "Malformed configuration image",
          r);
    return r;
  }
  std::lock_guard<std::mutex> lock(writeMutex);
  // A scan form missing, or found but not saved, ends its pass; the rest is
  // still written, but the settings of that task and of the ones after it
  // were not, so the write does not count as done.
  int unsaved = 0;
  for (int task = 1; task <= 4; task++) {
    char *record = image + 1 + (task - 1) * EN_IMAGE_TASK_RECORD;
    putTask(record, task);
    r = search(record, writeScanConfigDocProc, kScanForms[task - 1]);
    if (r == 0) continue;
    logAt(EN_LOG_FATAL, __func__, std::string("Failed to write ") + kScanForms[task - 1], r);
    unsaved = r;
    break;
  }
  for (int task = 1; task <= 4; task++) {
    char *record = image + 1 + (task - 1) * EN_IMAGE_TASK_RECORD;
    putTask(record, task);
    r = search(record, writeScriptBombScanConfigDocProc, kScriptForms[task - 1]);
    if (r != 0) {
      logAt(EN_LOG_FATAL, __func__, std::string("Failed to write ") + kScriptForms[task - 1], r);
      return r;
    }
  }
  r = search(image + EN_IMAGE_UPDATE_OFFSET, writeUpdateConfigDocProc, "PatternUpdate");
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to write the pattern update settings", r);
    return r;
  }
  r = search(image + EN_IMAGE_NOTIFY_OFFSET, writeRichTextNotificationDocProc, "RichTextNotification");
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to write the notification settings", r);
    return r;
  }
  r = recreateBlockingStructure(image + EN_IMAGE_FIXED);
  if (r != 0) logAt(EN_LOG_FATAL, __func__, "Failed to re-create the filter documents", r);
  return r != 0 ? r : unsaved;
}

}  // extern "C"
