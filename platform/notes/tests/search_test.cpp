// Formulas, searches, ID tables, design notes, names, ACL and the domsim tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "test_util.h"

using namespace notes_test;

namespace {

// Each search test gets its own database with four documents, compiles formulas against it and
// passes the handle to NSFSearch, whose callback sorts note IDs into a set of matches and a set of
// misses. The ID returned by this helper is what the expected sets are built from, so results are
// compared by identity and not by order. The name and ACL checks work without that fixture, and
// the last test runs the domsim program as a separate command and reads what it prints and leaves
// on disk.
NOTEID add(DBHANDLE db, const char* form, const std::vector<std::string>& servers, WORD cls = NOTE_CLASS_DOCUMENT,
           const char* title = nullptr, const char* flags = nullptr) {
  NOTEHANDLE n;
  EXPECT_EQ(NSFNoteCreate(db, &n), NOERROR);
  NSFNoteSetInfo(n, _NOTE_CLASS, &cls);
  // A null form leaves the item out altogether, which is what lets !@IsAvailable(Form) select such
  // a note.
  if (form) NSFItemSetText(n, "Form", form, MAXWORD);
  for (size_t i = 0; i < servers.size(); ++i) {
    // The first value creates the list item and later ones extend it. An empty vector leaves the
    // note without OnServer.
    if (i == 0) NSFItemCreateTextList(n, "OnServer", servers[i].c_str(), MAXWORD);
    else NSFItemAppendTextList(n, "OnServer", servers[i].c_str(), MAXWORD, TRUE);
  }
  if (title) NSFItemSetText(n, "$TITLE", title, MAXWORD);
  if (flags) NSFItemSetText(n, "$Flags", flags, MAXWORD);
  EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID id;
  // A new note gets its ID when it is first saved, so the ID has to be read after the update.
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  return id;
}

// Filled by collect during one search. A negative stop_after lets the search run to its end;
// otherwise it is the number of matches at which collect stops it.
struct Found {
  std::set<NOTEID> matched, unmatched;
  int stop_after = -1;
};

STATUS LNPUBLIC collect(void* ctx, SEARCH_MATCH* pm, void*) {
  auto* f = static_cast<Found*>(ctx);
  SEARCH_MATCH m;
  // Copying into a local avoids depending on the alignment of the pointer that the search passes
  // in.
  std::memcpy(&m, pm, sizeof m);
  if (m.SERetFlags & SE_FMATCH) f->matched.insert(m.ID.NoteID);
  else f->unmatched.insert(m.ID.NoteID);
  // Counted after the insert: with stop_after 2 the first match returns NOERROR and the second
  // returns 265, which is nonzero and so ends the search.
  if (f->stop_after >= 0 && static_cast<int>(f->matched.size()) >= f->stop_after) return 265;
  return NOERROR;
}

// The test framework builds a new fixture object for each test, so changes one test makes to the
// notes do not reach another. TearDown closes the database before dir is destroyed.
class Search : public ::testing::Test {
 protected:
  DataDir dir;
  DBHANDLE db = 0;
  NOTEID mail1 = 0, mail2 = 0, repl = 0, none = 0;
  void SetUp() override {
    ASSERT_EQ(NSFDbCreate("kvconf.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
    ASSERT_EQ(NSFDbOpen("kvconf.nsf", &db), NOERROR);
    // Two servers in one list: "srv" is found in the first entry and "CN=other/O=Kivo" equals the
    // second, so the cases below show that one matching entry is enough.
    mail1 = add(db, "MailConfiguration", {"CN=srv1/O=Kivo", "CN=other/O=Kivo"});
    mail2 = add(db, "MailConfiguration", {"CN=mail2/O=Kivo"});
    repl = add(db, "ReplicationConfiguration", {"CN=srv1/O=Kivo"});
    none = add(db, nullptr, {});
  }
  void TearDown() override { NSFDbClose(db); }

  // Compiles the formula, searches documents without a since-time and returns the matches. An
  // empty set can also mean that the formula did not compile; pass compile to tell the two apart.
  std::set<NOTEID> run(const char* formula, STATUS* compile = nullptr) {
    FORMULAHANDLE h = 0;
    WORD len, line, col, off, elen;
    STATUS err;
    STATUS s = NSFFormulaCompile(nullptr, 0, formula, static_cast<WORD>(strlen(formula)), &h, &len, &err, &line, &col,
                                 &off, &elen);
    if (compile) *compile = s;
    if (s) return {};
    Found f;
    EXPECT_EQ(NSFSearch(db, h, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, collect, &f, nullptr), NOERROR);
    OSMemFree(h);
    // Without a since-time the callback is expected to see matching notes only, so a single miss
    // here is a failure.
    EXPECT_TRUE(f.unmatched.empty());
    return f.matched;
  }
};

TEST_F(Search, FormulasSelectAsTheLanguageSays) {
  // The expected sets use IDs made in SetUp, so the table has to be built inside the test body.
  // Comparison ignores case, a bare expression selects like one with SELECT, and a list on the
  // right matches if one of its elements does: "OnDemand":"ReplicationConfiguration" selects repl.
  // A note without Form counts as different from a given form name.
  struct Case {
    const char* formula;
    std::set<NOTEID> want;
  } cases[] = {
      {"Form=\"MailConfiguration\"", {mail1, mail2}},
      {"SELECT Form = \"MailConfiguration\"", {mail1, mail2}},
      {"select form = \"mailconfiguration\"", {mail1, mail2}},
      {"SELECT @All", {mail1, mail2, repl, none}},
      {"@Contains(OnServer; \"srv\")", {mail1, repl}},
      {"Form = \"MailConfiguration\" & @Contains(OnServer; \"srv\")", {mail1}},
      {"Form = \"ReplicationConfiguration\" | @Contains(OnServer; \"mail2\")", {mail2, repl}},
      {"!(Form = \"MailConfiguration\")", {repl, none}},
      {"Form != \"MailConfiguration\"", {repl, none}},
      {"Form = \"OnDemand\":\"ReplicationConfiguration\"", {repl}},
      {"OnServer = \"CN=other/O=Kivo\"", {mail1}},
      {"SELECT !@IsAvailable(Form)", {none}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.formula), c.want) << c.formula;
}

TEST_F(Search, BadFormulasFailToCompileWithAStatus) {
  for (const char* f : {"Form = ", "Form = \"open", "@NoSuchThing(x)", "SELECT (Form = \"a\"", "Form == \"a\" &", "",
                        "@Contains(OnServer)"}) {
    FORMULAHANDLE h = 0;
    STATUS err = 0;
    WORD len = 0, line = 0, col = 0, off = 0, elen = 0;
    STATUS s = NSFFormulaCompile(nullptr, 0, f, static_cast<WORD>(strlen(f)), &h, &len, &err, &line, &col, &off, &elen);
    EXPECT_NE(s, NOERROR) << f;
    // The status comes back twice, as the return value and through err, and the two must agree. No
    // handle may be left behind on failure.
    EXPECT_EQ(err, s) << f;
    EXPECT_EQ(h, 0) << f;
    char text[256];
    OSLoadString(nullptr, s, text, sizeof text);
    // The status must have a message text of its own and not the generic one for unknown codes.
    EXPECT_EQ(std::string(text).find("Unknown"), std::string::npos) << f;
  }
}

TEST_F(Search, DecompileGivesTheSourceBack) {
  const char* src = "SELECT Form = \"MailConfiguration\" & @Contains(OnServer; \"srv\")";
  FORMULAHANDLE h;
  WORD len;
  ASSERT_EQ(NSFFormulaCompile(nullptr, 0, src, static_cast<WORD>(strlen(src)), &h, &len, nullptr, nullptr, nullptr,
                              nullptr, nullptr),
            NOERROR);
  std::string compiled(OSLock(char, h), len);
  OSUnlock(h);
  OSMemFree(h);
  DHANDLE text;
  WORD tl;
  // TRUE marks a selection formula; the action formulas in the next test pass FALSE.
  ASSERT_EQ(NSFFormulaDecompile(compiled.data(), TRUE, &text, &tl), NOERROR);
  EXPECT_EQ(std::string(OSLock(char, text), tl), src);
  OSUnlock(text);
  OSMemFree(text);
  EXPECT_NE(NSFFormulaDecompile("garbage!", TRUE, &text, &tl), NOERROR);
}

TEST_F(Search, ActionFormulasAndCommentsCompileAndDecompile) {
  // The sources must come back character for character, including the trailing semicolon and the
  // REM comment.
  for (const char* src : {"@Command([ToolsRunMacro]; \"(Agent)\")", "@Prompt([Ok]; \"Title\"; \"Text\");",
                          "REM \"a note\"; @MailSend", "@URLOpen(\"http://x.test/\")",
                          "@PostedCommand([FileSave])"}) {
    FORMULAHANDLE h = 0;
    WORD len = 0;
    ASSERT_EQ(NSFFormulaCompile(nullptr, 0, src, static_cast<WORD>(strlen(src)), &h, &len, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              NOERROR)
        << src;
    std::string compiled(OSLock(char, h), len);
    OSUnlock(h);
    OSMemFree(h);
    DHANDLE text;
    WORD tl;
    ASSERT_EQ(NSFFormulaDecompile(compiled.data(), FALSE, &text, &tl), NOERROR);
    EXPECT_EQ(std::string(OSLock(char, text), tl), src);
    OSUnlock(text);
    OSMemFree(text);
  }
  for (const char* bad : {"@Prompt", "REM Form", "@Command()"}) {
    FORMULAHANDLE h = 0;
    EXPECT_NE(NSFFormulaCompile(nullptr, 0, bad, static_cast<WORD>(strlen(bad)), &h, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              NOERROR)
        << bad;
  }
}

// The end time that one search reports is the start time of the next, so a caller can pick up
// changes step by step without missing or repeating a note.
TEST_F(Search, SinceTimeGivesOnlyLaterNotesAndUntil) {
  TIMEDATE until;
  Found first;
  ASSERT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, collect, &first, &until), NOERROR);
  EXPECT_EQ(first.matched.size(), 4u);
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(db, repl, 0, &n), NOERROR);
  // Saving repl again moves its modification time past until, which brings an old note into the
  // later search.
  NSFItemSetText(n, "Touched", "1", 1);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NOTEID fresh = add(db, "MailConfiguration", {});
  Found later;
  TIMEDATE until2;
  ASSERT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, &until, collect, &later, &until2), NOERROR);
  EXPECT_EQ(later.matched, (std::set<NOTEID>{repl, fresh}));
  EXPECT_EQ(TimeDateCompare(&until, &until2), -1);
  // Nothing was written after until2 was taken, so a note showing up here would mean that the
  // boundary hands out the same change twice.
  Found none_after;
  ASSERT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, &until2, collect, &none_after, nullptr), NOERROR);
  EXPECT_TRUE(none_after.matched.empty());
  // With a since-time, notes that fail the formula come back without the match flag.
  FORMULAHANDLE h;
  const char* f = "Form = \"MailConfiguration\"";
  ASSERT_EQ(NSFFormulaCompile(nullptr, 0, f, static_cast<WORD>(strlen(f)), &h, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr),
            NOERROR);
  Found mixed;
  ASSERT_EQ(NSFSearch(db, h, nullptr, 0, NOTE_CLASS_DOCUMENT, &until, collect, &mixed, nullptr), NOERROR);
  // fresh passes the formula and repl does not. mail1 and mail2 would pass it too, but they are
  // older than until and must appear in neither set.
  EXPECT_EQ(mixed.matched, (std::set<NOTEID>{fresh}));
  EXPECT_EQ(mixed.unmatched, (std::set<NOTEID>{repl}));
  OSMemFree(h);
}

TEST_F(Search, CallbackStatusEndsTheSearch) {
  Found f;
  f.stop_after = 2;
  EXPECT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, collect, &f, nullptr), 265);
  EXPECT_EQ(f.matched.size(), 2u);
}

TEST_F(Search, DesignNotesSharedBeforePrivateAndIdTables) {
  // The private note is added first, so picking the oldest note of that name would give the wrong
  // one. The shared note carries the name only as an alias after the bar.
  NOTEID priv = add(db, nullptr, {}, NOTE_CLASS_FILTER, "GetProfName", "V");
  NOTEID shared = add(db, nullptr, {}, NOTE_CLASS_FILTER, "Other|GetProfName", "");
  NOTEID view = add(db, nullptr, {}, NOTE_CLASS_VIEW, "($Users)|$Users", "");
  NOTEID id = 0;
  ASSERT_EQ(NIFFindDesignNote(db, "GetProfName", NOTE_CLASS_FILTER, &id), NOERROR);
  EXPECT_EQ(id, shared);
  ASSERT_EQ(NIFFindDesignNote(db, "$Users", NOTE_CLASS_VIEW, &id), NOERROR);
  EXPECT_EQ(id, view);
  EXPECT_NE(NIFFindDesignNote(db, "Nope", NOTE_CLASS_VIEW, &id), NOERROR);
  NSFNoteDelete(db, shared, 0);
  // With the shared note gone the private one is found, here also with the name in lower case.
  ASSERT_EQ(NIFFindDesignNote(db, "getprofname", NOTE_CLASS_FILTER, &id), NOERROR);
  EXPECT_EQ(id, priv);
  // Design notes stay out of document searches.
  EXPECT_EQ(run("SELECT @All").size(), 4u);

  DHANDLE t;
  ASSERT_EQ(IDCreateTable(sizeof(NOTEID), &t), NOERROR);
  BOOL ins;
  // The second 4 is already in the table, so the last insert reports FALSE and three entries
  // remain.
  for (NOTEID n : {12u, 4u, 8u, 4u}) IDInsert(t, n, &ins);
  EXPECT_FALSE(ins);
  EXPECT_EQ(IDEntries(t), 3u);
  std::vector<DWORD> seen;
  // IDs arrive in ascending order, not in the order of insertion. The status returned at 8 stops
  // the walk, so 12 is never seen and the status becomes the result of IDEnumerate.
  auto each = [](void* ctx, DWORD v) -> STATUS {
    static_cast<std::vector<DWORD>*>(ctx)->push_back(v);
    return v == 8 ? 5937 : NOERROR;
  };
  EXPECT_EQ(IDEnumerate(t, each, &seen), 5937);
  EXPECT_EQ(seen, (std::vector<DWORD>{4, 8}));
  EXPECT_EQ(OSMemFree(t), NOERROR);
}

TEST(Names, AbbreviateCanonicalizeAndAcl) {
  struct {
    const char* in;
    const char* abbr;
  } cases[] = {{"CN=John Doe/OU=Sales/O=Acme/C=US", "John Doe/Sales/Acme/US"},
               {"John Doe/Acme", "John Doe/Acme"},
               {"plain", "plain"},
               {"CN=mail1/O=Kivo", "mail1/Kivo"}};
  for (auto& c : cases) {
    char out[256];
    WORD len;
    ASSERT_EQ(DNAbbreviate(DN_ABBREV, nullptr, c.in, out, sizeof out, &len), NOERROR);
    EXPECT_STREQ(out, c.abbr);
    EXPECT_EQ(len, strlen(c.abbr));
  }
  char out[256];
  // Labels are given by position: the first part becomes CN, the last O and the one between them
  // OU.
  DNCanonicalize(0, nullptr, "John Doe/Sales/Acme", out, sizeof out, nullptr);
  EXPECT_STREQ(out, "CN=John Doe/OU=Sales/O=Acme");
  // "John Doe/Acme" needs 13 characters and a terminator, so five bytes must give an error and not
  // a shortened name.
  char small[5];
  EXPECT_NE(DNAbbreviate(0, nullptr, "CN=John Doe/O=Acme", small, sizeof small, nullptr), NOERROR);

  DataDir dir;
  ASSERT_EQ(NSFDbCreate("acl.nsf", 0, FALSE), NOERROR);
  DBHANDLE db;
  ASSERT_EQ(NSFDbOpen("acl.nsf", &db), NOERROR);
  DHANDLE acl;
  ACLCreate(&acl);
  ACLAddEntry(acl, "-Default-", ACL_LEVEL_READER, nullptr, 0);
  ACLAddEntry(acl, "CN=Alice Adams/O=Kivo", ACL_LEVEL_MANAGER, nullptr, ACL_PERSON);
  ACLAddEntry(acl, "LocalDomainServers", ACL_LEVEL_EDITOR, nullptr, ACL_SERVERGROUP);
  ASSERT_EQ(NSFDbStoreACL(db, acl, 0, 0), NOERROR);
  // The handle is freed after storing and then filled again by the read, so the checks below look
  // at what the database kept.
  OSMemFree(acl);
  ASSERT_EQ(NSFDbReadACL(db, &acl), NOERROR);
  struct E {
    std::string name;
    WORD level, flags;
  };
  std::vector<E> es;
  ACLEnumEntries(acl,
                 [](void* p, const char* name, WORD level, ACL_PRIVILEGES*, WORD flags) {
                   // The name is copied into a string, so the entries stay valid after the
                   // callback returns.
                   static_cast<std::vector<E>*>(p)->push_back({name, level, flags});
                 },
                 &es);
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[1].name, "CN=Alice Adams/O=Kivo");
  EXPECT_EQ(es[1].level, ACL_LEVEL_MANAGER);
  EXPECT_TRUE(es[1].flags & ACL_PERSON);
  EXPECT_FALSE(es[2].flags & ACL_PERSON);
  OSMemFree(acl);
  NSFDbClose(db);
}

TEST(Domsim, InitThenDumpShowsServerAndPeople) {
  DataDir dir;
  std::string out;
  // Outside the fixture, run is the helper that starts a command and captures its output, not
  // Search::run.
  ASSERT_EQ(run({bin_dir() + "/domsim", "init", "--data", dir.path(), "--set", "SMTPListenerPort=0"}, &out), 0) << out;
  ASSERT_EQ(run({bin_dir() + "/domsim", "dump", "--data", dir.path(), "names.nsf"}, &out), 0);
  EXPECT_NE(out.find("Form flags=0x0004 TEXT \"Server\""), std::string::npos) << out;
  EXPECT_NE(out.find("ServerName flags=0x0004 TEXT \"CN=mail1/O=Kivo\""), std::string::npos);
  EXPECT_NE(out.find("FullName flags=0x0004 TEXT_LIST \"CN=Alice Adams/O=Kivo\"; \"Alice Adams\""), std::string::npos);
  EXPECT_NE(out.find("MailFile flags=0x0004 TEXT \"mail/bbrown.nsf\""), std::string::npos);
  std::string people;
  ASSERT_EQ(run({bin_dir() + "/domsim", "dump", "--data", dir.path(), "names.nsf", "--form", "Person"}, &people), 0);
  // The form filter must leave out the server document, and the closing line counts only the notes
  // that were printed.
  EXPECT_EQ(people.find("\"Server\""), std::string::npos);
  EXPECT_NE(people.find("END 4 notes"), std::string::npos) << people;
  // The two dumps are stable: running again gives the same text.
  std::string again;
  run({bin_dir() + "/domsim", "dump", "--data", dir.path(), "names.nsf"}, &again);
  EXPECT_EQ(out, again);
  EXPECT_NE(read_file(dir.file("notes.ini")).find("ServerName=mail1/Kivo"), std::string::npos);
  EXPECT_NE(read_file(dir.file("notes.ini")).find("SMTPListenerPort=0"), std::string::npos);
  // Each person's mail file and the router mailbox exist.
  DBHANDLE db;
  for (const char* f : {"mail.box", "mail/aadams.nsf", "mail/cclark.nsf"}) {
    ASSERT_EQ(NSFDbOpen(f, &db), NOERROR) << f;
    NSFDbClose(db);
  }
  EXPECT_NE(run({bin_dir() + "/domsim", "dump", "--data", dir.path(), "nothere.nsf"}, &out), 0);
}

}  // namespace
