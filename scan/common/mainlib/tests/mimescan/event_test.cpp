// The script-scan event document written into the log database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kvtest_util.h"
#include "cdbuild.h"
#include "kvconsole.h"
#include "kvmailsvc.h"
#include "kvscript.h"
#include "notesapi.h"

namespace {

// Runs script_scan over a note built in memory, lets script_log write the result to kvvlog.nsf,
// and reads the stored event back field by field. The fixture builds the mail note, the scan
// context and the configuration record, and each test adds the items and settings it needs.
// Findings travel from script_scan to script_log inside the context, so the scan has to come first
// with the same context. The context is released in two steps, its error records and then the
// block itself.
void dispose(ScriptScanContext* ctx) {
  ScriptScanCleanErrRec(ctx);
  std::free(ctx);
}

class ScriptEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* db : {"kvvlog.nsf", "kvquar.nsf", "mail.box"}) kvtest::ensureDb(db);
    rec = std::make_unique<KonfigFelder>();
    std::memset(rec.get(), 0, sizeof(KonfigFelder));
    rec->TaskKind = 2000;
    std::strcpy(rec->ErrorLogBuffer, "kvvlog.nsf");
    std::strcpy(rec->QuarantineDbBuffer, "kvquar.nsf");
    // Declared outside the fixture, so a value left by an earlier test in the same process would
    // otherwise carry over.
    schon_kreiert = 0;
    ASSERT_EQ(NSFDbOpen("mail.box", &hDb), NOERROR);
    ASSERT_EQ(NSFNoteCreate(hDb, &hNote), NOERROR);
    NSFItemSetText(hNote, "From", "CN=Alice/O=Kivo", MAXWORD);
    NSFItemCreateTextList(hNote, "Recipients", "bob@kivo.test", MAXWORD);
    ctx = script_init(nullptr);
    std::strcpy(ctx->config->RichTextType, "1");
    std::strcpy(ctx->config->ActionOnRichText, "A");
    // Upper case here, while the test formula spells it ToolsRunMacro; the finding is expected to
    // match regardless of case and to report this spelling.
    std::strcpy(ctx->config->CommandList, "[TOOLSRUNMACRO]");
    ctx->hNote = hNote;
    ctx->kind = 2000;
    // The context points at the fixture's own buffer, so the id filled in during logging can be
    // read by the test afterwards.
    ctx->eventId = eventId;
  }
  // The context still refers to the note, and the note belongs to the open database, so release
  // runs from the innermost outwards.
  void TearDown() override {
    dispose(ctx);
    NSFNoteClose(hNote);
    NSFDbClose(hDb);
  }
  kvtest::DataDir dir;
  std::unique_ptr<KonfigFelder> rec;
  DBHANDLE hDb = 0;
  NOTEHANDLE hNote = 0;
  ScriptScanContext* ctx = nullptr;
  char eventId[42] = "";
};

TEST_F(ScriptEvent, FindingWritesTheScriptBombEventWithItsCode) {
  std::string recs = cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA,
                                 cd::formula("@Command([ToolsRunMacro]; \"(Agent)\")")) +
                     cd::button("Run") + cd::hotspotEnd();
  NSFItemAppend(hNote, 0, "Body", 4, TYPE_COMPOSITE, recs.data(), static_cast<DWORD>(recs.size()));
  ASSERT_EQ(script_scan(ctx), 1);
  ASSERT_EQ(script_log("", 1, ctx, nullptr, rec.get()), 0);
  auto rows = kvtest::docs("kvvlog.nsf", "Events",
                           {"Events", "scanner", "I_UserName", "I_Empfaenger", "I_RTF_Keyword", "I_RTF",
                            "I_Actual_Action", "I_Script", "I_OrgNoteId"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(kvtest::get(rows[0], "Events"), "Script Bomb Scan");
  EXPECT_EQ(kvtest::get(rows[0], "scanner"), "1");
  EXPECT_EQ(kvtest::get(rows[0], "I_UserName"), "CN=Alice/O=Kivo");
  EXPECT_NE(kvtest::get(rows[0], "I_Empfaenger").find("bob@kivo.test"), std::string::npos);
  EXPECT_EQ(kvtest::get(rows[0], "I_RTF_Keyword"), "[TOOLSRUNMACRO]");
  EXPECT_EQ(kvtest::get(rows[0], "I_RTF"), "Run");
  EXPECT_EQ(kvtest::get(rows[0], "I_Actual_Action"), "AA");
  EXPECT_EQ(kvtest::get(rows[0], "I_Script"), "ScriptScanner");
  EXPECT_EQ(kvtest::get(rows[0], "I_OrgNoteId"), eventId);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(std::string(eventId).rfind("NT", 0), 0u);

  // RTF_content lists the item and the formula text.
  DBHANDLE hLog = 0;
  ASSERT_EQ(NSFDbOpen("kvvlog.nsf", &hLog), NOERROR);
  // Skips the two letters "NT" and reads the rest as hexadecimal: "NT0000090A" would give note id
  // 0x90A, or 2314.
  NOTEID id = static_cast<NOTEID>(std::strtoul(eventId + 2, nullptr, 16));
  NOTEHANDLE hEv = 0;
  ASSERT_EQ(NSFNoteOpen(hLog, id, 0, &hEv), NOERROR);
  BLOCKID item, value;
  WORD type;
  DWORD len;
  ASSERT_EQ(NSFItemInfo(hEv, "RTF_content", 11, &item, &type, &value, &len), NOERROR);
  DHANDLE ht = 0;
  DWORD tl = 0;
  ASSERT_EQ(ConvertItemToText(value, len, "\n", 0, &ht, &tl, FALSE), NOERROR);
  // Copied by the returned length before the handle is unlocked and freed, since the pointer is
  // invalid after that.
  std::string rtf(OSLock(char, ht), tl);
  OSUnlock(ht);
  OSMemFree(ht);
  EXPECT_NE(rtf.find("Item Name = BODY"), std::string::npos) << rtf;
  EXPECT_NE(rtf.find("@Command([ToolsRunMacro]; \"(Agent)\")"), std::string::npos) << rtf;
  NSFNoteClose(hEv);
  NSFDbClose(hLog);

  // A second document with the same caller text repeats its id.
  ASSERT_EQ(script_log("", 1, ctx, nullptr, rec.get()), 0);
  // eventId was not cleared between the two calls, so the second document carries the id of the
  // first.
  rows = kvtest::docs("kvvlog.nsf", "Events", {"I_OrgNoteId"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(kvtest::get(rows[1], "I_OrgNoteId"), eventId);
}

TEST_F(ScriptEvent, AutolaunchOnlyGivesNoKeywordsAndNoDescription) {
  std::strcpy(ctx->config->StoredFormType, "1");
  std::string recs = cd::autolaunch(LAUNCH_WHEN_READ);
  NSFItemAppend(hNote, 0, "$AUTOLAUNCH", 11, TYPE_COMPOSITE, recs.data(), static_cast<DWORD>(recs.size()));
  ASSERT_EQ(script_scan(ctx), 1);
  ASSERT_EQ(script_log("", 1, ctx, nullptr, rec.get()), 0);
  auto rows = kvtest::docs("kvvlog.nsf", "Events", {"I_autolaunch", "I_RTF_Keyword", "RTF_content"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(kvtest::get(rows[0], "I_autolaunch").empty());
  EXPECT_EQ(kvtest::get(rows[0], "I_RTF_Keyword"), "");
  EXPECT_EQ(kvtest::get(rows[0], "RTF_content"), "");
}

// script_scan is not called, so the context holds no findings; script_log must still return 0, and
// the log stays empty.
TEST_F(ScriptEvent, NoFindingsWritesNothing) {
  EXPECT_EQ(script_log("", 1, ctx, nullptr, rec.get()), 0);
  EXPECT_TRUE(kvtest::docs("kvvlog.nsf", "Events", {"Form"}).empty());
}

}  // namespace
