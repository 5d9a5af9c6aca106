// A mail deposited from arbitrary bytes, walked object by object as the mail
// pipeline walks it: every Body item, MIME part header and $File object.
// Input: records of {1 byte kind, 2 bytes length, data}: kind 0 a MIME part
// Body item, 1 a rich-text Body item, 2 an attachment, 3 a MIME_Version item.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kvbodywalk.h"
#include "kvconfig.h"
#include "notes_fuzz_dir.h"

namespace {
DBHANDLE g_db = 0;
KonfigFelder* g_rec = nullptr;
std::string g_dir;

bool setup() {
  g_dir = notesfuzz::makeDataDir("kvwalkfuzz");
  if (g_dir.empty()) return false;
  if (NSFDbCreate("mail.box", DBCLASS_NOTEFILE, FALSE) != NOERROR) return false;
  g_rec = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  g_rec->scanmemsize = 4;
  snprintf(g_rec->TempDirBuffer, sizeof g_rec->TempDirBuffer, "%s/", g_dir.c_str());
  return NSFDbOpen("mail.box", &g_db) == NOERROR;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size > 100000) return 0;
  NOTEHANDLE h = 0;
  if (NSFNoteCreate(g_db, &h) != NOERROR) return 0;
  size_t pos = 0;
  int files = 0;
  while (pos + 3 <= size) {
    uint8_t kind = data[pos] % 4;
    size_t n = data[pos + 1] | (data[pos + 2] << 8);
    pos += 3;
    if (n > size - pos) n = size - pos;
    const char* v = reinterpret_cast<const char*>(data + pos);
    pos += n;
    if (kind == 0) NSFItemAppend(h, 0, "Body", 4, TYPE_MIME_PART, v, static_cast<DWORD>(n));
    if (kind == 1) NSFItemAppend(h, 0, "Body", 4, TYPE_COMPOSITE, v, static_cast<DWORD>(n));
    if (kind == 2 && files < 4) {
      std::string name = "ATT" + std::to_string(++files) + (n & 1 ? ".txt" : ".verylongextension");
      NSFNoteAttachMemory(h, "$File", 5, v, static_cast<DWORD>(n), name.c_str(), n & 2 ? COMPRESS_HUFF : 0, nullptr);
    }
    if (kind == 3) NSFItemSetText(h, "MIME_Version", "1.0", 3);
  }
  if (NSFNoteUpdate(h, 0) == NOERROR) {
    int32_t r = vxInitR5MailStructure(h, g_rec);
    vxSetR5MailStructScriptScanSmtpBodyFlag(1);
    vxSetR5MailStructFilterRuleConcernBodyFlag(1);
    if (r == 0) r = vxInitAndFillUpR5DFileStructList(h);
    if (r == 0) r = vxInitAndFillUpR5FirstBodyStruct(h);
    for (int counter = 1; r == 0 && counter < 64; ++counter) {
      if (!vxGetSearchForRemainingDFileObjectsFlag() && (r = vxR5SearchScanObject(h)) != 0) break;
      if (vxGetSearchForRemainingDFileObjectsFlag()) {
        uint16_t done = 0;
        if ((r = vxGetRemainingDFileObject(&done)) != 0 || done) break;
      }
      if ((r = vxGetR5MailObjectAndInfo(g_db, h, g_rec, counter)) != 0) break;
      // Read what a scan reads: the memory copy or the file, its names.
      size_t touched = 0;
      if (vxGetR5MailStructObjectInRamFlag() && g_rec->scanmembuf)
        for (int32_t i = 0; i < g_rec->scanmemlength; ++i) touched += static_cast<unsigned char>(g_rec->scanmembuf[i]);
      if (const char* c = vxGetR5MailStructCharset()) touched += strlen(c);
      if (const char* in = vxGetR5MailStructInternDFileNameLMB()) touched += strlen(in);
      if (touched == SIZE_MAX) __builtin_trap();  // never: keeps the reads
      vxResetFilterR5NotesBody();
    }
    vxCleanUpR5MailStructureHandling();
    NOTEID id = 0;
    NSFNoteGetInfo(h, _NOTE_ID, &id);
    NSFNoteClose(h);
    NSFNoteDelete(g_db, id, 0);
  } else {
    NSFNoteClose(h);
  }
  return 0;
}
