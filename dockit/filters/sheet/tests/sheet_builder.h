// Builds workbook streams record by record for the spreadsheet filter's
// tests, fuzz seeds and benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace sheettest {

// Builds BIFF record streams in memory as byte strings. The little-endian writers feed rec, which
// puts a type and a length before its data; the cell, text and drawing builders wrap their fields
// with it, and book joins the globals and one substream per sheet. Nothing keeps state, so callers
// make streams by adding the results in the order the reader should meet them. Lengths are
// narrowed to their fields without a check, so a longer payload has to be split over CONTINUE
// records by the caller.
inline std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
    return s;
}
// The bits are copied as they are and the low half is written first, which makes eight
// little-endian bytes.
inline std::string leDouble(double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    return le32(uint32_t(v)) + le32(uint32_t(v >> 32));
}
inline std::string utf16(const std::u16string &t) {
    std::string d;
    for (char16_t c : t) d += le16(uint16_t(c));
    return d;
}
inline std::string rec(uint16_t type, const std::string &data) {
    return le16(type) + le16(uint16_t(data.size())) + data;
}
// The tests use kind 5 for the globals, 0x10 for a worksheet and 0x20 for a chart; version 0x500
// selects the older form with 8-bit texts.
inline std::string bof(uint16_t kind, uint16_t version = 0x600) {
    return rec(0x809, le16(version) + le16(kind) + std::string(12, '\0'));
}
inline std::string eof() { return rec(0x0A, ""); }
// A counted UTF-16 text with its flags byte.
inline std::string text16(const std::u16string &t) { return le16(uint16_t(t.size())) + "\x01" + utf16(t); }

// The name's length is one byte counting characters, not bytes. The stream position stays 0, so
// substreams have to follow in the order of the names.
inline std::string boundSheet(const std::u16string &name) {
    return rec(0x85, le32(0) + le16(0) + std::string(1, char(name.size())) + "\x01" + utf16(name));
}
// Widens byte by byte without decoding, so it suits ASCII names.
inline std::u16string widen(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Globals (code page 1200, extra records, the sheets), then one substream
// per sheet with its records; kinds default to worksheets.
inline std::string book(const std::vector<std::string> &names, const std::vector<std::string> &sheets,
                        const std::string &globals = "", const std::vector<uint16_t> &kinds = {}) {
    std::string s = bof(5) + rec(0x42, le16(1200)) + globals;
    for (const std::string &n : names) s += boundSheet(widen(n));
    s += eof();
    // A sheet without an entry in kinds becomes a worksheet, so kinds may be shorter than sheets.
    for (size_t i = 0; i < sheets.size(); ++i) s += bof(i < kinds.size() ? kinds[i] : 0x10) + sheets[i] + eof();
    return s;
}

inline std::string cell(uint16_t row, uint16_t col, uint16_t xf) { return le16(row) + le16(col) + le16(xf); }
inline std::string number(uint16_t row, uint16_t col, double v, uint16_t xf = 0) {
    return rec(0x203, cell(row, col, xf) + leDouble(v));
}
// The value is already packed: bit 0 means divide by 100, bit 1 means integer, and the payload
// sits above them.
inline std::string rk(uint16_t row, uint16_t col, uint16_t xf, uint32_t value) {
    return rec(0x27E, cell(row, col, xf) + le32(value));
}
inline std::string mulrk(uint16_t row, uint16_t first, const std::vector<uint32_t> &values) {
    std::string d = le16(row) + le16(first);
    for (uint32_t v : values) d += le16(0) + le32(v);
    // The record ends with its last column: two values from column 1 give 1 + 2 - 1 = 2. An empty
    // list would put it before the first.
    return rec(0xBD, d + le16(uint16_t(first + values.size() - 1)));
}
inline std::string boolerr(uint16_t row, uint16_t col, uint8_t value, uint8_t error) {
    return rec(0x205, cell(row, col, 0) + std::string(1, char(value)) + std::string(1, char(error)));
}
// The result must be exactly eight bytes, or the fields after it shift.
inline std::string formulaResult(uint16_t row, uint16_t col, const std::string &result8) {
    return rec(0x06, cell(row, col, 0) + result8 + le16(0) + le32(0) + le16(3) + "\x1E\x01\x00");
}
inline std::string formulaNumber(uint16_t row, uint16_t col, double v) { return formulaResult(row, col, leDouble(v)); }
inline std::string formulaString(uint16_t row, uint16_t col) {
    // The closing FF FF marks the result as no number, and type 0 as a string, whose text comes in
    // the stringRec added next.
    return formulaResult(row, col, std::string(6, '\0') + "\xFF\xFF");
}
inline std::string formulaBool(uint16_t row, uint16_t col, uint8_t v) {
    // The explicit length 2 keeps the zero byte, at which a plain literal would end.
    return formulaResult(row, col, std::string("\x01\x00", 2) + std::string(1, char(v)) + std::string(3, '\0') + "\xFF\xFF");
}
inline std::string stringRec(const std::u16string &t) { return rec(0x207, text16(t)); }
inline std::string stringRec8(const std::string &t) {
    return rec(0x207, le16(uint16_t(t.size())) + std::string(1, '\0') + t);
}
inline std::string sst(uint16_t row, uint16_t col, uint32_t index, uint16_t xf = 0) {
    return rec(0xFD, cell(row, col, xf) + le32(index));
}
inline std::string sstRecord(const std::vector<std::u16string> &strings) {
    std::string d = le32(uint32_t(strings.size())) + le32(uint32_t(strings.size()));
    for (const auto &s : strings) d += text16(s);
    return rec(0xFC, d);
}
inline std::string phoneticString(const std::u16string &t, const std::u16string &reading) {
    // The size field counts what follows it, ten fixed bytes and the reading: three characters
    // give 16.
    std::string ext = le16(1) + le16(uint16_t(10 + 2 * reading.size())) + le16(0) + le16(0) + le16(0) +
                      le16(uint16_t(reading.size())) + le16(uint16_t(reading.size())) + utf16(reading);
    return le16(uint16_t(t.size())) + "\x05" + le32(uint32_t(ext.size())) + utf16(t) + ext;
}
inline std::string country(uint16_t c) { return rec(0x8C, le16(1) + le16(c)); }
inline std::string format(uint16_t index, const std::u16string &t) { return rec(0x41E, le16(index) + text16(t)); }
inline std::string xf(uint16_t formatIndex) { return rec(0xE0, le16(0) + le16(formatIndex) + std::string(16, '\0')); }
inline std::string header(const std::u16string &t) { return rec(0x14, text16(t)); }
inline std::string footer(const std::u16string &t) { return rec(0x15, text16(t)); }
inline std::string officeArt(uint16_t ver, uint16_t inst, uint16_t type, const std::string &data) {
    // The version takes the low four bits and the instance the rest: 3 and 1 give 0x13.
    return le16(uint16_t(ver | inst << 4)) + le16(type) + le32(uint32_t(data.size())) + data;
}
// A shape property table holding WordArt text.
inline std::string artTable(const std::u16string &t) {
    std::string text = utf16(t) + std::string(2, '\0');
    return officeArt(3, 1, 0xF00B, le16(0x80C0) + le32(uint32_t(text.size())) + text);
}
// An object record: its kind, and the storage id of its picture (0 none).
inline std::string objRecord(uint16_t kind, uint32_t storage) {
    std::string d = le16(0x15) + le16(18) + le16(kind) + le16(1) + le16(0x6011) + std::string(12, '\0');
    if (storage) d += le16(9) + le16(8) + std::string(4, '\0') + le32(storage);
    return rec(0x5D, d + le16(0) + le16(0));
}

}  // namespace sheettest
