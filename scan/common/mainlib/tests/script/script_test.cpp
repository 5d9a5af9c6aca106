// Script scanning and cleaning on notes built record by record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvtest_util.h"
#include "cdbuild.h"
#include "kvscript.h"
#include "kvtext.h"
#include "notesapi.h"

namespace {

using kvtest::DataDir;

// Frees a context as the configuration reader does.
void dispose(ScriptScanContext* ctx) {
  ScriptScanCleanErrRec(ctx);
  std::free(ctx);
}

class ScriptScan : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::ensureDb("mail.nsf");
    ASSERT_EQ(NSFDbOpen("mail.nsf", &hDb), NOERROR);
    ASSERT_EQ(NSFNoteCreate(hDb, &hNote), NOERROR);
    ctx = script_init(nullptr);
    ASSERT_NE(ctx, nullptr);
    SSConfig* c = ctx->config;
    std::strcpy(c->StoredFormType, "1");
    std::strcpy(c->RichTextType, "1");
    std::strcpy(c->ActionOnRichText, "A");
    std::strcpy(c->ActionOnStoredForm, "D");
    std::strcpy(c->CommandList, "[TOOLSRUNMACRO] [FILESAVE]");
    std::strcpy(c->FormulaList, "MAILSEND");
    std::strcpy(c->URLList, "EVIL.TEST");
    std::strcpy(c->ScriptList, "Shell; Kill");
    ctx->hNote = hNote;
  }
  void TearDown() override {
    dispose(ctx);
    if (hNote) NSFNoteClose(hNote);
    if (hDb) NSFDbClose(hDb);
  }
  void body(const std::string& name, const std::string& records) {
    ASSERT_EQ(NSFItemAppend(hNote, 0, name.c_str(), static_cast<WORD>(name.size()), TYPE_COMPOSITE, records.data(),
                            static_cast<DWORD>(records.size())),
              NOERROR);
  }
  int scan() {
    FreeErrRec(ctx);
    return script_scan(ctx);
  }
  std::vector<std::pair<std::string, int>> entries() const {
    std::vector<std::pair<std::string, int>> r;
    for (ScriptErrRec* e = ctx->work->next; e; e = e->next) r.emplace_back(e->name, e->index);
    return r;
  }

  DataDir dir;
  DBHANDLE hDb = 0;
  NOTEHANDLE hNote = 0;
  ScriptScanContext* ctx = nullptr;
};

struct FormulaCase {
  const char* formula;
  int expect;
  const char* keywords;
};

TEST_F(ScriptScan, FormulaHotspotsAgainstTheLists) {
  const FormulaCase cases[] = {
      {"@Command([ToolsRunMacro]; \"(Agent)\")", 1, "[TOOLSRUNMACRO];"},
      {"@PostedCommand([FileSave])", 1, "[FILESAVE];"},
      {"REM \"@Command([ToolsRunMacro])\"", 0, ""},
      {"@Command([EditCopy])", 0, ""},
      {"x := 1; @MailSend", 1, "MAILSEND;"},
      {"@URLOpen(\"http://www.evil.test/x\")", 1, "EVIL.TEST;"},
      {"@URLOpen(Target)", 0, ""},
  };
  for (const FormulaCase& fc : cases) {
    NSFItemDelete(hNote, "Body", 4);
    body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula(fc.formula)) +
                     cd::button("Press") + cd::hotspotEnd());
    EXPECT_EQ(scan(), fc.expect) << fc.formula;
    EXPECT_STREQ(ctx->richKeywords, fc.keywords) << fc.formula;
    if (fc.expect) {
      EXPECT_STREQ(ctx->richLabels, "Press;") << fc.formula;
      EXPECT_EQ(ctx->foundAreas, KV_SCRIPT_AREA_RICH);
    }
  }
}

TEST_F(ScriptScan, FormulaListEntryWithItsAtSignNeverMatches) {
  std::strcpy(ctx->config->FormulaList, "@MAILSEND");
  body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@MailSend")));
  EXPECT_EQ(scan(), 0);
}

TEST_F(ScriptScan, LotusScriptSkipsRemarksAndFindsListedWords) {
  const std::pair<const char*, int> cases[] = {
      {"Sub Click(Source As Button)\n  x = Shell(\"rm -rf /\")\nEnd Sub", 1},
      {"Sub Click\n' Shell is not called\nREM Shell\n%REM\nEnd Sub", 0},
      {"Sub Click\n  Print \"Shelled\"\nEnd Sub", 0},
  };
  for (auto& [script, expect] : cases) {
    NSFItemDelete(hNote, "Body", 4);
    body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_SCRIPT, script));
    EXPECT_EQ(scan(), expect) << script;
  }
}

TEST_F(ScriptScan, ScriptWordBeyondTheFirst256BytesOfTheListIsNotFound) {
  std::string list(300, 'x');
  list += "; Shell";
  kvCopy(ctx->config->ScriptList, list.c_str(), sizeof ctx->config->ScriptList);
  body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_SCRIPT, "Shell(\"x\")"));
  EXPECT_EQ(scan(), 0);
}

TEST_F(ScriptScan, TwoItemsOfOneNameAreListedApart) {
  body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([ToolsRunMacro])")));
  body("Body", cd::text("harmless"));
  EXPECT_EQ(scan(), 1);
  auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], std::make_pair(std::string("BODY"), 0));
  EXPECT_EQ(e[1], std::make_pair(std::string("BODY"), 1));
}

TEST_F(ScriptScan, StoredFormAutolaunchCountsEachLaunchFlag) {
  body("$AUTOLAUNCH", cd::autolaunch(LAUNCH_WHEN_CREATE | LAUNCH_WHEN_EDIT | LAUNCH_WHEN_READ));
  EXPECT_EQ(scan(), 1);
  EXPECT_EQ(ctx->result->count, 3);
  EXPECT_STREQ(ctx->result->launchOnRead, "1");
  EXPECT_EQ(ctx->foundAreas, KV_SCRIPT_AREA_FORM);
}

TEST_F(ScriptScan, StoredFormWithDeleteLosesTheFormButNotInfo) {
  NSFItemSetText(hNote, "$INFO", "x", 1);
  NSFItemSetText(hNote, "$TITLE", "Form", 4);
  NSFItemSetText(hNote, "$ACTIONS", "a", 1);
  NSFItemSetText(hNote, "$$SCRIPT_O", "o", 1);
  body("$BODY", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([ToolsRunMacro])")));
  body("$AUTOLAUNCH", cd::autolaunch(0));
  ASSERT_EQ(scan(), 1);
  EXPECT_STREQ(ctx->formKeywords, "[TOOLSRUNMACRO];");
  EXPECT_EQ(script_clean(ctx), 1);
  for (const char* gone : {"$AUTOLAUNCH", "$TITLE", "$BODY", "$ACTIONS", "$$SCRIPT_O"})
    EXPECT_FALSE(NSFItemIsPresent(hNote, gone, static_cast<WORD>(strlen(gone)))) << gone;
  EXPECT_TRUE(NSFItemIsPresent(hNote, "$INFO", 5));
}

// The hotspot records of the first item named Body, with their formula texts.
std::vector<std::pair<DWORD, std::string>> hotspots(NOTEHANDLE hNote, std::string* labels) {
  struct Out {
    std::vector<std::pair<DWORD, std::string>> hs;
    std::string* labels;
  } out{{}, labels};
  BLOCKID item, value;
  WORD type;
  DWORD len;
  EXPECT_EQ(NSFItemInfo(hNote, "Body", 4, &item, &type, &value, &len), NOERROR);
  EnumCompositeBuffer(
      value, len,
      [](char* r, WORD sig, DWORD rl, void* p) -> STATUS {
        auto* o = static_cast<Out*>(p);
        if (sig == SIG_CD_BUTTON && rl > 16 && o->labels) *o->labels += std::string(r + 16);
        if (sig != SIG_CD_HOTSPOTBEGIN) return NOERROR;
        DWORD flags = cd::rd32(r + 6);
        WORD dl = cd::rd16(r + 10);
        std::string text;
        if (dl) {
          DHANDLE h;
          WORD tl;
          if (NSFFormulaDecompile(r + 12, FALSE, &h, &tl) == NOERROR) {
            text.assign(OSLock(char, h), tl);
            OSUnlock(h);
            OSMemFree(h);
          }
        }
        o->hs.emplace_back(flags, text);
        return NOERROR;
      },
      &out);
  return out.hs;
}

TEST_F(ScriptScan, RichTextCleaningRemovesTheCodeAndKeepsTheLabel) {
  body("Body", cd::text("before") +
                   cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([ToolsRunMacro])")) +
                   cd::button("Danger") + cd::hotspotEnd() +
                   cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([EditCopy])")) +
                   cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_SCRIPT, "Sub Click\nKill \"x\"\nEnd Sub") +
                   cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_SCRIPT, "Sub Click\nPrint 1\nEnd Sub"));
  NSFItemSetText(hNote, "$$SCRIPT_O", "o", 1);
  NSFItemSetText(hNote, "$SIG$Form", "s", 1);
  ASSERT_EQ(scan(), 1);
  ASSERT_EQ(script_clean(ctx), 1);
  EXPECT_FALSE(NSFItemIsPresent(hNote, "$$SCRIPT_O", 10));
  EXPECT_FALSE(NSFItemIsPresent(hNote, "$SIG$Form", 9));
  std::string labels;
  auto hs = hotspots(hNote, &labels);
  ASSERT_EQ(hs.size(), 4u);
  EXPECT_EQ(hs[0], std::make_pair(DWORD(KV_HOTSPOT_FORMULA), std::string()));
  EXPECT_EQ(hs[1].second, "@Command([EditCopy])");
  EXPECT_EQ(hs[2], std::make_pair(DWORD(KV_HOTSPOT_FORMULA), std::string()));  // script turned into a formula
  EXPECT_EQ(hs[3].first, DWORD(KV_HOTSPOT_SCRIPT));
  EXPECT_EQ(labels, "Danger");
  BLOCKID item, value;
  WORD type;
  DWORD len;
  ASSERT_EQ(NSFItemInfo(hNote, "Body", 4, &item, &type, &value, &len), NOERROR);
  EXPECT_NE(NSFItemInfoNext(hNote, item, "Body", 4, &item, &type, &value, &len), NOERROR) << "the old item stays";
}

TEST_F(ScriptScan, CleaningWithWarningPutsTheReplacementFormula) {
  std::strcpy(ctx->config->SPopWarningYN, "1");
  std::strcpy(ctx->config->MessageScript, "Removed by the administrator");
  body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([ToolsRunMacro])")));
  ASSERT_EQ(scan(), 1);
  char repl[256];
  kvScriptReplacement(ctx, repl, sizeof repl);
  EXPECT_EQ(std::string(repl).rfind("@Prompt([Ok];\"", 0), 0u) << repl;
  ASSERT_EQ(script_clean(ctx), 1);
  auto hs = hotspots(hNote, nullptr);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].second, repl);
  EXPECT_NE(hs[0].second.find("\";\"Removed by the administrator\");"), std::string::npos);
}

TEST_F(ScriptScan, PassLeavesTheNoteAlone) {
  std::strcpy(ctx->config->ActionOnRichText, "P");
  std::string rec = cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([ToolsRunMacro])"));
  body("Body", rec);
  ASSERT_EQ(scan(), 1);
  script_clean(ctx);
  auto hs = hotspots(hNote, nullptr);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].second, "@Command([ToolsRunMacro])");
}

TEST_F(ScriptScan, LengthsThatLieAreNotFollowed) {
  std::string f = cd::formula("@Command([ToolsRunMacro])");
  // Hotspot whose data length claims more than its record holds.
  std::string lying = cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, f);
  cd::wr16(&lying[10], 0x7FFF);
  // Button whose record length passes the end of the value.
  std::string button = cd::button("label");
  cd::wr16(&button[2], 0x4000);
  std::string value = cd::text("x") + lying + button;
  std::string typed = std::string("\x01\x00", 2) + value;
  EXPECT_EQ(ScanCompositeBuffer(value.data(), static_cast<DWORD>(value.size()), ScanCDHotspotbegin, ctx), NOERROR);
  EXPECT_EQ(ctx->result->count, 0);
  EXPECT_EQ(DumpOneItem(0, 0, const_cast<char*>("Body"), 4, typed.data(), static_cast<DWORD>(typed.size()), ctx),
            NOERROR);
  EXPECT_EQ(ctx->result->count, 0);
  EXPECT_STREQ(ctx->richLabels, "");
}

TEST_F(ScriptScan, SettingsAreReadFromTheMailForm) {
  kvtest::addDoc("kvconf.nsf", {kvtest::Item::text("Form", "SBSMailConfiguration"),
                                kvtest::Item::text("StoredFormType", "1"), kvtest::Item::text("RichTextType", "0"),
                                kvtest::Item::text("CommandList", "[toolsrunmacro]"),
                                kvtest::Item::text("ScriptList", "Shell"),
                                kvtest::Item::list("SBSSubject", {"Scripts", "removed"})});
  kvtest::addDoc("kvconf.nsf", {kvtest::Item::text("Form", "SBSReplicationConfiguration"),
                                kvtest::Item::text("ScriptList", "Other")});
  ScriptScanContext* c = script_init(nullptr);
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &c->hConfigDb), NOERROR);
  EXPECT_EQ(ReadSSConfig(c, 2000), NOERROR);
  NSFDbClose(c->hConfigDb);
  EXPECT_EQ(c->kind, 2000);
  EXPECT_STREQ(c->config->StoredFormType, "1");
  EXPECT_STREQ(c->config->CommandList, "[TOOLSRUNMACRO]");
  EXPECT_STREQ(c->config->ScriptList, "Shell");
  EXPECT_STREQ(c->config->SBSSubject, "Scripts\rremoved");
  EXPECT_STREQ(c->result->infoFlag, "0");
  dispose(c);
}

}  // namespace
