// The walk over the objects of a mail and the actions on each: clean,
// delete and replace by the warning picture, quarantine, block, pass.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvbodywalk.h"
#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailpending.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvstats.h"
#include "kvtext.h"
#include "../mime/kvmime.h"

// Walks through the objects of a mail, scans each and changes the mail according to the findings.
// kvObjectWalk fetches an object into memory or a temporary file, applies the filter rules, calls
// ScanAttachment, and gives a finding to infected(), which acts on it and records it for the
// notifications. State for the whole mail is kept in KvMail, state for one object in Obj, and the
// current finding in the global virInfo. A nonzero blockState ends the walk after the current
// object. Where a filter rule or a group decides instead of a virus, its action letter replaces
// the configured one in the record, which has to be put back afterwards.
char AttachmentNameBuffer1[255];
char AttachmentNameBuffer[256];
// Path of the temporary file still to be deleted, or empty. toBeRemoved() sets it and
// removePending() deletes the file.
char AttachmentNameHelpBuffer[1300];
// The file cleaned last; FindDeletedInfectedFiles() checks whether it still exists.
char GlobalFileName[1024];
char VirusNameBuffer[8192];
int32_t CORRUPTED = 0;
char szDBName[256];

namespace {

// Changes the action in the shared record, so whoever sets a temporary letter must keep the old
// one and restore it.
void setLetter(KonfigFelder* rec, char c) {
  rec->ActionOnVirusBuffer[0] = c;
  rec->ActionOnVirusBuffer[1] = 0;
}

// Builds a list entry from a message, so that a finding without a virus name can run through the
// same reporting. Null when there is no memory; release it with free_virus_info().
VirusArrEntry* textElement(const char* text) {
  VirusArrEntry* e = static_cast<VirusArrEntry*>(Alloc_VirusArr(nullptr, 0));
  if (!e) return nullptr;
  // The text stands where the virus name would.
  kvCopy(e->name, text ? text : "", sizeof e->name);
  kvToNative(e->name, e->nativeName, sizeof e->nativeName);
  return e;
}

// The flag schon_kreiert prevents a second copy of the same mail. It has to run before the mail is
// changed, or the copy would lack the file in question.
void copyIfNone(KvMail& m) {
  if (schon_kreiert) return;
  Debug_log("CopyVirusToErrorLog");
  CopyVirusToErrorLog(m.hDb, m.noteId, AbsenderBuffer, m.hNote, m.rec);
  schon_kreiert = 1;
}

// The first reason stays, so a later object does not overwrite why the copy was made.
void setBlockCodeIfEmpty(KvMail& m, const char* code) {
  if (!m.blockCode[0]) kvCopy(m.blockCode, code, sizeof m.blockCode);
}

// State of one object, built anew for each pass so that nothing carries over from the object
// before.
struct Obj {
  int fileObject = 0;
  const char* intern = nullptr;
  char display[513] = {0};
  uint16_t kind = 0;
  int attachment = 0;
  int scan = 0;
  uint16_t inlineFlag = 0, encoding = 0, inRam = 0;
  // Set when the object has to be scanned from the temporary file and not from memory; the file
  // must then be written first.
  int leftMemory = 0;
  const char* temp = nullptr;
  BLOCKID* blockId = nullptr;
  // 0 for no rule, 1 to block the whole mail, 2 to delete this object only.
  WORD filterAction = 0;
  // The configured action letter while a rule's or group's letter stands in for it. 0 means that
  // the record holds its own letter, so a finding is a real virus.
  char previous = 0;
  int32_t notScanned = 0;
  // Set when the object could not be scanned as usual; it selects other messages and the codes
  // beginning with 'U'.
  int32_t engineReported = 0;
  int32_t fileType = -1, fileSubtype = -1;
  int scanResult = 0;
  BLOCKID item{}, value{};
  WORD valueType = 0;
  DWORD valueLength = 0;
};

void removePending() {
  if (AttachmentNameHelpBuffer[0]) unlink(AttachmentNameHelpBuffer);
  AttachmentNameHelpBuffer[0] = 0;
}

// Takes the object's $File item out of the mail; false when it stays there.
bool detach(KvMail& m, Obj& o) {
  // Without an item there is nothing to take out, which counts as success. The ids are cleared
  // after detaching, so a second call ends here and does not use a block that is gone.
  if (o.item.pool == 0 && o.item.block == 0) return true;
  STATUS s = NSFNoteDetachFile(m.hNote, o.item);
  if (s != NOERROR) {
    char t[256];
    kvErrorText(s, t, sizeof t);
    Log_Message_Allways(t);
    return false;
  }
  o.item = BLOCKID{};
  o.value = BLOCKID{};
  return true;
}

// An infected object that cannot be taken out of the mail: the mail cannot
// go on with it, it is deleted at the end of the walk.
void cannotRemove(KvMail& m) {
  // Turns the finding into a block of the whole mail. The nonzero blockState makes the walk stop
  // after this object, and the code "BB" replaces what the action had set.
  removePending();
  m.blockState = -1;
  m.allClean = 0;
  kvCopy(ErrorMessageBuffer, ReadErrorString(98), sizeof ErrorMessageBuffer);
  kvCopy(m.actionCode, "BB", sizeof m.actionCode);
  KIVO_Stats_Add_blocked_mails();
}

// False when the picture is not attached in the object's place.
bool warningPicture(KvMail& m, Obj& o) {
  STATUS s = kivo_Attach_Warning_BMP(m.hNote, "$File", 5, warningfilename, o.intern ? o.intern : o.display, 0,
                                     m.rec, o.encoding);
  if (s != NOERROR) {
    char t[256];
    kvErrorText(s, t, sizeof t);
    Log_Message_Allways(t);
    return false;
  }
  return true;
}

// Only notes the path; the deletion happens in removePending(), after the object has been
// replaced.
void toBeRemoved(KvMail& m, const char* internNative) {
  std::snprintf(AttachmentNameHelpBuffer, sizeof AttachmentNameHelpBuffer, "%s%s", m.rec->TempDirBuffer,
                internNative);
}


// An infected object: the configured action carried out on it.
void infected(KvMail& m, Obj& o) {
  // Runs in a fixed order: choose the letter, act, restore the record, collect the names, fill the
  // entry for the notification, write the error document, release virInfo. Later steps use the
  // message and the action code that the action left behind.
  KonfigFelder* rec = m.rec;
  int onlyStrip = 0;
  m.found = 1;
  o.scanResult = 0;
  if (virInfo) {
    Debug_log("Check Office strip");
    Debug_log("%s", virInfo->nativeName);
    onlyStrip = IsOnlyStripVirus(&virInfo, rec);
    Debug_log(onlyStrip ? "Found only office strip viruses" : "Found other viruses, not only office strip");
  }
  // A group's or a rule's action stands in for a virus (o.previous): nothing was found.
  if (!onlyStrip && !o.previous) kvTallyInfected();
  const bool stripFound = kvHasStripFinding(virInfo, rec);
  // With 'K' a copy of the mail is kept whatever the action is, and it is made here, while the
  // file is still attached.
  if (!schon_kreiert && !onlyStrip && rec->ActionOnInfectedFileBuffer[0] == 'K') {
    setBlockCodeIfEmpty(m, "CB");
    copyIfNone(m);
  }
  viruscount++;
  char letter0 = rec->ActionOnVirusBuffer[0];
  // First letter the configured action, second its outcome. Both start equal, as in "AA"; a failed
  // cleaning changes the second, so "AD" means cleaning was configured and the file was deleted.
  m.actionCode[0] = letter0;
  m.actionCode[1] = letter0;
  m.actionCode[2] = 0;
  const char* msg = ReadErrorString(101);
  char mbuf[1024];
  kvCopy(mbuf, msg, sizeof mbuf);
  // No virus name exists here, so a message takes its place in the list. The old list is released
  // first, as virInfo is about to be overwritten.
  if (o.previous) {
    if (o.engineReported) kvCopy(mbuf, ReadErrorString(151), sizeof mbuf);
    free_virus_info(virInfo);
    virInfo = textElement(mbuf);
    if (o.engineReported) {
      kvCopy(mbuf, ReadErrorString(152), sizeof mbuf);
      kvCopy(m.actionCode, "UP", sizeof m.actionCode);
    }
  }
  kvCopy(ErrorMessageBuffer, mbuf, sizeof ErrorMessageBuffer);
  char letter = rec->ActionOnVirusBuffer[0];
  if (!IsOfficeDocument(o.fileType) && virInfo) letter = GetActionForActiveAction(virInfo, rec->Engine.hQR, rec, letter);
  if (letter == 'P') kvCopy(m.actionCode, "PP", sizeof m.actionCode);
  char saved = rec->ActionOnVirusBuffer[0];
  // A finding of nothing but strippable macros is cleaned whatever is configured, unless the
  // action is 'A' already or came from a rule or group.
  if (onlyStrip && letter != 'A' && !o.previous) letter = 'A';
  bool body = (o.kind & (VX_R5_OBJECT_IS_MAIL_BODY | VX_R5_OBJECT_IS_PURE_NOTES_BODY | VX_R5_OBJECT_IS_NEARLY_MAIL));
  // Bodies, attachments that are not $File objects and encoded inline parts cannot be swapped for
  // a picture as a $File item can. An infected mail body under 'D' therefore becomes 'B'; only 'P'
  // is left as it is.
  if ((body || (o.attachment && !o.fileObject) || (o.fileObject && o.inlineFlag && o.encoding > 0)) && letter != 'P')
    letter = 'B';
  char internNat[512] = {0};
  kvToNative(o.intern ? o.intern : "", internNat, sizeof internNat);

  switch (letter) {
    case 'D': {
      m.allClean = 0;
      // Noted before detaching, so that cannotRemove() also deletes the temporary file when the
      // replacement fails.
      toBeRemoved(m, internNat);
      // Without the picture the mail would go on with no word of the file.
      if (!detach(m, o) || !warningPicture(m, o)) {
        cannotRemove(m);
        break;
      }
      KIVO_Stats_Add_deleteded_file();
      removePending();
      kvCopy(mbuf, ReadErrorString(102), sizeof mbuf);
      kvCopy(m.actionCode, "DD", sizeof m.actionCode);
      // A deletion by a rule gets "FF", one because the object could not be scanned "UD", while
      // "DD" stays for viruses.
      if (o.previous) {
        kvCopy(mbuf, ReadErrorString(o.engineReported ? 151 : 50), sizeof mbuf);
        kvCopy(m.actionCode, "FF", sizeof m.actionCode);
        free_virus_info(virInfo);
        virInfo = textElement(mbuf);
        if (o.engineReported) {
          kvCopy(mbuf, ReadErrorString(153), sizeof mbuf);
          kvCopy(m.actionCode, "UD", sizeof m.actionCode);
        }
      }
      if (o.filterAction == 2) kvCopy(mbuf, ReadErrorString(97), sizeof mbuf);
      kvCopy(ErrorMessageBuffer, mbuf, sizeof ErrorMessageBuffer);
      break;
    }
    case 'B':
      m.blockState = -1;
      m.allClean = 0;
      kvCopy(ErrorMessageBuffer, ReadErrorString(98), sizeof ErrorMessageBuffer);
      kvCopy(m.actionCode, "BB", sizeof m.actionCode);
      KIVO_Stats_Add_blocked_mails();
      break;
    case 'Q': {
      KIVO_Stats_Add_quarantined_file();
      // The copy is what quarantine keeps of the file, so it has to exist before the object is
      // detached below.
      if (!schon_kreiert) {
        kvCopy(m.blockCode, "CB", sizeof m.blockCode);
        copyIfNone(m);
      }
      m.allClean = 0;
      kvCopy(mbuf, ReadErrorString(103), sizeof mbuf);
      kvCopy(m.actionCode, "QQ", sizeof m.actionCode);
      if (o.previous) {
        if (o.engineReported) {
          kvCopy(mbuf, rec->USLastGroupText[0] ? rec->USLastGroupText : ReadErrorString(151), sizeof mbuf);
        }
        free_virus_info(virInfo);
        virInfo = textElement(mbuf);
        if (o.engineReported) {
          kvCopy(mbuf, ReadErrorString(154), sizeof mbuf);
          kvCopy(m.actionCode, "UQ", sizeof m.actionCode);
        }
      }
      kvCopy(ErrorMessageBuffer, mbuf, sizeof ErrorMessageBuffer);
      char nat[1024];
      kvToNative(mbuf, nat, sizeof nat);
      Debug_log("Notes Mail -> %s", nat);
      toBeRemoved(m, internNat);
      if (!detach(m, o) || !warningPicture(m, o)) {
        cannotRemove(m);
        break;
      }
      removePending();
      break;
    }
    case 'A': {
      int cleaned = 0;
      // Without a successful cleaning, including when none is attempted, the fallback action
      // further down takes over.
      if (virInfo && virInfo->followUpStatus != 4) {
        int inFilePhase = vxGetSearchForRemainingDFileObjectsFlag() || vxGetDBObjectFlag() ? 1 : 0;
        cleaned = CleanInfectedFile(o.temp, AttachmentNameBuffer, reinterpret_cast<void*>(1), rec, &virInfo,
                                    inFilePhase) == 0;
      }
      if (cleaned) {
        if (stripFound) kvTallyMacrosRemoved();
        kvCopy(GlobalFileName, o.temp, sizeof GlobalFileName);
        if (rec->MailNotInfectedBuffer[0]) Log_Message_Allways(ReadErrorString(rec->TaskKind + 10));
        // Only a cleaned file that still exists is put in place of the original; cleaning may have
        // removed it altogether.
        if (!FindDeletedInfectedFiles()) {
          toBeRemoved(m, internNat);
          if (!detach(m, o)) {
            cannotRemove(m);
            setLetter(rec, saved);
            break;
          }
          STATUS s = kivo_NSFNoteAttachFile(m.hNote, "$File", 5, o.temp, o.intern ? o.intern : o.display, nullptr,
                                            rec, o.encoding);
          // The original is already out of the mail at this point, so a failed attach cannot be
          // undone and the mail is blocked.
          if (s != NOERROR) {
            char t[256];
            kvErrorText(s, t, sizeof t);
            std::printf("%s %s.\n", ReadErrorString(rec->TaskKind + 11), t);
            // The mail would go on without the file it was sent with.
            cannotRemove(m);
            setLetter(rec, saved);
            break;
          }
        }
        kvCopy(ErrorMessageBuffer, ReadErrorString(104), sizeof ErrorMessageBuffer);
        char nat[1024];
        kvToNative(ErrorMessageBuffer, nat, sizeof nat);
        Debug_log("Notes Mail -> %s", nat);
        setLetter(rec, saved);
        break;
      }
      setLetter(rec, saved);
      // Cleaning failed, so the second configured action decides. An empty setting is recorded as
      // 'P': the object stays in the mail and the code reads, for example, "AP".
      char fb = rec->ActionOnNonCleanBuffer[0];
      KIVO_Stats_Add_uncleaned_file();
      m.allClean = 0;
      m.actionCode[1] = fb ? fb : 'P';
      if (fb == 'B') {
        m.blockState = -1;
        kvCopy(ErrorMessageBuffer, ReadErrorString(99), sizeof ErrorMessageBuffer);
        removePending();
        KIVO_Stats_Add_blocked_mails();
      } else if (fb == 'D') {
        toBeRemoved(m, internNat);
        if (!detach(m, o) || !warningPicture(m, o)) {
          cannotRemove(m);
          break;
        }
        removePending();
        KIVO_Stats_Add_deleteded_file();
        kvCopy(ErrorMessageBuffer, ReadErrorString(105), sizeof ErrorMessageBuffer);
      } else if (fb == 'Q') {
        // As with a configured quarantine, the copy comes before the object is replaced by the
        // picture.
        if (!schon_kreiert) {
          kvCopy(m.blockCode, "CB", sizeof m.blockCode);
          copyIfNone(m);
        }
        toBeRemoved(m, internNat);
        if (!detach(m, o) || !warningPicture(m, o)) {
          cannotRemove(m);
          break;
        }
        KIVO_Stats_Add_quarantined_file();
        removePending();
        kvCopy(ErrorMessageBuffer, ReadErrorString(106), sizeof ErrorMessageBuffer);
      } else {
        kvCopy(ErrorMessageBuffer, ReadErrorString(100), sizeof ErrorMessageBuffer);
      }
      char nat[1024];
      kvToNative(ErrorMessageBuffer, nat, sizeof nat);
      Debug_log("Notes Mail -> %s", nat);
      break;
    }
    default:  // 'P'
      break;
  }
  // Reached by all actions, so the record leaves the switch with the letter it came in with.
  setLetter(rec, saved);
  VirusNameBuffer[0] = 0;
  if (virInfo) {
    Debug_log("Founded viruses:");
    Debug_log("%s", virInfo->nativeName);
    // Joins the names with blanks. A name that would take the text to 8190 bytes ends the loop, so
    // names are left out whole and the terminator still fits into the 8192 bytes.
    for (VirusArrEntry* e = virInfo; e; e = e->next) {
      // One byte longer than the field and zero filled, so the name is terminated even if it fills
      // its field completely.
      char name[sizeof e->name + 1] = {0};
      std::memcpy(name, e->name, sizeof e->name);
      if (!*name) continue;
      if (std::strlen(VirusNameBuffer) + std::strlen(name) + 1 >= 8190) break;
      Debug_log("%s", e->nativeName);
      std::strcat(VirusNameBuffer, name);
      std::strcat(VirusNameBuffer, " ");
    }
  }
  if (!o.previous) {
    if (!onlyStrip) {
      Debug_log("Not strip virus");
      Log_Message_Virusinfo(ReadErrorString(1007), rec);
      Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 7), rec);
      Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 8), rec);
      Log_Message_Virusinfo(ReadErrorString(1007), rec);
    }
  } else {
    setLetter(rec, o.previous);
    o.previous = 0;
  }
  // The counters include the current finding, so the first one, 1 + 0 - 1, goes to entry 0.
  // Findings beyond the table are counted but not listed.
  int idx = viruscount + virus_in_OLE - 1;
  if (idx >= 0 && idx < KV_FOUND_ITEMS) {
    FoundItem& f = Fn_Vn_A[idx];
    const char* fname = o.display[0] ? o.display : (o.fileObject && o.intern ? o.intern : ReadErrorString(162));
    kvCopy(f.fileName, fname, sizeof f.fileName);
    kvCopy(f.virusNames, VirusNameBuffer, sizeof f.virusNames);
    kvToNative(VirusNameBuffer, f.virusNamesNative, sizeof f.virusNamesNative);
    kvCopy(f.actionText, ErrorMessageBuffer, sizeof f.actionText);
    kvCopy(f.code, m.actionCode, sizeof f.code);
  }
  // Stripped macros alone produce no error document.
  if (!onlyStrip) {
    Debug_log("Create error document for non strip viruses.");
    CreateErrorDokument(o.display, AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, m.hNote, rec, &m.link,
                        m.actionCode, schon_kreiert);
  }
  o.display[0] = 0;
  free_virus_info(virInfo);
  // Belongs to this finding only; left standing, it would appear as the text of a later
  // quarantined object.
  rec->USLastGroupText[0] = 0;
  // The walk hands the address of this global to ScanAttachment for the next object, so the
  // released list must not remain in it.
  virInfo = nullptr;
}

// Blocks and deletes the whole mail. copyWhenNoRule is false when the filter rules matched content
// in memory, and true when ScanAttachment asked for the block; in that case a copy is also made if
// no rule number is known.
void blockWholeMail(KvMail& m, const char* display, bool copyWhenNoRule) {
  KonfigFelder* rec = m.rec;
  rec->testblockrules = 0;
  KIVO_Stats_Add_blocked_mails();
  // No rule blocked a mail whose attached mail could not be written anew.
  bool notRewritten = m.mailFlag == 2;
  kvCopy(ErrorMessageBuffer, ReadErrorString(notRewritten ? 98 : 97), sizeof ErrorMessageBuffer);
  virInfo = textElement(ReadErrorString(50));
  // The rule in blockState decides through blockcopycreate() whether a copy is kept. A blockState
  // of 0 or less names no rule.
  if (!schon_kreiert && ((copyWhenNoRule && m.blockState <= 0) || blockcopycreate(m.blockState, rec))) {
    if (!copyWhenNoRule) setBlockCodeIfEmpty(m, "FB");
    copyIfNone(m);
    if (!copyWhenNoRule) setze_felder(1, rec, 1, m.blockCode);
  }
  CreateErrorDokument(display, AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, 0, rec, nullptr,
                      notRewritten ? "BB" : m.ruleActionCode, schon_kreiert);
  if (copyWhenNoRule && schon_kreiert) setze_felder(viruscount + virus_in_OLE + 1, rec, 1, "FB");
  // blockState counts rules from 1 and the call takes an index from 0, so rule 3 is passed as 2.
  KIVO_SendBlockWarning(m.hNote, rec, m.blockState - 1);
  free_virus_info(virInfo);
  virInfo = nullptr;
  Debug_log("RemoveOID 470 for %s", m.pathNative);
  // Comes last, since the copy and the warning above still need the note.
  kvDeleteMail(m);
}

// Appends the path to the list in m, with a string of its own because the caller's name buffer
// belongs to the mail structure. When memory runs out the file is simply not listed.
void keepFile(KvMail& m, const char* path) {
  KvFileNode* n = static_cast<KvFileNode*>(std::calloc(1, sizeof(KvFileNode)));
  if (!n) return;
  n->path = strdup(path);
  if (!n->path) {
    std::free(n);
    return;
  }
  // Follows the links themselves and not the nodes, so an empty list needs no special case.
  KvFileNode** tail = &m.kept;
  while (*tail) tail = &(*tail)->next;
  *tail = n;
}

}  // namespace

KvStage kvObjectWalk(KvMail& m, int32_t* walkError) {
  // Returns Done only after the mail has been deleted, so the caller must not go on with it then.
  // All other ends return Continue, with a nonzero walkError if the walk broke off on an error.
  KonfigFelder* rec = m.rec;
  if (vxInitAndFillUpR5DFileStructList(m.hNote) != 0) Debug_log("Error concerning $File Item and struct list!");
  *walkError = vxInitAndFillUpR5FirstBodyStruct(m.hNote);
  if (*walkError != 0) {
    Debug_log("Error concerning the first Notes Body Item!");
    return KvStage::Continue;
  }
  int iteration = 1;
  // One pass per object. Returns from inside the loop call vxResetFilterR5NotesBody() first, and a
  // new exit has to do the same.
  for (;;) {
    Debug_log("BEGIN OF THE FOR-MAINLOOP in mainfunc");
    Debug_log("      the %d time.", iteration);
    Obj o;
    KvFileScope counted;
    std::memset(AttachmentNameBuffer1, 0, sizeof AttachmentNameBuffer1);
    uint16_t numFiles = vxGetR5MailStructNumberOfDFileObjects();
    // First come the objects found through the body, then the $File items not reached that way.
    // The flag is tested again below because the search may have switched to the second phase
    // during this pass.
    if (!vxGetSearchForRemainingDFileObjectsFlag()) {
      int32_t r = vxR5SearchScanObject(m.hNote);
      if (r != 0) {
        vxResetFilterR5NotesBody();
        Debug_log("End with error of FOR-MAINLOOP after: \"vxR5SearchScanObject()\"");
        *walkError = r;
        return KvStage::Continue;
      }
    }
    if (vxGetSearchForRemainingDFileObjectsFlag()) {
      uint16_t done = 0;
      int32_t r = vxGetRemainingDFileObject(&done);
      if (r != KIVO_NOERROR) {
        vxResetFilterR5NotesBody();
        Debug_log("End with error of FOR-MAINLOOP after: \"vxGetRemainingDFileObject()\"");
        *walkError = r;
        return KvStage::Continue;
      }
      // No $File item is left; this is the regular end of a walk in which nothing blocked the
      // mail.
      if (done) {
        vxResetFilterR5NotesBody();
        Debug_log("End of FOR-MAINLOOP with third break");
        return KvStage::Continue;
      }
    }
    o.fileObject = vxGetDBObjectFlag() || vxGetSearchForRemainingDFileObjectsFlag() ? 1 : 0;
    o.intern = vxGetR5MailStructInternDFileNameLMB();
    // The internal name is needed to extract, detach and attach the item again, so a $File object
    // without one ends the walk.
    if (o.fileObject && (!o.intern || !*o.intern)) {
      Debug_log("End with error of FOR-MAINLOOP with: \"%s\"",
                o.intern ? "No length of internal filename" : "No internal filename");
      vxResetFilterR5NotesBody();
      *walkError = KIVO_R5_ERROR_NO_INT_FILENAME;
      return KvStage::Continue;
    }
    m.objectNumber++;
    int32_t r = vxGetR5MailObjectAndInfo(m.hDb, m.hNote, rec, m.objectNumber);
    if (r != 0) {
      Debug_log("End with error of FOR-MAINLOOP after: \"vxGetR5MailObjectAndInfo()\"");
      vxResetFilterR5NotesBody();
      *walkError = r;
      return KvStage::Continue;
    }
    // Read again, since fetching the object has filled the structure in the meantime.
    o.intern = vxGetR5MailStructInternDFileNameLMB();
    o.temp = vxGetR5MailStructTempFileNameNat();
    if (m.oleResult && o.fileObject && o.temp) keepFile(m, o.temp);
    o.kind = vxGetR5MailStructKindOfMailObject();
    if (o.fileObject) {
      kvCopy(AttachmentNameBuffer1, o.intern, sizeof AttachmentNameBuffer1);
      kvToNative(o.intern, AttachmentNameBuffer, sizeof AttachmentNameBuffer);
      Debug_log("GetExternalFileNameLMBCS");
      const char* ext = vxGetR5MailStructExternDFileNameLMB();
      // The name shown is the external one from the structure, else the one looked up in the note,
      // else the internal one, so it is not left to chance in messages.
      if (ext && *ext)
        kvCopy(o.display, ext, sizeof o.display);
      else if (!GetExternalFileName(m.hNote, o.intern, o.display, sizeof o.display) || !o.display[0])
        kvCopy(o.display, o.intern, sizeof o.display);
    } else if (o.kind & (VX_R5_OBJECT_IS_MAIL_BODY | VX_R5_OBJECT_IS_NEARLY_MAIL)) {
      kvCopy(o.display, ReadErrorString(162), sizeof o.display);
    } else if (o.kind & VX_R5_OBJECT_IS_PURE_NOTES_BODY) {
      kvCopy(o.display, ReadErrorString(161), sizeof o.display);
    }
    o.attachment = (o.kind & VX_R5_OBJECT_IS_ATTACHMENT) != 0;
    if (o.attachment) {
      Debug_log("Check for skip this file 2");
      // An excluded file is not scanned and the mail is marked with skip. The filter rules below
      // can still match it if it is held in memory, as they do not depend on scan.
      if (bSkipByFileToSkip(o.display, rec)) {
        Debug_log("File will not scanned, because of extension excludedlist matches");
        m.skip = 1;
      } else {
        o.scan = 1;
      }
    } else {
      o.scan = 1;
    }
    o.inlineFlag = vxGetR5MailStructInlineFlag();
    o.encoding = vxGetR5MailStructwTransferEncoding();
    o.inRam = vxGetR5MailStructObjectInRamFlag();
    uint32_t size = vxGetR5MailStructsizeOfCurrentObject();
    // An attachment in memory that turns out to be a mail itself is moved to a file, so that it is
    // scanned from there as MIME.
    if (o.inRam && o.attachment && !(o.inlineFlag && o.encoding > 0)) {
      Debug_log("Check mime");
      int smtp = KV_IS_SMTPMail(nullptr, vxGetR5MailStructObjectInRamData(rec), static_cast<long>(size));
      Debug_log("KC_ScanStart: KV_IS_SMTPMail detection in RAM=%d", smtp);
      if (smtp) {
        vxSetR5MailStructObjectInRamFlag(0);
        Debug_log("Mime found in RAM");
        o.leftMemory = 1;
      }
    } else if ((o.inRam && !(o.kind & (VX_R5_OBJECT_IS_MAIL_BODY | VX_R5_OBJECT_IS_PURE_NOTES_BODY))) ||
               (o.inRam && o.encoding > 0)) {
      // Other objects go to a file too unless they are plain bodies; an encoded one goes there in
      // any case.
      vxSetR5MailStructObjectInRamFlag(0);
      o.leftMemory = 1;
    }
    // Read again because the checks above may have cleared the flag; what follows depends on where
    // the object is now.
    o.inRam = vxGetR5MailStructObjectInRamFlag();
    o.temp = vxGetR5MailStructTempFileNameNat();
    if (!o.temp) {
      Debug_log("End of FOR-MAINLOOP with seventh break");
      vxResetFilterR5NotesBody();
      *walkError = KIVO_R5_ERROR_NO_TEMPFILE_IN_STRUCT;
      return KvStage::Continue;
    }
    o.blockId = vxGetBlockidPtrFromCurrentR5DFileStruct();
    bool extractFailed = false;
    if (o.leftMemory) {
      // An object without a $File item exists only in the scan buffer and is written out from
      // there; a $File object is extracted from the note again.
      if (!o.fileObject) {
        if (size == 0) {
          Debug_log("End with error of FOR-MAINLOOP with: \"No size of current Object\"");
          vxResetFilterR5NotesBody();
          *walkError = KIVO_R5_ERROR_NO_SIZE_OF_CURRENT_OBJECT;
          return KvStage::Continue;
        }
        Debug_log("pNat_TempFileName= %s", o.temp);
        FILE* f = std::fopen(o.temp, "wb");
        if (!f) {
          Debug_log("End of FOR-MAINLOOP with ninth break");
          vxResetFilterR5NotesBody();
          *walkError = KIVO_WRITEERROR_ON_DISC;
          return KvStage::Continue;
        }
        Debug_log("fpOutputFile != NULL");
        Debug_log(rec->scanmembuf ? "KonfigFelder->scanmembuf != NULL" : "KonfigFelder->scanmembuf == NULL");
        Debug_log("sizeOfCurrentObject = %d ", static_cast<int>(size));
        size_t w = rec->scanmembuf ? std::fwrite(rec->scanmembuf, 1, size, f) : 0;
        std::fclose(f);
        // A short count means a full disk or a missing buffer. Scanning part of an object could
        // miss a finding, so the walk ends with an error.
        if (w < size) {
          Debug_log("End of FOR-MAINLOOP with tenth break");
          vxResetFilterR5NotesBody();
          *walkError = KIVO_WRITEERROR_ON_DISC;
          return KvStage::Continue;
        }
      } else {
        char lmb[256];
        kvToLmbcs(o.temp, lmb, sizeof lmb);
        unlink(o.temp);  // never scan what an earlier object left there
        if (KIVO_NSFNoteExtractFile(m.hNote, o.blockId, lmb, nullptr) != NOERROR) extractFailed = true;
      }
    }
    // A $File object that should be on disk and is not: its extraction failed.
    if (!extractFailed && o.fileObject && !o.inRam && access(o.temp, F_OK) != 0) extractFailed = true;
    if (extractFailed) {
      Debug_log("Extraction of %s failed; the object is unscannable", o.temp);
      o.scan = 0;
      o.engineReported = 1;
      m.skip = 1;
      // An object that cannot be extracted is treated like a member of this group. If no action
      // letter comes back, it stays in the mail unscanned, with only skip to show for it.
      char letter = kivoActionOnQoreReturn(KIVO_GROUP_OTHER, rec);
      if (letter) {
        // Saved before the letter is replaced; infected() puts it back. A set previous also tells
        // it that this is no virus.
        o.previous = rec->ActionOnVirusBuffer[0];
        setLetter(rec, letter);
        // Both counters go up, so createnotify() sees a group finding: FoundCount - GroupCount
        // does not change.
        rec->FoundCount++;
        rec->GroupCount++;
        o.scanResult = 1;
      }
    }
    if (o.inRam && !extractFailed) {
      FilterRuleTarget t{vxGetR5MailStructObjectInRamData(rec), 2, size, o.display, vxGetR5MailStructCharset()};
      int kind = o.attachment ? VX_R5_OBJECT_IS_ATTACHMENT : VX_R5_OBJECT_IS_MAIL_BODY;
      o.filterAction = 0;
      m.blockState =
          FilterRuleAnalyseMatches(m.hNote, kind, &t, &o.filterAction, rec, m.blockCode, m.ruleActionCode);
      // A rule that would delete the object cannot do so for a body or an encoded inline part, so
      // the whole mail is blocked instead.
      if (o.filterAction != 0 && (kind == VX_R5_OBJECT_IS_MAIL_BODY || (o.inlineFlag && o.encoding > 0)))
        o.filterAction = 1;
      if (o.filterAction == 1) {
        blockWholeMail(m, o.display, false);
        vxResetFilterR5NotesBody();
        Debug_log("End of FOR-MAINLOOP with first goto Clean");
        return KvStage::Done;
      }
      if (o.filterAction == 2) {
        // The object will be deleted anyway, so it is not scanned; scanResult 1 sends it to
        // infected() with the letter 'D'.
        o.scan = 0;
        o.previous = rec->ActionOnVirusBuffer[0];
        m.deletedCounter++;
        o.engineReported = 0;
        setLetter(rec, 'D');
        // Only FoundCount goes up here, which makes this a rule finding and not a group finding
        // for createnotify().
        rec->FoundCount++;
        m.found = 1;
        o.scanResult = 1;
        // The copy has to be made now, while the object is still in the mail and the rule's number
        // is still in blockState.
        if (blockcopycreate(m.blockState, rec) && !schon_kreiert) {
          copyIfNone(m);
          setBlockCodeIfEmpty(m, "AB");
          setze_felder(1, rec, 1, m.blockCode);
        }
      }
      // The number has served its purpose. Left nonzero, it would keep infected() from running and
      // end the walk.
      m.blockState = 0;
    }
    if (o.scan) {
      if (o.attachment) kvTallyFileScanned(size);
      if (!o.blockId) o.blockId = vxGetBlockidPtrFromCurrentR5DFileStruct();
      int32_t stillToHandle = 1, blockMail = 0;
      // The matching rule's number lands in the block state: its warning and
      // its quarantine copy are taken from it below.
      o.scanResult = ScanAttachment(m.hDb, m.hNote, o.blockId, o.temp, m.objectNumber, &m.found, rec, &m.link,
                                    &virInfo, &o.notScanned, &o.engineReported, o.leftMemory, &stillToHandle,
                                    &o.previous, &m.deletedCounter, o.display, numFiles, &m.blockState, &blockMail,
                                    m.blockCode, m.ruleActionCode, &o.filterAction, &o.fileType, &o.fileSubtype);
      // 2 a rewrite that could not be written, 3 encrypted content: each is
      // told as what it is, not as a filter rule's block.
      if (blockMail) m.mailFlag = blockMail == 2 || blockMail == 3 ? blockMail : 1;
      if (o.engineReported) {
        Debug_log("set fNotScan");
        m.skip = 1;
      }
      // Encrypted content has a path of its own: copy, error document and notification are made
      // here and infected() is not used for it.
      if (m.mailFlag == 3 && rec->USEncryptedYNBuffer[0] == 'Y') {
        char a = rec->USActionEncryptedBuffer[0];
        const char* msg = ReadErrorString(a == 'P' ? 101 : a == 'D' ? 102 : 103);
        kvCopy(ErrorMessageBuffer, msg, sizeof ErrorMessageBuffer);
        TheNoteID = m.noteId;
        kvCopy(m.blockCode, "EB", sizeof m.blockCode);
        copyIfNone(m);
        IsEncryted = 1;
        CreateErrorDokument(ErrFileName, AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, m.hNote, rec,
                            &m.link, nullptr, schon_kreiert);
        setze_felder(1, rec, 1, m.blockCode);
        VirusArrEntry* one = textElement(ReadErrorString(5));
        // With n = 0 and count = 1 createnotify() works with one finding; both counters at 1 then
        // make it a group finding, with no virus and no rule.
        rec->FoundCount = 1;
        rec->GroupCount = 1;
        kivoActionOnQoreReturn(-6, rec);
        NotifyRecord nr{};
        nr.rec = rec;
        nr.count = 1;
        nr.items = one;
        createnotify(m.hNote, 0, 0, nullptr, &nr);
        free_virus_info(one);
        vxResetFilterR5NotesBody();
        // For 'Q' the copy made above is what remains of the mail, so the mail itself can be
        // deleted just as for 'D'.
        if (a == 'D' || a == 'Q') {
          Debug_log("Mail blocked");
          Debug_log("End of FOR-MAINLOOP with second goto Clean");
          kvDeleteMail(m);
          return KvStage::Done;
        }
        // Passing passes the encrypted content only: released here, the
        // mail would go out with what was done to earlier files unsaved and
        // later files unscanned. The walk goes on.
        IsEncryted = 0;
        // Otherwise the test below would take the flag for a block and delete a mail that is to
        // pass.
        m.mailFlag = 0;
        if (blockMail == 3) o.scanResult = 0;
      }
      // A rule matched inside the scanned object. The copy needs the rule's number, and after that
      // the number is cleared so that the walk can act on the object and go on.
      if (o.filterAction == 2) {
        if (!schon_kreiert && blockcopycreate(m.blockState, rec)) copyIfNone(m);
        m.blockState = 0;
      }
      if (o.scanResult == 1 && m.mailFlag != 0) {
        blockWholeMail(m, o.display, true);
        vxResetFilterR5NotesBody();
        Debug_log("End of FOR-MAINLOOP with third goto Clean");
        return KvStage::Done;
      }
    }
    Debug_log("After scan_file");
    // A clean object that is not a $File item has nothing to detach and no item to look up, so the
    // next pass begins at once.
    if (!o.fileObject && o.scanResult == 0) {
      ++iteration;
      vxResetFilterR5NotesBody();
      continue;
    }
    // Fills the item id that detach() needs; before this call it is empty and detach() would
    // report success without doing anything.
    if (o.fileObject) GetBlockIDPAC(&o.item, &o.valueType, &o.value, &o.valueLength);
    if (m.found && m.blockState == 0 && o.notScanned) {
      o.notScanned = 0;
      // The MIME scan rewrote the object: the rewrite takes the original's
      // place, or the original, infected parts and all, stays in the mail and
      // the mail goes no further.
      bool replaced = false;
      if (!o.fileObject) {
        // The order is fixed: the original goes out first, then the rewritten file goes in under
        // the same internal name. If either step fails, replaced stays false.
        Debug_log("Mime virus AND Object is not stored as DFileObject!");
      } else if (detach(m, o)) {
        STATUS s = kivo_NSFNoteAttachFile(m.hNote, "$File", 5, o.temp, o.intern, nullptr, rec, o.encoding);
        if (s == NOERROR) {
          replaced = true;
        } else {
          char t[256];
          kvErrorText(s, t, sizeof t);
          Log_Message_Allways(t);
        }
      }
      // cannotRemove() sets blockState, so infected() is skipped below and the error document has
      // to be written here.
      if (!replaced) {
        cannotRemove(m);
        CreateErrorDokument(o.display, AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, m.hNote, rec,
                            &m.link, m.actionCode, schon_kreiert);
      }
      if (o.fileObject) {
        unlink(o.temp);
        AttachmentNameHelpBuffer[0] = 0;
      }
    }
    // Skipped when the mail is already blocked, since there is then no point in changing single
    // objects.
    if (o.scanResult == 1 && m.blockState == 0) infected(m, o);
    removePending();
    vxResetFilterR5NotesBody();
    // The mail does not go on, so the remaining objects are not examined. The return is Continue
    // because the mail still exists here.
    if (m.blockState != 0) {
      if (!o.fileObject) m.allClean = 0;
      Debug_log("End of FOR-MAINLOOP with eleventh and last break");
      return KvStage::Continue;
    }
    ++iteration;
    vxResetFilterR5NotesBody();
  }
}

extern "C" {

// Reads the names of an attachment from its $File item: the LMBCS name for display goes to
// AttachmentNameBuffer1, the native one to AttachmentNameBuffer. memRecord, if given, receives
// object id and compression when the object may be read into memory, else its id is 0. Damage is
// reported through CORRUPTED, not through the return value.
int32_t GetAttachmentName(NOTEHANDLE hNote, BLOCKID* itemBlockId, WORD valueType, BLOCKID* valueBlockId,
                          DWORD valueLength, uint32_t* memRecord, KonfigFelder* rec) {
  if (!itemBlockId || itemBlockId->block == 0) return 0;
  if (memRecord) memRecord[0] = 0;
  CORRUPTED = 0;
  if (valueType != TYPE_OBJECT || !valueBlockId) return 0;
  const char* p = static_cast<const char*>(OSLockBlockPtr(*valueBlockId));
  if (!p) return 0;
  // The value must hold the type word and the packed header before they are read; the name length
  // is checked against the rest afterwards.
  if (valueLength < sizeof(WORD) + ODSLength(_FILEOBJECT)) return 0;
  const void* q = p + sizeof(WORD);
  FILEOBJECT fo;
  // Converts the stored form to the host's layout and moves q past the header, so q then points to
  // the file name.
  ODSReadMemory(&q, _FILEOBJECT, &fo, 1);
  if (fo.FileNameLength > valueLength - sizeof(WORD) - ODSLength(_FILEOBJECT)) return 0;
  // Only a file smaller than the scan buffer is offered for reading into memory: with scanmemsize
  // 1024 it must be below 1048576 bytes. While testblockrules is set none is offered.
  if (rec->testblockrules == 0 && rec->scanmemsize > 0 &&
      fo.FileSize < static_cast<DWORD>(rec->scanmemsize) * 1024u && memRecord) {
    memRecord[0] = fo.Header.RRV;
    memRecord[1] = fo.CompressionType;
  }
  if (fo.Header.ObjectType != OBJECT_FILE) return 0;
  std::string name(static_cast<const char*>(q), fo.FileNameLength);
  std::string cut = name;
  size_t dot = cut.rfind('.');
  if (dot != std::string::npos) {
    // Cuts the extension at a wildcard and to 9 characters: "a.doc*x" becomes "a.doc" and
    // "a.abcdefghijkl" becomes "a.abcdefghi". A name without a dot stays whole.
    size_t wild = cut.find_first_of("*?", dot);
    if (wild != std::string::npos) cut.resize(wild);
    if (cut.size() > dot + 10) cut.resize(dot + 10);
  }
  STATUS status = 0;
  if (rec->NotesBuildVersion < 140) {
    DHANDLE hDb = 0;
    Debug_log("dbsweep b41 NSFNoteGetInfo");
    NSFNoteGetInfo(GlobalNoteHandle ? GlobalNoteHandle : hNote, _NOTE_DB, &hDb);
    Debug_log("dbsweep a41 NSFNoteGetInfo");
    DWORD size = 0;
    WORD cls = 0, priv = 0;
    Debug_log("dbsweep b42 NSFDbGetObjectSize");
    status = NSFDbGetObjectSize(hDb, fo.Header.RRV, OBJECT_FILE, &size, &cls, &priv);
    Debug_log("dbsweep a42 NSFDbGetObjectSize");
    // Compares the stored object with the size the item states. For 2000000 stated bytes, less
    // than 100000 stored counts as damaged; below 65536 stated bytes any difference does.
    if (size < fo.FileSize / 20 || (fo.FileSize < 65536 && size != fo.FileSize)) CORRUPTED = 1;
  }
  kvCopyWhole(AttachmentNameBuffer1, cut.c_str(), sizeof AttachmentNameBuffer1);
  // The native name is made from the full name and not from the cut one; only tabs are left out.
  std::string noTabs;
  for (char c : name)
    if (c != '\t') noTabs.push_back(c);
  kvToNative(noTabs.c_str(), AttachmentNameBuffer, sizeof AttachmentNameBuffer);
  // Damage is logged and documented, but the names are still completed and returned, so the caller
  // has to look at CORRUPTED itself.
  if (CORRUPTED) {
    char text[400];
    std::snprintf(text, sizeof text, "A corrupted attachement was found in database %s at noteid NT%8.8X\n", szDBName,
                  static_cast<unsigned>(GlobalNoteId));
    AddInLogMessageText("%s", NOERROR, text);
    char event[128];
    std::snprintf(event, sizeof event, "Not scanned,Attachement is corrupted, Note ID is NT%8.8X",
                  static_cast<unsigned>(GlobalNoteId));
    CreateErrorDokument(AttachmentNameBuffer1, szDBName, "Corrupted", event, hNote, rec, nullptr, nullptr, 0);
  }
  char ext[255] = {0};
  // The external name replaces the internal one only if one is found. It comes after the report on
  // damage, which therefore shows the internal name.
  if (GetExternalFileName(hNote, AttachmentNameBuffer1, ext, sizeof ext - 1) && ext[0])
    kvCopy(AttachmentNameBuffer1, ext, sizeof AttachmentNameBuffer1);
  return status;
}

// 1 when the file can no longer be found, 0 while it exists. GlobalFileName must be set before the
// call.
int FindDeletedInfectedFiles(void) { return access(GlobalFileName, F_OK) != 0 ? 1 : 0; }

}  // extern "C"
