// The spreadsheet filter's GetText on a 20 MB workbook of numbers and text,
// against xls2csv (catdoc) on the same file in the same run.
//   sheet_bench [megabytes]
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_prop.h"

#include "cfb_writer.h"
#include "sheet_builder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Declared by hand with C linkage, so the linker checks the name only. The parameters here must be
// kept equal to those of the filter.
extern "C" int GetText(const char *input, const char *output, DMC_TXOPTIONS *options, uint16_t *formats);

using namespace sheettest;

namespace {
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

int main(int argc, char **argv) {
    size_t mb = argc > 1 ? size_t(std::atoi(argv[1])) : 20;
    if (!startProcess() || !cconvLoadRule()) return 1;
    // Shared strings in SST and CONTINUE records of at most 8,224 bytes.
    const uint32_t strings = 2000;
    // The table opens with two counts, total and unique, which take the first 8 bytes of the first
    // part.
    std::string sstData = le32(strings) + le32(strings);
    std::vector<std::string> parts;
    for (uint32_t i = 0; i < strings; ++i) {
        std::u16string t = widen("Product name " + std::to_string(i));
        // Every third string gets characters outside Latin-1, so the text is not all of one kind.
        if (i % 3 == 0) t += u" \u54c1\u76ee";
        std::string one = text16(t);
        // The part is closed before a string that would pass the limit, so no string is split and
        // each later part begins with a whole one.
        if (sstData.size() + one.size() > 8224) {
            parts.push_back(sstData);
            sstData.clear();
        }
        sstData += one;
    }
    parts.push_back(sstData);
    // The three xf entries stand at positions 0, 1 and 2, the numbers that the cells below pass:
    // plain, format 170 and the built-in date format 14. Changing this order means changing the
    // cells.
    std::string globals = format(170, u"#,##0.00") + xf(0) + xf(170) + xf(14);
    // The first part is the SST record (0xFC) and the rest are CONTINUE records (0x3C). They must
    // stay in order, because cells refer to strings by index.
    for (size_t i = 0; i < parts.size(); ++i) globals += rec(i == 0 ? 0xFC : 0x3C, parts[i]);
    std::string cells;
    uint32_t row = 0;
    std::vector<std::string> sheets;
    size_t done = 0;
    while (done + cells.size() < mb * 1000000) {
        // In the RK value bit 1 marks an integer kept in the upper 30 bits, and a clear bit 0
        // means no division by 100. Row 3 gives 21 << 2 | 2 = 86, which reads back as 21. Column 3
        // stays between 40000 and 42999, day numbers for the date format.
        cells += sst(uint16_t(row), 0, row % strings) + number(uint16_t(row), 1, row * 1.25, 1) +
                 rk(uint16_t(row), 2, 0, (row * 7) << 2 | 2) + number(uint16_t(row), 3, 40000 + row % 3000, 2) +
                 sst(uint16_t(row), 4, (row * 13) % strings);
        // A sheet is closed at 65,536 rows, the most that a 16-bit row index can tell apart. Its
        // bytes move into done, so done + cells.size() in the loop test goes on counting them.
        if (++row == 65536) {
            done += cells.size();
            sheets.push_back(cells);
            cells.clear();
            row = 0;
        }
    }
    // Keeps the last, partly filled sheet. When the size is reached just as a sheet closes, cells
    // is empty and no blank sheet is added.
    if (!cells.empty()) sheets.push_back(cells);
    std::vector<std::string> names;
    for (size_t i = 0; i < sheets.size(); ++i) names.push_back("Sheet" + std::to_string(i + 1));
    std::string stream = book(names, sheets, globals);
    cfbtest::Writer w;
    w.addStream(cfbtest::Writer::kRoot, u"Workbook", stream);
    std::string dir = cfbtest::makeTempDir();
    std::string path = cfbtest::writeFile(dir, "bench.xls", w.build());
    std::string out = dir + "/bench.txt";

    const int rounds = 3;
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    uint16_t formats[4] = {0, 0, 0, 0};
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        if (GetText(path.c_str(), out.c_str(), &opt, formats) != 0) {
            std::fprintf(stderr, "GetText failed\n");
            return 1;
        }
    // The rate is measured on the workbook stream, not on the compound file around it or on the
    // text written. Three rounds over 20 MB in 2 seconds would be 30 MB/s.
    double ours = double(stream.size()) * rounds / 1e6 / seconds(std::chrono::steady_clock::now() - t0);

    std::string cmd = "xls2csv -d utf-8 '" + path + "' > /dev/null 2>&1";
    auto p0 = std::chrono::steady_clock::now();
    int rc = 0;
    // Stops at the first failing round. A nonzero rc then makes peer 0, and no ratio is printed.
    // Each round also pays for a shell and a new process.
    for (int r = 0; r < rounds && rc == 0; ++r) rc = std::system(cmd.c_str());
    double peer = rc == 0 ? double(stream.size()) * rounds / 1e6 / seconds(std::chrono::steady_clock::now() - p0) : 0;

    std::printf("workbook: %.1f MB, %zu sheets\n", double(stream.size()) / 1e6, sheets.size());
    std::printf("libdxsheet GetText: %.1f MB/s (target 20 MB/s: %s)\n", ours, ours >= 20 ? "met" : "MISSED");
    if (peer > 0) {
        std::printf("xls2csv peer: %.1f MB/s; ratio %.2fx\n", peer, ours / peer);
        std::printf("result: workbook text, %.0f MB | ours %.1f MB/s | peer %.1f MB/s | ratio %.2f\n",
                    double(stream.size()) / 1e6, ours, peer, ours / peer);
    } else {
        std::printf("xls2csv peer: not run (catdoc missing)\n");
    }
    cfbtest::removeTree(dir);
    return 0;
}
