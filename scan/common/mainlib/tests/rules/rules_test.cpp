// Filter rules against a stand-in data directory: the rule table, the
// wildcard matcher, content documents and masks, the bridge's start, stop
// and spam reload, the texts handed to the bridge, and timed delivery.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>

#include "rules_util.h"

using rt::Env;

// ---- the matcher

namespace {
// The matcher as first written: recursive, exponential on hostile input.
bool recursiveMatch(const char* t, const char* p) {
  // Once either side runs out, a match is still possible in two ways: both are empty, or the text
  // is empty and the rest of the pattern is nothing but stars. So "" matches "***", while "x"
  // against "" fails.
  if (!*t || !*p) {
    if (!*p) return !*t;
    if (*p != '*') return false;
    while (*p == '*') ++p;
    return !*p && !*t;
  }
  // A last star takes any rest. Otherwise the pattern after the star is tried at each remaining
  // position, which is where the exponential cost comes from. The loop leaves out the empty rest
  // of the text; nothing is lost, since a pattern rest of stars alone already matched at the first
  // position.
  if (*p == '*') {
    if (!p[1]) return true;
    for (; *t; ++t)
      if (recursiveMatch(t, p + 1)) return true;
    return false;
  }
  if (*p == '?') return recursiveMatch(t + 1, p + 1);
  // The casts matter: toupper is undefined for negative values, and a plain char holding a byte
  // above 0x7F can be negative.
  if (std::toupper(static_cast<unsigned char>(*t)) != std::toupper(static_cast<unsigned char>(*p))) return false;
  return recursiveMatch(t + 1, p + 1);
}
}  // namespace

TEST(RulesMatch, Cases) {
  kvtest::DataDir dir;
  struct {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"REPORT.EXE", "*.exe", true}, {"a", "?", true},          {"", "?", false},       {"", "*", true},
      {"", "***", true},             {"x", "", false},          {"", "", true},         {"abc", "a*", true},
      {"a", "a*", true},             {"abc", "a?c", true},      {"ac", "a?c", false},   {"abc", "*b*", true},
      {"abc", "*d*", false},         {"joe@x.com", "*@x.com", true}, {"ab", "*b", true}, {"ba", "*b", false},
      {"", "*a", false},             {"aXb", "a*b*", true},
  };
  // match answers -1 for a hit and 0 for a miss, so comparing its result with true or 1 would fail
  // on every hit.
  for (auto& c : cases) EXPECT_EQ(match(c.text, c.pattern), c.matches ? -1 : 0) << c.text << " / " << c.pattern;
}

// Letters outside ASCII compare without case too: a rule for "*glück*"
// catches a sender written "GLÜCK".
TEST(RulesMatch, LettersBeyondAsciiCompareWithoutCase) {
  kvtest::DataDir dir;
  // OSTranslate does not end its output with a null. The buffer is therefore zeroed and one byte
  // is held back, so the string built from it ends where the translation ended.
  auto l = [](const std::string& utf8) {
    char out[256] = {0};
    OSTranslate(OS_TRANSLATE_UTF8_TO_LMBCS, utf8.c_str(), static_cast<WORD>(utf8.size()), out, sizeof out - 1);
    return std::string(out);
  };
  // The last two rows keep case folding honest. In Latin-1 the two signs are 0xD7 and 0xF7, as far
  // apart as an upper and a lower case letter, so folding by that distance alone would take them
  // for the same character.
  struct {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"GLÜCK <win@example.net>", "*glück*", true},
      {"glück", "GLÜCK", true},
      {"Été", "éTÉ", true},
      {"ÑANDÚ", "ñandú", true},
      {"glück", "gluck", false},
      {"a×b", "a×b", true},
      {"a×b", "a÷b", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(match(l(c.text).c_str(), l(c.pattern).c_str()), c.matches ? -1 : 0) << c.text << " / " << c.pattern;
  }
}

TEST(RulesMatch, SameResultsAsTheRecursiveFormOnRandomInput) {
  kvtest::DataDir dir;
  // The seed is fixed and mt19937 yields the same sequence everywhere, so a failing pair comes up
  // again on the next run. Texts of at most 7 and patterns of at most 6 characters keep the
  // recursive form affordable, and the "A" in the text alphabet brings case folding into the
  // comparison.
  std::mt19937 rng(11);
  const char alphabet[] = "ab*?";
  for (int n = 0; n < 5000; ++n) {
    std::string t, p;
    int tl = static_cast<int>(rng() % 8), pl = static_cast<int>(rng() % 7);
    for (int i = 0; i < tl; ++i) t += "abA"[rng() % 3];
    for (int i = 0; i < pl; ++i) p += alphabet[rng() % 4];
    ASSERT_EQ(match(t.c_str(), p.c_str()) == -1, recursiveMatch(t.c_str(), p.c_str())) << t << " / " << p;
  }
}

TEST(RulesMatch, HostileSubjectFinishesQuickly) {
  kvtest::DataDir dir;
  std::string subject(4000, 'a');
  std::string stars(50, '*');
  std::string hostile;
  // Fifty times "*a" and then a "b" that the subject lacks: each part before the last fits in
  // thousands of places, so a matcher that goes back tries the combinations before it can say no.
  for (int i = 0; i < 50; ++i) hostile += "*a";
  hostile += "b";
  // Checks the result and returns the elapsed microseconds of one call. The steady clock is used
  // because a change of the system time during the test must not count.
  auto timed = [&](const std::string& p, int expected) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(match(subject.c_str(), p.c_str()), expected) << p;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  // A backtracking matcher needs hours here; a linear one well under a
  // millisecond. The bound leaves room for sanitizers on a loaded machine.
  auto us = timed(stars + "b", 0);
  EXPECT_LT(us, 1000000) << us << " us";
  us = timed(hostile, 0);
  EXPECT_LT(us, 1000000) << us << " us";
  us = timed(stars, -1);
  EXPECT_LT(us, 1000000) << us << " us";
}

TEST(RulesMatch, MultibyteCharactersAreComparedWhole) {
  kvtest::DataDir dir;
  // The two characters differ in their last byte only, so a comparison that stops after the group
  // byte or the first byte behind it would take them for equal.
  const char ja[] = "\x10\x82\xA0";     // one double-byte character of group 0x10
  const char other[] = "\x10\x82\xA1";
  EXPECT_EQ(match((std::string("x") + ja).c_str(), (std::string("x") + ja).c_str()), -1);
  EXPECT_EQ(match((std::string("x") + ja).c_str(), (std::string("x") + other).c_str()), 0);
  EXPECT_EQ(match(ja, "?"), 0);      // "?" takes one byte only
  EXPECT_EQ(match(ja, "???"), -1);
  EXPECT_EQ(match(ja, "*"), -1);
  // The star has to step over all three bytes of the character before the final letter is
  // compared, and that letter still folds, "A" against "a".
  EXPECT_EQ(match((std::string(ja) + "A").c_str(), "*a"), -1);
}

// ---- the rule table

TEST(RulesTable, PriorityOrderLimitsAndDays) {
  Env e;
  // Adds an active rule whose name is stored as its sender domain, so the order of the finished
  // table can be read back as a string of names.
  auto rule = [&](const char* name, std::vector<Item> extra) {
    std::vector<Item> items{Item::text("Form", "Filter"), Item::text("ActiveRule", "Y"),
                            Item::text("fromDomain", name)};
    for (auto& i : extra) items.push_back(i);
    kvtest::addDoc("kvconf.nsf", items);
  };
  // An entry counts by its leading digit: "6x" switches on digit 6, so this rule ends up with
  // digits 0, 6 and 9.
  rule("A", {Item::num("Priority", 5), Item::list("Filterrule", {"0", "6x", "9"})});
  // The size limit is the number times its unit: 2 with "M" gives 2 * 1024 * 1024 = 2097152 bytes.
  rule("B", {Item::num("Priority", 1), Item::num("Limits", 2), Item::text("Multiplier", "M"),
             Item::text("Compare", "2")});
  rule("C", {Item::num("Priority", 5), Item::list("TimeRangeDays", {"0", "6"})});
  rule("D", {Item::num("Priority", 0)});
  rule("E", {});
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "Filter"), Item::text("ActiveRule", "N"),
                                Item::text("fromDomain", "off")});
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "Filter"), Item::text("fromDomain", "none")});
  e.read();
  // Seven documents were added. The one with ActiveRule "N" and the one without the item are both
  // left out, which leaves five. The assertion stops the test here, so the loop below cannot read
  // past a shorter table.
  ASSERT_EQ(e.rec->FilterCount, 5);
  std::string order;
  for (int i = 0; i < 5; ++i) order += e.rule(i).fromDomain;
  // Lower numbers come first: D has 0, B has 1, C and A share 5, and E, without a priority, gets
  // 65535 and goes last. Of the two equal ones C precedes A although it was added later.
  EXPECT_EQ(order, "DBCAE");
  EXPECT_EQ(e.rule(4).priority, 65535);
  EXPECT_DOUBLE_EQ(e.rule(1).MaxMailSize, 2097152.0);
  EXPECT_EQ(e.rule(1).mailSizeMode, 2);
  // The days "0" and "6" end up in the two lowest bits, 1 + 2 = 3, and not in bits 0 and 6, which
  // would give 65. The mask thus numbers the days differently from the document.
  EXPECT_EQ(e.rule(2).weekdayMask, 3);
  // A rule that names no days applies on all seven, 2^7 - 1 = 127.
  EXPECT_EQ(e.rule(0).weekdayMask, 127);
  const FilterRule& a = e.rule(3);
  for (int d = 0; d < 10; ++d) EXPECT_EQ(a.digits[d], d == 0 || d == 6 || d == 9 ? 1 : 0) << d;
  // Digit 9 is set in the rule, yet its routine slot is null, so a set digit alone does not mean
  // there is something to call.
  EXPECT_EQ(a.routines[9], nullptr);
  EXPECT_EQ(a.releaseMarker, 0);
  ASSERT_NE(filtertodo, nullptr);
}

TEST(RulesTable, TextsListsAndExceptions) {
  Env e;
  std::vector<std::string> admin;
  // Each entry is 40 bytes long, 39 letters and the "!", and takes 41 in the joined text. The 30
  // entries would need 1230 bytes, more than the field takes. The list is cut between entries,
  // never inside one: 24 * 41 = 984.
  for (int i = 0; i < 30; ++i) admin.push_back(std::string(39, static_cast<char>('a' + i % 26)) + "!");
  kvtest::addDoc("kvconf.nsf",
                 {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"5"}),
                  Item::text("BlockAttachAdminYN", "Y"), Item::list("MessagesAttachAdmin", admin),
                  Item::text("BlockMessageSenderYN", "Y"), Item::list("BlockMessageTextSender", {"one", "two"}),
                  Item::text("BlockMessageRecipientYN", "N"), Item::list("BlockMessageTextRecipient", {"x"}),
                  Item::list("Description", {"desc"}), Item::text("ActionOnBlockedMail", "Y"),
                  Item::list("Exception", {"joe*", "", "ann"}), Item::list("RecipientException", {""}),
                  Item::list("UserFileType", {"*.exe", "*.com"}), Item::text("attachment", "2"),
                  Item::text("AttachRecipientSubject", "1"), Item::text("AttachBlockMessage", "[removed]")});
  e.read();
  ASSERT_EQ(e.rec->FilterCount, 1);
  const FilterRule& r = e.rule(0);
  std::string t = r.attachAdminText;
  EXPECT_LT(t.size(), 1022u);
  EXPECT_EQ(t.size(), 24u * 41u);  // the 25th entry would reach 1022
  ASSERT_NE(r.senderText, nullptr);
  // Here the separator stands only between the entries and none follows the last, unlike the admin
  // text above, where each entry brings one along.
  EXPECT_STREQ(r.senderText, "one\rtwo");
  // The text is there, but its switch is "N", so the pointer stays null. Whoever uses it has to
  // test it first.
  EXPECT_EQ(r.recipientText, nullptr);
  EXPECT_STREQ(r.description, "desc");
  EXPECT_EQ(r.copyOnBlock, 1);
  // The empty entry between the two names is dropped and "ann" moves up to index 1. An empty
  // pattern kept in the list would only ever match an empty address.
  ASSERT_EQ(r.senderExceptionCount, 2);
  EXPECT_STREQ(r.senderExceptions[1], "ann");
  // A list holding nothing but an empty entry counts as no list: the count is 0 and no array
  // exists.
  EXPECT_EQ(r.recipientExceptionCount, 0);
  EXPECT_EQ(r.recipientExceptions, nullptr);
  EXPECT_STREQ(r.userFileTypesLmbcs, "*.exe|*.com");
  EXPECT_EQ(r.attachmentOnly, 1);
  EXPECT_STREQ(r.attachBlockMessage, "[removed]");
  EXPECT_EQ(r.releaseMarker, 1);  // a send-window rule waits for its window
}

// ---- content documents

TEST(RulesContent, WordListDocumentGivesOneFilterPerListAndItsMask) {
  Env e;
  NOTEID doc = kvtest::addDoc("kvconf.nsf", {Item::text("Form", "GenContentFilter"), Item::text("SubjectLineYN", "Y"),
                                             Item::text("SubjectMatchCaseYN", "Y"),
                                             Item::list("SubjectLine", {"offer", "deal"}),
                                             Item::text("AttachmentYN", "Y"),
                                             Item::list("AttachmentName", {"*.scr", "*.pif"}),
                                             Item::text("ContentFilterName", "junk")});
  // The rule refers to its content document by UNID, so the document has to be stored before the
  // rule that names it can be written.
  std::string unid = rt::unidText("kvconf.nsf", doc);
  kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"8"}),
                                Item::text("Select5", "8"), Item::list("RefContent", {unid})});
  e.read();
  ASSERT_EQ(e.rec->FilterCount, 1);
  const FilterRule& r = e.rule(0);
  EXPECT_EQ(r.digits[8], 1);
  ASSERT_EQ(r.contentEntryCount, 1);
  // Each word list became a filter of its own, and the entry needs both: the filters own bits 1
  // and 2, so the mask is 3.
  EXPECT_EQ(r.contentMasks[0], 3);
  EXPECT_EQ(r.contentTextLists, 1);
  // The calls come back in the order they were made, each as a row of text fields. Numbers are
  // recorded in decimal, so the flags 0x0400 read "1024" and the constants go through to_string
  // before they are compared.
  auto g = rt::calls(e.dir, "generalfilter");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0][1], std::to_string(0x0400));
  EXPECT_EQ(g[0][2], "junk");
  EXPECT_EQ(g[0][3], "offer\tdeal");
  // The entries of a list are handed over in a single field with tabs between them. The attachment
  // field of this filter is empty because the names went to the second one.
  EXPECT_EQ(g[0][5], "");
  EXPECT_EQ(g[1][1], std::to_string(0x0404));
  EXPECT_EQ(g[1][5], "*.scr\t*.pif");
}

TEST(RulesContent, BodyWordsBecomeOneExpression) {
  // Entries are split at commas as well. Select "1" joins them with .AND., but one entry with a
  // comma turns the whole expression to .OR., as in the second row. The .WILD. marker is a prefix
  // and gets no operator after it.
  struct {
    std::vector<std::string> entries;
    const char* select;
    const char* expected;
  } cases[] = {
      {{"A", "B,C"}, "0", "A .OR. B .OR. C"},
      {{"A", "B,C"}, "1", "A .OR. B .OR. C"},
      {{"A", "B"}, "1", "A .AND. B"},
      {{".WILD.,B,C"}, "0", ".WILD. B .OR. C"},
  };
  for (auto& c : cases) {
    Env e;
    NOTEID doc = kvtest::addDoc("kvconf.nsf", {Item::text("Form", "GenContentFilter"), Item::text("MailBodyYN", "Y"),
                                               Item::text("MailBodySelect", c.select),
                                               Item::list("MailBody", c.entries)});
    kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"8"}),
                                  Item::text("Select5", "8"),
                                  Item::list("RefContent", {rt::unidText("kvconf.nsf", doc)})});
    e.read();
    auto g = rt::calls(e.dir, "generalfilter");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0][4], c.expected);
    // The flag follows the selection and not the finished expression: the second row sets 0x1000
    // although its words are joined with .OR.
    EXPECT_EQ(std::stoi(g[0][1]), c.select[0] == '1' ? 0x1000 : 0);
    EXPECT_EQ(e.rule(0).contentNeedsBody, 1);
  }
}

TEST(RulesContent, ExpressionDocumentScopeSeverityAndProximity) {
  Env e;
  NOTEID x1 = kvtest::addDoc("kvconf.nsf", {Item::list("Expression", {"secret .AND. plan", "confidential"}),
                                            Item::text("CaseSensitive", "Y")});
  NOTEID x2 = kvtest::addDoc("kvconf.nsf", {Item::list("Expression", {"draft"})});
  NOTEID doc = kvtest::addDoc(
      "kvconf.nsf", {Item::text("Form", "ContentFilter"), Item::text("MailattachmentYN", "Y"),
                     Item::text("AttachmentAction", "Y"), Item::num("SeverityIndex", 0),
                     Item::list("Selectattachment", {"1", "2"}), Item::text("MailBodyYN", "Y"),
                     Item::text("MailheaderYN", "Y"), Item::list("SelectHeader", {"1", "3"}),
                     Item::list("RefExpression", {rt::unidText("kvconf.nsf", x1), rt::unidText("kvconf.nsf", x2)}),
                     Item::num("Proximity", 0), Item::num("Frequency", 0), Item::text("ContentFilterName", "leak")});
  kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"8"}),
                                Item::text("Select5", "8"), Item::list("RefContent", {rt::unidText("kvconf.nsf", doc)})});
  e.read();
  auto a = rt::calls(e.dir, "advcontentfilter");
  ASSERT_EQ(a.size(), 1u);
  // All the choices of the document travel as one sum of bits, 0x0197, which is recorded as "407".
  EXPECT_EQ(std::stoi(a[0][1]), 0x0004 | 0x0080 | 0x0100 | 0x0002 | 0x0001 | 0x0010);
  EXPECT_EQ(a[0][2], "leak");
  EXPECT_EQ(a[0][4], "1");  // severity 0 counts as 1
  // The count of expressions that follow. Both referenced documents are flattened into one list,
  // two from the first and one from the second.
  EXPECT_EQ(a[0][5], "3");
  // The part after the slash is the case setting of the document the expression came from: 1 for
  // the first document, 0 for the second, which lacks the item.
  EXPECT_EQ(a[0][6], "secret .AND. plan/1");
  EXPECT_EQ(a[0][8], "draft/0");
  // Both values are stored as 0 in the document, yet the filter receives 5 and 1: a zero is
  // replaced by a default and not passed on.
  EXPECT_EQ(a[0][9], "5,1");
  ASSERT_EQ(e.rule(0).contentEntryCount, 1);
  // However many scopes the document selects, it makes a single filter, so the entry's mask has
  // one bit, while two word lists give 3.
  EXPECT_EQ(e.rule(0).contentMasks[0], 1);
}

TEST(RulesContent, RuleWithoutUsableContentLosesDigit8) {
  Env e;
  kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"8"}),
                                Item::text("Select5", "8"), Item::list("RefContent", {""})});
  e.read();
  // Only the content digit is taken away. The rule itself keeps its place in the table.
  EXPECT_EQ(e.rule(0).digits[8], 0);
  EXPECT_EQ(e.rule(0).policy, nullptr);
  // No rule needs the filter any more: it was stopped again.
  EXPECT_EQ(Filtrixinitialized, 0);
  // One recorded stop also shows that the filter had been started before the reference turned out
  // to be empty.
  EXPECT_EQ(rt::calls(e.dir, "stop").size(), 1u);
}

TEST(RulesContent, FilterThatCannotStartRemovesTheContentDigit) {
  Env e;
  // The start happens while the rules are read, so the switch has to be set before that. It is
  // cleared right afterwards because the environment belongs to the whole process, and later tests
  // would fail to start too.
  setenv("KIVO_FLTX_FAIL", "1", 1);
  kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"8"}),
                                Item::text("Select5", "8"), Item::list("RefContent", {"0123"})});
  e.read();
  unsetenv("KIVO_FLTX_FAIL");
  EXPECT_EQ(e.rule(0).digits[8], 0);
  EXPECT_EQ(Filtrixinitialized, 0);
  // After a failed start the version field holds this code in place of a version text, so a filled
  // field does not prove that the filter runs.
  EXPECT_EQ(e.rec->FiltrixVersion, std::string("0x1f"));
}

TEST(RulesContent, UnidTextIsReadInGroupsOfEightFromTheEnd) {
  kvtest::DataDir dir;
  UNID u;
  // The last eight digits, 0000000A, go to Note.Innards[0], the eight before them to
  // Note.Innards[1], then File.Innards[0] and File.Innards[1]. Each half is thus stored low part
  // first.
  notes_str_to_UNID(&u, "0000000100000002000000030000000A");
  EXPECT_EQ(u.File.Innards[1], 1u);
  EXPECT_EQ(u.File.Innards[0], 2u);
  EXPECT_EQ(u.Note.Innards[1], 3u);
  EXPECT_EQ(u.Note.Innards[0], 10u);
  // A short text fills the last group only. The variable still holds 3 in Note.Innards[1] from the
  // call before, so the zero below shows that the groups without digits are cleared and not left
  // as they were.
  notes_str_to_UNID(&u, "ff");
  EXPECT_EQ(u.Note.Innards[0], 0xFFu);
  EXPECT_EQ(u.Note.Innards[1], 0u);
}

// ---- start, stop and spam rules

TEST(RulesBridge, StartPassesProgramTablesSpamFilesAndStops) {
  Env e;
  std::string eng = e.engineDir();
  // The number behind the dot is the version of the spam file; it comes back as 7 in currentspamdb
  // after the start.
  kvtest::writeFile(eng + "/VX_AntiSpam.7", "x");
  e.dir.ini("NotesProgram", "/opt/kvprog");
  kvCopy(e.rec->Engine.engineFile, "/opt/engine/libqore.so.1", sizeof e.rec->Engine.engineFile);
  ASSERT_EQ(block_initfltx(e.rec), 0);
  EXPECT_NE(Filtrixinitialized, 0);
  EXPECT_STREQ(getenv("DMC_TBLPATH"), "/opt/kvprog/base2/");
  EXPECT_STREQ(e.rec->FiltrixVersion, "FLTX-TEST 1.0");
  auto s = rt::calls(e.dir, "start");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][1], "/opt/engine/libqore.so.1");
  // The spam files follow their count, so each further file shifts the fields after them. With one
  // file the character set is field 6, with two it is field 7. The count is asserted because the
  // checks below rest on it.
  ASSERT_EQ(s[0][2], "1");
  EXPECT_EQ(s[0][3], eng + "/VX_AntiSpam.7");
  EXPECT_EQ(s[0][4], e.dir.path());
  EXPECT_EQ(s[0][5], "256");
  EXPECT_EQ(s[0][6], "us-ascii");
  EXPECT_EQ(s[0][7], "/opt/kvprog/base2/");
  EXPECT_EQ(currentspamdb, 7);
  end_fltx();
  EXPECT_EQ(Filtrixinitialized, 0);
  // Stopping clears the function table as well, so nothing can be called through it until the next
  // start.
  EXPECT_EQ(funcs, nullptr);
  EXPECT_EQ(rt::calls(e.dir, "stop").size(), 1u);
  end_fltx();  // a second stop does nothing
  EXPECT_EQ(rt::calls(e.dir, "stop").size(), 1u);
}

TEST(RulesBridge, DefaultProgramDirectoryAndBothSpamFiles) {
  Env e;
  std::string eng = e.engineDir();
  kvtest::writeFile(eng + "/VX_AntiSpam.3", "x");
  kvtest::writeFile(eng + "/VX_Orvane$SE.9", "x");
  e.dir.ini("KvCharset", "iso-2022-jp");
  ASSERT_EQ(block_initfltx(e.rec), 0);
  // Without a NotesProgram setting the table path is built from a built-in default directory.
  EXPECT_STREQ(getenv("DMC_TBLPATH"), "/opt/lotus/notes/latest/sunspa/base2/");
  auto s = rt::calls(e.dir, "start");
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0][2], "2");
  EXPECT_EQ(s[0][3], eng + "/VX_AntiSpam.3");
  EXPECT_EQ(s[0][4], eng + "/VX_Orvane$SE.9");
  EXPECT_EQ(s[0][7], "iso-2022-jp");
}

TEST(RulesBridge, NewerSpamDatabaseIsReloaded) {
  Env e;
  std::string eng = e.engineDir();
  kvtest::writeFile(eng + "/VX_AntiSpam.7", "x");
  ASSERT_EQ(block_initfltx(e.rec), 0);
  loadspamdb = 1;
  // The spam buffer works in both directions: the caller passes the version it knows and finds the
  // loaded one there afterwards. With "7" on both sides nothing is reloaded and the text stays.
  char version[256] = {0}, spam[256] = "7";
  EXPECT_EQ(kivoget_filtrix_version(version, 256, spam, 256), 0);
  EXPECT_TRUE(rt::calls(e.dir, "reload").empty());
  EXPECT_STREQ(spam, "7");
  kvtest::writeFile(eng + "/VX_AntiSpam.8", "x");
  EXPECT_EQ(kivoget_filtrix_version(version, 256, spam, 256), 0);
  auto r = rt::calls(e.dir, "reload");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][2], eng + "/VX_AntiSpam.8");
  EXPECT_STREQ(spam, "8");
  EXPECT_STREQ(version, "FLTX-TEST 1.0");
  EXPECT_EQ(currentspamdb, 8);
  // A refused reload is reported.
  kvtest::writeFile(eng + "/VX_AntiSpam.9", "x");
  setenv("KIVO_FLTX_RELOAD_FAIL", "1", 1);
  EXPECT_EQ(kivoget_filtrix_version(version, 256, spam, 256), -1);
  unsetenv("KIVO_FLTX_RELOAD_FAIL");
  // With the failure switched off the same file loads, so one refusal does not keep version 9 from
  // being tried again.
  EXPECT_EQ(local_reload_spamdb(), 0);
  EXPECT_EQ(currentspamdb, 9);
  end_fltx();
  // A stopped filter answers -2, which a caller can tell from the -1 of a refused reload.
  EXPECT_EQ(kivoget_filtrix_version(version, 256, spam, 256), -2);
}

// ---- what the filter sees

namespace {
// Stores the content document first, then an active rule that points to it by UNID, and returns
// the rule's note ID. Call it before the rules are read, as the table is built at that moment.
NOTEID wordListRule(const std::vector<Item>& docItems, const std::vector<Item>& ruleItems = {}) {
  NOTEID doc = kvtest::addDoc("kvconf.nsf", docItems);
  std::vector<Item> r{Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"8"}), Item::text("Select5", "8"),
                      Item::list("RefContent", {rt::unidText("kvconf.nsf", doc)})};
  for (auto& i : ruleItems) r.push_back(i);
  return kvtest::addDoc("kvconf.nsf", r);
}
}  // namespace

TEST(RulesCalls, SubjectHitThenBodyHitCompletesTheEntry) {
  Env e;
  wordListRule({Item::text("Form", "GenContentFilter"), Item::text("SubjectLineYN", "Y"),
                Item::list("SubjectLine", {"offer"}), Item::text("MailBodyYN", "Y"), Item::list("MailBody", {"secret"})});
  e.read();
  ASSERT_EQ(e.rule(0).contentMasks[0], 3);
  std::string subject = "big offer ";
  // The subject is a global that is released with free, so it has to come from strdup and not
  // point into the local string.
  currentMailSubject = strdup(subject.c_str());
  // Without a target the subject is examined. Its hit is remembered in the rule but does not
  // complete the entry, hence 0.
  EXPECT_EQ(call_filtrix(0, 0, e.rec, 0, 0, nullptr), 0);
  EXPECT_EQ(e.rule(0).contentMatch[0], 2);  // the first filter, the entry's high bit
  std::string body = kvtest::lmbcs("a top secret text");
  // Kind 2 passes text in memory with its length in bytes; kind 1, used further down, passes a
  // file path with length 0. The target only points to the text, so the string has to outlive the
  // call.
  FilterRuleTarget part{body.c_str(), 2, static_cast<uint32_t>(body.size()), "Notes Mail Body", nullptr};
  // The body adds bit 1 to the 2 left by the subject. Together they equal the mask 3, and only now
  // does the call report a hit.
  EXPECT_EQ(call_filtrix(0, 0, e.rec, 1, 0, &part), 2);
  // A body without the words leaves the entry incomplete.
  e.rule(0).contentMatch[0] = 0;
  std::string other = "nothing here";
  FilterRuleTarget plain{other.c_str(), 2, static_cast<uint32_t>(other.size()), "Notes Mail Body", nullptr};
  free(currentMailSubject);
  currentMailSubject = strdup("hello ");
  EXPECT_EQ(call_filtrix(0, 0, e.rec, 1, 0, &plain), 0);
  // The global outlives this test. Freed but not reset, it would leave a dangling pointer for
  // whatever reads the subject next.
  free(currentMailSubject);
  currentMailSubject = nullptr;
}

TEST(RulesCalls, JapaneseAndLatinTextReachesTheFilterAsUtf8) {
  const std::string utf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E caf\xC3\xA9 na\xC3\xAFve";
  // The two values lie on either side of the limit at 166, so both ways of converting are covered,
  // and both must give the same UTF-8.
  for (int build : {166, 165}) {
    Env e;
    e.rec->NotesBuildVersion = static_cast<uint16_t>(build);
    wordListRule({Item::text("Form", "GenContentFilter"), Item::text("MailBodyYN", "Y"),
                  Item::list("MailBody", {kvtest::lmbcs("caf\xC3\xA9")})});
    e.read();
    std::string body = kvtest::lmbcs(utf8);
    ASSERT_NE(body, utf8);  // stored as LMBCS, not UTF-8
    FilterRuleTarget part{body.c_str(), 2, static_cast<uint32_t>(body.size()), "Notes Mail Body", nullptr};
    EXPECT_EQ(call_filtrix(0, 0, e.rec, 1, 0, &part), 1) << build;
    auto s = rt::calls(e.dir, "scan");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0][3], utf8) << build;
    EXPECT_EQ(s[0][9], "utf-8");
    auto g = rt::calls(e.dir, "generalfilter");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0][4], "caf\xC3\xA9");
    // Below build 166 the bridge converts; from 166 on the task does.
    EXPECT_EQ(rt::calls(e.dir, "trans").empty(), build >= 166) << build;

    // A body in an LMBCS file is converted into a copy that is removed again.
    std::string path = e.dir.file("body.txt");
    kvtest::writeFile(path, body);
    FilterRuleTarget file{path.c_str(), 1, 0, "body.txt", "LMBCS-1"};
    e.rule(0).contentMatch[0] = 0;
    EXPECT_EQ(call_filtrix(0, 0, e.rec, 1, 0, &file), 1);
    s = rt::calls(e.dir, "scan");
    // The record keeps growing within one round: the memory scan is row 0, the file scan row 1.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1][3], path + ".tmp");
    // The content of the file was recorded during the scan. It cannot be read here any more, since
    // the copy is already gone, as the failing stat below confirms.
    EXPECT_EQ(s[1][10], utf8);
    EXPECT_EQ(s[1][9], "utf-8");
    struct stat st;
    EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);
  }
}

TEST(RulesCalls, FileConversionKeepsGroupCharactersTogether) {
  Env e;
  e.rec->NotesBuildVersion = 165;  // chunks go through the bridge, which records them
  ASSERT_EQ(block_initfltx(e.rec), 0);
  std::string data(5000, 'a');
  // The three bytes of one character are laid across the 4096-byte edge, at 4095, 4096 and 4097.
  // The first chunk has to end before the character, at 4095 bytes, and the second takes the
  // remaining 5000 - 4095 = 905.
  data[4095] = '\x10';
  data[4096] = '\x82';
  data[4097] = '\xA0';
  std::string path = e.dir.file("in.txt");
  kvtest::writeFile(path, data);
  char out[1024];
  // Starting the filter may already have recorded conversions, so the test counts from here and
  // not from zero.
  size_t before = rt::calls(e.dir, "trans").size();
  ASSERT_EQ(convertLMBCSFileToUTF8(path.c_str(), out, 0), 1);
  auto t = rt::calls(e.dir, "trans");
  ASSERT_EQ(t.size(), before + 2);
  EXPECT_EQ(t[before][1], "4095");
  EXPECT_EQ(t[before + 1][1], "905");
  kvtest::writeFile(path, "hello");
  ASSERT_EQ(convertLMBCSFileToUTF8(path.c_str(), out, 0), 1);
  EXPECT_EQ(kvtest::readFile(out), "hello");
  // An empty file is a success with an empty result. Only a file that cannot be found gives 0.
  kvtest::writeFile(path, "");
  ASSERT_EQ(convertLMBCSFileToUTF8(path.c_str(), out, 0), 1);
  EXPECT_EQ(kvtest::readFile(out), "");
  EXPECT_EQ(convertLMBCSFileToUTF8(e.dir.file("missing").c_str(), out, 0), 0);
}

TEST(RulesCalls, FileConversionKeepsEveryGroupsCharacterWholeAtChunkEdges) {
  Env e;
  // One character of each LMBCS group, made by the Notes translation so the
  // test holds whatever bytes the groups use; the group byte is checked.
  struct {
    const char* utf8;
    unsigned char group;
  } chars[] = {
      {"\xCE\xB1", 0x02},          {"\xD7\x90", 0x03},          {"\xD8\xB9", 0x04},
      {"\xD1\x8F", 0x05},          {"\xC5\x91", 0x06},          {"\xC4\x9F", 0x08},
      {"\xE0\xB8\x81", 0x0B},     {"\x01", 0x0F},               {"\xE6\x97\xA5", 0x10},
      {"\xED\x95\x9C", 0x11},     {"\xE4\xB8\x9F", 0x12},     {"\xE4\xBB\xAC", 0x13},
      {"\xE2\x98\x83", 0x14},
  };
  std::string path = e.dir.file("in.txt");
  char out[1024];
  for (auto& c : chars) {
    char l[16] = {0};
    OSTranslate(OS_TRANSLATE_UTF8_TO_LMBCS, c.utf8, static_cast<WORD>(std::strlen(c.utf8)), l, sizeof l - 1);
    std::string lm(l);
    ASSERT_GE(lm.size(), 2u) << c.utf8;
    ASSERT_EQ(static_cast<unsigned char>(lm[0]), c.group) << c.utf8;
    for (int convert = 0; convert <= 1; ++convert) {
      e.rec->NotesBuildVersion = convert ? 166 : 165;
      if (!convert) {
        ASSERT_EQ(block_initfltx(e.rec), 0);
      }
      // Moves the character byte by byte over the 4096 edge, so it lies before it, across it at
      // each possible split, and behind it.
      for (size_t off = 4090; off <= 4100; ++off) {
        std::string data(off, 'a');
        data += lm;
        data += std::string(5000 - data.size(), 'b');
        kvtest::writeFile(path, data);
        ASSERT_EQ(convertLMBCSFileToUTF8(path.c_str(), out, convert), 1);
        std::string want = std::string(off, 'a') + c.utf8 + std::string(5000 - off - lm.size(), 'b');
        std::string got = kvtest::readFile(out);
        // Two texts of about 5000 bytes are no help in a message, so the position of the first
        // difference is reported. Passing both ends keeps mismatch within the shorter text when
        // the sizes differ.
        size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
        ASSERT_TRUE(got == want) << "group 0x" << std::hex << int(c.group) << std::dec << " at " << off << " convert "
                             << convert << ": sizes " << got.size() << "/" << want.size() << ", first difference at "
                             << at;
      }
      // Only the round that converts through the bridge started it, so only that round stops it.
      if (!convert) end_fltx();
    }
  }
}

// ---- timed delivery

namespace {
// Adds a rule that lets mail through between two full hours. Without days it applies on each of
// them, and the default recipient "*" fits every mail.
NOTEID windowRule(int fromHour, int toHour, std::vector<std::string> days = {}, const std::string& to = "*") {
  std::vector<Item> items{Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"5"}),
                          Item::text("toDomain", to)};
  if (!days.empty()) items.push_back(Item::list("TimeRangeDays", days));
  NOTEID id = kvtest::addDoc("kvconf.nsf", items);
  rt::setTime("kvconf.nsf", id, "SendTime", rt::at(fromHour, 0));
  rt::setTime("kvconf.nsf", id, "SendTimeEnds", rt::at(toHour, 0));
  return id;
}

int countDocs(const char* db) {
  DBHANDLE h = 0;
  // A database that cannot be opened gives -1 and not 0, so a test can tell "never created" from
  // "empty".
  if (NSFDbOpen(db, &h) != NOERROR) return -1;
  int n = 0;
  NSFSearch(
      h, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
      [](void* p, SEARCH_MATCH* m, void*) -> STATUS {
        // The match record is copied first because the pointer handed to the callback need not be
        // aligned for the structure. The lambda captures nothing, as it must turn into a plain
        // function pointer; the counter comes in through the first parameter.
        SEARCH_MATCH sm;
        std::memcpy(&sm, m, sizeof sm);
        if (sm.SERetFlags & SE_FMATCH) ++*static_cast<int*>(p);
        return NOERROR;
      },
      &n, nullptr);
  NSFDbClose(h);
  return n;
}
}  // namespace

TEST(RulesTimed, WindowTests) {
  // A window whose end is earlier than its start runs over midnight: 22 to 6 includes 23:00 and
  // 3:00 but not 12:00.
  struct {
    int from, to, hour, minute;
    bool inside;
  } cases[] = {
      {8, 18, 12, 0, true}, {8, 18, 20, 0, false}, {8, 18, 7, 59, false}, {8, 18, 8, 5, true},
      {22, 6, 23, 0, true}, {22, 6, 3, 0, true},   {22, 6, 12, 0, false},
  };
  for (auto& c : cases) {
    Env e;
    windowRule(c.from, c.to);
    e.read();
    rt::g_now = rt::wednesday(c.hour, c.minute);
    EXPECT_EQ(checktimemail(0, e.rec), c.inside ? 1 : 0) << c.from << "-" << c.to << " at " << c.hour;
  }
  Env e;
  windowRule(0, 23, {"0", "1", "2", "3", "4"});  // Monday to Friday
  e.read();
  rt::g_now = rt::wednesday(12, 0);
  EXPECT_EQ(checktimemail(0, e.rec), 1);
  // The base is midnight UTC on a Wednesday, 20803 whole days after the epoch. Three days and
  // twelve hours later is Saturday noon, the same hour as in the check before, so only the weekday
  // can make the difference.
  TimeFromUnix(1797379200LL + 3 * 86400 + 12 * 3600, 0, &rt::g_now);  // Saturday
  EXPECT_EQ(checktimemail(0, e.rec), 0);
}

namespace {
// A full time value of a local wall-clock time in the zone set in TZ.
TIMEDATE localAt(int y, int mo, int d, int h, int mi) {
  struct tm lt {};
  lt.tm_year = y - 1900;
  lt.tm_mon = mo - 1;
  lt.tm_mday = d;
  lt.tm_hour = h;
  lt.tm_min = mi;
  // With -1 mktime itself works out whether summer time applies on that date. The result depends
  // on TZ, so the zone has to be set before this is called.
  lt.tm_isdst = -1;
  TIMEDATE t;
  TimeFromUnix(static_cast<int64_t>(mktime(&lt)), 0, &t);
  return t;
}
}  // namespace

// The window's bounds are the local times of day they were entered as, in
// whatever zone and season they were entered; now is the local time.
TEST(RulesTimed, WindowIsLocalTimeOfDayInEveryZone) {
  // Example for bounds entered in July: 8:00 in Berlin is then 6:00 UTC, while 7:30 in January is
  // 6:30 UTC. Compared in UTC that would be inside, but by the local clock it is before 8:00 and
  // must be outside. Some rows fall on the very days the clocks change.
  struct {
    const char* zone;
    int setMonth;  // the date the bounds carry: 1 winter, 7 summer
    int from, to;
    int nowMonth, nowDay, hour, minute;
    bool inside;
  } cases[] = {
      {"Europe/Berlin", 1, 8, 18, 1, 13, 7, 30, false},      {"Europe/Berlin", 1, 8, 18, 1, 13, 8, 30, true},
      {"Europe/Berlin", 1, 8, 18, 1, 13, 17, 30, true},      {"Europe/Berlin", 1, 8, 18, 1, 13, 18, 30, false},
      {"Europe/Berlin", 7, 8, 18, 1, 13, 7, 30, false},      {"Europe/Berlin", 7, 8, 18, 1, 13, 17, 30, true},
      {"Europe/Berlin", 1, 8, 18, 7, 15, 7, 30, false},      {"Europe/Berlin", 1, 8, 18, 7, 15, 17, 30, true},
      {"Europe/Berlin", 1, 8, 18, 3, 29, 7, 30, false},      {"Europe/Berlin", 1, 8, 18, 10, 25, 17, 30, true},
      {"America/New_York", 1, 8, 18, 1, 13, 7, 30, false},   {"America/New_York", 1, 8, 18, 1, 13, 17, 30, true},
      {"America/New_York", 7, 8, 18, 1, 13, 17, 30, true},   {"America/New_York", 1, 8, 18, 3, 8, 8, 30, true},
      {"America/New_York", 1, 8, 18, 11, 1, 18, 30, false},  {"America/New_York", 1, 22, 6, 1, 13, 21, 30, false},
      {"America/New_York", 1, 22, 6, 1, 13, 23, 0, true},    {"America/New_York", 1, 22, 6, 1, 13, 5, 30, true},
      {"America/New_York", 1, 22, 6, 1, 13, 6, 30, false},   {"Europe/Berlin", 7, 22, 6, 12, 31, 23, 30, true},
  };
  for (auto& c : cases) {
    Env e;
    // The zone has to be in place before the bounds are made, since localAt reads it, and tzset
    // makes the C library take it over.
    setenv("TZ", c.zone, 1);
    tzset();
    NOTEID id = kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"5"}),
                                              Item::text("toDomain", "*")});
    rt::setTime("kvconf.nsf", id, "SendTime", localAt(2026, c.setMonth, 10, c.from, 0));
    rt::setTime("kvconf.nsf", id, "SendTimeEnds", localAt(2026, c.setMonth, 10, c.to, 0));
    e.read();
    rt::g_now = localAt(2026, c.nowMonth, c.nowDay, c.hour, c.minute);
    EXPECT_EQ(checktimemail(0, e.rec), c.inside ? 1 : 0)
        << c.zone << " window " << c.from << "-" << c.to << " set in month " << c.setMonth << ", at " << c.nowMonth
        << "/" << c.nowDay << " " << c.hour << ":" << c.minute;
  }
  // Bounds that are already times of day without a date stay as they are.
  for (int minute : {-30, 30}) {
    Env e;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    NOTEID id = kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"5"}),
                                              Item::text("toDomain", "*")});
    // A time without a date counts hundredths of a second from midnight, 360000 to the hour, so
    // 8:00 is 2880000. Shifted by Berlin's winter hour it would become 9:00, and the check at 8:30
    // below would fail.
    TIMEDATE from{{8 * 360000, ANYDAY}}, to{{18 * 360000, ANYDAY}};
    rt::setTime("kvconf.nsf", id, "SendTime", from);
    rt::setTime("kvconf.nsf", id, "SendTimeEnds", to);
    e.read();
    rt::g_now = localAt(2026, 1, 13, 8, 0);
    TimeDateAdjust(&rt::g_now, 0, minute, 0, 0, 0, 0);
    EXPECT_EQ(checktimemail(0, e.rec), minute > 0 ? 1 : 0) << minute;
  }
  // The zone belongs to the process, so it is put back for the tests that follow.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(RulesTimed, HeldOutsideTheWindowAndReleasedWhenItOpens) {
  Env e;
  windowRule(8, 18);
  e.read();
  kvtest::ensureDb("mail.box");
  NOTEID mail = kvtest::addDoc("mail.box", {Item::text("Form", "Memo"), Item::list("Recipients", {"ann@kivo"}),
                                            Item::text("Subject", "late")});
  DBHANDLE hBox = 0;
  ASSERT_EQ(NSFDbOpen("mail.box", &hBox), NOERROR);
  NOTEHANDLE h = 0;
  ASSERT_EQ(NSFNoteOpen(hBox, mail, 0, &h), NOERROR);
  rt::g_now = rt::wednesday(12, 0);
  EXPECT_EQ(timemail(h, 0, e.rec, 0, 0, 0), 0);
  EXPECT_EQ(countDocs("kvtime.nsf"), -1);  // nothing held, nothing created
  rt::g_now = rt::wednesday(20, 0);
  // -1 tells the caller that the mail was stored in the holding database and must not be delivered
  // now; 0 lets it go on.
  EXPECT_EQ(timemail(h, 0, e.rec, 0, 0, 0), -1);
  NSFNoteClose(h);
  // Holding makes a copy and leaves the original alone. Without this deletion the mail would be in
  // the mailbox twice after the release.
  NSFNoteDelete(hBox, mail, 0);  // what the pipeline does with a held mail
  NSFDbClose(hBox);
  EXPECT_EQ(countDocs("kvtime.nsf"), 1);
  EXPECT_EQ(countDocs("mail.box"), 0);

  rt::g_now = rt::wednesday(7, 59);
  // The run returns 0 whether it releases anything or not, so only the document counts show what
  // happened.
  EXPECT_EQ(KIVO_iterateKVTIME(e.rec), 0);
  EXPECT_EQ(countDocs("kvtime.nsf"), 1);
  rt::g_now = rt::wednesday(8, 5);
  EXPECT_EQ(KIVO_iterateKVTIME(e.rec), 0);
  EXPECT_EQ(countDocs("kvtime.nsf"), 0);
  auto rows = kvtest::docs("mail.box", "Memo", {"Subject"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(kvtest::get(rows[0], "Subject"), "late");
}

// The held mail's rule is found by its whole recipient, however long.
TEST(RulesTimed, MailForALongRecipientStaysHeldUntilItsWindow) {
  Env e;
  windowRule(8, 18, {}, "*@target.example");
  e.read();
  kvtest::ensureDb("mail.box");
  std::string name;
  while (name.size() < 1100) name += "member ";
  // The padding is 158 * 7 = 1106 bytes, and the domain the rule looks for stands behind it. Cut
  // short, the recipient would fit no rule, and the mail would be released at once, as in the next
  // test.
  kvtest::addDoc("kvtime.nsf", {Item::text("Form", "Memo"), Item::list("Recipients", {name + "carol@target.example"}),
                                Item::text("Subject", "late")});
  rt::g_now = rt::wednesday(20, 0);
  EXPECT_EQ(KIVO_iterateKVTIME(e.rec), 0);
  EXPECT_EQ(countDocs("kvtime.nsf"), 1);
  EXPECT_EQ(countDocs("mail.box"), 0);
  rt::g_now = rt::wednesday(8, 5);
  EXPECT_EQ(KIVO_iterateKVTIME(e.rec), 0);
  EXPECT_EQ(countDocs("kvtime.nsf"), 0);
  EXPECT_EQ(countDocs("mail.box"), 1);
}

TEST(RulesTimed, MailWhoseRuleIsGoneIsReleasedAtOnce) {
  Env e;
  kvtest::ensureDb("mail.box");
  // No rule was added, so nothing could ever open a window for this mail. It goes out at 3:00 at
  // night and is not held forever.
  kvtest::addDoc("kvtime.nsf", {Item::text("Form", "Memo"), Item::list("Recipients", {"bob@kivo"})});
  rt::g_now = rt::wednesday(3, 0);
  EXPECT_EQ(KIVO_iterateKVTIME(e.rec), 0);
  EXPECT_EQ(countDocs("kvtime.nsf"), 0);
  EXPECT_EQ(countDocs("mail.box"), 1);
}

// ---- through the configuration reader

TEST(RulesConfig, ReaderBuildsTheTableOnFirstAndLaterReadings) {
  Env e;
  NOTEID a = kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"0"}),
                                           Item::text("fromDomain", "first"), Item::num("Priority", 3)});
  kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"6"}),
                                Item::text("fromDomain", "second"), Item::num("Priority", 1)});
  char ids[2][16];
  std::snprintf(ids[0], sizeof ids[0], "%lu", static_cast<unsigned long>(a));
  // Takes the second rule to have the note ID four above the first, as its own ID was not kept. A
  // document added between the two would break this.
  std::snprintf(ids[1], sizeof ids[1], "%lu", static_cast<unsigned long>(a + 4));
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "MailConfiguration"), Item::text("Filter_RulesYN", "Y"),
                                Item::list("noteids", {ids[0], ids[1]})});
  const char formula[] = "Form=\"MailConfiguration\"";
  ASSERT_EQ(ReadConfigDokument(formula, e.rec, 0, 0), 0);
  // The first reading only sizes the table; the task reads the rules once its engine runs.
  EXPECT_EQ(e.rec->FilterCount, 2);
  EXPECT_STREQ(e.rule(0).fromDomain, "");
  ASSERT_EQ(Readfilter_SEPath(e.rec), 0);
  ASSERT_EQ(e.rec->FilterCount, 2);
  EXPECT_STREQ(e.rule(0).fromDomain, "second");
  EXPECT_STREQ(e.rule(1).fromDomain, "first");
  // Later readings read the rules directly.
  ASSERT_EQ(ReadConfigDokument(formula, e.rec, 0, 0), 0);
  // The table is built anew and not added to: still two rules, and again by priority, 1 before 3,
  // against the order of the listed IDs.
  ASSERT_EQ(e.rec->FilterCount, 2);
  EXPECT_STREQ(e.rule(0).fromDomain, "second");
  free(e.rec->SScan_Info);
  // Reset so that nothing later uses the block or frees it a second time.
  e.rec->SScan_Info = nullptr;
}
