// Scanning of a mail kept as a MIME (or uuencode/BinHex) text file: every part
// is extracted, judged by the filter rules, opened again as a mail of its own,
// scanned, acted on, and the mail is written anew with the replaced parts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvmailsvc.h"
#include "kvmime.h"
#include "kvmimescan.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvrules.h"
#include "kvruntime.h"
#include "kvstats.h"
#include "kvtext.h"

namespace {


bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

uint32_t fileSize(const char* p) {
  struct stat st;
  return ::stat(p, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
}

// The mail's table of findings gets the entry of the finding just counted.
void tableEntry(const char* name, const char* virusNames, const char* action, const char* code) {
  int idx = viruscount + virus_in_OLE - 1;
  if (idx < 0 || idx >= KV_FOUND_ITEMS) return;
  FoundItem& f = Fn_Vn_A[idx];
  kvCopyWhole(f.fileName, name, sizeof f.fileName);
  kvCopy(f.virusNames, virusNames, sizeof f.virusNames);
  kvToNative(virusNames, f.virusNamesNative, sizeof f.virusNamesNative);
  kvCopy(f.actionText, action, sizeof f.actionText);
  kvCopy(f.code, code, sizeof f.code);
}

VirusArrEntry* textRecord(const char* text) {
  auto* e = static_cast<VirusArrEntry*>(Alloc_VirusArr(nullptr, 0));
  if (e) {
    kvCopy(e->name, text, sizeof e->name);
    kvToNative(e->name, e->nativeName, sizeof e->nativeName);
  }
  return e;
}

void quarantineCopy(NOTEHANDLE hNote, KonfigFelder* rec, char* blockCode) {
  DBHANDLE hDb = 0;
  NSFNoteGetInfo(hNote, _NOTE_DB, &hDb);
  CopyVirusToErrorLog(hDb, TheNoteID, AbsenderBuffer, hNote, rec);
  schon_kreiert = 1;
  if (blockCode && !blockCode[0]) kvCopy(blockCode, "CB", 4);
  setze_felder(viruscount + virus_in_OLE, rec, 1, blockCode ? blockCode : "CB");
}

struct Call {
  NOTEHANDLE hNote;
  KonfigFelder* rec;
  EventLinkRecord* link;
  int32_t* filterResult;
  char* blockCode;
  std::string picture;
  KV_MAILFILE* h;
  bool changed = false;
};

// Part replaced by a file of the scan ("_n" copy, the part's own form kept).
bool replaceByFile(Call& c, int n, const std::string& file) {
  std::string moved = file + "_n";
  if (std::rename(file.c_str(), moved.c_str()) != 0) return false;
  int ok = KV_bReplace(c.h, 0, n, moved.c_str());
  unlink(moved.c_str());
  if (ok) c.changed = true;
  return ok != 0;
}

// Part replaced by the warning picture; false when it stays as it is.
bool replaceByPicture(Call& c, int n) {
  if (!KV_bReplace(c.h, 1, n, c.picture.c_str())) return false;
  c.changed = true;
  return true;
}

void blockedPart(Call& c, int n, const char* name, int message) {
  KonfigFelder* rec = c.rec;
  viruscount++;
  if (blockcopycreate(*c.filterResult, rec) && !schon_kreiert) {
    DBHANDLE hDb = 0;
    NSFNoteGetInfo(c.hNote, _NOTE_DB, &hDb);
    CopyVirusToErrorLog(hDb, TheNoteID, AbsenderBuffer, c.hNote, rec);
    schon_kreiert = 1;
    if (c.blockCode && !c.blockCode[0]) kvCopy(c.blockCode, "AB", 4);
    setze_felder(viruscount + virus_in_OLE, rec, 1, c.blockCode ? c.blockCode : "AB");
  }
  const char* letters = "FF";
  if (!replaceByPicture(c, n)) {
    // The part stays in the mail: the mail goes no further.
    *c.filterResult = -1;
    message = 98;
    letters = "BB";
  }
  char text[170];
  kvCopy(text, ReadErrorString(message), sizeof text);
  kvCopy(ErrorMessageBuffer, text, sizeof ErrorMessageBuffer);
  rec->FoundCount++;
  c.changed = true;
  tableEntry(name, ReadErrorString(50), text, letters);
  CreateErrorDokument(name, AbsenderBuffer, LMBCSRecipientsBuffer, text, c.hNote, rec, c.link, letters, schon_kreiert);
  free_virus_info(virInfo);
  virInfo = nullptr;
}

// A rewritten part that cannot be put back blocks the mail, told as such.
void notReplaced(Call& c, const char* name) {
  KonfigFelder* rec = c.rec;
  viruscount++;
  *c.filterResult = -1;
  kvCopy(ErrorMessageBuffer, ReadErrorString(98), sizeof ErrorMessageBuffer);
  rec->FoundCount++;
  tableEntry(name, ReadErrorString(50), ErrorMessageBuffer, "BB");
  CreateErrorDokument(name, AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, c.hNote, rec, c.link, "BB",
                      schon_kreiert);
}

// An engine result group met on a part; true when it took an action.
bool returnGroup(Call& c, int n, const char* name, int code, bool fromScan) {
  KonfigFelder* rec = c.rec;
  char action = kivoActionOnQoreReturn(code, rec);
  if (!action) return false;
  viruscount++;
  if (action == 'Q' && !IsOnlyStripVirus(&virInfo, rec) && !schon_kreiert) quarantineCopy(c.hNote, rec, c.blockCode);
  int message = 152;
  const char* letters = "UP";
  if (action == 'D' || action == 'Q') {
    message = action == 'D' ? 153 : 154;
    letters = action == 'D' ? "UD" : "UQ";
    if (!replaceByPicture(c, n)) {
      // The part stays in the mail unscanned: the mail goes no further.
      *c.filterResult = -1;
      message = 98;
      letters = "BB";
    }
  }
  if (fromScan) {
    free_virus_info(virInfo);
    virInfo = nullptr;
    virInfo = textRecord(ReadErrorString(151));
  }
  kvCopy(ErrorMessageBuffer, ReadErrorString(message), sizeof ErrorMessageBuffer);
  rec->FoundCount++;
  rec->GroupCount++;
  c.changed = true;
  tableEntry(name, virInfo ? virInfo->name : ReadErrorString(150), ErrorMessageBuffer, letters);
  CreateErrorDokument(name, AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, c.hNote, rec, c.link, letters,
                      schon_kreiert);
  free_virus_info(virInfo);
  virInfo = nullptr;
  return true;
}

// Returns true when the whole mail is to be blocked (the loop ends).
bool infectedPart(Call& c, int n, const char* name, const std::string& file, bool isBody, int32_t attachFlag,
                  WORD* picture, int32_t type) {
  KonfigFelder* rec = c.rec;
  bool onlyStrip = IsOnlyStripVirus(&virInfo, rec) != 0;
  if (!onlyStrip) kvTallyInfected();
  const bool stripFound = kvHasStripFinding(virInfo, rec);
  if (!schon_kreiert && !onlyStrip && rec->ActionOnInfectedFileBuffer[0] == 'K')
    quarantineCopy(c.hNote, rec, c.blockCode);
  int message = 101;
  bool cleanedText = false;  // ErrorMessageBuffer already holds the "cleaned" text
  bool kept = false;         // the part was to be replaced, by the picture or its cleaned file, and is not
  char letters[3] = {rec->ActionOnVirusBuffer[0], rec->ActionOnVirusBuffer[0], 0};
  char action = rec->ActionOnVirusBuffer[0];
  if (isBody || (attachFlag == 0 && picture && *picture == 0)) {
    if (action != 'P') {
      // The whole mail goes: the code says so, as the text does.
      *c.filterResult = -1;
      kvCopy(letters, "BB", sizeof letters);
      message = 98;
    }
  } else {
    if (!IsOfficeDocument(type)) action = GetActionForActiveAction(virInfo, rec->Engine.hQR, rec, action);
    switch (action) {
      case 'B':
        *c.filterResult = -1;
        kvCopy(letters, "BB", sizeof letters);
        message = 98;
        break;
      case 'D':
        kept = !replaceByPicture(c, n);
        if (!kept) KIVO_Stats_Add_deleteded_file();
        kvCopy(letters, "DD", sizeof letters);
        message = 102;
        break;
      case 'Q':
        // The original goes to the quarantine before its part is replaced.
        if (!schon_kreiert && !onlyStrip) quarantineCopy(c.hNote, rec, c.blockCode);
        kept = !replaceByPicture(c, n);
        if (!kept) KIVO_Stats_Add_quarantined_file();
        kvCopy(letters, "QQ", sizeof letters);
        message = 103;
        break;
      case 'A': {
        if (CleanInfectedFile(file.c_str(), AttachmentNameBuffer, nullptr, rec, &virInfo, 1) == 0) {
          if (!replaceByFile(c, n, file)) {
            kept = true;
            break;
          }
          if (stripFound) kvTallyMacrosRemoved();
          if (rec->MailNotInfectedBuffer[0]) {
            kvCopy(ErrorMessageBuffer, ReadErrorString(rec->TaskKind + 10), sizeof ErrorMessageBuffer);
            cleanedText = true;
          }
          message = 104;
        } else {
          char second = rec->ActionOnNonCleanBuffer[0];
          letters[1] = second;
          KIVO_Stats_Add_uncleaned_file();
          switch (second) {
            case 'B':
              *c.filterResult = -1;
              message = 99;
              break;
            case 'D':
              kept = !replaceByPicture(c, n);
              if (!kept) KIVO_Stats_Add_deleteded_file();
              message = 105;
              break;
            case 'Q':
              if (!schon_kreiert && !onlyStrip) quarantineCopy(c.hNote, rec, c.blockCode);
              kept = !replaceByPicture(c, n);
              if (!kept) KIVO_Stats_Add_quarantined_file();
              message = 106;
              break;
            default:
              message = 100;
              break;
          }
        }
        break;
      }
      default:
        break;
    }
    if (kept) {
      // The infected original is still the part: the mail goes no further.
      *c.filterResult = -1;
      kvCopy(letters, "BB", sizeof letters);
      message = 98;
    }
  }
  c.changed = true;
  if (!cleanedText) kvCopy(ErrorMessageBuffer, ReadErrorString(message), sizeof ErrorMessageBuffer);
  VirusNameBuffer[0] = 0;
  for (VirusArrEntry* e = virInfo; e; e = e->next) {
    char vn[sizeof e->name + 1] = {0};
    std::memcpy(vn, e->name, sizeof e->name);
    if (!*vn) continue;
    if (std::strlen(VirusNameBuffer) + std::strlen(vn) + 2 >= 8190) break;
    if (VirusNameBuffer[0]) std::strcat(VirusNameBuffer, "  ");
    std::strcat(VirusNameBuffer, vn);
  }
  if (!onlyStrip) {
    Log_Message_Virusinfo(ReadErrorString(1007), rec);
    Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 7), rec);
    Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 8), rec);
    Log_Message_Virusinfo(ReadErrorString(1007), rec);
    CreateErrorDokument(name, AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, c.hNote, rec, c.link, letters,
                        schon_kreiert);
  }
  tableEntry(name, VirusNameBuffer, ErrorMessageBuffer, letters);
  free_virus_info(virInfo);
  virInfo = nullptr;
  return *c.filterResult == -1;
}

}  // namespace

extern "C" int32_t MimeScanner(NOTEHANDLE hNote, const char* path, int32_t* found, KonfigFelder* rec,
                               EventLinkRecord* link, int32_t* counter, int32_t* engineResult, WORD* picture,
                               int32_t* filterResult, int32_t* stop, char* blockCode, char* ruleActionCode,
                               int32_t attachmentFlag, WORD* filterAction, int32_t engineArg, int32_t depth) {
  *engineResult = 0;
  *filterResult = 0;
  Call c{hNote, rec, link, filterResult, blockCode, {}, nullptr};
  char dataDir[MAXPATH];
  kvDataDirectory(dataDir, sizeof dataDir);
  char dataNat[MAXPATH * 2];
  kvToNative(dataDir, dataNat, sizeof dataNat);
  c.picture = std::string(dataNat) + (picture && *picture ? "/warning2.bmp" : "/warning.bmp");
  if (!fileExists(c.picture)) {
    FILE* f = std::fopen(c.picture.c_str(), "wb");
    if (f) {
      std::fwrite("BM", 1, 2, f);
      std::fclose(f);
    }
  }
  int mode = KV_IS_SMTPMail(path, nullptr, 0);
  if (mode == 0) {
    if (depth == 0 && found) *found = 0;
    return 20;
  }
  if (depth >= 1) {
    long max = OSGetEnvironmentLong("KIVO_MIME_MAX_RECURSION");
    if (max == 0) max = 50;
    if (depth > max) {
      *engineResult = -5;
      return 20;
    }
  }
  c.h = KV_bOpen(path, mode);
  if (!c.h) {
    if (depth == 0 && found) *found = 0;
    return 0;
  }
  int count = KV_nCountAttachments(c.h);
  Debug_log("Mime Scannner Number of attachments= %d", count);
  if (rec->USEncryptedYNBuffer[0] == 'Y' && KV_IsEncrypted(c.h)) {
    KV_bClose(c.h);
    *stop = 3;
    return 0;
  }
  // A single-part mail is left to the scan of the note's own parts; inside an
  // attached mail nothing else would decode its part, so it is walked here.
  if (KV_IsMalformed(c.h) && depth == 0) {
    KV_bClose(c.h);
    if (depth == 0 && found) *found = 0;
    return 20;
  }
  std::vector<std::string> partFiles;
  for (int n = 0; n < count; ++n) {
    KvFileScope counted;
    char partPath[8192];
    MyBildeNativeDateiNamen(rec->TempDirBuffer, *counter + 2, partPath);
    partFiles.push_back(partPath);
    (*counter)++;
    char charset[64] = "";
    bool extracted = KV_bExtract(c.h, n, partPath, charset) != 0;
    bool isBody = KV_IsBody(c.h, n) != 0;
    int32_t kind = isBody ? 1 : 2;
    char lmb[12288] = "", nat[4096] = "";
    KV_GetFileName(c.h, n, lmb, nat);
    if (!lmb[0]) {
      kvCopy(lmb, ReadErrorString(162), sizeof lmb);
      kvToNative(lmb, nat, sizeof nat);
    }
    kvCopy(AttachmentNameBuffer, nat, sizeof AttachmentNameBuffer);
    if (!extracted) {
      // A part that cannot be had whole is unscannable: never passed as scanned.
      Debug_log("Mime Scanner Error in Extract FileName");
      *engineResult = KIVO_GROUP_OTHER;
      returnGroup(c, n, lmb, KIVO_GROUP_OTHER, true);
      // A block stands: the scan of a later part would clear it.
      if (*filterResult == -1) break;
      continue;
    }
    FilterRuleTarget target{partPath, 1, 0, lmb, charset};
    auto rules = [&](int message) -> int {
      *filterAction = 0;
      int32_t r = FilterRuleAnalyseMatches(hNote, kind, &target, filterAction, rec, blockCode, ruleActionCode);
      if (r) {
        *filterResult = r;
        if (r < 0) Debug_log("Mime Scanner Error in FilterRuleAnalyseMatches");
      }
      if (*filterAction == 1) {
        *stop = 1;
        return 1;
      }
      if (*filterAction == 2) {
        blockedPart(c, n, lmb, message);
        // A part that stays in the mail blocks it: a later part's scan would clear that.
        return *filterResult == -1 ? 1 : 2;
      }
      return 0;
    };
    int fr = rules(97);
    if (fr == 1) break;
    if (fr == 2) continue;

    int32_t innerEngine = 0;
    int32_t inner = MimeScanner(hNote, partPath, found, rec, link, counter, &innerEngine, picture, filterResult, stop,
                                blockCode, ruleActionCode, attachmentFlag, filterAction, engineArg, depth + 1);
    bool partial = KV_IsPartial(c.h) != 0;
    if (partial) innerEngine = kivoHandleQoreReturn(-998, innerEngine);
    if (innerEngine) *engineResult = innerEngine;
    if (innerEngine && (inner == 20 || partial) && returnGroup(c, n, lmb, innerEngine, false)) {
      if (*filterResult == -1) break;
      continue;
    }
    if (*filterResult || *stop) break;
    // What did decode of a broken block may read as a mail of its own: that
    // nothing was found in it does not make the file clean either.
    if (inner == 1 && !KV_IsDecodedWhole(c.h, n)) {
      Debug_log("Mime Scanner: part %d was not decoded whole", n);
      *engineResult = KIVO_GROUP_OTHER;
      if (returnGroup(c, n, lmb, KIVO_GROUP_OTHER, true)) {
        if (*filterResult == -1) break;
        continue;
      }
    }
    if (inner == 20) {
      fr = rules(98);
      if (fr == 1) break;
      if (fr == 2) continue;
    }
    int findings = 0;
    int32_t type = 0, subtype = 0;
    std::string infectedFile = partPath;
    if ((inner == 20 || inner == 0) && (!isBody || rec->MailBodyScan > 0)) {
      Debug_log("Mime Scanner Call Scanfile_intern with file: %s", partPath);
      if (bSkipByFileToSkip(lmb, rec)) {
        *engineResult = 1;
      } else {
        int code = 0;
        if (!isBody) kvTallyFileScanned(fileSize(partPath));
        findings = Scanfile_intern(partPath, &virInfo, rec, &code, &type, &subtype, engineArg);
        // The other fork of a BinHex part is a file of its own; an action takes the whole part.
        const char* fork = KV_GetOtherFork(c.h, n);
        if (!code && findings == 0 && fork) {
          free_virus_info(virInfo);
          virInfo = nullptr;
          findings = Scanfile_intern(fork, &virInfo, rec, &code, &type, &subtype, engineArg);
          infectedFile = fork;
        }
        // A virus found is acted on as a virus, unless the group of what could not
        // be scanned beside it takes the part out where the virus action would not.
        if (code && (findings <= 0 || kivoGroupOutranksVirus(code, rec))) {
          *engineResult = code;
          if (returnGroup(c, n, lmb, code, true)) {
            if (*filterResult == -1) break;
            continue;
          }
        } else {
          Debug_log("ScanResult = %d", findings);
          // A broken block gave only part of its file: nothing found in that part
          // does not make the file clean.
          if (findings == 0 && !KV_IsDecodedWhole(c.h, n)) {
            Debug_log("Mime Scanner: part %d was not decoded whole", n);
            *engineResult = KIVO_GROUP_OTHER;
            if (returnGroup(c, n, lmb, KIVO_GROUP_OTHER, true)) {
              if (*filterResult == -1) break;
              continue;
            }
          }
        }
      }
    }
    if (inner == 2 && !replaceByFile(c, n, partPath)) {
      // The rewritten part cannot take the place of the original.
      notReplaced(c, lmb);
      break;
    }
    if (findings > 0) {
      viruscount++;
      if (infectedPart(c, n, lmb, infectedFile, isBody, attachmentFlag, picture, type)) break;
    } else {
      free_virus_info(virInfo);
      virInfo = nullptr;
    }
  }
  if (viruscount != 0) {
    char newPath[8192];
    MyBildeNativeDateiNamen(rec->TempDirBuffer, *counter + 2, newPath);
    if (KV_bAssemble(c.h, newPath)) {
      unlink(path);
      if (std::rename(newPath, path) == 0 && found) *found = 1;
    } else {
      unlink(newPath);
      // The mail file still holds the parts that were to be replaced: the
      // mail cannot go on as it is, the whole of it is blocked.
      if (c.changed) {
        Debug_log("Mime Scanner: the mail could not be written anew");
        *stop = 2;
      }
    }
  } else if (depth == 0 && found) {
    *found = 0;
  }
  KV_bClose(c.h);
  for (const std::string& f : partFiles) {
    unlink(f.c_str());
    (*counter)--;
  }
  if (count == 0) return 0;
  if (c.changed && *filterResult == 0 && *stop == 0) return 2;
  return 1;
}
