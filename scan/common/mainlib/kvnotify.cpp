// Notification mails after a mail scan: recipients (each blind copy alone),
// sender and administrators, with a block of details on the findings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailpending.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvplaceholder.h"
#include "kvscript.h"
#include "kvtext.h"

namespace {

// Size limit for a notification text. append() uses kText - 1, so a text built through it holds at
// most 26575 bytes.
constexpr size_t kText = 26576;
using List = std::vector<std::string>;

// Compares byte by byte, folding case through tolower, so two spellings of an address that differ
// only in case count as one.
bool eqNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Keeps the order and the first spelling met. Duplicates inside src are dropped as well, because
// each push is seen by the next comparison.
void addUnique(List& l, const List& src) {
  for (const std::string& s : src) {
    bool have = false;
    for (const std::string& e : l) have = have || eqNoCase(e, s);
    if (!have) l.push_back(s);
  }
}

// Removes from l what also stands in other, ignoring case; the order of the rest stays.
void subtract(List& l, const List& other) {
  List out;
  for (const std::string& s : l) {
    bool drop = false;
    for (const std::string& o : other) drop = drop || eqNoCase(s, o);
    if (!drop) out.push_back(s);
  }
  l.swap(out);
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// "Name <address>" gives the address.
std::string bare(const std::string& s) {
  if (!s.empty() && s.back() == '>') {
    size_t lt = s.rfind('<');
    // The 2 takes off both brackets: in "Name <box>" the size is 10 and '<' is at 5, so 3
    // characters from position 6 give "box".
    if (lt != std::string::npos) return s.substr(lt + 1, s.size() - lt - 2);
  }
  return s;
}

// Reads a text list item into single addresses, with outer blanks and any "name <...>" wrapping
// taken off. Empty entries vanish, so an empty result means that no usable address was found.
List addresses(NOTEHANDLE hNote, const char* item, bool dropUndisclosed) {
  List out;
  WORD n = NSFItemGetTextListEntries(hNote, item);
  static const std::string undisclosed = "Undisclosed-Recipient";
  for (WORD i = 0; i < n; ++i) {
    std::vector<char> buf(26576);
    WORD l = NSFItemGetTextListEntry(hNote, item, i, buf.data(), static_cast<WORD>(buf.size() - 1));
    std::string e = bare(trim(std::string(buf.data(), l)));
    e = trim(e);
    if (e.empty()) continue;
    if (dropUndisclosed && e.size() > undisclosed.size() && e.compare(0, undisclosed.size(), undisclosed) == 0)
      continue;
    // Entries joined with ';' and split again: an entry may hold several.
    size_t start = 0;
    // "a; b;" gives "a" and "b". After the last ';' start equals the size, which substr still
    // accepts, and the empty part is not stored.
    while (start <= e.size()) {
      size_t semi = e.find(';', start);
      std::string part = trim(e.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (!part.empty()) out.push_back(part);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  return out;
}

std::string join(const List& l) {
  std::string s;
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) s += ";";
    s += l[i];
  }
  return s;
}

// Adds s whole or not at all, so no field is cut in the middle. A piece that is too long is left
// out, while a shorter one after it may still fit.
void append(std::string& t, const std::string& s, size_t limit = kText - 1) {
  if (t.size() + s.size() <= limit) t += s;
}

// Returns a copy, because ReadErrorString may hand out its shared fallback buffer and several
// messages are often combined in one expression.
std::string msg(int n) { return ReadErrorString(n); }

std::string withPlaceholders(const char* text) {
  std::vector<char> out(4096 + 1024);
  placeholder(text, out.data(), static_cast<WORD>(out.size()));
  return out.data();
}

// The settings use two notations: '1' for the virus and attachment switches, 'Y' for the US and
// blocking ones. Testing a switch with the wrong helper reads it as off.
bool yes1(const char* b) { return b[0] == '1'; }
bool yesY(const char* b) { return b[0] == 'Y'; }

struct Details {
  std::string head;    // lines 1 to 7
  std::string tail;    // line 9
  std::string blinds;  // line 8 for the sender and the administrators
};

// The pointers lead into the strings of l, so l must outlive the result and must not be changed
// while it is in use.
std::vector<char*> cstrs(List& l) {
  std::vector<char*> v;
  for (std::string& s : l) v.push_back(s.data());
  return v;
}

// The first entries of a shown address list that one text list holds: a
// longer list would keep the whole notification from being made.
List fitting(const List& l) {
  List out;
  size_t size = 2 + 2;  // data type and count
  for (const std::string& e : l) {
    size += 2 + e.size();
    // Each entry costs its bytes plus a 2 byte length. With entries of 30 bytes, (65535 - 4) / 32
    // lets 2047 of them in. The loop stops at the first that does not fit, so the list shown is an
    // unbroken beginning.
    if (size > 0xFFFF) break;
    out.push_back(e);
  }
  return out;
}

// Sends one mail. The lists are taken by value, so the pointers from cstrs stay valid until
// SendMail returns. Only the shown SendTo and CopyTo lists are shortened by fitting(); the real
// recipients are passed on in full.
void sendOne(List recipients, List blind, List sendTo, List copyTo, const std::string& body,
             const std::string& subject, KonfigFelder* rec) {
  sendTo = fitting(sendTo);
  copyTo = fitting(copyTo);
  auto r = cstrs(recipients), b = cstrs(blind), s = cstrs(sendTo), c = cstrs(copyTo);
  SendMailRecipients to{r.data(), static_cast<int32_t>(r.size()), b.data(), static_cast<int32_t>(b.size()),
                        s.data(), static_cast<int32_t>(s.size()), c.data(), static_cast<int32_t>(c.size())};
  // The length goes out as a WORD, so the body is cut to 65534 bytes; a longer one would wrap
  // round to a small length.
  std::string bodyCut = body.substr(0, 0xFFFE);
  SendMail(&to, bodyCut.c_str(), static_cast<WORD>(bodyCut.size()), subject.c_str(), rec, nullptr);
}

}  // namespace

// Sends the notifications for one scanned mail and returns the gravest kind of finding. It tidies
// the list of findings, collects the addresses, works out the sender into record->sender, then
// treats recipients, sender and administrators in turn. Throughout, n - FoundCount is the number
// of virus findings, FoundCount - GroupCount that of rule findings, and GroupCount that of group
// findings. With n = 3, FoundCount = 2 and GroupCount = 1 there is one of each.
extern "C" int32_t createnotify(NOTEHANDLE hNote, int32_t n, int32_t blocked, EventLinkRecord* link,
                                NotifyRecord* record) {
  KonfigFelder* rec = record->rec;
  auto* items = static_cast<FoundItem*>(record->items);
  // Stripped macros are no news: their entries leave the list. The table
  // holds 200 entries; a larger count is only told, never listed.
  if (items && rec->MacroStrip && n <= KV_FOUND_ITEMS) {
    int before = n;
    int w = 0;
    for (int i = 0; i < n; ++i) {
      if (std::strstr(items[i].virusNamesNative, "GenericMac") && IsOfficeStripVirus(items[i].virusNamesNative, rec))
        continue;
      // Closes the gaps in place, so the caller's table is changed too and its first n entries are
      // the ones that remain.
      if (w != i) items[w] = items[i];
      ++w;
    }
    n = w;
    // Everything found was a stripped macro, so nobody is notified. A list that was empty from the
    // start goes on, since its count may come from record->count.
    if (before > 0 && n == 0) return 1;
  }
  if (items && n <= KV_FOUND_ITEMS)
    for (int i = 0; i < n; ++i)
      kvQuarantineOutcome(items[i].code, sizeof items[i].code, items[i].actionText, sizeof items[i].actionText);
  WORD direction = MailDirection(hNote, rec);
  List R = addresses(hNote, "Recipients", false);
  List S = addresses(hNote, "SendTo", true);
  List C = addresses(hNote, "CopyTo", false);
  // Without recipients nobody is written to, not even the administrators; 0 is returned on this
  // path only.
  if (R.empty()) return 0;

  // The sender.
  bool senderFound = false;
  // The first item present decides, even when it is empty; the later ones are then not looked at.
  // The order is therefore the order of preference.
  for (const char* item : {"SMTPOriginator", "ReplyTo", "From", "Principal"}) {
    if (!kvItemExists(hNote, item)) continue;
    senderFound = true;
    // Whole: the address of a long "name <address>" is at its end.
    const std::string all = kvItemText(hNote, item);
    std::string v = trim(all);
    if (v.empty()) {
      record->sender[0] = 0;
    } else if (v.back() == '>' && v.find('<') != std::string::npos) {
      kvCopyWhole(record->sender, bare(v).c_str(), sizeof record->sender);
    } else {
      char buf[1024] = "";
      kvCopyWhole(buf, all.c_str(), sizeof buf);
      v = trim(buf);
      char abbr[1024] = "";
      WORD al = 0;
      // A Notes name such as "CN=Name/O=Org" becomes "Name/Org", and with FromDomain "Dom" the
      // sender reads "Name/Org@Dom". If abbreviating fails, the full name is used.
      if (DNAbbreviate(0, nullptr, v.c_str(), abbr, sizeof abbr, &al) != NOERROR) kvCopy(abbr, v.c_str(), sizeof abbr);
      std::string s = abbr;
      char domain[256] = "";
      if (kvItemExists(hNote, "FromDomain")) NSFItemGetText(hNote, "FromDomain", domain, sizeof domain);
      if (domain[0]) s += std::string("@") + domain;
      kvCopyWhole(record->sender, s.c_str(), sizeof record->sender);
    }
    break;
  }
  Debug_log("Fromfield Set: %s", record->sender);
  char subjectBuf[513] = "";
  kvItemTextWhole(hNote, "Subject", subjectBuf, 512);
  std::string mailSubject = subjectBuf;

  const int32_t foundCount = rec->FoundCount, groupCount = rec->GroupCount;
  const ScriptScanContext* ss = rec->SScan_Info;
  // Checked once here; the later uses of ss->config rely on it, since ss may be null.
  bool scriptFinding = ss && ss->result && ss->result->count > 0;
  char arrowLmb[16];
  kvToLmbcs(" --> ", arrowLmb, sizeof arrowLmb);

  // The details block; n as it stands when the block is built.
  auto details = [&](int32_t count, const std::string& line8) {
    TIMEDATE now;
    OSCurrentTIMEDATE(&now);
    char when[81] = "";
    WORD wl = 0;
    ConvertTIMEDATEToText(nullptr, nullptr, &now, when, 80, &wl);
    std::string d = msg(107) + ":\t" + std::string(when, wl);
    append(d, "\r" + msg(121) + ":  " + mailSubject);
    append(d, "\r" + msg(108) + ":\t");
    // With no findings, or more than the table holds, the labels still appear but the lists behind
    // them stay empty.
    bool lists = count >= 1 && count <= KV_FOUND_ITEMS && items;
    // The virus names may fill the text only up to 23241 bytes. That keeps 3334 of the 26575 bytes
    // for the file names, addresses and actions that follow.
    if (lists)
      for (int i = 0; i < count; ++i) append(d, std::string(items[i].virusNames) + " ", 23241);
    append(d, "\r" + msg(109) + ":\t");
    if (lists)
      for (int i = 0; i < count; ++i) append(d, std::string(items[i].fileName) + " ");
    append(d, "\r" + msg(110) + ":\t" + record->sender);
    append(d, "\r" + msg(111) + ":  \t" + join(S));
    if (!C.empty()) append(d, "\r" + msg(122) + ":  \t" + join(C));
    // Names blind copies, so what is passed in depends on the reader: nothing for visible
    // recipients, a blind recipient's own address, and the whole list for sender and
    // administrators.
    if (!line8.empty()) append(d, "\r" + msg(123) + ":  \t" + line8);
    append(d, "\r" + msg(112) + ":\t");
    if (lists)
      for (int i = 0; i < count; ++i) append(d, std::string(items[i].actionText) + " ");
    return d;
  };
  char prod[1024] = "";
  gen_prodinfo(prod, sizeof prod, rec);
  // A recipient named in neither SendTo nor CopyTo counts as a blind copy: from recipients a, b, c
  // with SendTo a and CopyTo b, c is left.
  List blindAll = R;
  subtract(blindAll, S);
  subtract(blindAll, C);

  // Recipients.
  int notify = blocked == 1 ? 0 : 1;
  bool nFixed = false;
  // Callers may pass n = 0 and give the number in record->count. It has to be settled before n -
  // foundCount is used; the flag makes the second call do nothing.
  auto fixN = [&]() {
    if (!nFixed && n == 0) n = record->count;
    nFixed = true;
  };
  if (yes1(rec->RecepientYNBuffer) || yes1(rec->BlockAttachRecepientYNBuffer) || yesY(rec->USRecipientYNBuffer)) {
    std::string text, subjectText;
    // Falls to 0 as soon as one kind of finding present has its recipient switch off, and then no
    // recipient gets a mail. A virus with its switch on and a rule finding with its switch off
    // gives none.
    int flag = notify;
    if (groupCount > 0) {
      subjectText = msg(150);
      if (yesY(rec->USRecipientYNBuffer))
        text = withPlaceholders(rec->USMessagesRecipientBuffer);
      else
        flag = 0;
    }
    if (foundCount > groupCount) {
      subjectText = msg(120);
      if (yes1(rec->BlockAttachRecepientYNBuffer)) {
        append(text, "\r");
        append(text, (direction & INTERN_RECEIVE) ? rec->MessagesAttachRecepientBuffer
                                                  : rec->MessagesAttachRecepientExternBuffer);
      } else {
        flag = 0;
      }
    }
    fixN();
    if (n - foundCount > 0) {
      // Comes last on purpose: each kind overwrites the subject, so a virus outranks a rule
      // finding and that outranks a group.
      subjectText = msg(113);
      if (yes1(rec->RecepientYNBuffer)) {
        append(text, "\r");
        append(text, (direction & INTERN_RECEIVE) ? rec->MessagesRecepientInternBuffer : rec->MessagesRecepientBuffer);
      } else {
        flag = 0;
      }
    }
    if (flag == 0) notify = 0;
    if (scriptFinding && ss->config->SBSMessagesRecipient[0]) {
      append(text, "\r");
      append(text, ss->config->SBSMessagesRecipient);
    }
    if (notify == 1) {
      std::string subject = subjectText + arrowLmb + mailSubject;
      append(text, "\r \r");
      List visible;
      addUnique(visible, R);
      subtract(visible, blindAll);
      // Visible recipients share one mail and its blind copy line is left out, so they do not
      // learn that there were others.
      if (!visible.empty()) sendOne(visible, {}, S, C, text + details(n, "") + "\r" + prod, subject, rec);
      for (const std::string& b : blindAll)
        sendOne({b}, {b}, S, C, text + details(n, b) + "\r" + prod, subject, rec);
    }
  }
  // Needed for the case that the recipients' part was skipped; the sender's and administrators'
  // parts compute with n too.
  fixN();

  // Sender.
  notify = (record->sender[0] == 0 || (blocked == 1 && yesY(rec->BlockMessageYNBuffer))) ? 0 : 1;
  if (senderFound &&
      (yes1(rec->SenderYNBuffer) || yes1(rec->BlockAttachSenderYNBuffer) || yesY(rec->USSenderYNBuffer))) {
    std::string text, subjectText;
    bool local = direction & INTERN_SEND;
    // With a virus among the findings, the sender's virus switch alone decides whether a mail goes
    // out; the other switches only add text.
    if (n - foundCount > 0) {
      subjectText = msg(113);
      if (!yes1(rec->SenderYNBuffer)) notify = 0;
      if (groupCount > 0 && yesY(rec->USSenderYNBuffer)) text = withPlaceholders(rec->USMessagesSenderBuffer) + "\r";
      if (foundCount > groupCount) {
        append(text, rec->MessagesAttachSenderBuffer2);
        append(text, "\r");
        append(text, local ? rec->MessagesSenderInternBuffer : rec->MessagesSenderBuffer);
      } else if (local) {
        append(text, blocked == 1 ? rec->BlockMessageTextInternBuffer : rec->MessagesSenderInternBuffer);
      } else {
        append(text, blocked == 1 ? rec->BlockMessageTextBuffer : rec->MessagesSenderBuffer);
      }
    } else {
      if (groupCount > 0) {
        subjectText = msg(150);
        if (yesY(rec->USSenderYNBuffer))
          text = withPlaceholders(rec->USMessagesSenderBuffer) + "\r";
        else if (foundCount <= groupCount)
          notify = 0;
      }
      if (foundCount > groupCount) {
        subjectText = msg(120);
        if (yes1(rec->BlockAttachSenderYNBuffer))
          append(text, local && rec->pMessagesAttachSender ? rec->pMessagesAttachSender
                                                           : rec->MessagesAttachSenderBuffer2);
        else
          notify = 0;
      }
    }
    if (scriptFinding && ss->config->SBSMessagesSender[0]) {
      append(text, "\r");
      append(text, ss->config->SBSMessagesSender);
    }
    if (notify == 1) {
      std::string subject = subjectText + arrowLmb + mailSubject;
      append(text, "\r \r");
      // The sender is the only addressee and the only name in SendTo. The sender wrote the blind
      // copies and so may see them all.
      sendOne({record->sender}, {}, {record->sender}, {}, text + details(n, join(blindAll)) + "\r" + prod, subject,
              rec);
    }
  }

  // Administrators.
  if (yes1(rec->AdminYNBuffer) || yes1(rec->BlockAttachAdminYNBuffer) || yesY(rec->USAdminYNBuffer)) {
    notify = 1;
    std::string subjectText;
    // The same ranking as for the recipients: a later assignment wins, so a virus sets the subject
    // when kinds are mixed.
    if (groupCount > 0) subjectText = msg(150);
    if (foundCount > groupCount) subjectText = msg(120);
    if (n - foundCount > 0) subjectText = msg(113);
    std::string text;
    if (foundCount == 0 && groupCount == 0) {
      if (yes1(rec->AdminYNBuffer))
        text = rec->MessagesAdminBuffer;
      else
        notify = 0;
    } else {
      if (groupCount > 0) {
        if (yesY(rec->USAdminYNBuffer))
          text = withPlaceholders(rec->USMessagesAdminBuffer);
        else if (foundCount <= groupCount && n - foundCount <= 0)
          notify = 0;
      }
      if (foundCount > groupCount) {
        if (yes1(rec->BlockAttachAdminYNBuffer)) {
          append(text, rec->MessagesAttachAdminBuffer);
          if (n - foundCount > 0) {
            append(text, "\r");
            append(text, rec->MessagesAdminBuffer);
            if (!yes1(rec->AdminYNBuffer)) notify = 0;
          }
        }
      } else if (n - foundCount > 0) {
        append(text, rec->MessagesAdminBuffer);
        if (!yes1(rec->AdminYNBuffer)) notify = 0;
      }
    }
    if (scriptFinding && ss->config->SBSMessagesAdmin[0]) {
      append(text, "\r");
      append(text, ss->config->SBSMessagesAdmin);
    }
    // An empty text means that no switch that applies supplied a message, and so no warning goes
    // out.
    if (!text.empty()) {
      append(text, "\r \r");
      append(text, details(n, join(blindAll)));
      // Suppresses the warning when everything was cleaned and only failures are wanted. 'P' is
      // excluded because passing an object does not clear the clean mark in the object walk, so
      // the mark alone does not prove a cleaning.
      bool quiet = record->allClean && yesY(rec->OnlyNotifyNonCleanYNBuffer) && rec->ActionOnVirusBuffer[0] != 'P' &&
                   foundCount == 0;
      if (notify && !quiet) {
        std::string subject = subjectText + arrowLmb + mailSubject;
        SendWarningMessageToUser(subject.c_str(), text.c_str(), rec, link);
      }
    }
  }
  // Viruses first, then rules, then groups: n = 1 with FoundCount = 1 and GroupCount = 1 gives 5.
  // The value does not tell whether a mail was sent.
  if (n - foundCount > 0) return 4;
  if (foundCount > groupCount) return 2;
  if (groupCount > 0) return 5;
  return 1;
}
