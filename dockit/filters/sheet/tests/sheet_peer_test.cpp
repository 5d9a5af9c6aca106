// The spreadsheet filter's text of real workbooks beside Debian's peers:
// xls2csv (catdoc) on the kit's sample workbook, and LibreOffice's own CSV
// export of the fixtures made by make_sheet_fixtures.sh.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfb_writer.h"
#include "dxtxif.h"

namespace {

std::vector<std::string> split(const std::string &s, const std::string &sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        size_t e = s.find(sep, at);
        parts.push_back(s.substr(at, e == std::string::npos ? std::string::npos : e - at));
        if (e == std::string::npos) break;
        at = e + sep.size();
    }
    return parts;
}

// The filter's text of a workbook, by sheet: the non-empty lines from each
// heading on (headings are the lines equal to one of the given ones).
std::vector<std::vector<std::string>> filterSheets(const std::string &path, uint32_t flags, const std::string &dir,
                                                   const std::vector<std::string> &headings) {
    std::string out = dir + "/filter.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, flags, 0, 0, 0};
    uint16_t formats[4] = {0, 0, 0, 0};
    EXPECT_EQ(DMC_GetText_V3(path.c_str(), out.c_str(), &opt, formats), 0) << path;
    std::string text = cfbtest::readFile(out);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<std::vector<std::string>> sheets;
    size_t next = 0;
    for (const std::string &l : split(text, "\r\n")) {
        if (l.empty()) continue;
        if (next < headings.size() && l == headings[next]) {
            sheets.emplace_back();
            ++next;
        }
        if (sheets.empty()) sheets.emplace_back();
        sheets.back().push_back(l);
    }
    return sheets;
}

// Cells of a line with the quoting undone: enclosing quotes dropped, and
// inside them escape followed by a quote read as the quote.
std::vector<std::string> cellsOf(const std::string &line, char escape) {
    std::vector<std::string> cells;
    std::string cur;
    bool inQuote = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (inQuote && c == escape && i + 1 < line.size() && line[i + 1] == '"') {
            cur.push_back('"');
            ++i;
        } else if (c == '"') {
            inQuote = !inQuote;
        } else if (c == ',' && !inQuote) {
            cells.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    cells.push_back(cur);
    return cells;
}

// The filter escapes a quote with a backslash.
std::vector<std::string> ourCells(const std::string &line) { return cellsOf(line, '\\'); }

// The peers double it, and may end a line with empty cells.
std::vector<std::string> csvCells(const std::string &line) {
    std::vector<std::string> cells = cellsOf(line, '"');
    while (cells.size() > 1 && cells.back().empty()) cells.pop_back();
    return cells;
}

std::string run(const std::string &cmd, int &rc) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    rc = pclose(p);
    return out;
}

class SheetPeer : public ::testing::Test {
protected:
    void SetUp() override { dir_ = cfbtest::makeTempDir(); }
    void TearDown() override { cfbtest::removeTree(dir_); }
    std::string dir_;
};

TEST_F(SheetPeer, SampleWorkbookRowsEqualXls2csv) {
    std::string sample = std::string(KIVO_SOURCE_ROOT) + "/dockit/common/tests/fixtures/sample.xls";
    int rc = 0;
    std::string peer = run("xls2csv -d utf-8 '" + sample + "'", rc);
    ASSERT_EQ(rc, 0) << "xls2csv (Debian package catdoc) must be installed";
    std::vector<std::string> peerSheets = split(peer, "\f");
    while (!peerSheets.empty() && peerSheets.back().find_first_not_of("\n") == std::string::npos) peerSheets.pop_back();
    const std::vector<std::string> names = {"\"Sales\"", "\"\xE9\x9B\x86\xE8\xA8\x88\""};
    auto ours = filterSheets(sample, 0x80000, dir_, names);
    ASSERT_EQ(ours.size(), 2u);
    ASSERT_EQ(peerSheets.size(), 2u);
    for (size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE(names[s]);
        EXPECT_EQ(ours[s][0], names[s]);
        std::vector<std::string> rows;
        for (const std::string &l : split(peerSheets[s], "\n"))
            if (!l.empty()) rows.push_back(l);
        ASSERT_EQ(ours[s].size() - 1, rows.size());
        EXPECT_EQ(rows.size(), 120u);
        for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(ourCells(ours[s][r + 1]), csvCells(rows[r])) << "row " << r;
    }
}

bool ascii(const std::string &s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The workbooks and LibreOffice's CSV export of each as shown: every cell
// alike. gnumeric writes the BIFF5/7 form in code page 1200 with non-ASCII
// text that neither reader can take back (each makes its own garbage of
// it), so there only the ASCII cells count.
TEST_F(SheetPeer, FixtureCellsEqualLibreOfficeExport) {
    std::string fixtures = std::string(KIVO_SOURCE_ROOT) + "/dockit/filters/sheet/tests/fixtures/";
    const std::vector<std::string> sheets = {"Text", "Numbers", "Dates"};
    std::vector<std::string> headings;
    for (const auto &s : sheets) headings.push_back("\"" + s + "\"");
    for (const std::string book : {"kinds", "kinds5"}) {
        SCOPED_TRACE(book);
        bool asciiOnly = book == "kinds5";
        auto ours = filterSheets(fixtures + book + ".xls", 0x80000, dir_, headings);
        ASSERT_EQ(ours.size(), sheets.size());
        size_t compared = 0;
        for (size_t s = 0; s < sheets.size(); ++s) {
            SCOPED_TRACE(sheets[s]);
            EXPECT_EQ(ours[s][0], headings[s]);
            std::vector<std::string> rows;
            for (const std::string &l : split(cfbtest::readFile(fixtures + book + "-" + sheets[s] + ".csv"), "\n"))
                if (!l.empty()) rows.push_back(l);
            ASSERT_EQ(ours[s].size() - 1, rows.size());
            for (size_t r = 0; r < rows.size(); ++r) {
                std::vector<std::string> mine = ourCells(ours[s][r + 1]), peer = csvCells(rows[r]);
                if (!asciiOnly) {
                    EXPECT_EQ(mine, peer) << "row " << r;
                    continue;
                }
                ASSERT_EQ(mine.size(), peer.size()) << "row " << r;
                for (size_t c = 0; c < peer.size(); ++c)
                    if (ascii(peer[c]) && ascii(mine[c])) {
                        EXPECT_EQ(mine[c], peer[c]) << "row " << r << " column " << c;
                        ++compared;
                    }
            }
        }
        if (asciiOnly) {
            EXPECT_GE(compared, 70u);  // all but the three non-ASCII texts
        }
    }
    // The page header stands on its own line under each heading.
    auto withHeaders = filterSheets(fixtures + "kinds.xls", 0, dir_, headings);
    ASSERT_EQ(withHeaders.size(), sheets.size());
    for (const auto &s : withHeaders) {
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s[1], "\"Quarterly report\"");
    }
}

}  // namespace
