// Rich-text services: document links, the memos the tasks send, and files
// attached to notes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvmime.h"
#include "kvmsg.h"
#include "kvtext.h"
#include "notesapi.h"

namespace {

// Creates document links, composes and sends memos, and attaches files to notes. The two
// SendWarningMessage functions split a list of names and pass it to sendToNames, which completes
// the text and calls SendMail. SendMail opens a mailbox, gets a message from the stored template
// through MailCreateRTFMessage or a plain one, fills in its items, may add a link with
// CreateDoclink, and then stores or transfers it. kivo_NSFNoteAttachFile and
// kivo_Attach_Warning_BMP both end in attach, which encodes the file first when asked to.
UNID unidOf(const ORIGINATORID& oid) {
  UNID u;
  std::memcpy(&u, &oid, sizeof u);  // File and Note, the first 16 bytes
  return u;
}

// Search callback whose ctx is the UNID to fill. Each hit overwrites the one before, so the last
// view found stays; without a hit the UNID keeps its zeros. The comparison is exact, so a view
// whose class carries further bits is passed over.
STATUS LNPUBLIC srchproc(void* ctx, SEARCH_MATCH* match, void*) {
  SEARCH_MATCH m;
  // Copied to a local structure, so the fields are read from properly aligned memory.
  std::memcpy(&m, match, sizeof m);
  if ((m.SERetFlags & SE_FMATCH) && m.NoteClass == NOTE_CLASS_VIEW) *static_cast<UNID*>(ctx) = unidOf(m.OriginatorID);
  return NOERROR;
}

// The result is cut to what fits in 512 bytes, so this is for short constants such as names and
// formulas.
std::string lmb(const char* native) {
  char out[512];
  kvToLmbcs(native, out, sizeof out);
  return out;
}

}  // namespace

// A document link consists of three IDs: the replica ID of the database, the UNID of a view and
// the UNID of the document. They are all collected while the database is open; after that the link
// is written to itemName of hNote. Saving hNote is left to the caller.
STATUS CreateDoclink(NOTEHANDLE hNote, const char* dbPath, const char* viewName, NOTEID noteId, const char* itemName,
                     const char* comment) {
  char view[130] = "", nat[256] = "";
  // nat serves the log lines only; the database is opened with dbPath as it was passed.
  kvToNative(dbPath ? dbPath : "", nat, sizeof nat);
  Debug_log("CreateDoclink = %s", nat);
  if (viewName) kvToLmbcs(viewName, view, sizeof view);
  DBHANDLE hDb = 0;
  STATUS s = NSFDbOpen(dbPath ? dbPath : "", &hDb);
  if (s != NOERROR) {
    Debug_log("Could not open: %s", nat);
    return s;
  }
  Debug_log("database opened= %s", nat);
  DBREPLICAINFO ri{};
  if ((s = NSFDbReplicaInfoGet(hDb, &ri)) != NOERROR) {
    NSFDbClose(hDb);
    Debug_log("Could not get Replicainfo for: %s", nat);
    return s;
  }
  ORIGINATORID target{};
  if ((s = NSFDbGetNoteInfo(hDb, noteId, &target, nullptr, nullptr)) != NOERROR) {
    Debug_log("Could not get noteinfo for document in: %s", nat);
    NSFDbClose(hDb);
    return s;
  }
  UNID viewUnid{};
  if (viewName) {
    Debug_log("viewto = %s", viewName);
    NOTEID vid = 0;
    // A named view must exist: if it is not found, no link is made and the status is returned.
    if ((s = NIFFindDesignNote(hDb, view, NOTE_CLASS_VIEW, &vid)) != NOERROR) {
      Debug_log("Could not find Designnote for %s", viewName);
      NSFDbClose(hDb);
      return s;
    }
    NOTEHANDLE hView = 0;
    if ((s = NSFNoteOpen(hDb, vid, 0, &hView)) != NOERROR) {
      Debug_log("Could not Open Designnote");
      NSFDbClose(hDb);
      return s;
    }
    Debug_log("designdoc open");
    ORIGINATORID voi{};
    NSFNoteGetInfo(hView, _NOTE_OID, &voi);
    Debug_log("got info");
    NSFNoteClose(hView);
    Debug_log("designdoc closed");
    viewUnid = unidOf(voi);
  } else {
    Debug_log("No viewto");
    // Without a name any view will do, so the search runs over all view notes and srchproc keeps
    // the last one.
    if ((s = NSFSearch(hDb, 0, nullptr, 0, NOTE_CLASS_VIEW, nullptr, srchproc, &viewUnid, nullptr)) != NOERROR) {
      NSFDbClose(hDb);
      return s;
    }
  }
  // The IDs are already copied, so a failing close is logged and the link is still made.
  if (NSFDbClose(hDb) != NOERROR) Debug_log("Problem closing source db");
  DHANDLE hCt = 0;
  if ((s = CompoundTextCreate(hNote, itemName, &hCt)) != NOERROR) {
    Debug_log("Error CompoundTextCreate");
    return s;
  }
  DBID replica = ri.ID;
  // The context has to be closed whatever happens here, so a failure is logged and the function
  // goes on to the close.
  if (CompoundTextAddDocLink(hCt, replica, viewUnid, unidOf(target), comment ? comment : "", 0) != NOERROR)
    Debug_log("Error CompoundTextAddDocLink");
  s = CompoundTextClose(hCt, nullptr, nullptr, nullptr, 0);
  if (s != NOERROR) Debug_log("Error CompoundTextClose ");
  return s;
}

// ------------------------------------------------------------------ mail sending

namespace {

// Owns the memory of a Notes text list until a message takes it over. The destructor frees the
// list on each early return, unless owned has been cleared.
struct TextList {
  DHANDLE h = 0;
  WORD size = 0;
  bool owned = true;
  ~TextList() {
    if (h && owned) OSMemFree(h);
  }
  STATUS build(char** entries, int32_t count) {
    void* p = nullptr;
    // TRUE asks for a list with the data type in front. ListAddEntry must be given the same value,
    // or it would look for the entries at the wrong offset.
    STATUS s = ListAllocate(0, 0, TRUE, &h, &p, &size);
    if (s != NOERROR) return s;
    // ListAddEntry works on the handle and may have to enlarge the object, so it must not stay
    // locked.
    OSUnlockObject(h);
    for (int32_t i = 0; entries && i < count; ++i) {
      if (!entries[i]) continue;
      s = ListAddEntry(h, TRUE, &size, static_cast<WORD>(i), entries[i], static_cast<WORD>(std::strlen(entries[i])));
      if (s != NOERROR) return s;
    }
    return NOERROR;
  }
};

// Search callback: the last matching document becomes the template and is remembered in rec.
STATUS LNPUBLIC rtfsearch(void* ctx, SEARCH_MATCH* match, void*) {
  SEARCH_MATCH m;
  std::memcpy(&m, match, sizeof m);
  if (m.SERetFlags & SE_FMATCH) static_cast<KonfigFelder*>(ctx)->RichTextTemplateID = m.ID.NoteID;
  return NOERROR;
}

}  // namespace

// Copies the template note from kvconf.nsf into the open mail file and opens that copy. On success
// the caller has to close *rethMsg; retNoteId may be null.
STATUS MailCreateRTFMessage(DBHANDLE hMailFile, NOTEHANDLE* rethMsg, KonfigFelder* rec, NOTEID* retNoteId) {
  if (!rec || !rethMsg) return ERR_BAD_PARAM;
  char conf[40];
  kvToLmbcs("kvconf.nsf", conf, sizeof conf);
  DBHANDLE hConf = 0;
  STATUS s = NSFDbOpen(conf, &hConf);
  if (s != NOERROR) return ERR(s);
  // The ID stays in rec, so the search runs only until a template has been found once; later memos
  // go straight to the copy.
  if (rec->RichTextTemplateID == 0) {
    std::string f = lmb("Form=\"RichTextNotification\"");
    FORMULAHANDLE hF = 0;
    WORD flen = 0;
    STATUS ce = 0;
    WORD l = 0, c = 0, o = 0, ol = 0;
    s = NSFFormulaCompile(nullptr, 0, f.c_str(), static_cast<WORD>(f.size()), &hF, &flen, &ce, &l, &c, &o, &ol);
    if (s == NOERROR) {
      s = NSFSearch(hConf, hF, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, rtfsearch, rec, nullptr);
      // The compiled formula is freed here whether or not the search succeeded.
      OSMemFree(hF);
    }
    if (s != NOERROR) {
      NSFDbClose(hConf);
      return ERR(s);
    }
  }
  // A search without a hit is no Notes error, so it is tested separately. SendMail answers the 263
  // with a plain message.
  if (rec->RichTextTemplateID == 0) {
    NSFDbClose(hConf);
    return 263;
  }
  NOTEID newId = 0;
  s = NSFDbCopyNote(hConf, nullptr, nullptr, rec->RichTextTemplateID, hMailFile, nullptr, nullptr, &newId, 0);
  if (s != NOERROR) {
    NSFDbClose(hConf);
    return ERR(s);
  }
  NOTEHANDLE hT = 0;
  if (NSFNoteOpen(hConf, rec->RichTextTemplateID, 0, &hT) == NOERROR) NSFNoteClose(hT);
  NSFDbClose(hConf);
  if (retNoteId) *retNoteId = newId;
  return NSFNoteOpen(hMailFile, newId, 0, rethMsg);
}

// Returns NOERROR once the memo is handed over. Up to the creation of the message, errors close
// only what is open by then; afterwards the message and the file are both closed. The text lists
// free themselves.
STATUS SendMail(SendMailRecipients* to, const char* body, WORD bodyLength, const char* subjectArg, KonfigFelder* rec,
                EventLinkRecord* link) {
  // At least one recipient is required, while an empty SendTo merely gives an empty list.
  if (!to || !to->recipients || to->recipientCount <= 0 || !rec) return 65535;
  TextList recips, sendTo, copyTo, bcc;
  STATUS s;
  if ((s = recips.build(to->recipients, to->recipientCount)) != NOERROR) {
    Debug_log("SendMail Exit1(), ListAddEntry failed, pRecipItem");
    return s;
  }
  if ((s = sendTo.build(to->sendTo, to->sendToCount)) != NOERROR) {
    Debug_log("SendMail Exit2(), ListAddEntry failed, pSendToItem");
    return s;
  }
  bool haveCopy = to->copyTo && to->copyToCount > 0, haveBcc = to->blindCopyTo && to->blindCopyToCount > 0;
  if (haveCopy && (s = copyTo.build(to->copyTo, to->copyToCount)) != NOERROR) {
    Debug_log("SendMail Exit3(), ListAddEntry failed, pCopyToItem");
    return s;
  }
  if (haveBcc && (s = bcc.build(to->blindCopyTo, to->blindCopyToCount)) != NOERROR) {
    Debug_log("SendMail Exit4(), ListAddEntry failed, pBlindCopyToItem");
    return s;
  }
  // A server with several router mailboxes numbers them from mail1.box; with a single one the name
  // is mail.box.
  std::string box = lmb(rec->Mail_Number_Of_Mailboxes > 1 ? "mail1.box" : "mail.box");
  char server[MAXUSERNAME + 1] = "", abbr[256] = "", path[MAXPATH * 2] = "";
  SECKFMGetUserName(server);
  WORD al = 0;
  DNAbbreviate(0, nullptr, server, abbr, sizeof abbr - 1, &al);
  abbr[al < sizeof abbr ? al : sizeof abbr - 1] = 0;
  OSPathNetConstruct(nullptr, abbr, box.c_str(), path);
  DBHANDLE hFile = 0;
  bool viaDefault = false;
  s = MailOpenMessageFile(path, &hFile);
  if (s != NOERROR) {
    // Three attempts: the mailbox by its server path, the default message file, then the bare
    // mailbox name. viaDefault is true only if the second one succeeded, and it decides below how
    // the memo is handed over.
    s = MailOpenMessageFile(nullptr, &hFile);
    viaDefault = s == NOERROR;
  }
  if (s != NOERROR) s = MailOpenMessageFile(box.c_str(), &hFile);
  if (s != NOERROR) {
    Debug_log("SendMail() Exit12, Can't open Messagefile");
    return s;
  }
  NOTEHANDLE hMsg = 0;
  std::string subject = subjectArg ? subjectArg : "";
  // The template is used only with the option at '1' and a FoundCount of 0.
  if (rec->UseRTFYNBuffer[0] == '1' && rec->FoundCount == 0) {
    NOTEID nid = 0;
    s = MailCreateRTFMessage(hFile, &hMsg, rec, &nid);
    if (s != NOERROR) {
      Debug_log("SendMail() MailCreateRTFMessage failed with %x", s);
      // A template that cannot be used does not stop the memo; it goes out as a plain message.
      s = MailCreateMessage(hFile, &hMsg);
    } else {
      // The Form of the template has to go because "Memo" is added further down. Its Subject is
      // taken off for the same reason, and replaces the caller's subject unless it is empty.
      NSFItemDelete(hMsg, "Form", 4);
      if (NSFItemIsPresent(hMsg, "Subject", 7)) {
        // Read whole: a cut would drop its end, or half of a character.
        std::string t = kvItemText(hMsg, "Subject");
        NSFItemDelete(hMsg, "Subject", 7);
        if (!t.empty()) subject = t;
      }
    }
  } else {
    s = MailCreateMessage(hFile, &hMsg);
  }
  if (s != NOERROR) {
    MailCloseMessageFile(hFile);
    Debug_log("SendMail() Exit13, Can't open Messagefile");
    return s;
  }
  // For errors after the message was created: the message is closed before the file that holds it,
  // and the status is passed through so that callers can return it directly.
  auto fail = [&](int exitNo, const char* call, STATUS st) {
    Debug_log("SendMail() Exit%d, Can't %s rc= %x", exitNo, call, st);
    MailCloseMessage(hMsg);
    MailCloseMessageFile(hFile);
    return st;
  };
  // If this fails, owned is still true and the destructor frees the list. After success the
  // message frees it, and a second free would damage memory. The other lists follow the same
  // pattern.
  if ((s = MailAddRecipientsItem(hMsg, recips.h, recips.size)) != NOERROR) return fail(14, "MailAddRecipientsItem", s);
  recips.owned = false;  // the message has it now
  if ((s = MailAddHeaderItemByHandle(hMsg, MAIL_SENDTO_ITEM_NUM, sendTo.h, sendTo.size, 0)) != NOERROR)
    return fail(15, "MailAddHeaderItemByHandle SendTo", s);
  sendTo.owned = false;
  if (haveCopy) {
    if ((s = MailAddHeaderItemByHandle(hMsg, MAIL_COPYTO_ITEM_NUM, copyTo.h, copyTo.size, 0)) != NOERROR)
      return fail(16, "MailAddHeaderItemByHandle CopyTo", s);
    copyTo.owned = false;
  }
  if (haveBcc) {
    if ((s = MailAddHeaderItemByHandle(hMsg, MAIL_BLINDCOPYTO_ITEM_NUM, bcc.h, bcc.size, 0)) != NOERROR)
      return fail(17, "MailAddHeaderItemByHandle BlindCopyTo", s);
    bcc.owned = false;
  }
  // One time value serves both date items, so composed and posted date are equal.
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  if ((s = MailAddHeaderItem(hMsg, MAIL_COMPOSEDDATE_ITEM_NUM, reinterpret_cast<const char*>(&now), sizeof now)) !=
      NOERROR)
    return fail(18, "MailAddHeaderItem ComposedDate", s);
  if ((s = MailAddHeaderItem(hMsg, MAIL_POSTEDDATE_ITEM_NUM, reinterpret_cast<const char*>(&now), sizeof now)) !=
      NOERROR)
    return fail(19, "MailAddHeaderItem PostedDate", s);
  // Only logs a failure; the chain of conditions below stops at the first one and does the closing
  // itself.
  auto header = [&](WORD code, const std::string& v, int exitNo) -> STATUS {
    STATUS st = MailAddHeaderItem(hMsg, code, v.c_str(), static_cast<WORD>(v.size()));
    if (st != NOERROR) Debug_log("SendMail() Exit%d, Can't MailAddHeaderItem rc= %x", exitNo, st);
    return st;
  };
  // Without a configured return address the memo comes from the server itself.
  std::string fromValue = rec->ReturnUserAdressBuffer[0] ? std::string(rec->ReturnUserAdressBuffer) : server;
  char domain[MAXUSERNAME] = "";
  MailGetDomainName(domain);
  if ((s = header(MAIL_DELIVERYPRIORITY_ITEM_NUM, lmb("N"), 20)) != NOERROR ||
      (s = header(MAIL_RETURNRECEIPT_ITEM_NUM, lmb("0"), 21)) != NOERROR ||
      (s = header(MAIL_FORM_ITEM_NUM, lmb("Memo"), 22)) != NOERROR ||
      (s = header(MAIL_FROM_ITEM_NUM, fromValue, 23)) != NOERROR ||
      (s = header(MAIL_FROMDOMAIN_ITEM_NUM, domain, 24)) != NOERROR ||
      (s = header(MAIL_SUBJECT_ITEM_NUM, subject, 25)) != NOERROR) {
    MailCloseMessage(hMsg);
    MailCloseMessageFile(hFile);
    return s;
  }
  // body: text item, converted to rich text
  std::string text(body ? body : "", body ? strnlen(body, bodyLength) : 0);
  // The conversion works on the value of an item, so the body passes through a temporary item that
  // is deleted again before the memo is sent.
  if ((s = NSFItemSetText(hMsg, "TempBody", text.c_str(), static_cast<WORD>(text.size()))) != NOERROR)
    return fail(26, "NSFItemSetText TempBody", s);
  BLOCKID bhItem, bhValue;
  WORD type = 0;
  DWORD vlen = 0;
  if ((s = NSFItemInfo(hMsg, "TempBody", 8, &bhItem, &type, &bhValue, &vlen)) != NOERROR)
    return fail(27, "NSFItemInfo TempBody", s);
  DHANDLE hRt = 0;
  DWORD rtLen = 0;
  // A single carriage return anywhere in the body selects both characters as delimiters; otherwise
  // the line feed alone is used.
  const char* delim = text.find('\r') != std::string::npos ? "\r\n" : "\n";
  if ((s = ConvertItemToComposite(bhValue, vlen, 0x0A000001, delim, 8, &hRt, &rtLen)) != NOERROR)
    return fail(28, "ConvertItemToComposite", s);
  const unsigned char* rt = static_cast<const unsigned char*>(OSLockObject(hRt));
  // The converted value may start with its type word, the bytes 01 00. NSFItemAppend gets the type
  // as an argument, so these two bytes would be taken for the start of a record. Of 102 bytes, 100
  // are then appended.
  DWORD skip = (rtLen >= 2 && rt && rt[0] == (TYPE_COMPOSITE & 0xFF) && rt[1] == 0) ? 2 : 0;
  s = NSFItemAppend(hMsg, 0, "Body", 4, TYPE_COMPOSITE, rt ? rt + skip : nullptr, rtLen - skip);
  // Memory and temporary item are released before s is tested, so the error path needs no extra
  // cleanup for them.
  OSUnlockObject(hRt);
  OSMemFree(hRt);
  NSFItemDelete(hMsg, "TempBody", 8);
  if (s != NOERROR) return fail(29, "NSFItemAppend Body", s);
  // Must follow the append above so that the link stands after the text. A memo without its link
  // is still worth sending, so a failure is only logged.
  if (link) {
    const char* comment = ReadErrorString(93);
    if (CreateDoclink(hMsg, link->dbPath, "Alle", link->noteId, "Body", comment ? comment : "") != NOERROR)
      Debug_log("SendMail() doclink failed, memo sent without it");
  }
  // RemoveDeadMailMark looks for this item and adds no disclaimer to such a memo.
  if ((s = NSFItemSetText(hMsg, "KIVOnotify", "KIVOnotify", 10)) != NOERROR) return fail(33, "set KIVOnotify", s);
  if (viaDefault) {
    // A message in the default file is transferred by this call; one in a router mailbox is handed
    // over by the note update further down.
    if ((s = MailTransferMessageLocal(hMsg)) != NOERROR) {
      char t[256];
      OSLoadString(nullptr, ERR(s), t, sizeof t - 1);
      Debug_log("SendMail() Exit34 Can't MailTransferMessageLocal rc= %x", s);
      Debug_log("SendMail() Exit34 %s", t);
      MailCloseMessage(hMsg);
      MailCloseMessageFile(hFile);
      return s;
    }
  }
  if (NSFItemIsPresent(hMsg, "RoutingState", 12)) {
    NSFItemDelete(hMsg, "MB_OtherServices", 16);
    if (NSFItemIsPresent(hMsg, "ADVSRV", 6)) NSFItemDelete(hMsg, "RoutingState", 12);
  }
  if (!viaDefault && (s = NSFNoteUpdate(hMsg, 4)) != NOERROR) return fail(35, "NSFNoteUpdate", s);
  // From here on an error does not mean that the memo was held back: it has already been stored or
  // transferred.
  if ((s = MailCloseMessage(hMsg)) != NOERROR) {
    Debug_log("SendMail() Exit36, Can't MailCloseMessage rc= %x", s);
    MailCloseMessageFile(hFile);
    return s;
  }
  if ((s = MailCloseMessageFile(hFile)) != NOERROR) {
    Debug_log("SendMail() Exit37, Can't MailCloseMessageFile rc= %x", s);
    return s;
  }
  Debug_log("SendMail() Normal Exit");
  return NOERROR;
}

namespace {

// The pointers given to SendMail point into the strings of names, which must therefore stay
// unchanged until it returns. Empty names are dropped, and with none left no memo is sent. The
// status of SendMail is not passed on; failures appear in its debug log.
void sendToNames(std::vector<std::string>& names, const char* subject, const char* text, KonfigFelder* rec,
                 EventLinkRecord* link) {
  std::vector<char*> arr;
  for (auto& n : names)
    if (!n.empty()) arr.push_back(n.data());
  if (arr.empty()) return;
  std::string body = text ? text : "";
  char info[2048] = "";
  gen_prodinfo(info, sizeof info, rec);
  body += info;
  body += "\r";
  // The length is passed as 16 bits: 65536 would arrive as 0 and send an empty memo, so the text
  // is cut at 65535.
  if (body.size() > 0xFFFF) body.resize(0xFFFF);
  SendMailRecipients r{};
  // One array serves as both lists: everyone who gets the memo is also shown in SendTo.
  r.recipients = r.sendTo = arr.data();
  r.recipientCount = r.sendToCount = static_cast<int32_t>(arr.size());
  SendMail(&r, body.c_str(), static_cast<WORD>(body.size()), subject, rec, link);
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty string gives one empty part. After
// the last part start is set past the size, which ends the loop.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    start = p == std::string::npos ? s.size() + 1 : p + 1;
  }
  return out;
}

}  // namespace

// The names come from the configuration as a comma-separated list and are converted to LMBCS
// before the split. An empty list sends nothing.
void SendWarningMessageToUser(const char* subject, const char* text, KonfigFelder* rec, EventLinkRecord* link) {
  if (!rec || !rec->MessagesUserGroupBuffer[0]) return;
  char group[4096];
  kvToLmbcs(rec->MessagesUserGroupBuffer, group, sizeof group);
  auto names = split(group, ',');
  sendToNames(names, subject, text, rec, link);
}

// The names are separated by the byte 0x01, so a comma within a name does no harm. They are passed
// on without conversion.
void SendWarningMessageToOwner(const char* names, const char* subject, const char* text, KonfigFelder* rec,
                               EventLinkRecord* link) {
  if (!names || !*names || !rec) return;
  auto list = split(names, '\x01');
  sendToNames(list, subject, text, rec, link);
}

// ------------------------------------------------------------------ attachments

namespace {

// A private base64 copy of the picture: tasks running at once must not share one file.
bool encodedCopy(const char* nativePath, std::string& out) {
  char dir[MAXPATH] = "";
  kvDataDirectory(dir, sizeof dir);
  std::string tmpl = std::string(dir) + "/war_enc.XXXXXX";
  // mkstemp writes the chosen name into its argument, so it needs a writable buffer with a
  // terminator.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  int fd = mkstemp(buf.data());
  if (fd < 0) return false;
  // Only the unique name is needed. The empty file stays in place and keeps the name taken until
  // the encoder writes to it.
  close(fd);
  out = buf.data();
  if (!EncodeBase64(nativePath, out.c_str(), 1)) {
    unlink(out.c_str());
    out.clear();
    return false;
  }
  return true;
}

// A transfer value of 3 attaches a base64 copy in place of the file itself; other values attach
// the file as it is.
STATUS attach(NOTEHANDLE hNote, const char* item, WORD itemLen, const char* nativePath, const char* nameLmbcs,
              WORD encoding, int transfer) {
  char pathLmb[MAXPATH * 2], name[MAXPATH * 2];
  std::string tmp;
  const char* file = nativePath;
  if (transfer == 3) {
    // Attached unencoded or cut, the file would not be what the mail holds.
    if (!encodedCopy(nativePath, tmp)) return ERR_FILE_IO;
    file = tmp.c_str();
  }
  // Path and name are separate: the note shows nameLmbcs, so the name of a temporary copy does not
  // appear in the mail.
  kvToLmbcs(file, pathLmb, sizeof pathLmb);
  kvCopy(name, nameLmbcs ? nameLmbcs : "", sizeof name);
  STATUS s = NSFNoteAttachFile(hNote, item, itemLen, pathLmb, name, encoding);
  // Runs after success and failure alike, or each attempt would leave a copy in the data
  // directory. tmp is empty if nothing was encoded, so the caller's own file is not touched.
  if (!tmp.empty()) unlink(tmp.c_str());
  return s;
}

}  // namespace

// Takes the path in the native character set and a fixed encoding value, while
// kivo_Attach_Warning_BMP takes an LMBCS path and the caller's encoding. The two unnamed pointers
// are ignored.
STATUS kivo_NSFNoteAttachFile(NOTEHANDLE hNote, const char* itemName, WORD itemNameLength, const char* pathNative,
                              const char* attachNameLmbcs, void*, void*, int transferEncoding) {
  Debug_log("kivo_NSFNoteAttachFile:");
  Debug_log("file_name      = %s", pathNative ? pathNative : "");
  Debug_log("orig_path_name = %s", attachNameLmbcs ? attachNameLmbcs : "");
  return attach(hNote, itemName, itemNameLength, pathNative ? pathNative : "", attachNameLmbcs, 0x0300,
                transferEncoding);
}

STATUS kivo_Attach_Warning_BMP(NOTEHANDLE hNote, const char* itemName, WORD itemNameLength, const char* pathLmbcs,
                               const char* attachNameLmbcs, WORD encodingType, void*, int transferEncoding) {
  char native[MAXPATH * 2];
  kvToNative(pathLmbcs ? pathLmbcs : "", native, sizeof native);
  if (access(native, F_OK) != 0) {
    // a missing picture becomes a two-byte placeholder, so the attachment still replaces the part
    int fd = open(native, O_WRONLY | O_CREAT | O_EXCL, 0644);
    // O_EXCL refuses a file that another task has created since the check above; fd is then
    // negative and that file is used as it is. If nothing could be created, the attach below
    // returns the error.
    if (fd >= 0) {
      if (write(fd, "BM", 2) != 2) Debug_log("kivo_Attach_Warning_BMP: cannot write %s", native);
      close(fd);
    }
  }
  Debug_log("kivo_Attach_Warning_BMP:");
  Debug_log("\tfile_name      = %s", native);
  Debug_log("\torig_path_name = %s", attachNameLmbcs ? attachNameLmbcs : "");
  STATUS s = attach(hNote, itemName, itemNameLength, native, attachNameLmbcs, encodingType, transferEncoding);
  Debug_log("Ret: 0x%08x = NSFNoteAttachFile()", s);
  return s;
}
