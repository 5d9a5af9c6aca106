// Hierarchical names and database access control lists.
#include "internal.h"

namespace {

// The loop runs one step past the last character so that the final part is stored too. The result
// is never empty: "" gives one empty part and "a//b" gives three, the middle one empty.
// DNCanonicalize relies on this when it calls back().
std::vector<std::string> split_name(std::string_view n) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= n.size(); ++i) {
    if (i == n.size() || n[i] == '/') {
      parts.emplace_back(n.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Accepts one to four letters before the first '=': "OU=Sales" gives label "OU" and value "Sales",
// while "=x" and "A1=x" are refused. On false neither output is touched, so callers must supply
// the value themselves.
bool has_label(std::string_view p, std::string* value, std::string* label) {
  size_t eq = p.find('=');
  if (eq == std::string::npos || eq == 0 || eq > 4) return false;
  for (size_t i = 0; i < eq; ++i)
    if (!std::isalpha(static_cast<unsigned char>(p[i]))) return false;
  if (label) *label = std::string(p.substr(0, eq));
  if (value) *value = std::string(p.substr(eq + 1));
  return true;
}

STATUS out_name(const std::string& s, char* out, WORD size, WORD* len) {
  if (!out || size == 0) return ERR_BAD_PARAM;
  // The terminator needs a place as well: ten characters need a size of 11. With a size of 10 the
  // call fails and reports a length of 9.
  if (s.size() >= size) {
    notes::copy_out(s, out, size);
    if (len) *len = static_cast<WORD>(size - 1);
    return ERR_BUFFER_TOO_SMALL;
  }
  WORD n = notes::copy_out(s, out, size);
  if (len) *len = n;
  return NOERROR;
}

struct AclEntry {
  std::string name;
  WORD level;
  WORD flags;
  ACL_PRIVILEGES privs;
};

struct Acl : notes::HandleObj {
  std::vector<AclEntry> entries;
  notes::Kind kind() const override { return notes::Kind::Acl; }
};

Acl* acl_get(DHANDLE h) { return notes::handle_as<Acl>(h, notes::Kind::Acl); }

}  // namespace

using namespace notes;

extern "C" {

STATUS DNAbbreviate(DWORD, const char* tmpl, const char* in, char* out, WORD size, WORD* len) {
  (void)tmpl;
  if (!in) return ERR_BAD_PARAM;
  std::string_view n(in);
  std::string res;
  std::vector<std::string> parts = split_name(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string v;
    // Unlabelled parts pass through as they are, so "CN=Ann/Sales/O=Acme" becomes
    // "Ann/Sales/Acme".
    if (!has_label(parts[i], &v, nullptr)) v = parts[i];
    if (i) res += '/';
    res += v;
  }
  return out_name(res, out, size, len);
}

STATUS DNCanonicalize(DWORD, const char* tmpl, const char* in, char* out, WORD size, WORD* len) {
  if (!in) return ERR_BAD_PARAM;
  std::string src(in);
  if (src.find('/') == std::string::npos && src.find('=') == std::string::npos && tmpl && *tmpl) {
    // A flat name takes the organisation of the template.
    std::vector<std::string> tp = split_name(tmpl);
    // Starts at 1 to skip the template's own first part: "Ann" with template "CN=Srv/O=Acme"
    // becomes "Ann/O=Acme".
    for (size_t i = 1; i < tp.size(); ++i) src += "/" + tp[i];
  }
  std::vector<std::string> parts = split_name(src);
  // A name still without a hierarchy is returned unchanged, with no "CN=" put before it.
  if (parts.size() == 1) return out_name(src, out, size, len);
  std::string res;
  // Two letters at the end count as a country only when at least three parts exist: "Ann/US"
  // becomes "CN=Ann/O=US", but "Ann/Acme/US" becomes "CN=Ann/O=Acme/C=US".
  bool country = parts.size() >= 3 && parts.back().size() == 2 && !has_label(parts.back(), nullptr, nullptr);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string lbl;
    std::string v;
    if (has_label(parts[i], &v, &lbl)) {
      v = parts[i];
    } else if (i == 0) {
      v = "CN=" + parts[i];
    } else if (country && i == parts.size() - 1) {
      // The organisation is the last part, or the one before the country. With
      // "Ann/Sales/Acme/US", index 3 gets "C=", index 2 "O=" and index 1 "OU=".
      v = "C=" + parts[i];
    } else if (i == parts.size() - 1 - (country ? 1 : 0)) {
      v = "O=" + parts[i];
    } else {
      v = "OU=" + parts[i];
    }
    if (i) res += '/';
    res += v;
  }
  return out_name(res, out, size, len);
}

STATUS ACLCreate(DHANDLE* ret) {
  if (!ret) return ERR_BAD_PARAM;
  DHANDLE h = handle_add(std::make_unique<Acl>());
  if (!h) return ERR_NO_MORE_HANDLES;
  *ret = h;
  return NOERROR;
}

STATUS ACLAddEntry(DHANDLE hACL, const char* name, WORD level, const ACL_PRIVILEGES* privs, WORD flags) {
  Acl* a = acl_get(hACL);
  if (!a || !name) return a ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  // Names are unique within a list under name_eq, and a second entry is refused rather than
  // merged.
  for (AclEntry& e : a->entries)
    if (name_eq(e.name, name)) return ERR_EXISTS;
  AclEntry e{name, level, flags, {}};
  if (privs) e.privs = *privs;
  a->entries.push_back(e);
  return NOERROR;
}

STATUS NSFDbReadACL(DBHANDLE hDB, DHANDLE* ret) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (!ret) return ERR_BAD_PARAM;
  auto a = std::make_unique<Acl>();
  {
    std::lock_guard<std::recursive_mutex> g(db->mu);
    Stmt st(db->conn, "SELECT name, level, flags FROM acl ORDER BY rowid");
    if (!st.ok()) return sql_status(st.rc);
    while (st.step() == SQLITE_ROW)
      a->entries.push_back(
          {st.col_text(0), static_cast<WORD>(st.col_int(1)), static_cast<WORD>(st.col_int(2)), ACL_PRIVILEGES{}});
    // The loop stops on errors as well as at the end of the rows, so this check keeps a partly
    // read list from being handed out.
    if (st.rc != SQLITE_DONE) return sql_status(st.rc);
  }
  // With no rows stored, the list gets a manager-level default, which ACLLookupAccess then applies
  // to names not listed.
  if (a->entries.empty()) a->entries.push_back({"-Default-", ACL_LEVEL_MANAGER, 0, {}});
  DHANDLE h = handle_add(std::move(a));
  if (!h) return ERR_NO_MORE_HANDLES;
  *ret = h;
  return NOERROR;
}

STATUS NSFDbStoreACL(DBHANDLE hDB, DHANDLE hACL, DWORD, WORD) {
  Db* db = db_get(hDB);
  Acl* a = acl_get(hACL);
  if (!db || !a) return ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  STATUS s = db_exec(db, "BEGIN IMMEDIATE");
  if (s) return s;
  db_exec(db, "DELETE FROM acl");
  Stmt ins(db->conn, "INSERT INTO acl(name, level, flags) VALUES(?,?,?)");
  // Rows go in by list order, which NSFDbReadACL restores by sorting on rowid.
  for (const AclEntry& e : a->entries) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    sqlite3_reset(ins.s);
    ins.bind_text(1, e.name).bind(2, e.level).bind(3, e.flags);
    if (ins.step() != SQLITE_DONE) {
      db_exec(db, "ROLLBACK");
      return sql_status(ins.rc);
    }
  }
  if ((s = db_exec(db, "COMMIT"))) db_exec(db, "ROLLBACK");
  return s;
}

STATUS ACLEnumEntries(DHANDLE hACL, ACLENTRYENUMFUNC fn, void* param) {
  Acl* a = acl_get(hACL);
  if (!a) return ERR_INVALID_HANDLE;
  if (!fn) return ERR_BAD_PARAM;
  // Iterating over a copy lets the callback add entries or release the list without invalidating
  // the loop. Changes it makes through the privileges pointer reach only the copy.
  std::vector<AclEntry> copy = a->entries;
  for (AclEntry& e : copy) fn(param, e.name.c_str(), e.level, &e.privs, e.flags);
  return NOERROR;
}

STATUS ACLLookupAccess(DHANDLE hACL, const char* name, WORD* level, WORD* flags) {
  Acl* a = acl_get(hACL);
  if (!a || !name) return a ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  const AclEntry* def = nullptr;
  for (const AclEntry& e : a->entries) {
    if (name_eq(e.name, name)) {
      if (level) *level = e.level;
      if (flags) *flags = e.flags;
      return NOERROR;
    }
    // The search goes on after the default is found, so an exact match later in the list still
    // wins.
    if (name_eq(e.name, "-Default-")) def = &e;
  }
  // Without a match or a default entry, the caller gets no access and zero flags, still with
  // NOERROR.
  if (level) *level = def ? def->level : ACL_LEVEL_NOACCESS;
  if (flags) *flags = def ? def->flags : 0;
  return NOERROR;
}

}  // extern "C"
