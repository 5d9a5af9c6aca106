// Release of a scanned mail to the router, and the rewriting of its body:
// warning and disclaimer paragraphs, the MIME body of native MIME mails.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvruntime.h"
#include "kvtext.h"
#include "notesapi.h"

namespace {

// Gets a scanned mail note ready for the router and rewrites mail bodies. RemoveDeadMailMark does
// the release: it changes the items in the open note, adds a disclaimer where one is due, and
// saves once at the end, leaving the status in the global error. AppendDisclaimer and
// WriteErrorInBody collect rich-text records in a CdWriter and append them as a further Body item
// if bodyWritable agrees; saving is left to their caller. For MIME bodies,
// ReplaceBodyInsideMailwithOneBodyField puts a single part in place of the old Body, and
// SearchToMimeAttInBody collects the data of a part while a note's items are scanned.
constexpr FONTID kFontDisclaimer = MAKE_FONTID(FONT_FACE_SWISS, 0, 0, 10);
constexpr FONTID kFontWarning = MAKE_FONTID(FONT_FACE_SWISS, ISBOLD, 4, 12);
constexpr FONTID kFontWarningRed = MAKE_FONTID(FONT_FACE_SWISS, ISBOLD | ISUNDERLINE, 2, 12);

// Builds the value of a composite item: records one after another in the on-disk format. A
// paragraph refers to a paragraph style by its ID, so pabDefinition has to come before the
// paragraph that uses it.
struct CdWriter {
  std::vector<unsigned char> buf;
  template <class T>
  void put(WORD type, const T& rec) {
    // An offset and not a pointer, because resize may move the buffer. The space is ODSLength, the
    // size on disk, which can differ from sizeof the structure in memory.
    size_t at = buf.size();
    buf.resize(at + ODSLength(type));
    void* p = buf.data() + at;
    ODSWriteMemory(&p, type, &rec, 1);
  }
  void pabDefinition(WORD id) {
    CDPABDEFINITION d{};
    d.Header.Signature = SIG_CD_PABDEFINITION;
    d.Header.Length = ODSLength(_CDPABDEFINITION);
    d.PABID = id;
    // Margins and tabs are in twips, 1440 to the inch: a left margin of one inch and a tab at half
    // an inch.
    d.LeftMargin = 1440;
    d.FirstLineLeftMargin = 1440;
    d.Tab[0] = 720;
    put(_CDPABDEFINITION, d);
  }
  void paragraph(WORD id, FONTID font, const char* text, bool lineBreaks) {
    CDPARAGRAPH p{};
    // This record and the paragraph reference have a header with a one-byte signature and length,
    // hence the casts; the style definition and the text record carry a 16-bit length.
    p.Header.Signature = static_cast<BYTE>(SIG_CD_PARAGRAPH);
    p.Header.Length = static_cast<BYTE>(ODSLength(_CDPARAGRAPH));
    put(_CDPARAGRAPH, p);
    CDPABREFERENCE r{};
    r.Header.Signature = static_cast<BYTE>(SIG_CD_PABREFERENCE);
    r.Header.Length = static_cast<BYTE>(ODSLength(_CDPABREFERENCE));
    r.PABID = id;
    put(_CDPABREFERENCE, r);
    // A std::string keeps its own length, so the zeros set below neither end the text nor shorten
    // the count.
    std::string t(text ? text : "");
    if (lineBreaks)
      for (auto& c : t)
        if (c == '\r') c = 0;  // the line break of rich text
    // The record length has 16 bits and covers header and text. 0xFFF0 is 65520, which leaves 15
    // bytes for the header.
    if (t.size() > 0xFFF0) t.resize(0xFFF0);
    CDTEXT ct{};
    ct.Header.Signature = SIG_CD_TEXT;
    ct.Header.Length = static_cast<WORD>(ODSLength(_CDTEXT) + t.size());
    ct.FontID = font;
    put(_CDTEXT, ct);
    buf.insert(buf.end(), t.begin(), t.end());
    // Records start at even offsets. A text of 5 bytes is followed by one zero byte, which the
    // record length above does not count.
    if (t.size() & 1) buf.push_back(0);
  }
};

// Preconditions shared by the body writers: a composite Body of a mail that is
// not native MIME.
bool bodyWritable(NOTEHANDLE hNote, const KonfigFelder* rec) {
  // A null rec counts as not native MIME and goes on to the check of the item itself.
  if (rec && rec->NativeMime == 1) return false;
  Debug_log("AppendDisclaimer: NoteHasNativeMime != 1");
  BLOCKID bhItem, bhValue;
  WORD type = 0;
  DWORD len = 0;
  // Only type is used of what this returns. A note without Body ends here as well, so the writers
  // never create the first Body.
  if (NSFItemInfo(hNote, "Body", 4, &bhItem, &type, &bhValue, &len) != NOERROR) return false;
  Debug_log("AppendDisclaimer: Body field present");
  if (type != TYPE_COMPOSITE) {
    Debug_log("AppendDisclaimer: Body type is not Composite");
    return false;
  }
  Debug_log("AppendDisclaimer: Body type is Composite");
  return true;
}

// Adds another item named Body after the existing ones; Notes shows them as one text. The type
// goes in as an argument, so the buffer starts directly with the first record.
STATUS appendBody(NOTEHANDLE hNote, const CdWriter& w) {
  return NSFItemAppend(hNote, 0, "Body", 4, TYPE_COMPOSITE, w.buf.data(), static_cast<DWORD>(w.buf.size()));
}

bool has(NOTEHANDLE h, const char* item) { return NSFItemIsPresent(h, item, static_cast<WORD>(std::strlen(item))); }

void del(NOTEHANDLE h, const char* item) { NSFItemDelete(h, item, static_cast<WORD>(std::strlen(item))); }

}  // namespace

// A body that cannot take rich text is skipped and still gives NOERROR, so success does not prove
// that the text was added.
STATUS AppendDisclaimer(NOTEHANDLE hNote, const char* text, KonfigFelder* rec) {
  if (!bodyWritable(hNote, rec)) return NOERROR;
  CdWriter w;
  w.pabDefinition(1);
  w.paragraph(1, kFontDisclaimer, text, true);
  return appendBody(hNote, w);
}

// The texts become one paragraph each, with the second one underlined. Null or empty texts are
// left out but keep their style ID: without t2, the styles 1, 3 and 4 are written. All definitions
// go in before the first paragraph.
STATUS WriteErrorInBody(NOTEHANDLE hNote, const char* t1, const char* t2, const char* t3, const char* t4,
                        KonfigFelder* rec) {
  if (!bodyWritable(hNote, rec)) return NOERROR;
  Debug_log("Write Richtexterror into Body");
  const char* texts[4] = {t1, t2, t3, t4};
  const FONTID fonts[4] = {kFontWarning, kFontWarningRed, kFontWarning, kFontWarning};
  CdWriter w;
  for (WORD i = 0; i < 4; ++i)
    if (texts[i] && *texts[i]) w.pabDefinition(static_cast<WORD>(i + 1));
  // Only the fourth text has its carriage returns turned into line breaks.
  for (WORD i = 0; i < 4; ++i)
    if (texts[i] && *texts[i]) w.paragraph(static_cast<WORD>(i + 1), fonts[i], texts[i], i == 3);
  // With four empty texts there is nothing to append, and the note stays unchanged.
  if (w.buf.empty()) return NOERROR;
  return appendBody(hNote, w);
}

// Returns nothing; the outcome of the save is in the global error. The steps change the open note
// only, so nothing reaches the mailbox before the update at the end.
void RemoveDeadMailMark(NOTEHANDLE hNote, KonfigFelder* rec) {
  Debug_log("RemoveDeadMailMark");
  if (rec) rec->testblockrules = 0;
  Debug_log("========== Mail Info After Scan (Start) ==========");
  KIVO_MailHeaderInfo_Log(hNote);
  Debug_log("========== Mail Info After Scan (End)   ==========");
  if (rec && rec->NotesBuildVersion < 166) {
    char from[512] = "";
    // The first item that exists wins, even if it is empty, because the break follows the first
    // hit. With ReplyTo and Principal on the note, ReplyTo is taken.
    for (const char* item : {"SMTPOriginator", "ReplyTo", "From", "Principal"}) {
      if (!has(hNote, item)) continue;
      WORD n = NSFItemGetTextListEntry(hNote, item, 0, from, sizeof from - 1);
      // A plain text item yields no list entry, so a length of zero leads to a second read as
      // text.
      if (n == 0) n = NSFItemGetText(hNote, item, from, sizeof from - 1);
      from[n < sizeof from ? n : sizeof from - 1] = 0;
      break;
    }
    // From is created only where it is missing; an existing one is never overwritten.
    if (!has(hNote, "From") && from[0])
      NSFItemCreateTextList(hNote, "From", from, static_cast<WORD>(std::strlen(from)));
  }
  Debug_log("========== Mail Info Release Mail (Start) ==========");
  KIVO_MailHeaderInfo_Log(hNote);
  Debug_log("========== Mail Info Release Mail (End)   ==========");
  if (has(hNote, "RoutingState")) {
    del(hNote, "MB_OtherServices");
    // With the variable set to a nonzero value, a note with ADVSRV keeps its RoutingState. In
    // every other case the item is deleted, which lifts the hold.
    if (OSGetEnvironmentLong("KV_HAS_MAILWATCHER") != 0) {
      if (!has(hNote, "ADVSRV")) del(hNote, "RoutingState");
    } else {
      del(hNote, "RoutingState");
    }
  }
  char server[MAXUSERNAME + 1] = "";
  SECKFMGetUserName(server);
  // NSFItemAppend does not replace, so without this delete a second "scanned" item would be added
  // on each pass.
  del(hNote, "scanned");
  NSFItemAppend(hNote, ITEM_SUMMARY, "scanned", 7, TYPE_TEXT, server, static_cast<DWORD>(std::strlen(server)));
  if (!has(hNote, "KIVOnotify")) {
    Debug_log("KIVOnotify");
    // KIVOnotify marks the memos built by SendMail, which get no disclaimer. RouteServers or
    // Received show that the mail has already been on its way, so only mail with neither of them
    // gets the text.
    if (rec && rec->ScanEnable == 1 && rec->DisclaimerYNBuffer[0] && rec->Disclaimer && rec->Disclaimer[0] &&
        !has(hNote, "RouteServers") && !has(hNote, "Received"))
      AppendDisclaimer(hNote, rec->Disclaimer, rec);
  }
  NSFItemSetText(hNote, "$$$StopEMHANDLER", "$$$StopEMHAND", 13);
  Debug_log("StopEMHANDLER");
  if (document_resent(hNote)) {
    // The order matters: document_resent needs I_Count, and the block code must be read before
    // removequarfields deletes it.
    char block[17] = "";
    WORD n = NSFItemGetText(hNote, "I_BlockType", block, sizeof block - 1);
    block[n < sizeof block ? n : sizeof block - 1] = 0;
    removequarfields(hNote);
    const char* add = nullptr;
    // Code "AB" with AMessage set takes the first text. Other codes, and "AB" with AMessage off,
    // take the second one if EMessage is set; otherwise the subject stays as it is.
    if (rec && std::strcmp(block, "AB") == 0 && rec->AMessage)
      add = rec->ARecipientSubjectBuffer;
    else if (rec && rec->EMessage)
      add = rec->ERecipientSubjectBuffer;
    if (add && *add) {
      char subject[1100] = "";
      kvItemTextWhole(hNote, "Subject", subject, 512);
      std::string s = std::string(subject) + " " + add;
      NSFItemSetText(hNote, "Subject", s.c_str(), static_cast<WORD>(s.size() > 0xFFFF ? 0xFFFF : s.size()));
    }
  }
  error = NSFNoteUpdate(hNote, UPDATE_FORCE | UPDATE_NOREVISION);
  if (error != NOERROR) {
    // The mail keeps its routing hold: it is not delivered, and not lost silently.
    char text[600];
    // The limit of 511 leaves room in the 600 bytes for the sentence appended next.
    OSLoadString(nullptr, ERR(error), text, 511);
    kvAppend(text, " RemoveDeadMailMark: the mail stays in the router mailbox", sizeof text);
    AddInLogMessageText("%s", NOERROR, text);
  }
}

// Returns 0 on success and -1 on failure. The note is changed in memory only; the caller has to
// save it.
int ReplaceBodyInsideMailwithOneBodyField(NOTEHANDLE hNote, const char* data, DWORD length) {
  BLOCKID bhItem, bhValue;
  WORD type = 0;
  DWORD vlen = 0;
  if (NSFItemInfo(hNote, "Body", 4, &bhItem, &type, &bhValue, &vlen) != NOERROR) return -1;
  // 22 bytes are the 2-byte item type and the 20 bytes of the MIME_PART on disk. They are copied
  // before the delete, since the old value must not be read after it.
  unsigned char head[22] = {};
  const unsigned char* v = static_cast<const unsigned char*>(OSLockBlockPtr(bhValue));
  if (v) std::memcpy(head, v, vlen < sizeof head ? vlen : sizeof head);
  NSFItemDelete(hNote, "Body", 4);
  // At most 65535 - 22 = 65513 bytes of text fit, so a text of 70000 bytes is cut there.
  if (length > 0xFFFF - sizeof head) length = 0xFFFF - sizeof head;  // the header counts in 16 bits
  std::vector<unsigned char> value(sizeof head + length);
  std::memcpy(value.data(), head, sizeof head);
  // The one part holds the whole text: its lengths must describe it, or
  // the part would be read with another part's boundary and headers.
  const void* hp = head + 2;
  MIME_PART mp{};
  ODSReadMemory(&hp, _MIME_PART, &mp, 1);
  std::string_view text(data, length);
  // The headers end with the first empty line, and that line is counted in. "A: b\r\n\r\nText" has
  // end 4 and headers 8; with bare line feeds, two bytes are added in place of four. Without an
  // empty line the part has no headers.
  size_t end = text.find("\r\n\r\n");
  size_t headers = end == std::string_view::npos ? 0 : end + 4;
  if (end == std::string_view::npos && (end = text.find("\n\n")) != std::string_view::npos) headers = end + 2;
  mp.cPartType = MIME_PART_BODY;
  // The new part stands alone and holds its text inline, so the flags for a boundary and for text
  // kept in a database object must go. The remaining flags and the version come from the old part.
  mp.dwFlags = (mp.dwFlags & ~(MIME_PART_HAS_BOUNDARY | MIME_PART_BODY_IN_DBOBJECT | MIME_PART_SHARED_DBOBJECT)) |
               (headers ? MIME_PART_HAS_HEADERS : 0);
  if (!headers) mp.dwFlags &= ~MIME_PART_HAS_HEADERS;
  mp.wByteCount = static_cast<WORD>(length);
  mp.wBoundaryLen = 0;
  mp.wHeadersLen = static_cast<WORD>(headers);
  // Skips the item type, which was taken over with head.
  void* wp = value.data() + 2;
  ODSWriteMemory(&wp, _MIME_PART, &mp, 1);
  if (length) std::memcpy(value.data() + sizeof head, data, length);
  DHANDLE hMem = 0;
  if (OSMemAlloc(0, static_cast<DWORD>(value.size()), &hMem) != NOERROR) return -1;
  void* p = OSLockObject(hMem);
  std::memcpy(p, value.data(), value.size());
  OSUnlockObject(hMem);
  // NSFItemAppendByBLOCKID wants the value, type word included, in Notes memory; a block of 0
  // addresses the start of the allocated object.
  BLOCKID bh{};
  bh.pool = hMem;
  bh.block = 0;
  STATUS s = NSFItemAppendByBLOCKID(hNote, 0, "Body", 4, bh, static_cast<DWORD>(value.size()), nullptr);
  OSMemFree(hMem);
  // The old body is gone: a new one not stored leaves the mail without any.
  return s == NOERROR ? 0 : -1;
}

// Callback of an item scan; a status other than NOERROR ends the scan. Items too short for a part
// header or of another type are passed over.
STATUS LNPUBLIC SearchToMimeAttInBody(WORD, WORD itemFlags, char*, WORD, void* value, DWORD valueLength,
                                      void* record) {
  auto* r = static_cast<MimeBodySearch*>(record);
  if (!r || !value || valueLength < static_cast<DWORD>(2 + ODSLength(_MIME_PART))) return NOERROR;
  const unsigned char* v = static_cast<const unsigned char*>(value);
  WORD type = static_cast<WORD>(v[0] | (v[1] << 8));
  if (type != TYPE_MIME_PART) return NOERROR;
  const void* p = v + 2;
  MIME_PART mp{};
  ODSReadMemory(&p, _MIME_PART, &mp, 1);
  // These fields are overwritten by each part seen. After a second part they describe that one,
  // while text still belongs to the first.
  r->itemFlags = itemFlags;
  r->version = mp.wVersion;
  r->flags = static_cast<WORD>(mp.dwFlags);
  r->partType = mp.cPartType;
  r->byteCount = mp.wByteCount;
  r->boundaryLength = mp.wBoundaryLen;
  r->headersLength = mp.wHeadersLen;
  if (mp.wVersion != MIME_PART_VERSION) return NOERROR;
  // More than one part stops the scan with 65535 and leaves count at 2, so the caller can tell one
  // part from several. A part of another version has already returned above and is not counted.
  if (++r->count > 1) return 65535;
  if (mp.cPartType == MIME_PART_BODY && (mp.dwFlags & MIME_PART_HAS_HEADERS)) {
    DWORD off = 2 + ODSLength(_MIME_PART);
    DWORD n = mp.wByteCount;
    // A byte count beyond the value is cut to what is there: with 100 bytes in all, an offset of
    // 22 and a count of 500, n becomes 78. The next limit keeps one byte of text for the
    // terminator.
    if (off + n > valueLength) n = valueLength > off ? valueLength - off : 0;  // never past the value
    if (n > sizeof r->text - 1) n = sizeof r->text - 1;
    std::memcpy(r->text, v + off, n);
    r->text[n] = 0;
  }
  return NOERROR;
}
