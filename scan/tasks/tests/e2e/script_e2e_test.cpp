// Formula and LotusScript hotspots in the rich text of mails, through real
// processes: domsim serve with the hook, vxmscan, mails deposited by
// kvdeposit, and the delivered mails read back record by record, as the
// recipient's client reads them.
#include <algorithm>
#include <cctype>

#include "../rt_util.h"
#include "cdbuild.h"

namespace {

using rt::Server;

// The largest rich-text value the cleaner writes.
constexpr size_t kLargestRichValue = 65406;

std::string hex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void setItems(const std::string& form, const std::vector<std::pair<std::string, std::string>>& items) {
  auto ids = rt::search("kvconf.nsf", "Form=\"" + form + "\"");
  ASSERT_EQ(ids.size(), 1u) << form;
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  for (auto& [k, v] : items) NSFItemSetText(n, k.c_str(), v.c_str(), static_cast<WORD>(v.size()));
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

// The code of a hotspot as the client runs it: the script text, or the
// formula turned back into text.
std::string hotspotCode(const char* rec, size_t len) {
  if (len < 12) return "";
  DWORD flags = cd::rd32(rec + 6);
  WORD dl = cd::rd16(rec + 10);
  if (dl == 0 || dl > len - 12) return "";
  // The words looked for are ASCII, the same bytes in LMBCS.
  if (flags & 0x100) return std::string(rec + 12, dl);
  std::vector<char> copy(static_cast<size_t>(dl) + 0x10008, 0);
  std::memcpy(copy.data(), rec + 12, dl);
  DHANDLE h = 0;
  WORD tl = 0;
  if (NSFFormulaDecompile(copy.data(), FALSE, &h, &tl) != NOERROR) return "";
  std::string text(OSLock(char, h), tl);
  OSUnlock(h);
  OSMemFree(h);
  return text;
}

// What the recipient has of one mail: its rich-text items in order, with the
// code of their hotspots and their text.
struct Delivered {
  std::vector<std::string> items;  // "NAME:size"
  std::vector<std::string> code;
  std::string text;
};

void walk(const std::string& name, const char* v, size_t len, Delivered* d) {
  d->items.push_back(name + ":" + std::to_string(len));
  for (size_t pos = 0; pos + 2 <= len;) {
    WORD sig = cd::rd16(v + pos);
    size_t rl;
    if ((sig & 0xFF00) == 0xFF00) {
      rl = pos + 4 <= len ? cd::rd16(v + pos + 2) : 0;
    } else if ((sig & 0xFF00) == 0) {
      rl = pos + 6 <= len ? cd::rd32(v + pos + 2) : 0;
    } else {
      rl = sig >> 8;
      sig &= 0xFF;
    }
    if (rl < 2 || rl > len - pos) {
      d->code.push_back("<damaged record>");
      return;
    }
    if (sig == SIG_CD_HOTSPOTBEGIN || sig == SIG_CD_V4HOTSPOTBEGIN) {
      std::string c = hotspotCode(v + pos, rl);
      if (!c.empty()) d->code.push_back(c);
    } else if (sig == SIG_CD_TEXT && rl > 8) {
      d->text.append(v + pos + 8, rl - 8);
    }
    pos += rl + (rl & 1);
  }
}

bool readDelivered(const std::string& subject, Delivered* out) {
  DBHANDLE h = 0;
  bool found = false;
  auto ids = rt::search("mail/bbrown.nsf", "@All");
  if (NSFDbOpen("mail/bbrown.nsf", &h) != NOERROR) return false;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    // The subject as sent, or with the texts the scan adds after a blank.
    if (rt::itemText(n, "Subject").append(" ").rfind(subject + " ", 0) == 0) {
      found = true;
      NSFItemScan(
          n,
          [](WORD, WORD, char* name, WORD nl, void* value, DWORD vl, void* p) -> STATUS {
            const char* v = static_cast<const char*>(value);
            if (vl >= 2 && cd::rd16(v) == TYPE_COMPOSITE)
              walk(std::string(name, nl), v + 2, vl - 2, static_cast<Delivered*>(p));
            return NOERROR;
          },
          out);
    }
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return found;
}

size_t scriptEvents() {
  auto ev = rt::texts("kvvlog.nsf", "Form = \"Events\"", "Events");
  return static_cast<size_t>(std::count(ev.begin(), ev.end(), std::string("Script Bomb Scan")));
}

std::string formulaButton(const std::string& f, WORD sig = SIG_CD_HOTSPOTBEGIN) {
  return cd::hotspot(HOTSPOTREC_TYPE_BUTTON, 0x10, cd::formula(f), sig) + cd::button("Open") + cd::hotspotEnd();
}

std::string scriptButton(const std::string& script) {
  return cd::hotspot(HOTSPOTREC_TYPE_BUTTON, 0x100, rt::lmbcs(script)) + cd::button("Open") + cd::hotspotEnd();
}

class ScriptMail : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
    setItems("MailConfiguration", {{"Scriptscanning", "Y"}});
    setItems("SBSMailConfiguration", {{"StoredFormType", "1"},
                                      {"RichTextType", "1"},
                                      {"ActionOnStoredForm", "A"},
                                      {"ActionOnRichText", "A"},
                                      {"CommandList", "[ToolsRunMacro]"},
                                      {"FormulaList", "MailSend"},
                                      {"URLList", "evil.test"},
                                      {"ScriptList", "Shell; Kill"}});
  }
  void start() {
    srv = std::make_unique<Server>(dir);
    ASSERT_TRUE(srv->started()) << srv->console();
    ASSERT_TRUE(srv->loadScanner()) << srv->console();
  }
  void deposit(const std::string& subject, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& rich,
               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to",
                                  "Bob Brown", "--subject", subject, "--body", body};
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto& [name, records] : rich) {
      args.push_back("--rich");
      args.push_back(name + "=" + hex(records));
    }
    int rc = -1;
    std::string out = rt::capture(args, &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  rt::Installed dir;
  std::unique_ptr<Server> srv;
};

struct Row {
  const char* name;
  std::vector<std::pair<std::string, std::string>> rich;  // items added after the memo's Body
  const char* keyword;                                    // what the delivered code must not hold
};

// Each row hides a listed command, function, URL or script word in a form the
// client still runs. The mail is logged, and what is delivered keeps its text
// but no hotspot holds the dangerous code any more.
TEST_F(ScriptMail, DangerousHotspotsAreCleanedWhateverTheirForm) {
  const std::string lead = cd::text("lead text");
  const std::vector<Row> rows = {
      {"plain", {{"Body", formulaButton("@Command([ToolsRunMacro]; \"(Agent)\")")}}, "TOOLSRUNMACRO"},
      {"mixedcase", {{"Body", formulaButton("@cOmMaNd( [toolsRUNmacro] ;\t\"(Agent)\" )")}}, "TOOLSRUNMACRO"},
      {"posted", {{"Body", formulaButton("@PostedCommand([ToolsRunMacro])")}}, "TOOLSRUNMACRO"},
      {"v4hotspot", {{"Body", formulaButton("@Command([ToolsRunMacro])", SIG_CD_V4HOTSPOTBEGIN)}}, "TOOLSRUNMACRO"},
      {"buttontype",
       {{"Body", cd::hotspot(HOTSPOTREC_TYPE_BUTTON, 0, cd::formula("@Command([ToolsRunMacro])")) + cd::hotspotEnd()}},
       "TOOLSRUNMACRO"},
      {"function", {{"Body", formulaButton("x := 1; @mailSEND(\"a\")")}}, "MAILSEND"},
      {"url", {{"Body", formulaButton("@URLOpen(\"HTTP://www.EVIL.Test/run\")")}}, "EVIL.TEST"},
      {"script", {{"Body", scriptButton("Sub Click(Source As Button)\r\n\tx = sHeLl(\"cmd\")\r\nEnd Sub")}}, "SHELL"},
      {"scriptremarks",
       {{"Body", scriptButton("Sub Click\n' a remark\nREM another\n  Call Shell(\"cmd\")\nEnd Sub")}},
       "SHELL"},
      {"scriptnonascii", {{"Body", scriptButton("' Gr\xC3\xBC\xC3\x9F" "e\nKill \"c:\\x\"")}}, "KILL"},
      {"otheritem", {{"Footer", lead + formulaButton("@Command([ToolsRunMacro])")}}, "TOOLSRUNMACRO"},
      {"secondbody", {{"Body", lead + formulaButton("@Command([ToolsRunMacro])")}}, "TOOLSRUNMACRO"},
      // A rich-text item of another name between the two Body items.
      {"secondbodyafterother",
       {{"Footer", lead}, {"Body", lead + formulaButton("@Command([ToolsRunMacro])")}},
       "TOOLSRUNMACRO"},
      {"thirdbodyafterother",
       {{"Body", lead}, {"Footer", lead}, {"Body", scriptButton("Sub Click\nShell \"x\"\nEnd Sub")}},
       "SHELL"},
      {"storedform", {{"$BODY", formulaButton("@Command([ToolsRunMacro])")}}, "TOOLSRUNMACRO"},
  };
  start();
  for (const Row& r : rows) deposit(std::string("script ") + r.name, std::string("visible ") + r.name, r.rich);
  ASSERT_TRUE(rt::waitFor(
      [&] {
        Delivered d;
        for (const Row& r : rows)
          if (!readDelivered(std::string("script ") + r.name, &d)) return false;
        return true;
      },
      60000))
      << srv->console();
  EXPECT_EQ(scriptEvents(), rows.size());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Delivered d;
    ASSERT_TRUE(readDelivered(std::string("script ") + r.name, &d));
    for (const std::string& c : d.code) {
      EXPECT_EQ(upper(c).find(r.keyword), std::string::npos) << c;
    }
    EXPECT_NE(d.text.find(std::string("visible ") + r.name), std::string::npos) << d.text;
    size_t leads = 0;
    for (auto& [name, records] : r.rich) leads += records.find("lead text") != std::string::npos;
    size_t seen = 0;
    for (size_t p = d.text.find("lead text"); p != std::string::npos; p = d.text.find("lead text", p + 1)) ++seen;
    EXPECT_EQ(seen, leads) << d.text;
  }
}

// The text added to the subject of a mail with a script finding follows
// whole characters of a subject longer than the 511 bytes taken of it,
// never half of one. (A mail with two $SealData items is delivered with the
// subject as this text leaves it.)
TEST_F(ScriptMail, ASubjectTextFollowsWholeCharactersOfALongSubject) {
  setItems("SBSMailConfiguration", {{"SBSSubject", "[script removed]"}});
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC";  // two characters of three bytes each in LMBCS too
  ASSERT_EQ(rt::lmbcs(wide).size(), 6u);
  struct {
    char fill;
    size_t ascii;  // bytes before the wide characters
    size_t kept;   // bytes of them within the 511
  } cases[] = {{'a', 508, 3}, {'b', 509, 0}, {'c', 510, 0}, {'d', 505, 6}};
  start();
  std::vector<std::string> want;
  for (auto& c : cases) {
    std::string lead(c.ascii, c.fill);
    deposit(lead + wide + " tail", "visible text", {{"Body", formulaButton("@Command([ToolsRunMacro])")}},
            {"--append", "$SealData=a", "--append", "$SealData=b"});
    want.push_back(rt::lmbcs(lead + wide.substr(0, c.kept)) + " [script removed]");
  }
  std::vector<std::string> got;
  ASSERT_TRUE(rt::waitFor(
      [&] {
        got = rt::texts("mail/bbrown.nsf", "@All", "Subject");
        return got.size() >= want.size();
      },
      60000))
      << srv->console();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(scriptEvents(), want.size());
}

// A rewrite that no longer fits the item (the replacement formula is longer
// than the code it replaces, in an item close to the largest) cannot be
// made whole: the mail is not delivered as cleaned with the end of its text
// lost, but handled as a mail that cannot be scanned.
TEST_F(ScriptMail, ACleaningThatDoesNotFitIsNoCleanedMail) {
  setItems("MailConfiguration", {{"USOtherYN", "Y"}, {"USActionOther", "D"}});
  setItems("SBSMailConfiguration",
           {{"SPopWarningYN", "1"}, {"MessageScript", "This button was removed because it ran a command that "
                                                      "the administrator does not allow in mail; ask the sender "
                                                      "for what it was meant to do."}});
  std::string records = formulaButton("@Command([ToolsRunMacro])"), sent;
  const size_t room = kLargestRichValue - 16;  // what the item may hold, and a little less
  for (char c = 'a'; records.size() + 1008 <= room; c = c == 'z' ? 'a' : static_cast<char>(c + 1)) {
    sent += std::string(1000, c);
    records += cd::text(std::string(1000, c));
  }
  const std::string end = cd::text("THE END OF THE TEXT");
  const std::string last(room - records.size() - end.size() - 8, '.');
  sent += last + "THE END OF THE TEXT";
  records += cd::text(last) + end;
  ASSERT_EQ(records.size(), room);
  start();
  deposit("script big", "visible big", {{"Body", records}});
  ASSERT_TRUE(rt::waitFor(
      [] {
        auto actions = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
        Delivered d;
        return rt::search("mail.box", "Subject = \"script big\"").empty() &&
               (readDelivered("script big", &d) || std::count(actions.begin(), actions.end(), "UD") > 0);
      },
      30000))
      << srv->console();
  EXPECT_EQ(scriptEvents(), 1u);
  Delivered d;
  if (readDelivered("script big", &d)) {
    EXPECT_NE(d.text.find(sent), std::string::npos) << "text was lost";
    for (const std::string& c : d.code) {
      EXPECT_EQ(upper(c).find("TOOLSRUNMACRO"), std::string::npos) << c;
    }
  }
  auto actions = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "UD"), 1) << srv->console();
}

}  // namespace
