// The server's name and directory look-ups over names.nsf.
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "directory.h"
#include "notes_names.h"
#include "notes_nsf.h"
#include "notes_os.h"

namespace notes_srv {

// Finds Person documents in names.nsf by any of their names and packs the requested items into one
// flat memory block. NAMELookup splits its packed arguments, collects note ids through find_people
// and writes nested name, match and item blocks. The NAMELocate calls then walk that block by the
// lengths stored in it, and NAMEGetTextItem reads a text out of an item. Those calls return
// pointers into the block, so it must stay locked while they are used.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string ini_value(const char* key) {
  char buf[MAXENVVALUE + 1] = {0};
  // A key that is not set and a key set to nothing both come back as an empty string.
  if (!OSGetEnvironmentString(key, buf, MAXENVVALUE)) return "";
  return buf;
}

std::string abbreviate(const std::string& name) {
  char out[MAXUSERNAME + 1] = {0};
  WORD len = 0;
  // A name that cannot be converted is returned unchanged, so callers can compare the result
  // without checking a status.
  if (DNAbbreviate(0, nullptr, name.c_str(), out, MAXUSERNAME, &len) != NOERROR) return name;
  return std::string(out, strnlen(out, MAXUSERNAME));
}

std::string canonicalize(const std::string& name) {
  char out[MAXUSERNAME + 1] = {0};
  WORD len = 0;
  if (DNCanonicalize(0, nullptr, name.c_str(), out, MAXUSERNAME, &len) != NOERROR) return name;
  return std::string(out, strnlen(out, MAXUSERNAME));
}

std::vector<std::string> text_entries(NOTEHANDLE note, const char* item) {
  std::vector<std::string> out;
  WORD n = NSFItemGetTextListEntries(note, item);
  char buf[1024];
  for (WORD i = 0; i < n; ++i) {
    WORD len = NSFItemGetTextListEntry(note, item, i, buf, sizeof buf - 1);
    out.emplace_back(buf, len);
  }
  // An item that yields no list entries may still be a plain text item; it is then read whole as a
  // single entry. An empty text adds nothing.
  if (out.empty() && NSFItemIsPresent(note, item, static_cast<WORD>(strlen(item)))) {
    WORD len = NSFItemGetText(note, item, buf, sizeof buf - 1);
    if (len) out.emplace_back(buf, len);
  }
  return out;
}

namespace {

std::string common_name(const std::string& name) {
  // Abbreviating first drops the component labels, so "CN=Jo/OU=Unit/O=Org" becomes "Jo/Unit/Org"
  // and then "Jo".
  std::string a = abbreviate(name);
  size_t slash = a.find('/');
  return slash == std::string::npos ? a : a.substr(0, slash);
}

bool person_matches(NOTEHANDLE note, const std::string& key) {
  for (const auto& full : text_entries(note, "FullName")) {
    // The key may be written in any form, so each FullName entry is tried as stored, abbreviated,
    // canonical and as common name. Short names and Internet addresses have one form and are
    // compared directly.
    if (iequals(full, key) || iequals(abbreviate(full), key) || iequals(canonicalize(full), key) ||
        iequals(common_name(full), key))
      return true;
  }
  for (const auto& s : text_entries(note, "ShortName"))
    if (iequals(s, key)) return true;
  for (const auto& s : text_entries(note, "InternetAddress"))
    if (iequals(s, key)) return true;
  return false;
}

// Carries the arguments of find_people through the untyped parameter of the search callback; out
// belongs to the caller.
struct SearchCtx {
  DBHANDLE db;
  std::string key;
  std::vector<NOTEID>* out;
};

STATUS LNPUBLIC on_note(void* param, SEARCH_MATCH* match, void*) {
  auto* ctx = static_cast<SearchCtx*>(param);
  SEARCH_MATCH m;
  // The match is copied into a local first, so its fields are read without relying on the
  // alignment of the buffer passed in.
  memcpy(&m, match, sizeof m);
  if (!(m.SERetFlags & SE_FMATCH)) return NOERROR;
  NOTEHANDLE note = NULLHANDLE;
  // A note that cannot be opened is passed over with NOERROR, since an error status from the
  // callback would end the whole search.
  if (NSFNoteOpen(ctx->db, m.ID.NoteID, 0, &note) != NOERROR) return NOERROR;
  char form[64] = {0};
  NSFItemGetText(note, "Form", form, sizeof form - 1);
  if (strcasecmp(form, "Person") == 0 && person_matches(note, ctx->key)) ctx->out->push_back(m.ID.NoteID);
  NSFNoteClose(note);
  return NOERROR;
}

}  // namespace

STATUS find_people(DBHANDLE names, const std::string& key, std::vector<NOTEID>* out) {
  // An empty key matches nobody and is no error. Ids are appended to out, which is not cleared
  // here.
  if (key.empty()) return NOERROR;
  SearchCtx ctx{names, key, out};
  return NSFSearch(names, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, on_note, &ctx, nullptr);
}

}  // namespace notes_srv

using namespace notes_srv;

namespace {

// Result layout (all little-endian, blocks 4-byte aligned):
//   header  {DWORD length; WORD names; WORD items}
//   name    {DWORD length; WORD matches; WORD pad} then its matches
//   match   {DWORD length; WORD items; WORD pad} then its items
//   item    {WORD type; WORD pad; DWORD size} then size bytes, padded
struct Hdr {
  // Bytes of the whole block, this header included, so adding it to the block's start gives the
  // next sibling.
  DWORD length;
  // Number of direct children: names in the top header, matches in a name, items in a match.
  WORD count;
  WORD extra;
};
struct ItemHdr {
  // Zero marks an item the note did not have; NAMELocateItem turns it into a null result.
  WORD type;
  WORD pad;
  // Bytes of the value without the padding that follows it.
  DWORD size;
};

void pad4(std::string& b) {
  while (b.size() % 4) b.push_back('\0');
}

template <typename T>
void put(std::string& b, size_t at, const T& v) {
  // The space at this offset must already have been appended; put overwrites and never grows the
  // string.
  memcpy(&b[at], &v, sizeof v);
}

std::vector<std::string> split_nul(const char* p, WORD n) {
  std::vector<std::string> out;
  // The strings lie back to back, each with its own NUL: "A\0BC\0" with n = 2 gives "A" and "BC".
  // The count alone ends the walk, so it must not exceed the strings present.
  for (WORD i = 0; i < n && p; ++i) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  return out;
}

bool local_server(const char* name) {
  // No name means this server. Otherwise both names are made canonical, so an abbreviated spelling
  // matches too.
  if (!name || !*name) return true;
  std::string mine = ini_value("ServerName");
  return iequals(canonicalize(name), canonicalize(mine));
}

}  // namespace

extern "C" {

STATUS NAMELookup(const char* ServerName, WORD Flags, WORD NumNameSpaces, const char* NameSpaces, WORD NumNames,
                  const char* Names, WORD NumItems, const char* Items, DHANDLE* rethBuffer) {
  if (rethBuffer) *rethBuffer = NULLHANDLE;
  // A count above zero needs its pointer; a zero count may come with null.
  if (!rethBuffer || (NumNameSpaces && !NameSpaces) || (NumNames && !Names) || (NumItems && !Items))
    return ERR_NAMES_BAD_REQUEST;
  if (!local_server(ServerName)) return ERR_NAME_NOT_FOUND;
  std::vector<std::string> spaces = split_nul(NameSpaces, NumNameSpaces);
  std::vector<std::string> names = split_nul(Names, NumNames);
  std::vector<std::string> items = split_nul(Items, NumItems);
  // Only the users view is searched. Without it each name still gets its block, with zero matches.
  bool users = false;
  for (auto& s : spaces)
    if (iequals(s, "$Users") || iequals(s, "($Users)")) users = true;
  DBHANDLE db = NULLHANDLE;
  STATUS s = NSFDbOpen("names.nsf", &db);
  if (s != NOERROR) return s;
  std::string b(sizeof(Hdr), '\0');
  for (const auto& name : names) {
    // Positions are kept as offsets, not pointers, because appending may move the string's memory.
    size_t name_at = b.size();
    b.append(sizeof(Hdr), '\0');
    std::vector<NOTEID> ids;
    if (users) {
      s = find_people(db, name, &ids);
      // Leaves the loop instead of returning, so the database is closed below before the status is
      // passed on.
      if (s != NOERROR) break;
    }
    for (NOTEID id : ids) {
      NOTEHANDLE note = NULLHANDLE;
      size_t match_at = b.size();
      b.append(sizeof(Hdr), '\0');
      // If the note does not open, its match is still written with every item of type 0, so the
      // match count in the name block stays true.
      bool open = NSFNoteOpen(db, id, 0, &note) == NOERROR;
      for (const auto& item : items) {
        ItemHdr ih{0, 0, 0};
        std::string value;
        BLOCKID bi, bv;
        WORD type = 0;
        DWORD len = 0;
        // A stored value starts with its 2-byte type word, so anything shorter holds no value. The
        // type goes into the item header and only the bytes after it are copied.
        if (open && NSFItemInfo(note, item.c_str(), static_cast<WORD>(item.size()), &bi, &type, &bv, &len) ==
                        NOERROR &&
            len >= 2) {
          const char* p = static_cast<const char*>(OSLockBlockPtr(bv));
          value.assign(p + 2, len - 2);
          OSUnlockBlock(bv);
          ih.type = type;
          ih.size = static_cast<DWORD>(value.size());
        }
        size_t at = b.size();
        b.append(sizeof ih, '\0');
        put(b, at, ih);
        b += value;
        pad4(b);
      }
      if (open) NSFNoteClose(note);
      // Headers are filled in last, when the lengths are known. One name with one match and one
      // 5-byte text gives an item of 8 + 8 bytes, a match of 24, a name of 32 and a total of 40.
      put(b, match_at, Hdr{static_cast<DWORD>(b.size() - match_at), static_cast<WORD>(items.size()), 0});
    }
    put(b, name_at, Hdr{static_cast<DWORD>(b.size() - name_at), static_cast<WORD>(ids.size()), 0});
  }
  NSFDbClose(db);
  if (s != NOERROR) return s;
  put(b, 0, Hdr{static_cast<DWORD>(b.size()), static_cast<WORD>(names.size()), static_cast<WORD>(items.size())});
  DHANDLE h = NULLHANDLE;
  s = OSMemAlloc(0, static_cast<DWORD>(b.size()), &h);
  if (s != NOERROR) return s;
  memcpy(OSLockObject(h), b.data(), b.size());
  OSUnlockObject(h);
  *rethBuffer = h;
  return NOERROR;
}

void* NAMELocateNextName(void* pLookup, void* pName, WORD* retNumMatches) {
  if (retNumMatches) *retNumMatches = 0;
  if (!pLookup) return nullptr;
  auto* base = static_cast<char*>(pLookup);
  Hdr top;
  memcpy(&top, base, sizeof top);
  char* p;
  // A null pName starts the walk; otherwise the length of the current name block leads to the next
  // one.
  if (!pName) {
    if (top.count == 0) return nullptr;
    p = base + sizeof(Hdr);
  } else {
    Hdr cur;
    memcpy(&cur, pName, sizeof cur);
    p = static_cast<char*>(pName) + cur.length;
  }
  if (p >= base + top.length) return nullptr;
  Hdr h;
  memcpy(&h, p, sizeof h);
  if (retNumMatches) *retNumMatches = h.count;
  return p;
}

void* NAMELocateNextMatch(void* pLookup, void* pName, void* pMatch) {
  if (!pLookup || !pName) return nullptr;
  Hdr name;
  memcpy(&name, pName, sizeof name);
  char* end = static_cast<char*>(pName) + name.length;
  char* p;
  if (!pMatch) {
    p = static_cast<char*>(pName) + sizeof(Hdr);
  } else {
    Hdr m;
    memcpy(&m, pMatch, sizeof m);
    p = static_cast<char*>(pMatch) + m.length;
  }
  // A name without matches is just its 8-byte header, so the first step already reaches the end
  // and gives null.
  return p < end ? p : nullptr;
}

void* NAMELocateItem(void* pMatch, WORD Item, WORD* retDataType, WORD* retSize) {
  if (retDataType) *retDataType = 0;
  if (retSize) *retSize = 0;
  if (!pMatch) return nullptr;
  Hdr m;
  memcpy(&m, pMatch, sizeof m);
  // This bound is what ends the loop below, which has no limit of its own. Items are numbered from
  // 0 in the order NAMELookup was given them.
  if (Item >= m.count) return nullptr;
  char* p = static_cast<char*>(pMatch) + sizeof(Hdr);
  for (WORD i = 0;; ++i) {
    ItemHdr ih;
    memcpy(&ih, p, sizeof ih);
    if (i == Item) {
      if (ih.type == 0) return nullptr;
      if (retDataType) *retDataType = ih.type;
      // The size is returned in a WORD, so a longer value is reported as 65535 bytes.
      if (retSize) *retSize = static_cast<WORD>(ih.size > 0xFFFF ? 0xFFFF : ih.size);
      return p + sizeof ih;
    }
    // Rounds up to 4 just as pad4 did when writing: a 5-byte value takes 8 bytes.
    p += sizeof ih + ((ih.size + 3) & ~3u);
  }
}

STATUS NAMEGetTextItem(void* pMatch, WORD Item, WORD Member, char* retBuffer, WORD BufLength) {
  if (!retBuffer || !BufLength) return ERR_BAD_PARAM;
  retBuffer[0] = 0;
  WORD type = 0, size = 0;
  char* v = static_cast<char*>(NAMELocateItem(pMatch, Item, &type, &size));
  if (!v) return ERR_ITEM_NOT_FOUND;
  const char* text = nullptr;
  WORD len = 0;
  if (type == TYPE_TEXT) {
    // A plain text counts as a list with one member, number 0.
    if (Member != 0) return ERR_ITEM_NOT_FOUND;
    text = v;
    len = size;
  } else if (type == TYPE_TEXT_LIST) {
    if (size < 2) return ERR_ITEM_NOT_FOUND;
    WORD n;
    memcpy(&n, v, 2);
    if (Member >= n || 2u + 2u * n > size) return ERR_ITEM_NOT_FOUND;
    // A text list is a count, then one length word per entry, then the texts without separators.
    // For "ab" and "cde" the texts start at 6, and member 1 is found at 8 with length 3.
    size_t off = 2u + 2u * n;
    for (WORD i = 0; i < n; ++i) {
      WORD l;
      memcpy(&l, v + 2 + 2 * i, 2);
      // Every length is checked against the item's size before it is used, so a list cut short
      // ends in an error and not in a read past the value.
      if (off + l > size) return ERR_ITEM_NOT_FOUND;
      if (i == Member) {
        text = v + off;
        len = l;
        break;
      }
      off += l;
    }
  } else {
    return ERR_NOT_TEXT;
  }
  // Longer text is cut without an error to leave room for the NUL: "hello" with BufLength 4 gives
  // "hel".
  WORD n = len < BufLength - 1 ? len : static_cast<WORD>(BufLength - 1);
  memcpy(retBuffer, text, n);
  retBuffer[n] = 0;
  return NOERROR;
}

}  // extern "C"
