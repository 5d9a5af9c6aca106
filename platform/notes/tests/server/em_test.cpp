// Extension-manager handlers and the library loader, in one process.
#include <gtest/gtest.h>

#include <functional>

#include "notes_addin.h"
#include "notes_em.h"
#include "notes_sim.h"
#include "server_fixture.h"

using namespace srvtest;

namespace {

// The test body and the callback record() share this state: the test fills it in, the callback
// appends to it, and the test compares and clears the list between steps.
struct Calls {
  std::vector<std::string> seen;
  DBHANDLE db = NULLHANDLE;
  bool nested_update = false;
};
// A handler is given just an EMRECORD, so the test's state reaches it through this pointer. It
// must point at a live Calls for as long as record is registered.
Calls* g_calls = nullptr;

STATUS LNPUBLIC record(EMRECORD* rec) {
  VARARG_PTR ap = rec->Ap;
  // The arguments come off in the order of the hooked call, NSFNoteUpdate(note, flags). Each
  // VARARG_GET moves ap on, so these two lines cannot change places.
  NOTEHANDLE note = VARARG_GET(ap, NOTEHANDLE);
  WORD flags = VARARG_GET(ap, WORD);
  char subject[64] = {0};
  NSFItemGetText(note, "Subject", subject, sizeof subject - 1);
  g_calls->seen.push_back(std::string(rec->NotificationType == EM_BEFORE ? "before " : "after ") + subject + " " +
                          std::to_string(flags));
  if (g_calls->nested_update && rec->NotificationType == EM_AFTER) {
    // A handler that updates notes is not called again for its own update.
    g_calls->nested_update = false;
    NOTEHANDLE n = NULLHANDLE;
    NSFNoteCreate(g_calls->db, &n);
    set_text(n, "Subject", "nested");
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
  }
  return ERR_EM_CONTINUE;
}

// Saves one new note. The before-handlers run inside NSFNoteUpdate, and outside a batch the
// after-handlers do too, so the caller can compare the recorded calls as soon as this returns.
void update(DBHANDLE db, const char* subject, WORD flags = 0) {
  NOTEHANDLE n = NULLHANDLE;
  NSFNoteCreate(db, &n);
  set_text(n, "Subject", subject);
  EXPECT_EQ(NOERROR, NSFNoteUpdate(n, flags));
  NSFNoteClose(n);
}

}  // namespace

TEST(ExtensionManager, HandlersRunAroundUpdatesWithoutRecursion) {
  DataDir d("em");
  make_server_dir(d.path());
  Calls calls;
  g_calls = &calls;
  ASSERT_EQ(NOERROR, NSFDbOpen("mail.box", &calls.db));
  WORD rid = 0;
  // The recursion ID given to EMRegister is what keeps record from being called for updates it
  // makes itself.
  ASSERT_EQ(NOERROR, EMCreateRecursionID(&rid));
  HEMREGISTRATION reg = 0;
  ASSERT_EQ(NOERROR, EMRegister(EM_NSFNOTEUPDATE, EM_REG_BEFORE | EM_REG_AFTER, record, rid, &reg));
  update(calls.db, "one", UPDATE_FORCE);
  EXPECT_EQ((std::vector<std::string>{"before one 1", "after one 1"}), calls.seen);

  calls.seen.clear();
  calls.nested_update = true;
  update(calls.db, "two");
  EXPECT_EQ((std::vector<std::string>{"before two 0", "after two 0"}), calls.seen);
  // The notes are "one", "two" and "nested": the handler's own update was stored although no call
  // was recorded for it.
  EXPECT_EQ(3u, docs("mail.box").size());

  ASSERT_EQ(NOERROR, EMDeregister(reg));
  EXPECT_EQ(ERR_EM_NOT_REGISTERED, EMDeregister(reg));
  calls.seen.clear();
  update(calls.db, "three");
  EXPECT_TRUE(calls.seen.empty());
  // An unknown event is refused, and so is a known event with neither the before nor the after
  // stage asked for.
  EXPECT_EQ(ERR_EM_BAD_ID, EMRegister(9999, EM_REG_BEFORE, record, 0, &reg));
  EXPECT_EQ(ERR_BAD_PARAM, EMRegister(EM_NSFNOTEUPDATE, 0, record, 0, &reg));
  NSFDbClose(calls.db);
  g_calls = nullptr;
}

namespace {

// The after-stage with its status, and whether another connection finds
// the note then.
struct Told {
  std::vector<std::string> seen;
  // A second connection to the same file. Looking the note up here shows what is committed, not
  // what the updating connection holds in its open batch.
  DBHANDLE other = NULLHANDLE;
};
Told* g_told = nullptr;

STATUS LNPUBLIC tell(EMRECORD* rec) {
  if (!g_told) return ERR_EM_CONTINUE;
  VARARG_PTR ap = rec->Ap;
  NOTEHANDLE note = VARARG_GET(ap, NOTEHANDLE);
  char subject[64] = {0};
  NSFItemGetText(note, "Subject", subject, sizeof subject - 1);
  if (rec->NotificationType == EM_BEFORE) {
    g_told->seen.push_back(std::string("before ") + subject);
    return ERR_EM_CONTINUE;
  }
  ORIGINATORID oid{};
  NSFNoteGetInfo(note, _NOTE_OID, &oid);
  // File and Note of the originator ID form the UNID, which is how a connection that does not have
  // the note open can look it up.
  UNID unid{oid.File, oid.Note};
  NOTEID id = 0, found = 0;
  NSFNoteGetInfo(note, _NOTE_ID, &id);
  NSFDbGetNoteInfoByUNID(g_told->other, &unid, &found, nullptr, nullptr, nullptr);
  // A zero ID does not count as a hit, so two IDs left at 0 give "missing" and not a false match.
  g_told->seen.push_back(std::string("after ") + subject + " " + std::to_string(rec->Status) +
                         (found && found == id ? " found" : " missing"));
  return ERR_EM_CONTINUE;
}

}  // namespace

// The after-stage of an update inside a batch comes once the batch has
// ended: a task it tells then finds the note (committed, on disk), or is
// told the update was undone.
TEST(ExtensionManager, AnUpdateInABatchIsToldOnceTheBatchEnds) {
  DataDir d("em");
  make_server_dir(d.path());
  Told told;
  g_told = &told;
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NOERROR, NSFDbOpen("mail/jdoe.nsf", &db));
  ASSERT_EQ(NOERROR, NSFDbOpen("mail/jdoe.nsf", &told.other));
  WORD rid = 0;
  ASSERT_EQ(NOERROR, EMCreateRecursionID(&rid));
  // A failing ASSERT leaves the test at once, so the cleanup sits in a destructor. It is declared
  // after told and therefore runs first, ending the registration while told still exists.
  struct Registered {
    HEMREGISTRATION reg = 0;
    ~Registered() {
      if (reg) EMDeregister(reg);
      g_told = nullptr;
    }
  } registered;
  ASSERT_EQ(NOERROR, EMRegister(EM_NSFNOTEUPDATE, EM_REG_BEFORE | EM_REG_AFTER, tell, rid, &registered.reg));
  const std::string undone = std::to_string(ERR_CANCELLED);
  struct Case {
    const char* name;
    std::function<void()> end;
    std::vector<std::string> after;
  } cases[] = {
      {"committed", [&] { EXPECT_EQ(NOERROR, NotesSimDbBatchEnd(db, TRUE)); }, {"after a 0 found", "after b 0 found"}},
      {"rolled back",
       [&] { EXPECT_EQ(NOERROR, NotesSimDbBatchEnd(db, FALSE)); },
       {"after a " + undone + " missing", "after b " + undone + " missing"}},
      {"closed",
       [&] {
         // Closing the connection with the batch open undoes the batch. The lambda holds db by
         // reference, so the reopened handle is the one the rest of the test uses.
         NSFDbClose(db);
         ASSERT_EQ(NOERROR, NSFDbOpen("mail/jdoe.nsf", &db));
       },
       {"after a " + undone + " missing", "after b " + undone + " missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.seen.clear();
    ASSERT_EQ(NOERROR, NotesSimDbBatchBegin(db));
    update(db, "a");
    update(db, "b");
    // Inside the batch just the before-stages have run; both after-stages are still held back.
    EXPECT_EQ((std::vector<std::string>{"before a", "before b"}), told.seen);
    told.seen.clear();
    c.end();
    EXPECT_EQ(c.after, told.seen);
  }
  // Outside a batch the update is committed before its after-stage.
  told.seen.clear();
  update(db, "c");
  EXPECT_EQ((std::vector<std::string>{"before c", "after c 0 found"}), told.seen);
  // "a" and "b" of the committed case and "c" make 3. The two undone cases added nothing.
  EXPECT_EQ(3u, docs("mail/jdoe.nsf").size());
  NSFDbClose(told.other);
  NSFDbClose(db);
}

TEST(LibraryLoader, LoadsByBaseNameOnlyFromItsDirectories) {
  DataDir d("loader");
  HMODULE h = nullptr;
  void* entry = nullptr;
  ASSERT_EQ(NOERROR, OSLoadLibrary("srvtest_em", 0, &h, &entry));
  EXPECT_NE(nullptr, h);
  EXPECT_NE(nullptr, entry);
  EXPECT_EQ(entry, GetProcAddress(h, "MainEntryPoint"));
  EXPECT_EQ(nullptr, GetProcAddress(h, "NoSuchSymbol"));
  OSFreeLibrary(h);
  // Anything but a plain base name is a bad name, a different answer from that for a well-formed
  // name without a library.
  for (const char* bad : {"../srvtest_em", "/usr/lib/x86_64-linux-gnu/libc", "a/b", "", "x y"})
    EXPECT_EQ(ERR_LIBRARY_BAD_NAME, OSLoadLibrary(bad, 0, &h, &entry)) << bad;
  EXPECT_EQ(ERR_LIBRARY_NOT_FOUND, OSLoadLibrary("no_such_library_here", 0, &h, &entry));
  // A failed load leaves a null handle, so the one freed above cannot be used by mistake.
  EXPECT_EQ(nullptr, h);
}
