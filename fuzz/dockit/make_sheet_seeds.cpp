// Writes the writer-made seeds of corpus/sheet (the sample workbook's seed
// is a copy of the kit's fixture with the form byte 0 in front):
// sheet_fuzz_seeds DIR
#include "cfb_writer.h"
#include "sheet_builder.h"

#include <string>

using namespace sheettest;

// Assembles workbook streams record by record and writes four seeds into the directory given as
// the first argument. Each begins with the byte that sheet_fuzz reads for form and options: 1 for
// a "Workbook" stream, 2 for a "Book" stream and 3 for a bare worksheet file, with higher bits
// choosing options. The streams carry no container, because the fuzzer wraps forms 1 and 2 itself.
int main(int, char **argv) {
    std::string out = argv[1];
    // The second string declares three characters but has only "ab" here, as 16-bit units. The
    // 0x3C continuation record opens with a new flag byte, 0, and supplies "c" as a single byte,
    // so a reader must switch width in mid-string.
    std::string strings = rec(0xFC, le32(2) + le32(2) + text16(u"first \"quoted\"") + le16(3) + "\x01" + utf16(u"ab")) +
                          rec(0x3C, std::string(1, '\0') + "c");
    std::string globals = country(86) + format(170, u"#,##0.00") + xf(0) + xf(170) + xf(31) + strings;
    // In the packed numbers bit 1 marks an integer and bit 0 a division by 100: 3 << 2 | 2 is 3,
    // while 12345 * 4 | 3 is 123.45. The drawing data is cut at byte 20 across two 0xEC records,
    // so it has to be joined before it can be parsed.
    std::string cells = header(u"&L&\"Arial\"&12Top &P") + footer(u"Foot") + sst(0, 0, 0) + sst(0, 2, 1) +
                        number(1, 0, 1234.5, 1) + rk(1, 1, 2, 45000u << 2 | 2) +
                        mulrk(2, 0, {uint32_t(3) << 2 | 2, 12345u * 4 | 3}) + boolerr(2, 3, 0x2A, 1) +
                        formulaString(3, 0) + stringRec(u"calc") + formulaBool(3, 1, 1) +
                        rec(0xEC, officeArt(0xF, 0, 0xF004, artTable(u"Art")).substr(0, 20)) +
                        rec(0xEC, officeArt(0xF, 0, 0xF004, artTable(u"Art")).substr(20)) + objRecord(8, 1) +
                        rec(0x1B6, std::string(10, '\0') + le16(3) + std::string(6, '\0')) +
                        rec(0x3C, std::string(1, '\0') + "box") + bof(0x20) + number(0, 0, 1) + eof();
    cfbtest::writeFile(out, "workbook.bin", std::string(1, '\x01') + book({"One", "Two"}, {cells, number(3, 2, 7)}, globals));
    // 0x29 is binary 101001: the low bits give form 1, bits 3-4 pick flags[1], and bit 5 sets the
    // limit of 64 together with flag 0x400000.
    cfbtest::writeFile(out, "tags-limit.bin", std::string(1, '\x29') + book({"A"}, {header(u"H") + number(0, 0, 1)}));
    std::string biff5 = bof(5, 0x500) + rec(0x42, le16(932)) + rec(0x85, le32(0) + le16(0) + std::string(1, 1) + "S") +
                        eof() + bof(0x10, 0x500) +
                        rec(0x204, le16(0) + le16(0) + le16(0) + le16(4) + "\x93\xfa\x96\x7b") +
                        rec(0x1C, le16(0) + le16(0) + le16(4) + "note") + eof();
    cfbtest::writeFile(out, "book5.bin", std::string(1, '\x02') + biff5);
    std::string biff4 = rec(0x409, le16(0) + le16(0x10) + le16(0)) + rec(0x41E, le16(0) + std::string(1, 6) + "yy/m/d") +
                        rec(0x443, std::string(1, 0) + std::string(1, 0) + std::string(10, '\0')) +
                        rec(0x204, le16(1) + le16(0) + le16(0) + le16(3) + "abc") + number(1, 1, 30000, 0) + eof();
    cfbtest::writeFile(out, "worksheet4.bin", std::string(1, '\x03') + biff4);
    return 0;
}
