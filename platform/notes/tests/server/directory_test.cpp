// Directory look-ups, the mail API and formula agents, in one process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "notes_agent.h"
#include "notes_mail.h"
#include "notes_names.h"
#include "notes_sim.h"
#include "server_fixture.h"

using namespace srvtest;

namespace {

// These tests call the directory, mail and agent functions directly and check both the returned
// status and what ends up on disk. The helpers here pack names into the buffers those calls
// expect, walk the returned lock-and-pointer structures and copy the results into plain vectors,
// so the handles are released before a test compares anything. Which directory, settings file and
// ID apply is state of the process, so a test sets up its data directory first. The later tests
// change notes.ini and the ID file between calls to see that a lookup never answers from old
// contents.
struct Lookup {
  std::vector<WORD> matches;
  std::vector<std::string> first_item;  // item 0 of each name's first match
};

Lookup lookup(const std::vector<std::string>& names, const std::string& space = "$Users") {
  std::string packed;
  // Names follow each other, each ended by a zero byte, with the count passed separately. {"jroe",
  // ""} becomes "jroe", zero, zero, so an empty name still takes a place and gets its own result.
  for (auto& n : names) packed += n + std::string(1, '\0');
  // Two item names in one literal, split by the embedded zero. Their positions, 0 for MailFile and
  // 1 for Domain, are the item numbers used below.
  const char items[] = "MailFile\0Domain";
  DHANDLE h = NULLHANDLE;
  Lookup out;
  STATUS s = NAMELookup(nullptr, NAME_LOOKUP_ALL, 1, space.c_str(), static_cast<WORD>(names.size()), packed.data(),
                        2, items, &h);
  EXPECT_EQ(NOERROR, s);
  if (s) return out;
  void* p = OSLockObject(h);
  void* name = nullptr;
  WORD m = 0;
  // A null name starts the walk, and each call continues from the one before. m receives the
  // number of matches for that name.
  while ((name = NAMELocateNextName(p, name, &m)) != nullptr) {
    out.matches.push_back(m);
    char buf[256] = {0};
    void* match = NAMELocateNextMatch(p, name, nullptr);
    if (match) NAMEGetTextItem(match, 0, 0, buf, sizeof buf);
    // Pushed for names without a match too, as an empty string, so that first_item and matches
    // keep the same index.
    out.first_item.push_back(buf);
    if (match) {
      // Both start at 1 so that the zero expected in type can only have been written by the call.
      WORD type = 1, size = 1;
      EXPECT_EQ(nullptr, NAMELocateItem(match, 1, &type, &size)) << "Domain is not on the Person";
      EXPECT_EQ(0, type);
    }
  }
  // p, name and match all point into the locked block, so it may be unlocked and freed only after
  // the loop.
  OSUnlockObject(h);
  OSMemFree(h);
  return out;
}

// Opens the database anew and reads one text list from a saved note. If the note cannot be opened
// the result is empty, which then fails the caller's comparison.
std::vector<std::string> list_entries(const std::string& db, NOTEID id, const char* item) {
  DBHANDLE h = NULLHANDLE;
  NSFDbOpen(db.c_str(), &h);
  NOTEHANDLE n = NULLHANDLE;
  std::vector<std::string> out;
  if (NSFNoteOpen(h, id, 0, &n) == NOERROR) {
    char buf[256];
    WORD count = NSFItemGetTextListEntries(n, item);
    // The call fills buf and returns the length. Both are done before the string is built from
    // them, whatever the order in which the arguments are evaluated.
    for (WORD i = 0; i < count; ++i) out.emplace_back(buf, NSFItemGetTextListEntry(n, item, i, buf, sizeof buf));
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

// Builds a text list and gives the handle to the caller, who must free it or pass it on to a call
// that takes it over. size grows with each entry and has to accompany the handle when the list is
// attached to a message.
DHANDLE make_list(const std::vector<std::string>& v, WORD* size) {
  DHANDLE h = NULLHANDLE;
  void* p = nullptr;
  EXPECT_EQ(NOERROR, ListAllocate(0, 0, TRUE, &h, &p, size));
  // ListAllocate returns the block locked. It is unlocked first because ListAddEntry works on the
  // handle and may have to resize the block.
  OSUnlockObject(h);
  for (size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(NOERROR, ListAddEntry(h, TRUE, size, static_cast<WORD>(i), v[i].data(), static_cast<WORD>(v[i].size())));
  return h;
}

}  // namespace

TEST(Directory, UsersViewFindsPeopleByEveryName) {
  DataDir d("dir");
  std::vector<User> users = default_users();
  // A second person with the short name jdoe makes that name ambiguous, which is why its count
  // below is 2.
  users.push_back({"CN=Jane Smith/O=Acme", "Jane Smith/Acme", "jdoe", "smith@acme.example", "mail/jsmith.nsf"});
  make_server_dir(d.path(), "", users);
  // The same people are asked for by abbreviated name, full name, mail address in capitals, common
  // name and short name. An unknown name and an empty one give 0 matches, not an error.
  Lookup l = lookup({"Jane Doe/Acme", "CN=John Roe/O=Acme", "JANE@ACME.EXAMPLE", "John Roe", "jroe", "jdoe",
                     "nobody", ""});
  EXPECT_EQ((std::vector<WORD>{1, 1, 1, 1, 1, 2, 0, 0}), l.matches);
  EXPECT_EQ("mail/jdoe.nsf", l.first_item[0]);
  EXPECT_EQ("mail/jroe.nsf", l.first_item[1]);
  EXPECT_EQ("mail/jdoe.nsf", l.first_item[2]);
  // jroe is a person and not a group, so the other view answers with one name that has no matches.
  EXPECT_EQ((std::vector<WORD>{0}), lookup({"jroe"}, "$Groups").matches);

  char name[MAXUSERNAME + 1];
  ASSERT_EQ(NOERROR, MailLookupAddress("john@acme.example", name, sizeof name));
  EXPECT_STREQ("CN=John Roe/O=Acme", name);
  EXPECT_EQ(ERR_NAME_NOT_FOUND, MailLookupAddress("ghost@acme.example", name, sizeof name));
  // The call takes no buffer size, so the buffer must hold MAXUSERNAME characters and the
  // terminator.
  ASSERT_EQ(NOERROR, SECKFMGetUserName(name));
  EXPECT_STREQ("CN=Srv/O=Acme", name);
  char domain[MAXDOMAINNAME + 1];
  ASSERT_EQ(NOERROR, MailGetDomainName(domain));
  EXPECT_STREQ("AcmeDom", domain);
}

TEST(Directory, MissingDirectoryAndSettingsGiveStatuses) {
  DataDir d("dir");
  write_file(d.path() + "/notes.ini", "KvOutputLevel=2\n");
  NotesInitDataDirectory(d.path().c_str());
  DHANDLE h = NULLHANDLE;
  // There is no names.nsf yet. The failed lookup must leave h null, so a caller has nothing to
  // free.
  EXPECT_NE(NOERROR, NAMELookup(nullptr, 0, 1, "$Users", 1, "x", 1, "MailFile", &h));
  EXPECT_EQ(NULLHANDLE, h);
  char name[MAXUSERNAME + 1];
  EXPECT_EQ(ERR_NO_SERVER_NAME, SECKFMGetUserName(name));
  // On failure the name is set to an empty string, so no uninitialised text is left in the buffer.
  EXPECT_STREQ("", name);
  char domain[MAXDOMAINNAME + 1];
  EXPECT_EQ(ERR_NO_DOMAIN_NAME, MailGetDomainName(domain));
  // A file that exists but is not a database must also end in a status.
  write_file(d.path() + "/names.nsf", "this is not a database");
  EXPECT_NE(NOERROR, NAMELookup(nullptr, 0, 1, "$Users", 1, "x", 1, "MailFile", &h));
}

TEST(MailApi, MemoBuiltItemByItemLandsInTheRouterMailbox) {
  DataDir d("mailapi");
  make_server_dir(d.path());
  DBHANDLE box = NULLHANDLE;
  // The path has the form server!!file; the second half of the test opens a file by its plain
  // name.
  ASSERT_EQ(NOERROR, MailOpenMessageFile("CN=Srv/O=Acme!!mail.box", &box));
  NOTEHANDLE msg = NULLHANDLE;
  ASSERT_EQ(NOERROR, MailCreateMessage(box, &msg));
  WORD rsize = 0, ssize = 0;
  DHANDLE recips = make_list({"Jane Doe/Acme", "john@acme.example"}, &rsize);
  DHANDLE sendto = make_list({"Jane Doe/Acme"}, &ssize);
  ASSERT_EQ(NOERROR, MailAddRecipientsItem(msg, recips, rsize));  // the list is the message's now
  ASSERT_EQ(NOERROR, MailAddHeaderItemByHandle(msg, MAIL_SENDTO_ITEM_NUM, sendto, ssize, 0));
  // Adding a header by handle leaves the list with the caller, unlike MailAddRecipientsItem above.
  // So sendto is freed here and recips must not be.
  OSMemFree(sendto);
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  // Date items take the binary TIMEDATE and not text, so the size has to fit: the five bytes of
  // "short" are refused further down.
  ASSERT_EQ(NOERROR, MailAddHeaderItem(msg, MAIL_POSTEDDATE_ITEM_NUM, reinterpret_cast<char*>(&now), sizeof now));
  ASSERT_EQ(NOERROR, MailAddHeaderItem(msg, MAIL_FORM_ITEM_NUM, "Memo", 4));
  ASSERT_EQ(NOERROR, MailAddHeaderItem(msg, MAIL_SUBJECT_ITEM_NUM, "Quarterly", 9));
  ASSERT_EQ(NOERROR, MailAddHeaderItem(msg, MAIL_SUBJECT_ITEM_NUM, "Virus found", 11));  // replaces
  ASSERT_EQ(NOERROR, MailAddHeaderItem(msg, MAIL_RETURNRECEIPT_ITEM_NUM, "0", 1));
  EXPECT_EQ(ERR_MAIL_BAD_ITEM_CODE, MailAddHeaderItem(msg, 200, "x", 1));
  EXPECT_EQ(ERR_BAD_PARAM, MailAddHeaderItem(msg, MAIL_COMPOSEDDATE_ITEM_NUM, "short", 5));
  char subject[64];
  WORD len = 0;
  // This call returns TRUE or FALSE and not a status. The text is taken by len, and an item that
  // was never added gives FALSE.
  ASSERT_TRUE(MailGetMessageItem(msg, MAIL_SUBJECT_ITEM_NUM, subject, sizeof subject, &len));
  EXPECT_EQ("Virus found", std::string(subject, len));
  EXPECT_FALSE(MailGetMessageItem(msg, MAIL_COPYTO_ITEM_NUM, subject, sizeof subject, &len));
  ASSERT_EQ(NOERROR, MailTransferMessageLocal(msg));
  NOTEID id = 0;
  // The ID is read after the transfer has saved the note and before closing makes the handle
  // invalid. Finding the same ID in mail.box shows that a message created there is saved in place
  // and not copied.
  NSFNoteGetInfo(msg, _NOTE_ID, &id);
  ASSERT_EQ(NOERROR, MailCloseMessage(msg));
  ASSERT_EQ(NOERROR, MailCloseMessageFile(box));

  ASSERT_EQ((std::vector<NOTEID>{id}), docs("mail.box"));
  EXPECT_EQ((std::vector<std::string>{"Jane Doe/Acme", "john@acme.example"}), list_entries("mail.box", id, "Recipients"));
  EXPECT_EQ((std::vector<std::string>{"Jane Doe/Acme"}), list_entries("mail.box", id, "SendTo"));
  EXPECT_EQ("Virus found", item_text("mail.box", id, "Subject"));
  EXPECT_EQ("0", item_text("mail.box", id, "ReturnReceipt"));

  // Made in another file, a message is copied into the router mailbox.
  DBHANDLE mf = NULLHANDLE;
  ASSERT_EQ(NOERROR, MailOpenMessageFile("mail/jroe.nsf", &mf));
  ASSERT_EQ(NOERROR, MailCreateMessage(mf, &msg));
  MailAddHeaderItem(msg, MAIL_SUBJECT_ITEM_NUM, "From the mail file", 18);
  ASSERT_EQ(NOERROR, MailTransferMessageLocal(msg));
  MailCloseMessage(msg);
  MailCloseMessageFile(mf);
  EXPECT_EQ(2u, docs("mail.box").size());
  // The transfer writes only to mail.box; the message is never saved in the file it was created
  // in.
  EXPECT_TRUE(docs("mail/jroe.nsf").empty());
}

TEST(Agents, FormulaAgentPrintsItsResultForTheDocument) {
  DataDir d("agent");
  make_server_dir(d.path());
  ASSERT_EQ(NOERROR, NSFDbCreate("kvconf.nsf", DBCLASS_NOTEFILE, FALSE));
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NOERROR, NSFDbOpen("kvconf.nsf", &db));
  // Adds a note with the given class and title and returns its ID. A null formula leaves $Formula
  // out, and a class other than filter makes a note that is no agent; both are needed for the
  // failing opens below.
  auto add_agent = [&](const char* title, const char* formula, WORD cls) {
    NOTEHANDLE n = NULLHANDLE;
    NSFNoteCreate(db, &n);
    NSFNoteSetInfo(n, _NOTE_CLASS, &cls);
    set_text(n, "$TITLE", title);
    if (formula) set_text(n, "$Formula", formula);
    NSFNoteUpdate(n, 0);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    NSFNoteClose(n);
    return id;
  };
  add_agent("GetProfName", "@Name([CN]; Owner)", NOTE_CLASS_FILTER);
  add_agent("WhoRuns", "@Name([Abbreviate]; @UserName)", NOTE_CLASS_FILTER);
  NOTEID empty = add_agent("Empty", nullptr, NOTE_CLASS_FILTER);
  NOTEID notagent = add_agent("NotAnAgent", "Owner", NOTE_CLASS_DOCUMENT);
  NOTEHANDLE doc = NULLHANDLE;
  // This note is never saved, so the agent must work on the open handle it is given and cannot
  // read the document from the database.
  NSFNoteCreate(db, &doc);
  set_text(doc, "Owner", "CN=Jane Doe/O=Acme");

  // Finds the agent by title, runs it on doc and returns what it printed. Output has to be
  // redirected to memory before AgentRun, and the context is destroyed before the agent is closed.
  auto run_agent = [&](const char* title) {
    NOTEID id = 0;
    EXPECT_EQ(NOERROR, NIFFindDesignNote(db, title, NOTE_CLASS_FILTER, &id));
    HAGENT agent = nullptr;
    HAGENTCTX ctx = nullptr;
    EXPECT_EQ(NOERROR, AgentOpen(db, id, &agent));
    EXPECT_EQ(NOERROR, AgentCreateRunContext(agent, nullptr, 0, &ctx));
    EXPECT_EQ(NOERROR, AgentSetDocumentContext(ctx, doc));
    EXPECT_EQ(NOERROR, AgentRedirectStdout(ctx, AGENT_REDIR_MEMORY));
    EXPECT_EQ(NOERROR, AgentRun(agent, ctx, NULLHANDLE, 0));
    DHANDLE out = NULLHANDLE;
    DWORD size = 0;
    // out stays null if there is no output, which gives an empty text. The bytes are copied by
    // size while the context that supplied the buffer still exists.
    AgentQueryStdoutBuffer(ctx, &out, &size);
    std::string text;
    if (out) {
      text.assign(static_cast<const char*>(OSLockObject(out)), size);
      OSUnlockObject(out);
    }
    AgentDestroyRunContext(ctx);
    AgentClose(agent);
    return text;
  };
  // The result of the formula is printed with a newline after it. @Name([CN]) takes "Jane Doe"
  // from the Owner item of doc.
  EXPECT_EQ("Jane Doe\n", run_agent("GetProfName"));
  // @UserName is the ID in effect, CN=Srv/O=Acme, and not the owner of the document.
  EXPECT_EQ("Srv/Acme\n", run_agent("WhoRuns"));
  HAGENT agent = nullptr;
  EXPECT_EQ(ERR_AGENT_NO_FORMULA, AgentOpen(db, empty, &agent));
  EXPECT_EQ(ERR_AGENT_NOT_AGENT, AgentOpen(db, notagent, &agent));
  EXPECT_EQ(nullptr, agent);
  NSFNoteClose(doc);
  NSFDbClose(db);
}

namespace {
// Returns the whole file as text; a file that cannot be opened gives an empty string.
std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream b;
  b << f.rdbuf();
  return b.str();
}
}  // namespace

// The ID file's name is read again whenever the file changed, also when it
// was last written long ago and when its old time is put back.
TEST(Directory, AChangedIdFileIsReadAgain) {
  DataDir d("idchange");
  // ServerName differs from every name put in the ID file, so each answer shows which of the two
  // files it came from.
  write_file(d.path() + "/notes.ini", "ServerName=Other/Acme\nServerKeyFilename=server.id\n");
  const std::string id = d.path() + "/server.id";
  // Sets access and modification time alike. A failed ASSERT leaves only this lambda, not the test
  // that calls it.
  auto setTimes = [&](struct timespec mtime) {
    struct timespec t[2] = {mtime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, id.c_str(), t, 0), 0);
  };
  auto longAgo = [] {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec -= 60;
    return t;
  };
  auto name = [] {
    char n[MAXUSERNAME + 1] = {0};
    EXPECT_EQ(NOERROR, SECKFMGetUserName(n));
    return std::string(n);
  };
  ASSERT_EQ(NOERROR, NotesSimCreateIDFile("server.id", "Ann/Acme", nullptr));
  setTimes(longAgo());
  EXPECT_EQ("CN=Ann/O=Acme", name());
  // Asked twice, so that an answer may have been kept before the file changes.
  EXPECT_EQ("CN=Ann/O=Acme", name());
  ASSERT_EQ(NOERROR, NotesSimCreateIDFile("server.id", "Bob/Acme", nullptr));  // same size, at once
  EXPECT_EQ("CN=Bob/O=Acme", name());
  setTimes(longAgo());
  EXPECT_EQ("CN=Bob/O=Acme", name());
  struct stat st;
  // Notes the modification time of Bob's file. Once it is put back on Cid's file, size and
  // modification time are both the same as before, and a check of those two alone would still
  // answer Bob.
  ASSERT_EQ(stat(id.c_str(), &st), 0);
  ASSERT_EQ(NOERROR, NotesSimCreateIDFile("server.id", "Cid/Acme", nullptr));
  setTimes(st.st_mtim);  // even the old time put back
  EXPECT_EQ("CN=Cid/O=Acme", name());
  std::filesystem::remove(id);
  EXPECT_EQ("CN=Other/O=Acme", name());  // gone: the server's name from notes.ini
  // A missing ID file falls back to ServerName, but one that is present and damaged must give an
  // error and not the fallback name.
  write_file(id, "KivoSimID/1\nName=CN=X\nDigest=zz\n");
  setTimes(longAgo());
  char n[MAXUSERNAME + 1];
  EXPECT_EQ(ERR_ID_FILE_DAMAGED, SECKFMGetUserName(n));
}

// notes.ini and the ID file rewritten in place, the same size, at once after
// a lookup and a moment after it (when what they said may be kept): the
// next lookup gives what they say now.
TEST(Directory, SettingsAndIdFileRewrittenInPlaceAreReadAtTheNextLookup) {
  DataDir d("inplace");
  const std::string ini = d.path() + "/notes.ini", id = d.path() + "/server.id";
  write_file(ini, "ServerKeyFilename=server.id\nKvA=0\n");
  ASSERT_EQ(NOERROR, NotesSimCreateIDFile("server.id", "Ann/Acme", nullptr));
  const std::string idText = read_all(id);
  ASSERT_NE(std::string::npos, idText.find("CN=Ann/"));
  // Opens without truncating and writes from offset 0, so the file itself and its size stay the
  // same. The text must be as long as the old one, or the old tail would remain.
  auto rewrite = [](const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), pwrite(fd, text.data(), text.size(), 0));
    close(fd);
  };
  auto name = [] {
    char n[MAXUSERNAME + 1] = {0};
    EXPECT_EQ(NOERROR, SECKFMGetUserName(n));
    return std::string(n);
  };
  const char* names[] = {"Ann", "Bob", "Cid"};
  for (int i = 1; i <= 120; ++i) {
    // Twenty of the 120 rounds wait 30 ms first, so rewrites happen both right after a lookup and
    // some time after one.
    if (i % 6 == 0) usleep(30000);
    // Expects the value of the round before: 0 from the initial file in round 1, and 0 again in
    // round 11 because round 10 wrote 10 % 10. It also makes sure that a lookup comes just before
    // the rewrite.
    ASSERT_EQ((i - 1) % 10, OSGetEnvironmentLong("KvA")) << "round " << i;
    // The remainder keeps the value at one digit and so the file at the same length.
    rewrite(ini, "ServerKeyFilename=server.id\nKvA=" + std::to_string(i % 10) + "\n");
    EXPECT_EQ(i % 10, OSGetEnvironmentLong("KvA")) << "round " << i;
    EXPECT_EQ(i % 10, OSGetEnvironmentLong("KvA")) << "round " << i;
    std::string text = idText;
    // Starts each time from the original text, so "CN=Ann/" is always found; adding 3 skips "CN=".
    // Rounds 1, 2 and 3 write Bob, Cid and Ann, so two rounds in a row never have the same name.
    text.replace(text.find("CN=Ann/") + 3, 3, names[i % 3]);
    rewrite(id, text);
    EXPECT_EQ(std::string("CN=") + names[i % 3] + "/O=Acme", name()) << "round " << i;
    EXPECT_EQ(std::string("CN=") + names[i % 3] + "/O=Acme", name()) << "round " << i;
  }
}

TEST(Directory, IdFilesAndANamedSettingsFileGiveTheIdInEffect) {
  DataDir d("idfile");
  write_file(d.path() + "/notes.ini", "ServerName=Other/Acme\nServerKeyFilename=server.id\nDomsimBuildVersion=400\n");
  char name[MAXUSERNAME + 1];
  // No ID file yet: the server's name from notes.ini.
  ASSERT_EQ(NOERROR, SECKFMGetUserName(name));
  EXPECT_STREQ("CN=Other/O=Acme", name);
  ASSERT_EQ(NOERROR, NotesSimCreateIDFile("server.id", "Srv/Acme", nullptr));
  ASSERT_EQ(NOERROR, SECKFMGetUserName(name));
  EXPECT_STREQ("CN=Srv/O=Acme", name);

  const std::string user = d.path() + "/agent.id";
  ASSERT_EQ(NOERROR, NotesSimCreateIDFile(user.c_str(), "Agent User/Acme", "s3cret pass"));
  EXPECT_EQ(std::string::npos, read_all(user).find("s3cret")) << "the password is kept as a digest only";

  // A settings file of the process's own: its Directory is the data
  // directory, its keys answer the look-ups, the stand-in's switches stay
  // in the data directory's notes.ini.
  std::filesystem::create_directories(d.path() + "/agent");
  const std::string settings = d.path() + "/agent/Entity.ini";
  write_file(settings, "[Notes]\nDirectory=" + d.path() + "\nKeyFilename=" + d.path() + "/server.id\n");
  // Points the process at another directory first, so the right one found below can only come from
  // the Directory key of the settings file.
  NotesInitDataDirectory("/");
  char arg0[] = "agentmain";
  // An argument that starts with = names the settings file. Both arguments are kept in writable
  // storage because argv holds non-const pointers.
  std::string arg1 = "=" + settings;
  char* argv[] = {arg0, arg1.data()};
  ASSERT_EQ(NOERROR, NotesInitExtended(2, argv));
  char dir[MAXPATH + 1] = {0};
  OSGetDataDirectory(dir);
  EXPECT_EQ(d.path(), std::string(dir));
  char value[MAXENVVALUE + 1];
  // ServerName stands only in the data directory's notes.ini, so it must not be found once the
  // process has its own settings file.
  EXPECT_FALSE(OSGetEnvironmentString("ServerName", value, MAXENVVALUE));
  EXPECT_TRUE(OSGetEnvironmentString("Directory", value, MAXENVVALUE));
  ASSERT_EQ(NOERROR, SECKFMGetUserName(name));
  EXPECT_STREQ("CN=Srv/O=Acme", name);
  ASSERT_EQ(NOERROR, NSFDbCreate("build.nsf", 0, FALSE));
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NOERROR, NSFDbOpen("build.nsf", &db));
  WORD build = 0;
  EXPECT_EQ(NOERROR, NSFDbGetBuildVersion(db, &build));
  // 400 is the DomsimBuildVersion from notes.ini; the settings file has no such key.
  EXPECT_EQ(400, build);
  NSFDbClose(db);

  // Switching: a wrong or missing password is refused and changes nothing.
  char out[MAXUSERNAME + 1] = "unchanged";
  // The wrong password is the beginning of the right one, so a comparison that stops at the
  // shorter length would be noticed.
  char wrong[] = "s3cret", right[] = "s3cret pass";
  EXPECT_EQ(ERR_ID_BAD_PASSWORD, SECKFMSwitchToIDFile(const_cast<char*>(user.c_str()), wrong, out, sizeof out, 0, nullptr));
  EXPECT_EQ(ERR_ID_BAD_PASSWORD, SECKFMSwitchToIDFile(const_cast<char*>(user.c_str()), nullptr, out, sizeof out, 0, nullptr));
  EXPECT_STREQ("unchanged", out);
  ASSERT_EQ(NOERROR, SECKFMGetUserName(name));
  EXPECT_STREQ("CN=Srv/O=Acme", name);
  // A missing file and a damaged one each have a status of their own, separate from the one for a
  // bad password.
  char missing[] = "nowhere.id";
  EXPECT_EQ(ERR_NOEXIST, SECKFMSwitchToIDFile(missing, right, out, sizeof out, 0, nullptr));
  write_file(d.path() + "/damaged.id", "KivoSimID/1\nName=CN=X\nDigest=zz\n");
  char damaged[] = "damaged.id";
  EXPECT_EQ(ERR_ID_FILE_DAMAGED, SECKFMSwitchToIDFile(damaged, right, out, sizeof out, 0, nullptr));

  ASSERT_EQ(NOERROR, SECKFMSwitchToIDFile(const_cast<char*>(user.c_str()), right, out, sizeof out, 0, nullptr));
  EXPECT_STREQ("CN=Agent User/O=Acme", out);
  ASSERT_EQ(NOERROR, SECKFMGetUserName(name));
  EXPECT_STREQ("CN=Agent User/O=Acme", name);
  // An ID without password takes any; the name is cut to the buffer.
  char server_id[] = "server.id";
  // Eight bytes hold seven characters and the terminator, so "CN=Srv/O=Acme" is cut to "CN=Srv/"
  // and the call still succeeds.
  char small[8];
  ASSERT_EQ(NOERROR, SECKFMSwitchToIDFile(server_id, wrong, small, sizeof small, 0, nullptr));
  EXPECT_STREQ("CN=Srv/", small);
}
