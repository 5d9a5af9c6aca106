// The keyword vocabulary: the table source against the generated lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keywords.h"
#include "keywords_registry.h"

namespace {

// Checks the keyword lookups, code to keyword and back in narrow and wide text, against the table
// source they are generated from. readSource parses that source into tables of rows and aliases,
// and the round-trip test feeds each entry to the lookups registered under the table's name.
// Comparing with the source cannot notice a wrong edit of the source itself, so the other tests
// pin chosen keywords and codes as literals.
struct Row {
  int32_t code;
  std::string kw;
  bool narrowOnly;
  bool noWide;  // in neither wide lookup
};
struct Table {
  std::string name;
  bool wide = true;
  // What the keyword lookups return for an unknown, empty or null keyword. It is -1 unless the
  // table sets its own, as ProcessPriorityClass does with 0.
  int32_t nomatch = -1;
  // A second name under which the same rows are registered, empty if there is none.
  std::string also;
  std::vector<Row> rows;
  // Further keywords for a code, valid from keyword to code only. Code 6002 is found by two
  // keywords but reads back as EN_CMD_GLT_CLEAN_REPLY.
  std::vector<std::pair<std::string, int32_t>> aliases;
};

// A table line starts a new table, and the alias and code lines after it belong to that one, so
// out.back() needs a table line first. A file that cannot be opened gives an empty list, which the
// count of 62 catches.
std::vector<Table> readSource() {
  std::ifstream f(ENT_KEYWORD_TABLE);
  std::vector<Table> out;
  std::string line;
  while (std::getline(f, line)) {
    // Without a '#', find gives npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    std::istringstream in(line);
    std::string w;
    if (!(in >> w)) continue;
    if (w == "table") {
      Table t;
      in >> t.name;
      while (in >> w) {
        if (w == "nowide") t.wide = false;
        // rfind at position 0 is a prefix test, and 8 is the length of "nomatch=". Base 0 lets the
        // number be decimal or 0x hex.
        if (w.rfind("nomatch=", 0) == 0) t.nomatch = std::stoi(w.substr(8), nullptr, 0);
        if (w.rfind("also=", 0) == 0) t.also = w.substr(5);
      }
      out.push_back(t);
    } else if (w == "alias") {
      std::string kw, code;
      in >> kw >> code;
      out.back().aliases.emplace_back(kw, static_cast<int32_t>(std::stoll(code, nullptr, 0)));
    } else {
      Row r;
      // Read as 64 bits and then narrowed, because a hex code above 0x7FFFFFFF would make a 32-bit
      // read throw.
      r.code = static_cast<int32_t>(std::stoll(w, nullptr, 0));
      in >> r.kw;
      std::string flag;
      bool flagged = static_cast<bool>(in >> flag);
      // Both flags remove the row from the wide code-to-keyword lookup; "narrowonly" removes it
      // from the wide keyword-to-code lookup as well.
      r.narrowOnly = flagged && (flag == "narrow" || flag == "narrowonly");
      r.noWide = flagged && flag == "narrowonly";
      out.back().rows.push_back(r);
    }
  }
  return out;
}

// Widens byte by byte, which is right for ASCII keywords only.
std::wstring widen(const std::string &s) { return std::wstring(s.begin(), s.end()); }

const KeywordTableLookups *lookups(const std::string &name) {
  for (const auto &l : kKeywordTables)
    if (name == l.name) return &l;
  return nullptr;
}

TEST(EntKeywords, SourceRowsRoundTripInBothWidths) {
  const auto tables = readSource();
  ASSERT_EQ(tables.size(), 62u);
  std::map<std::string, size_t> counts;
  for (const Table &t : tables) {
    counts[t.name] = t.rows.size();
    std::set<int32_t> codes;
    std::set<std::string> kws;
    for (const Row &r : t.rows) {
      EXPECT_TRUE(codes.insert(r.code).second) << t.name << " code twice: " << r.code;
      EXPECT_TRUE(kws.insert(r.kw).second) << t.name << " keyword twice: " << r.kw;
      // A row with code -1 could not be told from the usual "not found" answer.
      EXPECT_NE(r.code, -1) << t.name;
    }
    for (const auto &names : {t.name, t.also}) {
      if (names.empty()) continue;
      const KeywordTableLookups *l = lookups(names);
      ASSERT_NE(l, nullptr) << names;
      // A nowide table is registered with a null wbyCode, so it must be tested before the call
      // below.
      EXPECT_EQ(l->wbyCode != nullptr, t.wide) << names;
      for (const Row &r : t.rows) {
        ASSERT_NE(l->byCode(r.code), nullptr) << names << " " << r.code;
        EXPECT_STREQ(l->byCode(r.code), r.kw.c_str());
        EXPECT_EQ(l->byKeyword(r.kw.c_str()), r.code) << r.kw;
        // The wide keyword lookup exists for nowide tables too, and a narrowonly row answers there
        // like an unknown keyword.
        EXPECT_EQ(l->wbyKeyword(widen(r.kw).c_str()), r.noWide ? t.nomatch : r.code) << r.kw;
        if (l->wbyCode) {
          if (r.narrowOnly)
            EXPECT_EQ(l->wbyCode(r.code), nullptr) << names << " " << r.code;
          else
            EXPECT_EQ(l->wbyCode(r.code), widen(r.kw)) << names << " " << r.code;
        }
      }
      for (const auto &[kw, code] : t.aliases) {
        EXPECT_EQ(l->byKeyword(kw.c_str()), code) << kw;
        EXPECT_EQ(l->wbyKeyword(widen(kw).c_str()), code) << kw;
      }
      EXPECT_EQ(l->byKeyword(""), t.nomatch);
      EXPECT_EQ(l->byKeyword(nullptr), t.nomatch);
      EXPECT_EQ(l->wbyKeyword(L""), t.nomatch);
    }
  }
  // A row lost from the source would vanish from both sides of the comparison above, so these
  // sizes are fixed by hand.
  EXPECT_EQ(counts["Message"], 191u);
  EXPECT_EQ(counts["TrueFileType"], 101u);
  EXPECT_EQ(counts["EngineType"], 22u);
  EXPECT_EQ(counts["EventID"], 80u);
}

TEST(EntKeywords, LookupsTheProtocolReliesOn) {
  EXPECT_STREQ(getIDString_Message(1709), "SC_LOG_URL_USAGE_REQUEST");
  EXPECT_EQ(wgetIDString_Message(1709), nullptr);
  // The wide lookups need not mirror each other: 1709 has no wide keyword, yet its wide keyword
  // still gives 1709.
  EXPECT_EQ(wgetID_Message(L"SC_LOG_URL_USAGE_REQUEST"), 1709);
  EXPECT_STREQ(getIDString_Message(1501), "SC_LOG_EVENT_REQUEST");
  EXPECT_EQ(getID_Message("SC_LOG_EVENT_REQUEST"), 1501);
  EXPECT_EQ(getIDString_Message(1015), nullptr);
  EXPECT_STREQ(getIDString_Message(6002), "EN_CMD_GLT_CLEAN_REPLY");
  EXPECT_EQ(getID_Message("EN_CMD_ZOV_CLEAN_REPLY"), 6002);
  EXPECT_EQ(getID_SeverityCode("SLF_SEVCODE_WARNING"), 2);
  EXPECT_EQ(getID_SeverityCode("slf_sevcode_warning"), -1);
  EXPECT_EQ(getID_ProcessPriorityClass("NO_SUCH_CLASS"), 0);
  EXPECT_EQ(getID_ProcessPriorityClass(""), 0);
  EXPECT_EQ(getID_PR("anything"), -1);
  EXPECT_EQ(getIDString_PR(0), nullptr);
  EXPECT_EQ(getID_LogRcvErrorCode("x"), -1);
  EXPECT_EQ(getID_ContentFilterCriteria("CFC_ExactMatch"), 3);
  // Two keywords share code 3. CFC_ExactMatch gives 3, but 3 reads back as CFC_NoneOf.
  EXPECT_STREQ(getIDString_ContentFilterCriteria(3), "CFC_NoneOf");
  EXPECT_EQ(getIDString_EngineType(3), nullptr);
  EXPECT_STREQ(getIDString_EngineType(0x1000000), "ET_GLT_NT");
  EXPECT_EQ(wgetIDString_EngineType(0x1000000), nullptr);
  EXPECT_EQ(getID_EngineType("ET_ZOV_NT"), 0x1000000);
  EXPECT_STREQ(getIDString_IsMoreThanOneVirus(0), "false");
  EXPECT_STREQ(getIDString_IsMoreThanOneVirus(1), "true");
  EXPECT_EQ(getIDString_IsMoreThanOneVirus(2), nullptr);
  EXPECT_EQ(getID_ScanDirection("SD_Both"), 3);
  EXPECT_EQ(getID_ScanDirection("SD_Both "), -1);
  // The match is on the whole keyword: neither a trailing blank nor a mere prefix is accepted, and
  // case counts as well.
  EXPECT_EQ(getID_ScanDirection("SD_Bo"), -1);
  // "1503" is a keyword of this table, not a number being parsed, which is why EngineType answers
  // -1 for the same text.
  EXPECT_EQ(getID_LogPriority("1503"), 1503);
  EXPECT_EQ(getID_EngineType("1503"), -1);
  EXPECT_EQ(getID_ProductLanguage("SLF_LANGUAGE_CHINESE_TRADITIONAL"), 0x7A73009E);
  EXPECT_EQ(getID_ProductLanguage("SLF_LANGUAGE_CHINESE_TAIWAN"), 0x7A73009E);
  EXPECT_EQ(getID_EventID("SLF_ACTIVITY_EVT_DEPLOYMENT"), 0x400002B);
  EXPECT_EQ(getID_EventID("SLF_EXCEPTION_EVT_LIMIT"), 0xFFFFFFF);
  EXPECT_EQ(getID_CommandTrackingStatus("CTS_Success"), 110);
  EXPECT_EQ(getID_CommandTrackingStatus("cts_success"), -1);
  EXPECT_EQ(getID_ScheduleDownloadComponentID("SDCI_DamageCleanupEngine"), 64);
  EXPECT_EQ(getID_GGNotifyZOVCleanAction("ID_TRIGER_ZOV_ENABLE"), 1);
  EXPECT_EQ(getID_ZBNotifyGLTCleanAction("ID_TRIGER_GLT_DISABLE"), 0);
  EXPECT_EQ(getID_GGVirusCleanable("ID_CLEANABLE"), 1);
  // Misspellings are the keywords themselves.
  for (const char *kw : {"CLF_ServerityCode", "SCAN_BOOT_SCTOR", "SLF_LIMIMITT_VIRUSLOGTYPE", "CTS_Acceped", "SFO_EqualTo"}) {
    // One hit in any of the five tables is enough, so the list need not say which keyword belongs
    // where.
    const bool found = getID_ColumnNameIDCategory(kw) != -1 || getID_ScanOption(kw) != -1 ||
                       getID_VirusLogType(kw) != -1 || getID_CommandTrackingStatus(kw) != -1 ||
                       getID_SizeFilterCriteria(kw) != -1;
    EXPECT_TRUE(found) << kw;
  }
}

// The keyword-to-code cases callers of the agent program depend on, one
// row each: the table's lookup, the keyword, the code.
TEST(EntKeywords, KeywordToCodeCases) {
  // The function pointer lets one list mix tables; the table name is there for the failure
  // message.
  struct Case {
    int32_t (*lookup)(const char *);
    const char *table, *kw;
    int32_t code;
  };
  const Case cases[] = {
      {getID_EngineType, "EngineType", "ET_ZOV_NT", 0x1000000},
      {getID_EngineType, "EngineType", "ET_ENGINE2_LINUX", 0x4000000},
      {getID_EventID, "EventID", "SLF_EXCEPTION_EVT_LIMIT", 0xFFFFFFF},
      {getID_CrystalReportFileType, "CrystalReportFileType", "ID_PORTABLE_DOC", 31},
      {getID_CrystalReportFileType, "CrystalReportFileType", "ID_RICH_TEXT", 4},
      {getID_SizeFilterCriteria, "SizeFilterCriteria", "SFO_LessThan", 3},
      {getID_CommandTrackingStatus, "CommandTrackingStatus", "CTS_Success", 110},
      {getID_CommandTrackingStatus, "CommandTrackingStatus", "cts_success", -1},
      {getID_GGVirusCleanable, "GGVirusCleanable", "ID_CLEANABLE", 1},
      {getID_GGVirusCleanable, "GGVirusCleanable", "ID_NON_CLEANABLE", 0},
      {getID_Message, "Message", "EN_CMD_GET_DATA_REQUEST", 2105},
      {getID_Message, "Message", "SC_CMD_STOP_RED_ALERT_REPLY", 2114},
      {getID_ProductType, "ProductType", "SLF_PRODUCT_BRISEL_LN", 2},
      {getID_ProductType, "ProductType", "SLF_PRODUCT_QUAV", 20},
      {getID_ProductType, "ProductType", "SLF_PRODUCT_GENERIC", 21},
      {getID_ProcessPriorityClass, "ProcessPriorityClass", "", 0},
      {getID_Message, "Message", "", -1},
  };
  for (const Case &c : cases) EXPECT_EQ(c.lookup(c.kw), c.code) << c.table << " " << c.kw;

  // No keyword of any table is a receive error code.
  for (const Table &t : readSource())
    for (const Row &r : t.rows) EXPECT_EQ(getID_LogRcvErrorCode(r.kw.c_str()), -1) << r.kw;
  // The empty keyword has no row in any of the 62 tables.
  for (const auto &l : kKeywordTables)
    EXPECT_EQ(l.byKeyword(""), std::strcmp(l.name, "ProcessPriorityClass") == 0 ? 0 : -1) << l.name;
}

}  // namespace
