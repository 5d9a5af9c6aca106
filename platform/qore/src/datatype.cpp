/*
 * Determines the type of a byte buffer from its content alone and translates type pairs into
 * names. classify runs its tests in a fixed order and the first hit wins: exact signatures come
 * early, and looser guesses such as mail, HTML and text come last, so moving a test can change
 * results. The helpers compare through length-checked functions, which lets classify probe fixed
 * offsets in short buffers. cleanBuffer feeds the resulting pair to isDecomposable to decide
 * whether the object is opened as an archive. Nothing is kept between calls.
 */
#include "engine.h"

#include <cstring>

#include "ole2.h"

namespace qore {

namespace {

// The bound is written as a subtraction because off + n could wrap around. With len 10, off 8 and
// n 4, the test 4 <= 2 fails and memcmp is not reached.
bool at(const uint8_t* d, size_t len, size_t off, const void* m, size_t n) {
  return off <= len && n <= len - off && std::memcmp(d + off, m, n) == 0;
}

bool findIn(const uint8_t* d, size_t len, const char* needle) {
  size_t n = std::strlen(needle);
  auto look = [&](size_t from, size_t to) {
    return to > from && memmem(d + from, to - from, needle, n) != nullptr;
  };
  // Member names sit in the local headers near the start and in the central
  // directory at the end.
  size_t head = len < 65536 ? len : 65536;
  // Up to 1 MiB the tail starts at 0, so the whole buffer is searched. In a 3 MiB file only the
  // first 64 KiB and the last 1 MiB are looked at. The search is on raw bytes, so a name occurring
  // inside member data counts too.
  size_t tail = len > (1u << 20) ? len - (1u << 20) : 0;
  return look(0, head) || look(tail, len);
}

bool isTar(const uint8_t* d, size_t len) {
  if (len < 512) return false;
  if (at(d, len, 257, "ustar", 5)) return true;
  // Old tar: the header checksum, octal at 148, over the header with that field as blanks.
  unsigned sum = 0;
  // The checksum field itself counts as eight blanks, which contributes 256 to the sum.
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : d[i];
  unsigned stored = 0;
  int digits = 0;
  for (int i = 148; i < 156; ++i) {
    if (d[i] >= '0' && d[i] <= '7') {
      // Builds the octal number digit by digit: "012345" gives 5349. Blanks and zero bytes in the
      // field are skipped, anything else rules out tar.
      stored = stored * 8 + (d[i] - '0');
      ++digits;
    } else if (d[i] != ' ' && d[i] != 0) {
      return false;
    }
  }
  // An all-zero block sums to 256 but has no digits, so it is rejected; a header with an empty
  // name is as well.
  return digits > 0 && stored == sum && d[0] != 0;
}

// The line has to begin within the first 4096 bytes, though the word may run past that limit.
// lineAt is written only on success and may be null.
bool lineStartsWith(const uint8_t* d, size_t len, const char* word, size_t* lineAt) {
  size_t n = std::strlen(word);
  size_t lim = len < 4096 ? len : 4096;
  for (size_t i = 0; i < lim; ++i) {
    if ((i == 0 || d[i - 1] == '\n') && at(d, len, i, word, n)) {
      if (lineAt) *lineAt = i;
      return true;
    }
  }
  return false;
}

// Accepts a line like "begin 644 name" followed by a data line. Exactly three octal digits and a
// space must come after the keyword.
bool isUuencoded(const uint8_t* d, size_t len) {
  size_t pos = 0;
  if (!lineStartsWith(d, len, "begin ", &pos)) return false;
  size_t p = pos + 6;
  for (int k = 0; k < 3; ++k, ++p)
    if (p >= len || d[p] < '0' || d[p] > '7') return false;
  if (p >= len || d[p] != ' ') return false;
  while (p < len && d[p] != '\n') ++p;
  // The first character of a uuencoded line is its byte count plus 32, so the accepted range from
  // '!' to 'M' stands for 1 to 45 bytes.
  return p + 1 < len && d[p + 1] > ' ' && d[p + 1] <= 'M';
}

bool ieq(const uint8_t* d, size_t len, size_t off, const char* w) {
  size_t n = std::strlen(w);
  if (off > len || n > len - off) return false;
  // Both sides reach tolower as unsigned bytes, since a negative value would be undefined
  // behaviour.
  for (size_t i = 0; i < n; ++i)
    if (tolower(d[off + i]) != tolower(uint8_t(w[i]))) return false;
  return true;
}

bool isHtml(const uint8_t* d, size_t len) {
  size_t i = 0;
  if (at(d, len, 0, "\xEF\xBB\xBF", 3)) i = 3;
  while (i < len && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
  for (const char* w : {"<!doctype html", "<html", "<head", "<body"})
    if (ieq(d, len, i, w)) return true;
  // Second chance for pages that open with a comment or an XML declaration: the tag may then
  // appear anywhere in the first 1024 bytes.
  size_t lim = len < 1024 ? len : 1024;
  for (size_t k = 0; k < lim; ++k)
    if (d[k] == '<' && (ieq(d, len, k, "<html") || ieq(d, len, k, "<body"))) return true;
  return false;
}

// Reads up to 30 lines and needs two known header fields. "Subject: a" and "To: b" before an empty
// line qualify; "Date: x" followed by "hello" does not, because a line without a colon ends the
// test.
bool isMail(const uint8_t* d, size_t len) {
  static const char* names[] = {"received:", "from:", "return-path:", "message-id:", "mime-version:",
                                "subject:", "date:", "to:", "delivered-to:", "reply-to:",
                                "content-type:", "x-mailer:", "sender:"};
  int known = 0;
  size_t i = 0;
  for (int line = 0; line < 30 && i < len; ++line) {
    if (d[i] == '\r' || d[i] == '\n') break;  // end of the header block
    // A line starting with a blank or tab continues the previous header field and is neither
    // counted nor checked.
    if (d[i] != ' ' && d[i] != '\t') {
      bool hit = false;
      for (auto n : names)
        if (ieq(d, len, i, n)) hit = true;
      if (hit) {
        ++known;
      } else {
        size_t k = i;
        while (k < len && d[k] > ' ' && d[k] != ':' && d[k] < 0x7F) ++k;
        if (k == i || k >= len || d[k] != ':') return false;  // not a header line
      }
    }
    while (i < len && d[i] != '\n') ++i;
    // Steps over the newline. At the end of the buffer i may become len + 1, which the loop
    // condition catches.
    ++i;
  }
  return known >= 2;
}

bool isText(const uint8_t* d, size_t len) {
  size_t lim = len < 4096 ? len : 4096, bad = 0;
  for (size_t i = 0; i < lim; ++i) {
    uint8_t c = d[i];
    if (c == 0) return false;
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != 0x1B) ++bad;
  }
  // Allows up to 5 percent control characters: 204 in a full 4096-byte sample, while 205 fail.
  // Bytes from 0x80 up are not counted as bad, so text in non-ASCII encodings passes.
  return bad * 20 <= lim;
}

// Little-endian read; the caller must have checked that four bytes are there. The top byte is cast
// first because shifting a value of 128 or more by 24 would overflow int.
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

QRDataTypePair classify(const uint8_t* d, size_t len) {
  auto pair = [](int t, int s) { return QRDataTypePair{int16_t(t), int16_t(s)}; };
  if (len == 0) return pair(QR_TYPE_DATA, QR_SUB_DATA);
  if (Ole2File::isOle2(d, len)) {
    Ole2File f;
    // A file with the OLE2 signature that fails to parse is still reported as OLE2, without a
    // finer type.
    if (f.parse(d, len)) {
      if (f.hasStream("WordDocument")) return pair(QR_TYPE_WORD, 0);
      if (f.hasStream("Workbook") || f.hasStream("Book")) return pair(QR_TYPE_EXCEL, 0);
      if (f.hasStream("PowerPoint Document")) return pair(QR_TYPE_POWERPOINT, 0);
    }
    return pair(QR_TYPE_OLE2, 0);
  }
  if (at(d, len, 0, "PK\x03\x04", 4) || at(d, len, 0, "PK\x05\x06", 4) ||
      at(d, len, 0, "PK\x07\x08", 4)) {
    // Tested before the JAR manifest. A package with the content types entry but none of the three
    // folder names falls through to JAR or ZIP.
    if (findIn(d, len, "[Content_Types].xml")) {
      if (findIn(d, len, "word/")) return pair(QR_TYPE_OOXML, QR_SUB_DOCX);
      if (findIn(d, len, "xl/")) return pair(QR_TYPE_OOXML, QR_SUB_XLSX);
      if (findIn(d, len, "ppt/")) return pair(QR_TYPE_OOXML, QR_SUB_PPTX);
    }
    if (findIn(d, len, "META-INF/MANIFEST.MF")) return pair(QR_TYPE_JAR, 0);
    return pair(QR_TYPE_COMPRESSED, QR_SUB_ZIP);
  }
  if (at(d, len, 0, "\x1F\x8B\x08", 3)) return pair(QR_TYPE_COMPRESSED, QR_SUB_GZIP);
  // Three letters and a digit could also start a text, so the six bytes after them must be the
  // marker of a first block or, for an empty stream, of the stream end.
  if (len >= 10 && at(d, len, 0, "BZh", 3) && d[3] >= '1' && d[3] <= '9' &&
      (at(d, len, 4, "\x31\x41\x59\x26\x53\x59", 6) || at(d, len, 4, "\x17\x72\x45\x38\x50\x90", 6)))
    return pair(QR_TYPE_COMPRESSED, QR_SUB_BZIP2);
  if (at(d, len, 0, "7z\xBC\xAF\x27\x1C", 6)) return pair(QR_TYPE_COMPRESSED, QR_SUB_7Z);
  if (at(d, len, 0, "\xFD" "7zXZ\x00", 6)) return pair(QR_TYPE_XZ, 0);
  if (at(d, len, 0, "Rar!\x1A\x07", 6)) return pair(QR_TYPE_RAR, 0);
  if (at(d, len, 0, "MSCF\0\0\0\0", 8)) return pair(QR_TYPE_CAB, 0);
  if (len >= 7 && d[2] == '-' && d[3] == 'l' && (d[4] == 'h' || d[4] == 'z') && d[6] == '-')
    return pair(QR_TYPE_LZH, 0);
  if (at(d, len, 0, "070707", 6) || at(d, len, 0, "070701", 6) || at(d, len, 0, "070702", 6))
    return pair(QR_TYPE_CPIO, 0);
  if (at(d, len, 0, "\x60\xEA", 2) && len > 10) return pair(QR_TYPE_ARJ, 0);
  if (isTar(d, len)) return pair(QR_TYPE_COMPRESSED, QR_SUB_TAR);
  // The first volume descriptor lies in sector 16 of 2048 bytes; 16 * 2048 + 1 skips its type
  // byte.
  if (at(d, len, 32769, "CD001", 5)) return pair(QR_TYPE_ISO9660, 0);
  if (at(d, len, 0, "MZ", 2)) {
    if (len >= 0x40) {
      // The offset comes from the file and can be any 32-bit value; at() turns down those beyond
      // the end, and the result is then DOS_EXE.
      uint32_t pe = rd32(d + 0x3C);
      if (at(d, len, pe, "PE\0\0", 4)) return pair(QR_TYPE_EXE, QR_SUB_EXE_PE);
    }
    return pair(QR_TYPE_EXE, QR_SUB_EXE_DOS);
  }
  if (at(d, len, 0, "\x7F" "ELF", 4)) return pair(QR_TYPE_ELF, 0);
  // Unlike most signatures here, this one may be preceded by other bytes, anywhere within the
  // first 1024.
  if (memmem(d, len < 1024 ? len : 1024, "%PDF-", 5)) return pair(QR_TYPE_PDF, 0);
  if (at(d, len, 0, "{\\rtf", 5)) return pair(QR_TYPE_RTF, 0);
  if (at(d, len, 0, "GIF87a", 6) || at(d, len, 0, "GIF89a", 6)) return pair(QR_TYPE_IMAGE, QR_SUB_GIF);
  if (at(d, len, 0, "\xFF\xD8\xFF", 3)) return pair(QR_TYPE_IMAGE, QR_SUB_JPEG);
  if (at(d, len, 0, "\x89PNG\r\n\x1A\n", 8)) return pair(QR_TYPE_IMAGE, QR_SUB_PNG);
  if (at(d, len, 0, "II*\0", 4) || at(d, len, 0, "MM\0*", 4)) return pair(QR_TYPE_IMAGE, QR_SUB_TIFF);
  if (at(d, len, 0, "BM", 2) && len >= 26) {
    // "BM" alone is too weak a sign, so the size of the header that follows must be one of the
    // known ones. Other data starting with these letters goes on to the later tests.
    uint32_t dib = rd32(d + 14);
    if (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124)
      return pair(QR_TYPE_IMAGE, QR_SUB_BMP);
  }
  // The image count must be 1 to 255 (low byte set, high byte zero), and the reserved byte of the
  // first directory entry must be zero.
  if (at(d, len, 0, "\0\0\1\0", 4) && len >= 22 && d[4] > 0 && d[5] == 0 && d[9] == 0)
    return pair(QR_TYPE_IMAGE, QR_SUB_ICO);
  if (lineStartsWith(d, len, "(This file must be converted with BinHex", nullptr))
    return pair(QR_TYPE_DATA, QR_SUB_BINHEX);
  // Placed before the uuencode and HTML tests, so a message with such content in its body is still
  // classed as mail.
  if (isMail(d, len)) return pair(QR_TYPE_MAIL, 0);
  if (isUuencoded(d, len)) return pair(QR_TYPE_DATA, QR_SUB_UUENCODE);
  if (isHtml(d, len)) return pair(QR_TYPE_HTML, 0);
  if (isText(d, len)) return pair(QR_TYPE_TEXT, 0);
  return pair(QR_TYPE_DATA, QR_SUB_DATA);
}

bool isDecomposable(QRDataTypePair t) {
  switch (t.type) {
    case QR_TYPE_COMPRESSED:
      // Relies on the archive subtypes having consecutive values from ZIP to BZIP2; a new one
      // outside that range would not be opened.
      return t.subType >= QR_SUB_ZIP && t.subType <= QR_SUB_BZIP2;
    case QR_TYPE_DATA:
      return t.subType == QR_SUB_UUENCODE;
    case QR_TYPE_XZ:
    case QR_TYPE_RAR:
    case QR_TYPE_CAB:
    case QR_TYPE_LZH:
    case QR_TYPE_CPIO:
    case QR_TYPE_ISO9660:
    case QR_TYPE_OOXML:
    case QR_TYPE_JAR:
      return true;
  }
  // ARJ, mail and BinHex are recognised by classify but end up here, so cleanBuffer does not open
  // them as archives.
  return false;
}

const char* typeName(int type, int sub) {
  struct Row {
    int t, s;
    const char* name;
  };
  // The subtypes are mostly literal numbers and have to stay in step with the QR_SUB constants
  // that classify returns.
  static const Row rows[] = {
      {QR_TYPE_WORD, 0, "WORD"},         {QR_TYPE_EXCEL, 0, "EXCEL"},
      {QR_TYPE_EXE, 0, "DOS_EXE"},       {QR_TYPE_EXE, 1, "PE_EXE"},
      {QR_TYPE_POWERPOINT, 0, "POWERPOINT"}, {QR_TYPE_DATA, 0, "DATA"},
      {QR_TYPE_DATA, 1, "UUENCODE"},     {QR_TYPE_DATA, 2, "BINHEX"},
      {QR_TYPE_ELF, 0, "ELF"},           {QR_TYPE_COMPRESSED, 10, "ZIP"},
      {QR_TYPE_COMPRESSED, 11, "GZIP"},  {QR_TYPE_COMPRESSED, 12, "TAR"},
      {QR_TYPE_COMPRESSED, 13, "7Z"},    {QR_TYPE_COMPRESSED, 14, "BZIP2"},
      {QR_TYPE_PDF, 0, "PDF"},           {QR_TYPE_RTF, 0, "RTF"},
      {QR_TYPE_HTML, 0, "HTML"},         {QR_TYPE_IMAGE, 1, "BMP"},
      {QR_TYPE_IMAGE, 2, "GIF"},         {QR_TYPE_IMAGE, 3, "JPEG"},
      {QR_TYPE_IMAGE, 4, "PNG"},         {QR_TYPE_IMAGE, 5, "TIFF"},
      {QR_TYPE_IMAGE, 6, "ICO"},         {QR_TYPE_MAIL, 0, "MAIL"},
      {QR_TYPE_RAR, 0, "RAR"},           {QR_TYPE_TEXT, 0, "TEXT"},
      {QR_TYPE_CAB, 0, "CAB"},           {QR_TYPE_LZH, 0, "LZH"},
      {QR_TYPE_OLE2, 0, "OLE2"},         {QR_TYPE_ARJ, 0, "ARJ"},
      {QR_TYPE_CPIO, 0, "CPIO"},         {QR_TYPE_ISO9660, 0, "ISO9660"},
      {QR_TYPE_XZ, 0, "XZ"},             {QR_TYPE_OOXML, 1, "DOCX"},
      {QR_TYPE_OOXML, 2, "XLSX"},        {QR_TYPE_OOXML, 3, "PPTX"},
      {QR_TYPE_JAR, 0, "JAR"},
  };
  for (auto& r : rows)
    if (r.t == type && r.s == sub) return r.name;
  // An unknown pair gives an empty string, not null. The names are string literals, so callers
  // must not free them.
  return "";
}

}  // namespace qore
