// Engine result groups, their configured actions, special virus kinds and action strength.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kvdebug.h"
#include "kvengine.h"
#include "kvmsg.h"
#include "kvplaceholder.h"
#include "kvtext.h"
#include "qorebind.h"

namespace {
// Turns engine results and detected viruses into the one-letter action configured for them.
// kivoHandleQoreReturn maps a result to a group, groupSettings finds that group's switch, letter
// and message number, and kivoActionOnQoreReturn returns the letter while collecting message texts
// in the KonfigFelder record. The decisions read their settings from that record, so the two
// reading functions have to run first. For viruses, GetActionForActiveAction walks the list, has
// GetTypeOfVirus classify the entries and combines the letters by strength. A letter of 0 means
// that no action applies.
struct GroupRow {
  int32_t group;
  int32_t result;
};
// A result without a row, such as -73, keeps the caller's default group. Group -6 has no row
// either, so it can come just from the caller.
const GroupRow errorGroup[] = {
    {-4, -99}, {-4, -98}, {-4, -97}, {-4, -96}, {-4, -95}, {-4, -94}, {-4, -93}, {-1, -92}, {-5, -91}, {-4, -90}, {-4, -89},
    {-4, -88}, {-4, -87}, {-4, -86}, {-4, -85}, {-4, -84}, {-4, -83}, {-5, -82}, {-5, -81}, {-4, -80}, {-5, -79}, {-3, -78},
    {-4, -77}, {-2, -76}, {-5, -75}, {-1, -74}, {-3, -71}, {-5, -70}, {-3, -69}, {-3, -68}, {-5, -998}};

// Switch, action letter and message of a group.
bool groupSettings(int group, const KonfigFelder* r, char* sw, char* action, int* message) {
  switch (group) {
    case -6: *sw = r->USEncryptedYNBuffer[0]; *action = r->USActionEncryptedBuffer[0]; *message = 160; return true;
    case -5:
    case -4: *sw = r->USOtherYNBuffer[0]; *action = r->USActionOtherBuffer[0]; *message = 159; return true;
    case -3:
      *sw = r->USMaxCompressedYNBuffer[0];
      *action = r->USActionMaxCompressedBuffer[0];
      *message = 157;
      // With the nesting switch off the engine keeps its own limits (20
      // layers, the ratio of unpacked to packed size): what lies past them
      // was not scanned either, so it is one of the other unscannable items.
      if (*sw != 'Y') return groupSettings(KIVO_GROUP_OTHER, r, sw, action, message);
      return true;
    case -2: *sw = r->USMaxExtractYNBuffer[0]; *action = r->USActionMaxExtractBuffer[0]; *message = 156; return true;
    case -1: *sw = r->USPasswordYNBuffer[0]; *action = r->USActionPasswordBuffer[0]; *message = 155; return true;
    default: return false;
  }
}
}  // namespace

int kivoHandleQoreReturn(int result, int defaultGroup) {
  int group = defaultGroup;
  for (const GroupRow& row : errorGroup)
    if (row.result == result) {
      group = row.group;
      break;
    }
  Debug_log("Handle of qore returns:");
  Debug_log("  %d assign group = %d", result, group);
  return group;
}

// Lets 'Q', 'D' and 'P' through and turns other letters into 0, so a stray or empty configuration
// value causes no action.
char _actionOnError(char letter, int group) {
  switch (letter) {
    case 'Q': Debug_log("_actionOnError: quarantine on group=%d", group); return 'Q';
    case 'D': Debug_log("_actionOnError: delete on group=%d", group); return 'D';
    case 'P': Debug_log("_actionOnError: pass on group=%d", group); return 'P';
    default: Debug_log("Parameter value Error"); return 0;
  }
}

// A virus found decides what becomes of its object, except where it would
// leave the object in the mail (pass, or clean) and the group of a part that
// could not be scanned beside it takes the object out: that part may hold
// more than the virus found.
bool kivoGroupOutranksVirus(int group, KonfigFelder* r) {
  char sw = 0, action = 0;
  int number = 0;
  if (!groupSettings(group, r, &sw, &action, &number)) return false;
  if (sw != 'Y') return false;
  const char onVirus = r->ActionOnVirusBuffer[0];
  // A group with 'Q' outranks a virus action of 'A', but not one of 'D', which already takes the
  // object out.
  return (action == 'D' || action == 'Q') && (onVirus == 'P' || onVirus == 'A');
}

// Besides choosing the letter, this appends the group's message to USCollectedTexts and refreshes
// the cause placeholder. The texts are not cleared here, so they add up over calls, and the same
// group handled twice appears twice. An unknown group or a switch other than 'Y' returns 0 before
// any text is touched.
char kivoActionOnQoreReturn(int group, KonfigFelder* r) {
  Debug_log("kivoActionOnQoreReturn: action for group=%d", group);
  char sw = 0, action = 0;
  int number = 0;
  if (!groupSettings(group, r, &sw, &action, &number)) {
    Debug_log("Parameter value Error");
    return 0;
  }
  if (sw != 'Y') return 0;
  char letter = _actionOnError(action, group);
  const char* message = ReadErrorString(number);
  Debug_log("kivoActionOnQoreReturn: get action");
  Debug_log("kivoActionOnQoreReturn: get action value: %c", letter ? letter : ' ');
  size_t have = std::strlen(r->USCollectedTexts), add = std::strlen(message);
  size_t sep = have ? 2 : 0;
  // Counts the separator and the terminator: 5 characters present and 4 to add need 5 + 2 + 4 + 1
  // = 12 bytes. A message that does not fit is left out whole rather than cut.
  if (have + sep + add + 1 <= sizeof r->USCollectedTexts) {
    if (sep) std::strcat(r->USCollectedTexts, ", ");
    std::strcat(r->USCollectedTexts, message);
  }
  if (add < 1024)
    kvCopy(r->USLastGroupText, message, sizeof r->USLastGroupText);
  else
    r->USLastGroupText[0] = 0;
  change_placeholder(KV_PH_CAUSE, r->USCollectedTexts);
  return letter;
}

// Stores one native character and a terminator, so field needs at least 2 bytes. A missing item
// empties the field and returns 0; a switch that is absent from the document therefore counts as
// off, because the tests look for 'Y'.
int kivoGetConfigNatText(NOTEHANDLE h, const char* item, char* field) {
  if (!item || !field) {
    Debug_log("kivoGetConfigNatText: parameter error.");
    if (field) field[0] = 0;
    return 0;
  }
  field[0] = 0;
  if (!kvItemExists(h, item)) {
    Debug_log("kivoGetConfigNatText: field could not find in database.");
    return 0;
  }
  char raw[8] = {0}, nat[16];
  NSFItemGetText(h, item, raw, 2);
  kvToNative(raw, nat, sizeof nat);
  field[0] = nat[0];
  field[1] = 0;
  Debug_log("kivoGetConfigNatText: %s %s %d", item, field, 1);
  return 1;
}

int kivoReadKonfigForQoreReturn(NOTEHANDLE h, KonfigFelder** pr) {
  KonfigFelder* r = *pr;
  Debug_log("kivoReadKonfig start");
  struct {
    const char* item;
    char* field;
  } chars[] = {{"USActionOther", r->USActionOtherBuffer},
               {"USActionMaxCompressed", r->USActionMaxCompressedBuffer},
               {"USActionEncrypted", r->USActionEncryptedBuffer},
               {"USActionPassword", r->USActionPasswordBuffer},
               {"USActionMaxExtract", r->USActionMaxExtractBuffer},
               {"USOtherYN", r->USOtherYNBuffer},
               {"USMaxCompressedYN", r->USMaxCompressedYNBuffer},
               {"USEncryptedYN", r->USEncryptedYNBuffer},
               {"USPasswordYN", r->USPasswordYNBuffer},
               {"USMaxExtractYN", r->USMaxExtractYNBuffer},
               {"USAdminYN", r->USAdminYNBuffer},
               {"USSenderYN", r->USSenderYNBuffer},
               {"USRecipientYN", r->USRecipientYNBuffer}};
  for (auto& c : chars) kivoGetConfigNatText(h, c.item, c.field);
  // Unlike the letter fields above, a missing number item leaves the earlier value in the record.
  // An item that is present but yields no number sets 0.
  if (kvItemExists(h, "USMaxFileSize")) {
    NUMBER n = 0;
    if (!NSFItemGetNumber(h, "USMaxFileSize", &n)) n = 0;
    // The factor turns kilobytes into bytes: 5 in the document becomes 5120.
    r->USMaxFileSize = n * 1024.0;
    Debug_log("USMaxFileSize %d", static_cast<int>(r->USMaxFileSize));
  }
  if (kvItemExists(h, "USMaxCompressionlevel")) {
    NUMBER n = 0;
    if (!NSFItemGetNumber(h, "USMaxCompressionlevel", &n)) n = 0;
    r->USMaxCompressionlevel = n;
    Debug_log("USMaxCompressionlevel %d", static_cast<int>(r->USMaxCompressionlevel));
  }
  struct {
    const char* item;
    char* field;
  } lists[] = {{"USMessagesAdmin", r->USMessagesAdminBuffer},
               {"USMessagesSender", r->USMessagesSenderBuffer},
               {"USMessagesRecipient", r->USMessagesRecipientBuffer}};
  for (auto& l : lists) {
    if (!kvItemExists(h, l.item)) continue;
    // Emptied just when the item exists, so a document without it keeps the list read earlier.
    l.field[0] = 0;
    WORD n = NSFItemGetTextListEntries(h, l.item);
    for (WORD i = 0; i < n; ++i) {
      char e[1024] = {0};
      NSFItemGetTextListEntry(h, l.item, i, e, sizeof e);
      size_t have = std::strlen(l.field), add = std::strlen(e);
      // The 2 covers the '\r' and the terminator, and 4096 has to match the size of the list
      // buffers. With 4000 bytes present an entry of 94 fits exactly and one of 95 is skipped; a
      // shorter entry after it can still be added.
      if (have + add + 2 > 4096) continue;
      std::memcpy(l.field + have, e, add);
      l.field[have + add] = '\r';
      l.field[have + add + 1] = 0;
    }
    char nat[4096];
    kvToNative(l.field, nat, sizeof nat);
    Debug_log("kivoReadKonfig:%s", nat);
  }
  Debug_log("kivoReadKonfig end");
  return 1;
}

void kivoReadKonfigActiveAction(NOTEHANDLE h, KonfigFelder* r) {
  struct {
    const char* item;
    char* field;
  } items[] = {{"TrojanYN", r->TrojanYNBuffer},
               {"JokeYN", r->JokeYNBuffer},
               {"MassMailingYN", r->MassMailingYNBuffer},
               {"actionvirustypeworm", r->actionvirustypewormBuffer},
               {"actionvirustypejoke", r->actionvirustypejokeBuffer},
               {"actionvirustypemassmailing", r->actionvirustypemassmailingBuffer}};
  for (auto& it : items) {
    it.field[0] = 0;
    if (kvItemExists(h, it.item)) NSFItemGetText(h, it.item, it.field, 2);
  }
}

// Returns 1 for Trojan, 2 for Worm, 3 for MassMail, 4 for Joke, 0 when there is no type or no
// known word, and -1 when the engine cannot answer. The engine is asked in three steps: -1 looks
// up the name, -2 gives the number of entries, -3 fills them.
int GetTypeOfVirus(const VirusArrEntry* f, uint32_t hQR) {
  if (!f || f->virusType == 0) {
    Debug_log("Virus Type: %d", f ? f->virusType : 0);
    return 0;
  }
  QRCInfo info{};
  info.handle = hQR;
  // A function the engine lacks gives -1 through QRCALL, so that case also ends here.
  if (QRCALL(QRGetQRCInfo, &info) != 0) {
    Debug_log("No ScanEngine Version");
    return -1;
  }
  Debug_log("ScanEngine Version: %s", info.engineVersion);
  if (info.engineVersion[0] < '6') {
    Debug_log("ScanEngine Version < 6");
    return -1;
  }
  QRVirusQuery q{};
  kvCopy(q.text, f->nativeName, sizeof q.text);
  if (QRCALL(QRGetVirusInfo, hQR, -1, &q, 0) <= 0) {
    Debug_log("There is no virus info with index -1");
    return -1;
  }
  // The id is left alone on purpose of the next steps: it travels through the second query and
  // into the first entry for the third.
  q.reserved = 0;
  q.index = 0;
  q.text[0] = 0;
  int n = QRCALL(QRGetVirusInfo, hQR, -2, &q, 0);
  if (n < 1) {
    Debug_log("There is no virus info with index -2");
    return -1;
  }
  auto* entries = static_cast<QRVirusQuery*>(std::calloc(static_cast<size_t>(n), sizeof(QRVirusQuery)));
  if (!entries) return -1;
  entries[0].id = q.id;
  if (QRCALL(QRGetVirusInfo, hQR, -3, entries, 0) != n) {
    Debug_log("There is no virus info with index -3");
    std::free(entries);
    return -1;
  }
  static const char* const kinds[] = {"Trojan", "Worm", "MassMail", "Joke"};
  int result = 0;
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < n; ++i) {
      // The extra byte guarantees a terminator even when the engine's text fills its whole array;
      // strstr would otherwise read past it.
      char t[sizeof entries[i].text + 1];
      std::memcpy(t, entries[i].text, sizeof entries[i].text);
      t[sizeof entries[i].text] = 0;
      // The search does not stop at a hit, so the last kind in the table wins: entries with
      // "Trojan" and "Joke" give 4.
      if (std::strstr(t, kinds[k])) result = k + 1;
    }
  std::free(entries);
  return result;
}

// Ranks 'B' over 'Q' over 'D', with other letters at the bottom. Equal rank keeps the current
// letter, so 'P' does not replace 'A'.
char GetStrongestAction(char current, char candidate) {
  auto rank = [](char c) {
    switch (c) {
      case 'B': return 3;
      case 'Q': return 2;
      case 'D': return 1;
      default: return 0;
    }
  };
  // A current value outside the five letters, such as 0, gives way to the candidate even if that
  // is a bottom-ranked 'P'.
  if (current != 'B' && current != 'Q' && current != 'D' && current != 'P' && current != 'A') return candidate;
  if (rank(candidate) > rank(current)) return candidate;
  if (current != 'B') Debug_log("Strongest action is current action.");
  return current;
}

char GetActionForActiveAction(VirusArrEntry* list, uint32_t hQR, KonfigFelder* r, char current) {
  if (!list) {
    Debug_log("The LPVirus-Info is a NULL-pointer");
    return current;
  }
  bool several = list->next != nullptr;
  Debug_log("Multiple: %d", several ? 1 : 0);
  for (VirusArrEntry* f = list; f; f = f->next) {
    int kind = GetTypeOfVirus(f, hQR);
    Debug_log("Type of virus: %d", kind);
    char letter = 0;
    if ((kind == 1 || kind == 2) && r->TrojanYNBuffer[0] == 'Y')
      letter = r->actionvirustypewormBuffer[0];
    else if (kind == 3 && r->MassMailingYNBuffer[0] == 'Y')
      letter = r->actionvirustypemassmailingBuffer[0];
    else if (kind == 4 && r->JokeYNBuffer[0] == 'Y')
      letter = r->actionvirustypejokeBuffer[0];
    if (!letter) continue;
    // A single virus replaces the action even with a weaker one: 'Q' becomes 'P' when that is
    // configured for its kind. With several viruses the same 'P' leaves 'Q' standing, so one
    // harmless kind cannot weaken the action for the rest.
    current = several ? GetStrongestAction(current, letter) : letter;
    Debug_log("Return-value for special virus: %.1s", &current);
  }
  return current;
}
