// Script scanning and cleaning on notes built record by record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvtest_util.h"
#include "cdbuild.h"
#include "kvbodywalk.h"
#include "kvrules.h"
#include "kvscript.h"
#include "kvtext.h"
#include "notesapi.h"

namespace {

using kvtest::DataDir;

// Frees a context as the configuration reader does.
void dispose(ScriptScanContext* ctx) {
  // Must come before the free, since it still reads the context.
  ScriptScanCleanErrRec(ctx);
  std::free(ctx);
}

// Fixture that gives each test a new note in mail.nsf and a script context with both areas
// switched on and short lists filled in. A test adds composite items with body(), calls scan(),
// and may then call script_clean() on the same context, which works from what the scan left there.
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
    // The tests below show the actions at work: "A" takes the code out of a hotspot but keeps the
    // hotspot, "D" removes the stored form's items, and "P" changes nothing.
    std::strcpy(c->ActionOnRichText, "A");
    std::strcpy(c->ActionOnStoredForm, "D");
    // Commands are listed in upper case with their brackets and functions in upper case without
    // the at sign; formulas in mixed case still match them. Script words are separated by
    // semicolons.
    std::strcpy(c->CommandList, "[TOOLSRUNMACRO] [FILESAVE]");
    std::strcpy(c->FormulaList, "MAILSEND");
    std::strcpy(c->URLList, "EVIL.TEST");
    std::strcpy(c->ScriptList, "Shell; Kill");
    ctx->hNote = hNote;
  }
  void TearDown() override {
    // The context holds the note's handle, so it goes first, then the note, then the database that
    // the note belongs to.
    dispose(ctx);
    if (hNote) NSFNoteClose(hNote);
    if (hDb) NSFDbClose(hDb);
  }
  // Appends without replacing: a second call with the same name leaves two items of that name on
  // the note. The records are given without the leading type word, which is found in front of them
  // when the value is read back.
  void body(const std::string& name, const std::string& records) {
    ASSERT_EQ(NSFItemAppend(hNote, 0, name.c_str(), static_cast<WORD>(name.size()), TYPE_COMPOSITE, records.data(),
                            static_cast<DWORD>(records.size())),
              NOERROR);
  }
  int scan() {
    // Drops the entries of an earlier scan, so a test can scan several times with one context.
    FreeErrRec(ctx);
    return script_scan(ctx);
  }
  std::vector<std::pair<std::string, int>> entries() const {
    std::vector<std::pair<std::string, int>> r;
    // Begins at work->next because the first node is only the head of the list and stands for no
    // item.
    for (ScriptErrRec* e = ctx->work->next; e; e = e->next) r.emplace_back(e->name, e->index);
    return r;
  }

  // A member, so the directory outlives TearDown, which still has to close the database.
  DataDir dir;
  DBHANDLE hDb = 0;
  NOTEHANDLE hNote = 0;
  ScriptScanContext* ctx = nullptr;
};

struct FormulaCase {
  const char* formula;
  int expect;
  // The list entries expected to be found, each followed by a semicolon; empty when nothing
  // matches.
  const char* keywords;
};

TEST_F(ScriptScan, FormulaHotspotsAgainstTheLists) {
  // The misses matter as much as the hits: a command inside a REM string is not code, EditCopy is
  // not listed, and an @URLOpen with a field name holds no address to compare.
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
    // Without this the items of earlier cases would stay and be scanned again. The result is
    // ignored, as the first case has nothing to delete.
    NSFItemDelete(hNote, "Body", 4);
    // The label is not part of the hotspot record; it comes from the button record between the
    // hotspot's begin and end.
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
  // The same formula matches the entry "MAILSEND" in the test above, so entries are compared with
  // the function's name after its at sign.
  std::strcpy(ctx->config->FormulaList, "@MAILSEND");
  body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@MailSend")));
  EXPECT_EQ(scan(), 0);
}

TEST_F(ScriptScan, LotusScriptSkipsRemarksAndFindsListedWords) {
  // The first case has the listed word before a bracket. The second has it only after an
  // apostrophe and after REM. In the third "Shelled" merely begins with it, so whole words are
  // compared.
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
  // The 300 filler characters put "Shell" at offset 302, well beyond byte 256, though the
  // configuration field has room for it. The script itself would match a shorter list.
  std::string list(300, 'x');
  list += "; Shell";
  kvCopy(ctx->config->ScriptList, list.c_str(), sizeof ctx->config->ScriptList);
  body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_SCRIPT, "Shell(\"x\")"));
  EXPECT_EQ(scan(), 0);
}

TEST_F(ScriptScan, TwoItemsOfOneNameAreListedApart) {
  body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([ToolsRunMacro])")));
  // Harmless on purpose: once the scan has a hit, this item is listed as well, and the index tells
  // it from the first item of the same name.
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
  // The three flags are counted one by one, while the return value of scan() only says that
  // something was found.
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
  // No launch flag is set, so the hit comes from $BODY alone; the cleaning must still take
  // $AUTOLAUNCH and the other form items away.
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
  // Carries the results through the void pointer of the callback: the lambda may not capture
  // anything, or it would not convert to a plain function pointer.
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
        // The label begins at byte 16 and is read up to its NUL; a record of 16 bytes or fewer has
        // none.
        if (sig == SIG_CD_BUTTON && rl > 16 && o->labels) *o->labels += std::string(r + 16);
        if (sig != SIG_CD_HOTSPOTBEGIN) return NOERROR;
        // Offsets in the stored record: signature, length and type take two bytes each, so the
        // flags are at 6, the data length at 10 and the data at 12.
        DWORD flags = cd::rd32(r + 6);
        WORD dl = cd::rd16(r + 10);
        std::string text;
        if (dl) {
          DHANDLE h;
          WORD tl;
          if (NSFFormulaDecompile(r + 12, FALSE, &h, &tl) == NOERROR) {
            // Copied by its length, before the handle is unlocked and freed.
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
  // Four hotspots, of which the first and third hold listed code. The second and fourth must come
  // through the cleaning, which shows that it works per hotspot and not per item.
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
  // Still four: cleaning empties a hotspot but does not drop its record, so the label keeps its
  // place.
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
  // The cleaned records are in a new item, so a second item named Body would be the uncleaned
  // original left beside it.
  EXPECT_NE(NSFItemInfoNext(hNote, item, "Body", 4, &item, &type, &value, &len), NOERROR) << "the old item stays";
}

TEST_F(ScriptScan, CleaningWithWarningPutsTheReplacementFormula) {
  std::strcpy(ctx->config->SPopWarningYN, "1");
  std::strcpy(ctx->config->MessageScript, "Removed by the administrator");
  body("Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([ToolsRunMacro])")));
  ASSERT_EQ(scan(), 1);
  char repl[256];
  // Built before the cleaning from the same context, so the text found in the note afterwards can
  // be compared with it exactly.
  kvScriptReplacement(ctx, repl, sizeof repl);
  // rfind with position 0 looks at the start only, so this checks that the formula begins with the
  // prompt.
  EXPECT_EQ(std::string(repl).rfind("@Prompt([Ok];\"", 0), 0u) << repl;
  ASSERT_EQ(script_clean(ctx), 1);
  auto hs = hotspots(hNote, nullptr);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].second, repl);
  EXPECT_NE(hs[0].second.find("\";\"Removed by the administrator\");"), std::string::npos);
}

// A cleaning whose second item no longer fits fails and takes back the copy
// of the first: the note keeps its items as they were, none of them twice.
TEST_F(ScriptScan, CleaningThatCannotBeCompletedLeavesTheItemsAsTheyWere) {
  std::strcpy(ctx->config->SPopWarningYN, "1");
  // The replacement has to be longer than the formula it replaces, otherwise the full item below
  // would still fit when cleaned.
  std::strcpy(ctx->config->MessageScript, "A replacement text that is longer than the code it replaces.");
  const std::string button =
      cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([ToolsRunMacro])"));
  // Fills the second item to exactly KV_SCRIPT_CD_BUFFER bytes. A text record takes 8 bytes plus
  // its text, so 1000 characters make 1008.
  std::string big = button;
  while (big.size() + 1008 <= KV_SCRIPT_CD_BUFFER) big += cd::text(std::string(1000, 'x'));
  // The last record takes up the rest: with 500 bytes left it gets 492 characters and its 8 fixed
  // bytes. At least 8 bytes must be left, or the unsigned subtraction wraps; keep that in mind
  // when changing the button's formula.
  big += cd::text(std::string(KV_SCRIPT_CD_BUFFER - big.size() - 8, 'y'));
  ASSERT_EQ(big.size(), static_cast<size_t>(KV_SCRIPT_CD_BUFFER));
  // The small item comes first, so its cleaned copy is already made when the second one fails.
  const std::vector<std::string> before = {cd::text("first") + button, big};
  for (const std::string& v : before) body("Body", v);
  ASSERT_EQ(scan(), 1);
  EXPECT_EQ(script_clean(ctx), -1);
  std::vector<std::string> after;
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  // Walks all the items named Body, each lookup going on from the item found before. Every value
  // starts with its two-byte type word, which is skipped and taken off the length.
  for (STATUS s = NSFItemInfo(hNote, "Body", 4, &item, &type, &value, &len); s == NOERROR;
       s = NSFItemInfoNext(hNote, item, "Body", 4, &item, &type, &value, &len))
    after.emplace_back(static_cast<const char*>(OSLockBlockPtr(value)) + 2, len - 2);
  // Comparing whole vectors covers number, order and bytes, so a leftover copy or a swapped pair
  // fails as well.
  EXPECT_EQ(after, before);
}

TEST_F(ScriptScan, PassLeavesTheNoteAlone) {
  std::strcpy(ctx->config->ActionOnRichText, "P");
  std::string rec = cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, cd::formula("@Command([ToolsRunMacro])"));
  body("Body", rec);
  ASSERT_EQ(scan(), 1);
  // The return value is left open; what counts here is that the formula is still in the note.
  script_clean(ctx);
  auto hs = hotspots(hNote, nullptr);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].second, "@Command([ToolsRunMacro])");
}

TEST_F(ScriptScan, LengthsThatLieAreNotFollowed) {
  std::string f = cd::formula("@Command([ToolsRunMacro])");
  // Hotspot whose data length claims more than its record holds.
  std::string lying = cd::hotspot(HOTSPOTREC_TYPE_BUTTON, KV_HOTSPOT_FORMULA, f);
  // Byte 10 is the hotspot's data length; the record's own length at byte 2 stays right, so only
  // the inner check can catch it.
  cd::wr16(&lying[10], 0x7FFF);
  // Button whose record length passes the end of the value.
  std::string button = cd::button("label");
  // Here it is the record length itself, at byte 2, that points far past the end of the value.
  cd::wr16(&button[2], 0x4000);
  std::string value = cd::text("x") + lying + button;
  // DumpOneItem takes the value as stored, with its type word, while ScanCompositeBuffer takes the
  // bare records. The explicit length 2 is needed because the literal holds a NUL.
  std::string typed = std::string("\x01\x00", 2) + value;
  // The record past the end makes the item unreadable, which the mail
  // stage turns into an unscannable mail.
  EXPECT_EQ(ScanCompositeBuffer(value.data(), static_cast<DWORD>(value.size()), ScanCDHotspotbegin, ctx),
            ERR_CD_TRUNCATED);
  EXPECT_EQ(ctx->result->count, 0);
  EXPECT_EQ(ctx->unreadable, 1);
  // Cleared so that the second check can't pass on the mark left by the first.
  ctx->unreadable = 0;
  // Unlike the buffer scan, this returns NOERROR for a broken item; only the unreadable mark tells
  // the caller.
  EXPECT_EQ(DumpOneItem(0, 0, const_cast<char*>("Body"), 4, typed.data(), static_cast<DWORD>(typed.size()), ctx),
            NOERROR);
  EXPECT_EQ(ctx->result->count, 0);
  EXPECT_EQ(ctx->unreadable, 1);
  EXPECT_STREQ(ctx->richLabels, "");
}

TEST_F(ScriptScan, SettingsAreReadFromTheMailForm) {
  kvtest::addDoc("kvconf.nsf", {kvtest::Item::text("Form", "SBSMailConfiguration"),
                                kvtest::Item::text("StoredFormType", "1"), kvtest::Item::text("RichTextType", "0"),
                                kvtest::Item::text("CommandList", "[toolsrunmacro]"),
                                kvtest::Item::text("ScriptList", "Shell"),
                                kvtest::Item::list("SBSSubject", {"Scripts", "removed"})});
  // A decoy: its ScriptList would show up below if the form's name were not taken into account.
  kvtest::addDoc("kvconf.nsf", {kvtest::Item::text("Form", "SBSReplicationConfiguration"),
                                kvtest::Item::text("ScriptList", "Other")});
  ScriptScanContext* c = script_init(nullptr);
  // The configuration database is opened and closed by the caller; ReadSSConfig only reads through
  // the handle in the context.
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &c->hConfigDb), NOERROR);
  EXPECT_EQ(ReadSSConfig(c, 2000), NOERROR);
  NSFDbClose(c->hConfigDb);
  EXPECT_EQ(c->kind, 2000);
  EXPECT_STREQ(c->config->StoredFormType, "1");
  // The command list is turned to upper case on reading, the script list is kept as written, and
  // the values of a text list are joined with a carriage return.
  EXPECT_STREQ(c->config->CommandList, "[TOOLSRUNMACRO]");
  EXPECT_STREQ(c->config->ScriptList, "Shell");
  EXPECT_STREQ(c->config->SBSSubject, "Scripts\rremoved");
  EXPECT_STREQ(c->result->infoFlag, "0");
  dispose(c);
}

}  // namespace

namespace {

// A record of each type the readers know, whole and valid.
struct RecordCase {
  const char* name;
  WORD sig;
  std::string record;
  size_t structure;  // the canonical length of its fixed part
};

std::vector<RecordCase> recordCases() {
  std::string para;
  // Short records have one signature byte and one length byte. The length counts the whole record:
  // 2 here, and 4 for the next one with its extra word.
  para.push_back(static_cast<char>(SIG_CD_PARAGRAPH & 0xFF));
  para.push_back(2);
  std::string pabref;
  pabref.push_back(static_cast<char>(SIG_CD_PABREFERENCE & 0xFF));
  pabref.push_back(4);
  cd::put16(pabref, 1);
  std::string pabdef;
  // Signatures with a high byte of 0xFF are followed by a length word instead, which again counts
  // the whole record.
  cd::put16(pabdef, SIG_CD_PABDEFINITION);
  cd::put16(pabdef, ODSLength(_CDPABDEFINITION));
  pabdef.resize(ODSLength(_CDPABDEFINITION), '\0');
  std::string link;
  cd::put16(link, SIG_CD_LINKEXPORT2);
  // The two extra bytes are the text "hi" behind the fixed part.
  cd::put16(link, ODSLength(_CDLINKEXPORT2) + 2);
  link.resize(ODSLength(_CDLINKEXPORT2), '\0');
  link += "hi";
  // The attachment's internal name, then the name shown to the user, each ended by a NUL. The NULs
  // are added as characters because a literal would be cut at the first one.
  std::string file = std::string("ATT1") + '\0' + "shown.doc" + '\0';
  return {
      {"paragraph", SIG_CD_PARAGRAPH, para, ODSLength(_CDPARAGRAPH)},
      {"pabreference", SIG_CD_PABREFERENCE, pabref, ODSLength(_CDPABREFERENCE)},
      {"pabdefinition", SIG_CD_PABDEFINITION, pabdef, ODSLength(_CDPABDEFINITION)},
      {"text", SIG_CD_TEXT, cd::text("some text"), ODSLength(_CDTEXT)},
      {"doclink", SIG_CD_LINKEXPORT2, link, ODSLength(_CDLINKEXPORT2)},
      {"hotspot", SIG_CD_HOTSPOTBEGIN, cd::hotspot(HOTSPOTREC_TYPE_FILE, 0, file), ODSLength(_CDHOTSPOTBEGIN)},
      {"v4hotspot", SIG_CD_V4HOTSPOTBEGIN,
       cd::hotspot(HOTSPOTREC_TYPE_FILE, 0, file, SIG_CD_V4HOTSPOTBEGIN), ODSLength(_CDHOTSPOTBEGIN)},
      {"button", SIG_CD_BUTTON, cd::button("label"), ODSLength(_CDBUTTON)},
      {"autolaunch", SIG_CD_DOCAUTOLAUNCH, cd::autolaunch(LAUNCH_WHEN_READ), ODSLength(_CDDOCAUTOLAUNCH)},
  };
}

// The record with its declared length set to n (a one-byte-length record
// given 0 turns into the long form, whose length word says 0).
std::string withLength(const RecordCase& c, size_t n) {
  std::string r = c.record;
  if ((c.sig & 0xFF00) == 0xFF00) {
    // Only the length word changes; the record keeps its real bytes, so what it claims and what is
    // there differ.
    cd::wr16(&r[2], static_cast<unsigned>(n));
  } else if (n == 0) {
    // The five zeros are the signature's high byte, which marks the long form, and its four-byte
    // length. The record grows by four bytes: the 2-byte paragraph becomes 6.
    r = std::string(1, static_cast<char>(c.sig & 0xFF)) + std::string(5, '\0') + r.substr(2);
  } else {
    // Fits in one byte, as these records are tiny: the 4-byte pabreference gets at most 5.
    r[1] = static_cast<char>(n);
  }
  return r;
}

}  // namespace

// Every reader of rich-text records refuses a record whose length is shorter
// than its structure or reaches past the item: the item is unreadable.
TEST_F(ScriptScan, RecordLengthsAreCheckedBeforeARecordIsRead) {
  // One configuration record serves all rounds; the body walk hangs its buffer on it, which is
  // freed after the loop.
  KonfigFelder* rec = static_cast<KonfigFelder*>(std::calloc(1, sizeof(KonfigFelder)));
  ASSERT_NE(rec, nullptr);
  // A file hotspot after the damaged record would give the name "shown.doc".
  std::string after = cd::hotspot(HOTSPOTREC_TYPE_FILE, 0, std::string("ATT1") + '\0' + "shown.doc" + '\0');
  for (const RecordCase& c : recordCases()) {
    // A valid record first, so a reader has to get past it and meets the bad length in the middle
    // of its walk.
    std::string lead = cd::text("lead");
    for (const char* what : {"0", "1", "structure-1", "item+1"}) {
      std::string w = what;
      // item+1: the record is the last one and claims one byte more than is left.
      size_t n = w == "0" ? 0 : w == "1" ? 1 : w == "structure-1" ? c.structure - 1 : c.record.size() + 1;
      // In the item+1 case nothing may follow, since further bytes would make the claimed length
      // fit.
      std::string value = lead + withLength(c, n) + (w == "item+1" ? "" : after);
      // Puts the record's name and length into every failure message of this round.
      SCOPED_TRACE(std::string(c.name) + " length " + what);
      // A new note for each round, so that the lookups by item name can find only this round's
      // damaged Body.
      NOTEHANDLE h = 0;
      ASSERT_EQ(NSFNoteCreate(hDb, &h), NOERROR);
      ASSERT_EQ(NSFItemAppend(h, 0, "Body", 4, TYPE_COMPOSITE, value.data(), static_cast<DWORD>(value.size())),
                NOERROR);
      BLOCKID item, bv;
      WORD type = 0;
      DWORD len = 0;
      ASSERT_EQ(NSFItemInfo(h, "Body", 4, &item, &type, &bv, &len), NOERROR);
      // The stand-in's walk and text conversion.
      EXPECT_EQ(EnumCompositeBuffer(bv, len, [](char*, WORD, DWORD, void*) -> STATUS { return NOERROR; }, nullptr),
                ERR_CD_TRUNCATED);
      DHANDLE text = 0;
      DWORD textLen = 0;
      EXPECT_EQ(ConvertItemToText(bv, len, "\n", 0xFFFF, &text, &textLen, TRUE), ERR_CD_TRUNCATED);
      // The conversion may hand out a text handle although it reports an error, and the test then
      // owns it.
      if (text) OSMemFree(text);
      // Script scan: unreadable, so the mail becomes unscannable.
      ctx->unreadable = 0;
      // Both values carry over in the shared context, so they are cleared for each round.
      ctx->result->count = 0;
      EXPECT_EQ(ScanCompositeBuffer(value.data(), static_cast<DWORD>(value.size()), ScanCDHotspotbegin, ctx),
                ERR_CD_TRUNCATED);
      EXPECT_EQ(ctx->unreadable, 1);
      // Block warnings: no name is taken from the damaged item.
      char name[256] = "x";
      // The buffer starts as "x", so the empty string checked next proves that the lookup cleared
      // it and did not merely leave it alone.
      EXPECT_EQ(GetExternalFileName(h, "ATT1", name, sizeof name), 0);
      EXPECT_STREQ(name, "");
      // Body walk: the first Body item cannot be read, the walk fails.
      ASSERT_EQ(vxInitR5MailStructure(h, rec), 0);
      EXPECT_NE(vxInitAndFillUpR5FirstBodyStruct(h), 0);
      vxCleanUpR5MailStructureHandling();
      NSFNoteClose(h);
    }
  }
  // Freed before the record, which holds the only pointer to it here.
  std::free(rec->scanmembuf);
  std::free(rec);
}

// The reproducer from the fuzzer of the rule code: a zero-length hotspot
// header in a 13-byte item once made the name lookup read past the item.
TEST_F(ScriptScan, AZeroLengthHotspotHeaderEndsTheNameLookup) {
  const unsigned char bytes[] = {0xc1, 0x02, 0xa9, 0xff, 0x00, 0x00, 0xff, 0x2e, 0x64, 0x6f, 0x63, 0x00};
  ASSERT_EQ(NSFItemAppend(hNote, 0, "Body", 4, TYPE_COMPOSITE, bytes, sizeof bytes), NOERROR);
  char name[256] = "x";
  EXPECT_EQ(GetExternalFileName(hNote, "ATT1", name, sizeof name), 0);
  // The whole record read once the lengths are right.
  std::string good = cd::hotspot(HOTSPOTREC_TYPE_FILE, 0, std::string("ATT1") + '\0' + "shown.doc" + '\0');
  NOTEHANDLE h = 0;
  // A second note, because hNote still has the damaged Body item in front of anything appended to
  // it.
  ASSERT_EQ(NSFNoteCreate(hDb, &h), NOERROR);
  ASSERT_EQ(NSFItemAppend(h, 0, "Body", 4, TYPE_COMPOSITE, good.data(), static_cast<DWORD>(good.size())), NOERROR);
  // On success the result is the length of the name without its NUL: 9 for "shown.doc". On failure
  // it is 0, as above.
  EXPECT_EQ(GetExternalFileName(h, "ATT1", name, sizeof name), 9);
  EXPECT_STREQ(name, "shown.doc");
  NSFNoteClose(h);
}
