// The policy stages of the mail pipeline that look at a mail as a whole.
// A stage whose module is not in the library says so and passes.
#include <cstdio>
#include <cstring>
#include <string>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailpending.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvruntime.h"
#include "kvstats.h"
#include "kvtext.h"

namespace {


// A failure is only logged and the caller is not told, so a subject that cannot be written does
// not stop a stage.
void writeSubject(KvMail& m, const char* text) {
  STATUS s = NSFItemSetText(m.hNote, "Subject", text, static_cast<WORD>(std::strlen(text)));
  if (s != NOERROR) {
    char t[256];
    kvErrorText(s, t, sizeof t);
    char line[600];
    std::snprintf(line, sizeof line, "%s %s", t, m.pathLmbcs);
    Log_Message_Allways(line);
  }
}

// Subject + " " + text, kept within the buffer.
void appendSpaced(char* dest, size_t size, const char* text) {
  kvAppend(dest, " ", size);
  kvAppend(dest, text, size);
}

bool hasText(const char* s) { return s && s[0]; }

// The one-entry notification list of a whole-mail finding.
FoundItem oneEntryItem;
// Each call overwrites the one shared entry, so what the pointer shows holds good only until the
// next call. The names are stored twice, as given and in the native character set.
FoundItem* oneEntry(const char* objectName, const char* names, const char* action) {
  std::memset(&oneEntryItem, 0, sizeof oneEntryItem);
  kvCopy(oneEntryItem.fileName, objectName, sizeof oneEntryItem.fileName);
  kvCopy(oneEntryItem.virusNames, names, sizeof oneEntryItem.virusNames);
  kvToNative(names, oneEntryItem.virusNamesNative, sizeof oneEntryItem.virusNamesNative);
  kvCopy(oneEntryItem.actionText, action, sizeof oneEntryItem.actionText);
  return &oneEntryItem;
}

// A whole mail that was to be quarantined and deleted but whose copy could
// not be stored: it stays held in the mailbox, to be scanned again later
// (the next start of the task, or its pass over held mails).
void keepHeld(KvMail& m) {
  // Closes the note before its database and zeroes each handle, GlobalNoteHandle too, so that
  // nothing later works with a closed one. The caller has to end with KvStage::Done, as m has no
  // note left.
  Debug_log("Quarantine copy not stored: mail kept held");
  RemoveOID(m.noteId, m.pathNative);
  if (m.hNote) NSFNoteClose(m.hNote);
  m.hNote = 0;
  GlobalNoteHandle = 0;
  if (m.hDb) NSFDbClose(m.hDb);
  m.hDb = 0;
  kvCleanup(m);
}

// Both counts are set to 1 to match the one-entry list, and nr.count says the same to
// createnotify. link may be null, as the unscannable stage passes it.
void notifyOne(KvMail& m, const char* action, const char* object, const char* names, EventLinkRecord* link) {
  FoundItem* list = oneEntry(object, names, action);
  m.rec->FoundCount = 1;
  m.rec->GroupCount = 1;
  kivoActionOnQoreReturn(-6, m.rec);
  NotifyRecord nr{};
  nr.rec = m.rec;
  nr.allClean = 0;
  nr.count = 1;
  nr.items = list;
  createnotify(m.hNote, 1, 0, link, &nr);
}

}  // namespace

// Stage 1: blocking rules and blocked subject lines.
KvStage kvStageBlockingRules(KvMail& m) {
  // State 0 lets the mail go on; with any other state it is deleted here and the stage ends with
  // Done.
  m.blockState = KC_BlockingStage(m.hDb, m.noteId, m.hNote, m.rec, &m.oleCheck, m.blockCode, m.ruleActionCode);
  if (m.blockState == 0) return KvStage::Continue;
  kvDeleteMail(m);
  return KvStage::Done;
}

// Stage 2: a mail that came through a trusted server is released unscanned.
// Only routing data this server wrote is believed: the last RouteServers
// entry.  Received and $AdditionalHeaders are the sender's text.
KvStage kvStageTrustedServers(KvMail& m) {
  KonfigFelder* rec = m.rec;
  Debug_log("Do we have trusted Server ?");
  if (rec->TrustedServerCount == 0) return KvStage::Continue;
  Debug_log("Trusted Server");
  // RecipientsBuffer is borrowed as working space for the server name, so what it held before is
  // lost once a trusted list is set.
  RecipientsBuffer[0] = 0;
  WORD n = NSFItemGetTextListEntries(m.hNote, "RouteServers");
  if (n == 0) {
    Debug_log("No RouteServers: trusted servers are matched only against routing data of this server");
    return KvStage::Continue;
  }
  char last[10240] = {0};
  // Entries count from 0, so with three of them the last is number 2. The size less one leaves the
  // final zero of the array untouched.
  NSFItemGetTextListEntry(m.hNote, "RouteServers", static_cast<WORD>(n - 1), last, sizeof last - 1);
  char abbrev[256] = {0};
  WORD len = 0;
  // A name that cannot be abbreviated is compared as it stands. Either form is then converted to
  // the native character set before native_match sees it.
  if (DNAbbreviate(1, nullptr, last, abbrev, sizeof abbrev - 1, &len) != NOERROR) kvCopy(abbrev, last, sizeof abbrev);
  kvToNative(abbrev, RecipientsBuffer, sizeof RecipientsBuffer);
  Debug_log("RouteServers found, search for:");
  Debug_log("%s", RecipientsBuffer);
  if (!RecipientsBuffer[0]) return KvStage::Continue;
  for (int i = 0; i < rec->TrustedServerCount; ++i) {
    const char* entry = rec->TrustedServerList[i];
    if (!entry) continue;
    Debug_log("%s", RecipientsBuffer);
    Debug_log("%s", entry);
    if (native_match(RecipientsBuffer, entry)) {
      kvReleaseMail(m);
      return KvStage::Done;
    }
  }
  return KvStage::Continue;
}

// Stage 3: a sealed mail is logged, copied, passed or deleted unscanned.
KvStage kvStageSealedMail(KvMail& m) {
  KonfigFelder* rec = m.rec;
  ErrFileName[0] = 0;
  char msg[512] = {0};
  bool us = rec->USEncryptedYNBuffer[0] == 'Y';
  char a = rec->USActionEncryptedBuffer[0];
  // 'Q' needs the copy even when logging is switched off, since the mail is deleted below.
  // schon_kreiert keeps a mail that already has its copy from being stored again.
  if (rec->LogOnEncryptedBuffer[0] != 'N' || (us && a == 'Q')) {
    if (!schon_kreiert) {
      Debug_log("CopyVirusToErrorLog");
      TheNoteID = m.noteId;
      kvCopy(m.blockCode, "EB", sizeof m.blockCode);
      CopyVirusToErrorLog(m.hDb, TheNoteID, AbsenderBuffer, m.hNote, rec);
      schon_kreiert = 1;
    }
    setze_felder(1, rec, 1, m.blockCode);
    IsEncryted = 1;
  }
  if (us) {
    int num = a == 'P' ? 152 : a == 'D' ? 153 : a == 'Q' ? 154 : 0;
    if (num) kvCopy(msg, ReadErrorString(num), sizeof msg);
    kvCopy(m.actionCode, a == 'P' ? "UP" : a == 'D' ? "UD" : a == 'Q' ? "UQ" : "LL", sizeof m.actionCode);
  } else {
    kvCopy(m.actionCode, "LL", sizeof m.actionCode);
  }
  // With 'Q' the copy is all that would remain, so a failed copy changes the outcome: code "UX"
  // and message 158 replace "UQ" and 154, and the mail is held instead of deleted.
  const bool keep = us && a == 'Q' && kvQuarantineCopyFailed;
  if (keep) {
    kvCopy(msg, ReadErrorString(158), sizeof msg);
    kvCopy(m.actionCode, "UX", sizeof m.actionCode);
  }
  // Cleared before CreateErrorDokument, so that the test in front of notifyOne does not see a
  // value left by an earlier mail.
  kvEventLoggedBefore = 0;
  if (!(rec->LogOnEncryptedBuffer[0] == 'N' && !us)) {
    kvCopy(ErrorMessageBuffer, msg, sizeof ErrorMessageBuffer);
    CreateErrorDokument(ErrFileName, AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, m.hNote, rec, &m.link,
                        m.actionCode, schon_kreiert);
  }
  if (us && !kvEventLoggedBefore) notifyOne(m, msg, ReadErrorString(165), ReadErrorString(5), &m.link);
  if (keep) {
    keepHeld(m);
    return KvStage::Done;
  }
  Debug_log("KonfigFelder->EncryptYNBuffer = %s", rec->EncryptYNBuffer);
  Debug_log("KonfigFelder->MessagesEncryptBuffer = %s", rec->MessagesEncryptBuffer);
  // A held mail has left the stage by now, so its subject stays as it came. subj has 1100 bytes
  // while 512 are asked for from the item, which leaves room for the addition.
  if (hasText(rec->EncryptYNBuffer) && hasText(rec->MessagesEncryptBuffer)) {
    char subj[1100] = {0};
    if (kvItemExists(m.hNote, "Subject")) {
      kvItemTextWhole(m.hNote, "Subject", subj, 512);
      appendSpaced(subj, sizeof subj, rec->MessagesEncryptBuffer);
    } else {
      kvCopy(subj, rec->MessagesEncryptBuffer, sizeof subj);
    }
    kvCopy(m.subject, subj, sizeof m.subject);
    writeSubject(m, subj);
  }
  Debug_log("Encrypted document");
  // 'P', an unknown letter and a switched-off setting all end in release.
  if (us && (a == 'D' || a == 'Q'))
    kvDeleteMail(m);
  else
    kvReleaseMail(m);
  return KvStage::Done;
}

// Stage 7: a mail whose structure could not be walked.
KvStage kvStageUnscannable(KvMail& m) {
  KonfigFelder* rec = m.rec;
  ErrFileName[0] = 0;
  char msg[512] = {0};
  bool us = rec->USOtherYNBuffer[0] == 'Y';
  char a = rec->USActionOtherBuffer[0];
  // When the setting is off, no copy, event or notification is made here and the mail is simply
  // released.
  if (us) {
    if (a == 'Q') {
      if (!schon_kreiert) {
        Debug_log("CopyVirusToErrorLog");
        TheNoteID = m.noteId;
        kvCopy(m.blockCode, "CB", sizeof m.blockCode);
        CopyVirusToErrorLog(m.hDb, TheNoteID, AbsenderBuffer, m.hNote, rec);
        schon_kreiert = 1;
      }
      setze_felder(1, rec, 1, m.blockCode);
    }
    int num = a == 'P' ? 152 : a == 'D' ? 153 : a == 'Q' ? 154 : 0;
    if (num) kvCopy(msg, ReadErrorString(num), sizeof msg);
    kvCopy(m.actionCode, a == 'P' ? "UP" : a == 'D' ? "UD" : a == 'Q' ? "UQ" : "", sizeof m.actionCode);
    const bool keep = a == 'Q' && kvQuarantineCopyFailed;
    if (keep) {
      kvCopy(msg, ReadErrorString(158), sizeof msg);
      kvCopy(m.actionCode, "UX", sizeof m.actionCode);
    }
    kvCopy(ErrorMessageBuffer, msg, sizeof ErrorMessageBuffer);
    CreateErrorDokument(ErrFileName, AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, m.hNote, rec, &m.link,
                        m.actionCode, schon_kreiert);
    if (!kvEventLoggedBefore) notifyOne(m, msg, ReadErrorString(165), ReadErrorString(150), nullptr);
    if (keep) {
      keepHeld(m);
      return KvStage::Done;
    }
  }
  Debug_log("Error in MainLoop or Struct; therefore unscanable file handling.");
  if (us && (a == 'D' || a == 'Q'))
    kvDeleteMail(m);
  else
    kvReleaseMail(m);
  return KvStage::Done;
}

// Stage 9: the subject additions and the scanned mark.
KvStage kvStageSubject(KvMail& m) {
  KonfigFelder* rec = m.rec;
  BOOL isSigned = FALSE, isSealed = FALSE;
  NSFNoteIsSignedOrSealed(m.hNote, &isSigned, &isSealed);
  m.signedFlag = isSigned ? 1 : 0;
  bool haveSubject = true;
  // Later steps rewrite Subject, so a missing one is created empty first. Only when that fails are
  // the composing and marking skipped.
  if (!kvItemExists(m.hNote, "Subject") && NSFItemSetText(m.hNote, "Subject", "", 0) != NOERROR) haveSubject = false;
  Debug_log("check Subject");
  char composed[1100] = {0};
  if (haveSubject) {
    Debug_log("Subject found");
    kvItemTextWhole(m.hNote, "Subject", m.subject, 512);
    kvCopy(composed, m.subject, sizeof composed);
    if (m.found == 1 || (m.found == 0 && m.oleResult == 2)) {
      // With found at 0 the only way in is oleResult 2, which is handled as stripped macros: kind
      // becomes 1 whatever notifyKind says.
      int kind = m.found == 0 ? 1 : m.notifyKind;
      const char* add = nullptr;
      if (kind == 1) {
        Debug_log("Notification: Macro Strip");
        if (rec->MacroStripYN > 0 && hasText(rec->MessagesMacroStripBuffer)) add = rec->MessagesMacroStripBuffer;
      } else if (kind == 2 || kind == 5) {
        Debug_log(kind == 2 ? "Notification: Macro File Type Blockig" : "Notification: Unscanned");
        if (rec->AttachRecipientSubject > 0 && hasText(rec->AttachBlockMessageBuffer))
          add = rec->AttachBlockMessageBuffer;
      } else if (kind == 4) {
        Debug_log("Notification: Found Virus");
        if (hasText(rec->RecipientSubjectBuffer)) add = rec->RecipientSubjectBuffer;
      } else {
        // This case has message 114 to fall back on; for kinds 1, 2, 4 and 5 a missing text leaves
        // the subject without an addition.
        Debug_log("Default Notification");
        add = hasText(rec->RecipientSubjectBuffer) ? rec->RecipientSubjectBuffer : ReadErrorString(114);
      }
      if (add) appendSpaced(composed, sizeof composed, add);
    }
    kvCopy(TempHelpBuffer, composed, sizeof TempHelpBuffer);
    // A mail sealed twice over is left exactly as it came.
    BLOCKID item{}, value{};
    WORD type = 0;
    DWORD len = 0;
    // Both calls must succeed, so it takes a second $SealData item to release the mail here; with
    // just one, the second call fails and the mail goes on to the marking below.
    if (!isSigned && NSFItemInfo(m.hNote, "$SealData", 9, &item, &type, &value, &len) == NOERROR &&
        NSFItemInfoNext(m.hNote, item, "$SealData", 9, &item, &type, &value, &len) == NOERROR) {
      const char* t = ReadErrorString(rec->TaskKind + 12);
      Log_Message_InfoVerbose(t, rec);
      Debug_log("%s", t);
      kvReleaseMail(m);
      return KvStage::Done;
    }
    Debug_log("Check for (not Signed) or Virus");
    // A signed mail gets no scanned item, and its subject is rewritten only for a finding.
    if (isSigned) {
      if (m.found == 1) writeSubject(m, TempHelpBuffer);
    } else {
      Debug_log("not Signed");
      // A mail that already carries the mark is not marked again and does not get the not-infected
      // text; only a finding still changes its subject.
      if (kvItemExists(m.hNote, "scanned")) {
        if (m.found != 0) writeSubject(m, TempHelpBuffer);
      } else {
        Debug_log("no scanned field");
        // ITEM_SUMMARY puts the mark into the note's summary data, where views can read it.
        STATUS s = NSFItemAppend(m.hNote, ITEM_SUMMARY, "scanned", 7, TYPE_TEXT, "scanned", 7);
        if (s != NOERROR) {
          char t[256];
          kvErrorText(s, t, sizeof t);
          char line[600];
          std::snprintf(line, sizeof line, "%s %s", t, m.pathLmbcs);
          Log_Message_Allways(line);
        }
        if (m.found == 1 || (m.found == 0 && m.oleResult == 2)) {
          writeSubject(m, TempHelpBuffer);
        } else if (rec->MessagesYNBuffer[0] == '1' && hasText(rec->MessagesNotInfectedBuffer) && m.skip == 0 &&
                   (!kvItemExists(m.hNote, "$OLEOBJINFO") || hasText(rec->OleScanBuffer)) &&
                   !std::strstr(TempHelpBuffer, rec->MessagesNotInfectedBuffer)) {
          // The strstr test above keeps the text from being added twice, for example to a reply
          // whose subject already contains it. It is joined directly, without the space that
          // appendSpaced puts in.
          Debug_log("addsubject = TRUE");
          kvAppend(TempHelpBuffer, rec->MessagesNotInfectedBuffer, sizeof TempHelpBuffer);
          writeSubject(m, TempHelpBuffer);
        }
      }
    }
  }
  Debug_log_one_lmbstring("SubjectBuffer 5 = ", m.subject);
  if (!isSigned) {
    Debug_log("SubjectBuffer 6");
    // For an unsigned mail the mark is still missing here only if Subject could not be created or
    // the append above failed. After a successful append nothing is written.
    if (!kvItemExists(m.hNote, "scanned")) {
      Debug_log("adding Subject");
      writeSubject(m, m.subject);
    }
  }
  return KvStage::Continue;
}
