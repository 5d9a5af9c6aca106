// The mail API: messages in mail files and the router mailbox.
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "directory.h"
#include "notes_mail.h"
#include "notes_names.h"
#include "notes_nsf.h"
#include "notes_os.h"
#include "notes_time.h"

using namespace notes_srv;

namespace {

// Builds messages item by item, hands them to the router and reads them back, with message files
// being ordinary databases and messages ordinary notes. Callers name items by number, and one
// table turns the number into the item name for both writing and reading. MailTransferMessageLocal
// is the step that submits a message: it saves it in the router mailbox, directly or as a copy.
// Two further calls give the mail domain and resolve an address through the directory.
const char* item_name(WORD code) {
  // The position in this table is the item code, so 3 is "Subject" and the last valid code is 23.
  // A name put in the middle would shift all codes behind it.
  static const char* const kNames[] = {
      "SendTo",        "CopyTo",           "From",          "Subject",        "ComposedDate",
      "PostedDate",    "Body",             "IntendedRecipient", "FailureReason", "Recipients",
      "RoutingState",  "Form",             "MailSavedForm", "BlindCopyTo",    "DeliveryPriority",
      "DeliveryReport", "DeliveredDate",   "DeliveryDate",  "Categories",     "FromDomain",
      "SendToDomain",  "RecipientsDomain", "Principal",     "ReturnReceipt"};
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : nullptr;
}

bool is_date_item(WORD code) {
  // These items are stored as a binary TIMEDATE; all other codes given to MailAddHeaderItem are
  // stored as text.
  return code == MAIL_COMPOSEDDATE_ITEM_NUM || code == MAIL_POSTEDDATE_ITEM_NUM ||
         code == MAIL_DELIVEREDDATE_ITEM_NUM || code == MAIL_DELIVERYDATE_ITEM_NUM;
}

std::string router_mailbox() {
  // With several mailboxes configured the numbered names are in use and the first one is taken;
  // with 0 or 1 the plain name is.
  long n = OSGetEnvironmentLong("MAILBOXES");
  return n > 1 ? "mail1.box" : "mail.box";
}

bool is_router_mailbox(const std::string& path) {
  // Directory and server parts are cut off first, so "srv!!mail2.box" is judged as "mail2.box".
  std::string base = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
  size_t bang = base.rfind("!!");
  if (bang != std::string::npos) base = base.substr(bang + 2);
  if (base.size() < 8 || strncasecmp(base.c_str(), "mail", 4) != 0) return false;
  if (strcasecmp(base.c_str() + base.size() - 4, ".box") != 0) return false;
  // For "mail2.box" only position 4 is checked; for "mail.box" the loop does not run at all.
  for (size_t i = 4; i + 4 < base.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(base[i]))) return false;
  return true;
}

STATUS append_prefixed(NOTEHANDLE hMsg, const char* name, DHANDLE hValue, WORD ValueLength, WORD flags) {
  // The value begins with a 2-byte type word, so a ValueLength of 7 means 5 bytes of data.
  if (!hValue || ValueLength < 2) return ERR_BAD_PARAM;
  DWORD size = 0;
  // A ValueLength larger than the block itself is refused before anything is read from it.
  if (OSMemGetSize(hValue, &size) == NOERROR && size < ValueLength) return ERR_BAD_PARAM;
  const char* p = static_cast<const char*>(OSLockObject(hValue));
  if (!p) return ERR_INVALID_HANDLE;
  WORD type;
  memcpy(&type, p, 2);
  // Appending does not replace, so the old item goes first. All checks come before this, so a
  // refused value leaves the old item in place.
  NSFItemDelete(hMsg, name, static_cast<WORD>(strlen(name)));
  STATUS s = NSFItemAppend(hMsg, static_cast<WORD>(ITEM_SUMMARY | flags), name, static_cast<WORD>(strlen(name)),
                           type, p + 2, ValueLength - 2u);
  OSUnlockObject(hValue);
  return s;
}

}  // namespace

extern "C" {

STATUS MailOpenMessageFile(const char* FileName, DBHANDLE* rethFile) {
  if (!rethFile) return ERR_BAD_PARAM;
  *rethFile = NULLHANDLE;
  // A null or empty file name stands for the router mailbox.
  std::string name = FileName && *FileName ? FileName : router_mailbox();
  return NSFDbOpen(name.c_str(), rethFile);
}

STATUS MailCloseMessageFile(DBHANDLE hFile) { return NSFDbClose(hFile); }

STATUS MailCreateMessage(DBHANDLE hFile, NOTEHANDLE* rethMsg) {
  if (!rethMsg) return ERR_BAD_PARAM;
  return NSFNoteCreate(hFile, rethMsg);
}

STATUS MailAddHeaderItem(NOTEHANDLE hMsg, WORD ItemCode, const char* Value, WORD ValueLength) {
  const char* name = item_name(ItemCode);
  if (!name) return ERR_MAIL_BAD_ITEM_CODE;
  if (ValueLength && !Value) return ERR_BAD_PARAM;
  NSFItemDelete(hMsg, name, static_cast<WORD>(strlen(name)));
  if (is_date_item(ItemCode)) {
    // Dates are passed as a raw TIMEDATE, not as text, so only that exact length is taken.
    if (ValueLength != sizeof(TIMEDATE)) return ERR_BAD_PARAM;
    return NSFItemAppend(hMsg, ITEM_SUMMARY, name, static_cast<WORD>(strlen(name)), TYPE_TIME, Value,
                         sizeof(TIMEDATE));
  }
  return NSFItemAppend(hMsg, ITEM_SUMMARY, name, static_cast<WORD>(strlen(name)), TYPE_TEXT, Value, ValueLength);
}

STATUS MailAddHeaderItemByHandle(NOTEHANDLE hMsg, WORD ItemCode, DHANDLE hValue, WORD ValueLength, WORD ItemFlags) {
  const char* name = item_name(ItemCode);
  if (!name) return ERR_MAIL_BAD_ITEM_CODE;
  // The value's handle stays with the caller, unlike in MailAddRecipientsItem.
  return append_prefixed(hMsg, name, hValue, ValueLength, ItemFlags);
}

STATUS MailAddRecipientsItem(NOTEHANDLE hMsg, DHANDLE hRecipientsItem, WORD RecipientsLength) {
  STATUS s = append_prefixed(hMsg, "Recipients", hRecipientsItem, RecipientsLength, ITEM_NAMES);
  // On success the handle is used up and the caller must not free it; on failure it is still the
  // caller's.
  if (s == NOERROR) OSMemFree(hRecipientsItem);
  return s;
}

STATUS MailTransferMessageLocal(NOTEHANDLE hMsg) {
  DBHANDLE hDb = NULLHANDLE;
  NSFNoteGetInfo(hMsg, _NOTE_DB, &hDb);
  if (!hDb) return ERR_INVALID_HANDLE;
  // A date that is already set is kept, so a message posted earlier does not get a new time.
  if (!NSFItemIsPresent(hMsg, "PostedDate", 10)) {
    TIMEDATE now;
    OSCurrentTIMEDATE(&now);
    NSFItemAppend(hMsg, ITEM_SUMMARY, "PostedDate", 10, TYPE_TIME, &now, sizeof now);
  }
  char canonical[MAXPATH + 1] = {0}, expanded[MAXPATH + 1] = {0};
  NSFDbPathGet(hDb, canonical, expanded);
  // A message created in the router mailbox only needs saving: the update is itself the deposit.
  if (is_router_mailbox(canonical)) return NSFNoteUpdate(hMsg, 0);
  DBHANDLE box = NULLHANDLE;
  STATUS s = NSFDbOpen(router_mailbox().c_str(), &box);
  if (s != NOERROR) return s;
  NOTEHANDLE copy = NULLHANDLE;
  s = NSFNoteCopy(hMsg, &copy);
  if (s == NOERROR) {
    NOTEID zero = 0;
    // The copy still carries the database and id of the original. Pointing it at the mailbox with
    // id 0 makes the update store a new note there, and the message in the mail file is not saved
    // by this call.
    NSFNoteSetInfo(copy, _NOTE_DB, &box);
    NSFNoteSetInfo(copy, _NOTE_ID, &zero);
    s = NSFNoteUpdate(copy, 0);
    NSFNoteClose(copy);
  }
  NSFDbClose(box);
  return s;
}

STATUS MailCloseMessage(NOTEHANDLE hMsg) { return NSFNoteClose(hMsg); }

BOOL MailGetMessageItem(NOTEHANDLE hMsg, WORD ItemCode, char* retString, WORD StringSize, WORD* retStringLength) {
  if (retStringLength) *retStringLength = 0;
  if (retString && StringSize) retString[0] = 0;
  const char* name = item_name(ItemCode);
  if (!name || !retString || !StringSize) return FALSE;
  // FALSE tells a missing item from an empty one, which gives TRUE.
  if (!NSFItemIsPresent(hMsg, name, static_cast<WORD>(strlen(name)))) return FALSE;
  WORD len = NSFItemConvertToText(hMsg, name, retString, StringSize, ',');
  if (retStringLength) *retStringLength = len;
  return TRUE;
}

STATUS MailGetDomainName(char* retDomainName) {
  if (!retDomainName) return ERR_BAD_PARAM;
  retDomainName[0] = 0;
  std::string d = ini_value("Domain");
  if (d.empty()) return ERR_NO_DOMAIN_NAME;
  // A longer domain is cut, and the NUL comes on top, so the caller's buffer needs MAXDOMAINNAME +
  // 1 bytes.
  size_t n = d.size() < MAXDOMAINNAME ? d.size() : MAXDOMAINNAME;
  memcpy(retDomainName, d.data(), n);
  retDomainName[n] = 0;
  return NOERROR;
}

STATUS MailLookupAddress(const char* Address, char* retFullName, WORD FullNameSize) {
  if (!Address || !retFullName || !FullNameSize) return ERR_BAD_PARAM;
  retFullName[0] = 0;
  DBHANDLE db = NULLHANDLE;
  STATUS s = NSFDbOpen("names.nsf", &db);
  if (s != NOERROR) return s;
  std::vector<NOTEID> ids;
  s = find_people(db, Address, &ids);
  // No match is an error here, though find_people reports it as success with an empty list.
  if (s == NOERROR && ids.empty()) s = ERR_NAME_NOT_FOUND;
  if (s == NOERROR) {
    NOTEHANDLE note = NULLHANDLE;
    // If several people match, the first one found is used.
    s = NSFNoteOpen(db, ids[0], 0, &note);
    if (s == NOERROR) {
      std::vector<std::string> full = text_entries(note, "FullName");
      NSFNoteClose(note);
      if (full.empty()) {
        s = ERR_NAME_NOT_FOUND;
      } else {
        std::string c = canonicalize(full[0]);
        // One byte is kept for the NUL, and a longer name is cut without an error.
        size_t n = c.size() < FullNameSize - 1u ? c.size() : FullNameSize - 1u;
        memcpy(retFullName, c.data(), n);
        retFullName[n] = 0;
      }
    }
  }
  NSFDbClose(db);
  return s;
}

}  // extern "C"
