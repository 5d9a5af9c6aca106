// Native MIME: an RFC 5322 message stored as MIME part items, and back.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ctime>
#include <iconv.h>

#include "internal.h"
#include "sim_internal.h"

namespace notes {
namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

struct Header {
  std::string name;
  std::string value;  // unfolded
};

// Reads up to the first blank line or the end of h. A line that starts with a blank continues the
// field before it and is joined with one space; other lines without a colon are skipped. Order and
// duplicates are kept, which the recipient and Received lists rely on.
std::vector<Header> parse_headers(std::string_view h) {
  std::vector<Header> out;
  size_t pos = 0;
  while (pos < h.size()) {
    size_t eol = h.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = h.size();
    std::string_view line = h.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      // Once a value has reached 65536 bytes, further continuation lines are dropped.
      if (out.back().value.size() < 65536) out.back().value += " " + trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  }
  return out;
}

// Returns the first match, as a pointer into hs that is valid only while hs is neither changed nor
// destroyed.
const Header* find_header(const std::vector<Header>& hs, std::string_view name) {
  for (const Header& h : hs)
    if (name_eq(h.name, name)) return &h;
  return nullptr;
}

// A parameter of a structured header value: boundary="x", filename=y.
std::string param(std::string_view v, std::string_view name) {
  // name must be given in lower case, since only the key found is lowered. An absent parameter and
  // an empty one both give an empty string.
  size_t pos = 0;
  while ((pos = v.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
    size_t eq = v.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string key = lower(trim(v.substr(pos, eq - pos)));
    size_t vs = eq + 1;
    std::string val;
    // A quoted value runs to its closing quote and so may hold a semicolon: boundary="a;b" gives
    // a;b. If the closing quote is missing, the rest of the header value is taken.
    if (vs < v.size() && v[vs] == '"') {
      size_t ve = v.find('"', vs + 1);
      if (ve == std::string_view::npos) ve = v.size();
      val = std::string(v.substr(vs + 1, ve - vs - 1));
      pos = ve;
    } else {
      size_t ve = v.find(';', vs);
      if (ve == std::string_view::npos) ve = v.size();
      val = trim(v.substr(vs, ve - vs));
      pos = ve;
    }
    if (key == name) return val;
    if (pos >= v.size()) break;
  }
  return std::string();
}

std::string media_type(const std::vector<Header>& hs) {
  const Header* ct = find_header(hs, "Content-Type");
  if (!ct) return "text/plain";
  std::string v = ct->value;
  size_t semi = v.find(';');
  return lower(trim(v.substr(0, semi)));
}

// One part to be stored. Written out in order as boundary, headers and body, the segments give
// back the whole message, CRLFs included, and the export depends on that. headers and body are
// views into the message text; boundary is a copy.
struct Segment {
  BYTE type;
  std::string boundary;
  std::string_view headers, body;
  std::vector<Header> parsed;
};

// Cuts a message into segments by recursion: entity reads one header block and tells containers,
// enclosed messages and plain parts apart, while multipart walks the delimiters and calls entity
// for each child. Only a view of m is kept, so the string behind it must outlive the Splitter and
// any use of segs.
class Splitter {
 public:
  explicit Splitter(std::string_view m) : m_(m) {}
  STATUS split() { return entity(0, m_.size(), std::string_view(), 0, MIME_PART_BODY); }
  std::vector<Segment> segs;

 private:
  std::string_view m_;

  // Handles the text from pos up to end. boundary is the delimiter line that came before it, and
  // is empty for the top entity and for the content of an enclosed message. The header view
  // includes the blank line that ends it.
  STATUS entity(size_t pos, size_t end, std::string_view boundary, int depth, BYTE type) {
    // Each nesting level is a recursive call, so this limit also bounds stack use.
    if (depth > NOTESSIM_MIME_MAX_DEPTH) return ERR_MIME_TOO_DEEP;
    if (segs.size() >= 60000) return ERR_MIME_TOO_LARGE;
    size_t hend;
    // An entity that opens with a blank line has no fields. Without this case the search below
    // would run on to a blank line inside the body and take body text for headers.
    if (m_.substr(pos, 2) == "\r\n" && pos + 2 <= end) {
      hend = pos + 2;  // no header fields
    } else {
      size_t k = m_.substr(0, end).find("\r\n\r\n", pos);
      hend = k == std::string_view::npos ? end : k + 4;
    }
    std::string_view headers = m_.substr(pos, hend - pos);
    std::vector<Header> hs = parse_headers(headers);
    std::string mt = media_type(hs);
    if (mt.rfind("multipart/", 0) == 0) {
      const Header* ct = find_header(hs, "Content-Type");
      std::string b = ct ? param(ct->value, "boundary") : std::string();
      // With an empty boundary, or one longer than 200 bytes, the entity is not split but falls
      // through and is stored whole as a single part.
      if (!b.empty() && b.size() <= 200) return multipart(pos, hend, end, boundary, headers, hs, b, depth);
    }
    if (mt == "message/rfc822") {
      const Header* cte = find_header(hs, "Content-Transfer-Encoding");
      std::string enc = cte ? lower(cte->value) : "";
      // An enclosed message can be parsed in place only if its text stands there unencoded. One in
      // base64, say, is kept as a plain body.
      if (enc.empty() || enc == "7bit" || enc == "8bit" || enc == "binary") {
        segs.push_back({MIME_PART_MESSAGE, std::string(boundary), headers, std::string_view(), hs});
        if (hend >= end) return NOERROR;
        return entity(hend, end, std::string_view(), depth + 1, MIME_PART_BODY);
      }
    }
    segs.push_back({type, std::string(boundary), headers, m_.substr(hend, end - hend), std::move(hs)});
    return NOERROR;
  }

  // Start of the next delimiter line "--b" at or after from: where its
  // leading CRLF begins (or the line itself at the body's start).
  bool next_delim(size_t body, size_t from, size_t end, const std::string& dash, size_t* start, size_t* line,
                  bool* close) {
    size_t p = from;
    while (p < end) {
      size_t k;
      // Only at the start of the multipart body may a delimiter stand without a CRLF before it.
      // Elsewhere that CRLF belongs to the delimiter and not to the part it ends.
      if (p == body && m_.substr(p, dash.size()) == dash) {
        k = p;
        *start = p;
      } else {
        k = m_.substr(0, end).find("\r\n" + dash, p);
        if (k == std::string_view::npos) return false;
        *start = k;
        k += 2;
      }
      size_t after = k + dash.size();
      bool c = m_.substr(after, 2) == "--";
      size_t q = c ? after + 2 : after;
      while (q < end && (m_[q] == ' ' || m_[q] == '\t')) ++q;
      // Only blanks may stand between the delimiter and the line end. With the boundary ab, --ab
      // and --ab-- are accepted, while --abc is not and the search goes on behind the match.
      if (q >= end || m_.substr(q, 2) == "\r\n") {
        *close = c;
        *line = q >= end ? end : q + 2;
        return true;
      }
      p = after;  // a longer word that begins with the boundary
    }
    return false;
  }

  // Pushes a prolog with the container's headers and the text before the first delimiter, then the
  // segments of each child, then an epilog. Two plain children give prolog, body, body, epilog.
  // Without any delimiter the prolog takes the whole body and nothing follows it.
  STATUS multipart(size_t pos, size_t hend, size_t end, std::string_view boundary, std::string_view headers,
                   std::vector<Header>& hs, const std::string& b, int depth) {
    std::string dash = "--" + b;
    size_t start, line;
    bool close;
    if (!next_delim(hend, hend, end, dash, &start, &line, &close)) {
      segs.push_back({MIME_PART_PROLOG, std::string(boundary), headers, m_.substr(hend, end - hend), std::move(hs)});
      return NOERROR;
    }
    segs.push_back({MIME_PART_PROLOG, std::string(boundary), headers, m_.substr(hend, start - hend), std::move(hs)});
    (void)pos;
    while (!close) {
      std::string_view delim = m_.substr(start, line - start);
      size_t child = line, nstart, nline;
      bool nclose;
      if (!next_delim(hend, child, end, dash, &nstart, &nline, &nclose)) {
        // A boundary that never closes: the last part runs to the end.
        return entity(child, end, delim, depth + 1, MIME_PART_BODY);
      }
      if (STATUS s = entity(child, nstart, delim, depth + 1, MIME_PART_BODY)) return s;
      start = nstart;
      line = nline;
      close = nclose;
    }
    // The closing delimiter is kept as the epilog's boundary, so the export writes it back too.
    segs.push_back({MIME_PART_EPILOG, std::string(m_.substr(start, line - start)), std::string_view(),
                    m_.substr(line, end - line), {}});
    return NOERROR;
  }
};

// The disposition's filename wins over the Content-Type's name. n serves only the fallback: a
// nameless part that is the third segment becomes part3.bin.
std::string part_name(const std::vector<Header>& hs, int n) {
  std::string name;
  if (const Header* cd = find_header(hs, "Content-Disposition")) name = param(cd->value, "filename");
  if (name.empty())
    if (const Header* ct = find_header(hs, "Content-Type")) name = param(ct->value, "name");
  // Only the last path part, without characters a file name cannot hold.
  size_t k = name.find_last_of("/\\");
  if (k != std::string::npos) name = name.substr(k + 1);
  std::string clean;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != ':' && c != '*' && c != '?') clean += c;
  // The last 200 bytes are kept, not the first, so that the extension survives.
  if (clean.size() > 200) clean = clean.substr(clean.size() - 200);
  if (clean.empty()) {
    char b[32];
    std::snprintf(b, sizeof b, "part%d.bin", n);
    clean = b;
  }
  return clean;
}

// Header fields open with "Name:"; text that does not is no MIME header block.
bool looks_like_headers(std::string_view h) {
  size_t i = 0;
  while (i < h.size() && i < 998 && h[i] > ' ' && h[i] < 127 && h[i] != ':') ++i;
  return i > 0 && i < h.size() && h[i] == ':';
}

// RFC 2047 encoded words of a header value decoded to UTF-8, as the server
// stores the value in its item; a word that cannot be decoded stays as it is.
std::string charset_to_utf8(std::string cs, const std::string& bytes, bool* ok) {
  cs = lower(cs);
  size_t star = cs.find('*');  // a language after the charset
  if (star != std::string::npos) cs.erase(star);
  *ok = true;
  if (cs == "utf-8" || cs == "utf8" || cs == "us-ascii") return bytes;
  iconv_t cd = iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *ok = false;
    return std::string();
  }
  // iconv takes a non-const input pointer, hence the copy. Should the output room run out, iconv
  // fails and the encoded word stays as it was.
  std::string in = bytes, out(bytes.size() * 4 + 16, '\0');
  char* ip = in.data();
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  *ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
        iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
  iconv_close(cd);
  // ol is the room left over. The second iconv call above flushes any shift state and may still
  // write, so the size is taken after it.
  out.resize(out.size() - ol);
  return *ok ? out : std::string();
}

// Undoes only the B or Q encoding; the bytes are still in the word's own charset and go to
// charset_to_utf8 next. False means the word is to be left as written.
bool decode_word_text(char enc, const std::string& text, std::string* bytes) {
  bytes->clear();
  if (enc == 'B' || enc == 'b') {
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
      if (c == '=') break;
      size_t k = a.find(c);
      if (k == std::string::npos) return false;
      // v gathers six bits a letter and bits counts those not yet written out. TWE= gives 19, 22
      // and 4: after two letters 12 bits are held, the top eight are 77 (M) and four remain; the
      // third letter makes ten and yields 97 (a). Older bits drop off the top of v, which is well
      // defined for an unsigned value.
      v = (v << 6) | static_cast<unsigned>(k);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        *bytes += static_cast<char>((v >> bits) & 0xFF);
      }
    }
    return true;
  }
  if (enc != 'Q' && enc != 'q') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // In Q text an underscore stands for a space and =41 for the byte 0x41. An equals sign without
    // two hex digits after it is copied as it is.
    if (text[i] == '_') {
      *bytes += ' ';
    } else if (text[i] == '=' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      *bytes += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      *bytes += text[i];
    }
  }
  return true;
}

// Replaces each =?charset?encoding?text?= that decodes. Where none does, one character is copied
// and the scan resumes right behind it, so a broken word comes out unchanged and a later good one
// is still found.
std::string decode_words(const std::string& v) {
  std::string out, gap;
  bool after_word = false;
  for (size_t i = 0; i < v.size();) {
    size_t q1 = v.compare(i, 2, "=?") == 0 ? v.find('?', i + 2) : std::string::npos;
    size_t q2 = q1 != std::string::npos && q1 + 2 < v.size() && v[q1 + 2] == '?' ? q1 + 2 : std::string::npos;
    // The search starts behind the second question mark so that text opening with an equals sign
    // does not end the word early: in =?utf-8?Q?=41?= q1 is 7, q2 is 9, end is 13 and the result
    // is A.
    size_t end = q2 != std::string::npos ? v.find("?=", q2 + 1) : std::string::npos;
    std::string bytes, text;
    bool ok = end != std::string::npos && decode_word_text(v[q1 + 1], v.substr(q2 + 1, end - q2 - 1), &bytes);
    if (ok) text = charset_to_utf8(v.substr(i + 2, q1 - i - 2), bytes, &ok);
    if (!ok) {
      char c = v[i++];
      // Blanks after a decoded word are held back until it is known what follows: another word
      // drops them, other text or the end of the value puts them out.
      if (after_word && (c == ' ' || c == '\t')) {
        gap += c;
        continue;
      }
      after_word = false;
      out += gap;
      gap.clear();
      out += c;
      continue;
    }
    gap.clear();  // blanks between two words are no part of the text
    out += text;
    after_word = true;
    i = end + 2;
  }
  return out + gap;
}

// Builds one Body item: the type word, the MIME_PART record, then boundary, headers and body end
// to end. The body's length is not stored; readers get it as wByteCount less the other two
// lengths. With MIME_PART_BODY_IN_DBOBJECT, body is the internal name of a $File object instead of
// content.
STATUS add_part(Note* n, BYTE type, std::string_view boundary, std::string_view headers, std::string_view body,
                DWORD extra_flags) {
  size_t total = boundary.size() + headers.size() + body.size();
  // Too long for a part item: a real header block is too large; anything
  // else (binary data, say) was never a MIME message.
  if (total > 0xFFFF - 64) return headers.size() > 0xFFFF - 64 && !looks_like_headers(headers) ? ERR_MIME_PARSE
                                                                                                  : ERR_MIME_TOO_LARGE;
  MIME_PART mp{};
  mp.wVersion = MIME_PART_VERSION;
  mp.dwFlags = extra_flags | (boundary.empty() ? 0 : MIME_PART_HAS_BOUNDARY) | (headers.empty() ? 0 : MIME_PART_HAS_HEADERS);
  mp.cPartType = type;
  // The check above keeps total at 65471 or less, so the casts to WORD lose nothing.
  mp.wByteCount = static_cast<WORD>(total);
  mp.wBoundaryLen = static_cast<WORD>(boundary.size());
  mp.wHeadersLen = static_cast<WORD>(headers.size());
  std::string v;
  put16(v, TYPE_MIME_PART);
  std::string rec(ODSLength(_MIME_PART), '\0');
  void* p = rec.data();
  ODSWriteMemory(&p, _MIME_PART, &mp, 1);
  v += rec;
  v.append(boundary);
  v.append(headers);
  v.append(body);
  return note_add_item(n, "Body", 0, v.data(), v.size());
}

void set_text(NOTEHANDLE h, const char* item, std::string_view utf8) {
  std::string l = utf8_to_lmbcs(utf8.substr(0, 30000));
  NSFItemSetText(h, item, l.data(), static_cast<WORD>(l.size()));
}

// Replaces the item, so a second call does not add to an earlier list. Each entry is cut to 2000
// bytes before conversion, and the list stops before the entry that would take the running total
// past 60000.
void set_list(NOTEHANDLE h, const char* item, const std::vector<std::string>& v) {
  NSFItemDelete(h, item, static_cast<WORD>(std::strlen(item)));
  size_t total = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string l = utf8_to_lmbcs(v[i].substr(0, 2000));
    total += l.size() + 2;
    if (total > 60000) break;
    if (i == 0) NSFItemCreateTextList(h, item, l.data(), static_cast<WORD>(l.size()));
    else NSFItemAppendTextList(h, item, l.data(), static_cast<WORD>(l.size()), TRUE);
  }
}

// Splits an address list at commas outside quotes and angle brackets.
std::vector<std::string> split_addresses(std::string_view v) {
  // "Sales, East" <a>, b gives two entries, since its first comma is inside quotes. Quotes and
  // brackets stay in the entries, and empty entries, as in a,,b, are dropped.
  std::vector<std::string> out;
  std::string cur;
  bool q = false;
  int angle = 0;
  for (char c : v) {
    if (c == '"') q = !q;
    if (!q && c == '<') ++angle;
    if (!q && c == '>' && angle > 0) --angle;
    if (c == ',' && !q && angle == 0) {
      std::string t = trim(cur);
      if (!t.empty()) out.push_back(t);
      cur.clear();
      continue;
    }
    cur += c;
  }
  std::string t = trim(cur);
  if (!t.empty()) out.push_back(t);
  return out;
}

std::string bare_address(const std::string& a) {
  size_t l = a.find('<');
  // Looked for only behind the opening bracket, so the length taken below cannot go negative.
  size_t r = a.find('>', l == std::string::npos ? 0 : l);
  if (l != std::string::npos && r != std::string::npos) return trim(std::string_view(a).substr(l + 1, r - l - 1));
  return trim(a);
}

bool parse_date(const std::string& v, TIMEDATE* out) {
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string s = v;
  size_t comma = s.find(',');
  if (comma != std::string::npos) s = s.substr(comma + 1);
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  char mon[8] = {0}, zone[16] = {0};
  int n = std::sscanf(s.c_str(), " %d %3s %d %d:%d:%d %15s", &d, mon, &y, &hh, &mm, &ss, zone);
  if (n < 5) {
    n = std::sscanf(s.c_str(), " %d %3s %d %d:%d %15s", &d, mon, &y, &hh, &mm, zone);
    if (n < 5) return false;
    ss = 0;
  }
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (lower(mon) == months[i]) m = i + 1;
  if (m < 0) return false;
  // Two-digit years: 49 becomes 2049 and 50 becomes 1950.
  if (y < 100) y += y < 50 ? 2000 : 1900;
  int off = 0;
  if (zone[0] == '+' || zone[0] == '-') {
    // The zone is hours times 100 plus minutes: +0130 gives 130, so 60 + 30 = 90 minutes. The
    // offset is subtracted at the end, which turns 10:15 +0130 into 08:45 GMT.
    int z = std::atoi(zone + 1);
    off = (z / 100) * 60 + z % 100;
    if (zone[0] == '-') off = -off;
  }
  TIME t{};
  t.year = y;
  t.month = m;
  t.day = d;
  t.hour = hh;
  t.minute = mm;
  t.second = ss;
  if (TimeLocalToGM(&t)) return false;
  *out = t.GM;
  return TimeDateAdjust(out, 0, -off, 0, 0, 0, 0) == NOERROR;
}

// The parts of the message as part items added to the note: a large body
// goes into a $File object as it stands in the message, still in its
// transfer encoding (readers decode it by the part's headers).  On failure
// the items added are dropped again and the note is as it was.
STATUS itemize(NOTEHANDLE hNote, Splitter& sp) {
  // The message is split before the note is touched, so a parse or limit error here needs no
  // clean-up.
  if (STATUS s = sp.split()) return s;
  if (sp.segs.empty()) return ERR_MIME_PARSE;
  Note* n = note_get(hNote);
  // Items from this index on are the ones added here, $File items included, and the failure path
  // marks them deleted.
  size_t mark = n->items.size();
  int counter = 0;
  STATUS s = NOERROR;
  for (size_t si = 0; si < sp.segs.size(); ++si) {
    Segment& seg = sp.segs[si];
    ++counter;
    // A large body goes into a $File object as it stands in the message,
    // still in its transfer encoding: readers decode it by the part's headers.
    bool big = seg.type == MIME_PART_BODY && seg.body.size() > NOTESSIM_MIME_INLINE_LIMIT;
    // Only body parts may move to a $File object. A prolog or epilog too long for an item makes
    // add_part fail, and the whole message with it.
    if (!big) {
      s = add_part(n, seg.type, seg.boundary, seg.headers, seg.body, 0);
    } else {
      BLOCKID bid;
      std::string want = part_name(seg.parsed, counter);
      s = NSFNoteAttachMemory(hNote, "$File", 5, seg.body.data(), static_cast<DWORD>(seg.body.size()), want.c_str(),
                              HOST_STREAM, &bid);
      if (s) break;
      n = note_get(hNote);
      FILEOBJECT fo;
      std::string internal;
      // The part refers to its object by the internal name read back from the new item, not by
      // want, so attaching has to come first.
      file_object(n->items[bid.block - 1], &fo, &internal);
      s = add_part(n, seg.type, seg.boundary, seg.headers, internal, MIME_PART_BODY_IN_DBOBJECT);
    }
    if (s) break;
  }
  if (s) {
    n = note_get(hNote);
    for (size_t i = mark; i < n->items.size(); ++i) n->items[i].deleted = true;
  }
  return s;
}

// Message text with CRLF line ends, as the parts hold it.
std::string crlf(std::string_view src) {
  std::string m;
  m.reserve(src.size() + src.size() / 16);
  for (size_t pos = 0; pos < src.size();) {
    size_t k = src.find('\n', pos);
    if (k == std::string_view::npos) {
      m.append(src.substr(pos));
      break;
    }
    m.append(src.substr(pos, k - pos));
    // Only a line feed without a carriage return before it gets one; an existing CRLF is copied
    // unchanged. The Splitter recognizes line ends by CRLF alone, so text with bare line feeds
    // would look like a single line to it.
    if (k == 0 || src[k - 1] != '\r') m += '\r';
    m += '\n';
    pos = k + 1;
  }
  return m;
}

}  // namespace
}  // namespace notes

using namespace notes;

extern "C" {

// Stores the parts first and derives the other items from the top headers afterwards, so a message
// that cannot be split sets none of them. Envelope sender and recipients win over the header
// fields, which are used only when the envelope gives none. Saving the note is left to the caller.
STATUS NotesSimMimeToNote(NOTEHANDLE hNote, const char* msg, DWORD len, const char* envFrom,
                          const char* const* envRcpts, WORD nRcpts) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!msg && len) return ERR_BAD_PARAM;
  if (len == 0) return ERR_MIME_PARSE;
  if (len > 64u * 1024 * 1024) return ERR_MIME_TOO_LARGE;
  std::string m = crlf(std::string_view(msg ? msg : "", len));
  Splitter sp(m);
  if (STATUS s = itemize(hNote, sp)) return s;
  n = note_get(hNote);
  // Items taken from the top headers.
  std::vector<Header> hs = sp.segs[0].parsed;
  NSFItemSetText(hNote, "$NoteHasNativeMIME", "1", 1);
  set_text(hNote, "Form", "Memo");
  if (const Header* h = find_header(hs, "MIME-Version")) set_text(hNote, "MIME_Version", h->value);
  // Names in encoded words are stored decoded, as mail programs show them.
  if (const Header* h = find_header(hs, "From")) set_text(hNote, "From", decode_words(h->value));
  if (const Header* h = find_header(hs, "Subject")) set_text(hNote, "Subject", decode_words(h->value));
  if (const Header* h = find_header(hs, "Message-ID")) set_text(hNote, "$MessageID", h->value);
  std::vector<std::string> all;
  struct {
    const char* header;
    const char* item;
  } lists[] = {{"To", "SendTo"}, {"Cc", "CopyTo"}, {"Bcc", "BlindCopyTo"}};
  for (auto& l : lists) {
    // Repeated fields of one kind are merged. Splitting and bare_address work on the raw text and
    // decoding comes last, so a comma hidden in an encoded name, as in Sales=2C_East, does not
    // break an address in two.
    std::vector<std::string> v;
    for (const Header& h : hs)
      if (name_eq(h.name, l.header))
        for (std::string& a : split_addresses(h.value)) v.push_back(a);
    for (const std::string& a : v) all.push_back(bare_address(a));
    for (std::string& a : v) a = decode_words(a);
    if (!v.empty()) set_list(hNote, l.item, v);
  }
  if (const Header* h = find_header(hs, "Date")) {
    TIMEDATE t;
    // A date that does not parse leaves PostedDate unset and does not fail the message.
    if (parse_date(h->value, &t)) NSFItemSetTime(hNote, "PostedDate", &t);
  }
  std::vector<std::string> received, other;
  for (const Header& h : hs) {
    if (name_eq(h.name, "Received")) received.push_back(h.value);
    else if (!name_eq(h.name, "From") && !name_eq(h.name, "To") && !name_eq(h.name, "Cc") && !name_eq(h.name, "Bcc") &&
             !name_eq(h.name, "Subject") && !name_eq(h.name, "Date") && !name_eq(h.name, "MIME-Version") &&
             !name_eq(h.name, "Message-ID") && h.name.rfind("Content-", 0) != 0)
      other.push_back(h.name + ": " + h.value);
  }
  if (!received.empty()) set_list(hNote, "Received", received);
  // Fields that got no item above are kept together as text, subject to the 30000-byte cut in
  // set_text.
  if (!other.empty()) {
    std::string t;
    for (const std::string& o : other) t += o + "\r\n";
    set_text(hNote, "$AdditionalHeaders", t);
  }
  std::vector<std::string> rcpts;
  for (WORD i = 0; envRcpts && i < nRcpts; ++i)
    if (envRcpts[i]) rcpts.push_back(envRcpts[i]);
  if (rcpts.empty()) rcpts = all;
  if (!rcpts.empty()) set_list(hNote, "Recipients", rcpts);
  std::string orig = envFrom && *envFrom ? envFrom : "";
  if (orig.empty())
    if (const Header* h = find_header(hs, "From")) orig = bare_address(h->value);
  if (!orig.empty()) set_text(hNote, "SMTPOriginator", orig);
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  NSFItemSetTime(hNote, "DeliveredDate", &now);
  return NOERROR;
}

// The new note is saved only if the conversion succeeded, and its handle is closed either way. ret
// may be null.
STATUS NotesSimImportMime(DBHANDLE hDB, const char* msg, DWORD len, const char* envFrom, const char* const* rcpts,
                          WORD nRcpts, NOTEID* ret) {
  NOTEHANDLE h;
  STATUS s = NSFNoteCreate(hDB, &h);
  if (s) return s;
  s = NotesSimMimeToNote(h, msg, len, envFrom, rcpts, nRcpts);
  if (!s) s = NSFNoteUpdate(h, 0);
  if (!s && ret) NSFNoteGetInfo(h, _NOTE_ID, ret);
  NSFNoteClose(h);
  return s;
}

// Joins the part items in item order, the order in which itemize added them, and puts each large
// body back from its $File object. Body items of another type are passed over; a note with only
// those ends in ERR_ITEM_NOT_FOUND. retlen may be null.
STATUS NotesSimExportMime(NOTEHANDLE hNote, DHANDLE* ret, DWORD* retlen) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!ret) return ERR_BAD_PARAM;
  *ret = 0;
  std::string out;
  bool any = false;
  for (size_t i = 0; i < n->items.size(); ++i) {
    const Item& it = n->items[i];
    if (it.deleted || !name_eq(it.name, "Body")) continue;
    const char* v = item_value(it);
    if (!v || rd16(v) != TYPE_MIME_PART) continue;
    if (it.len < 2u + ODSLength(_MIME_PART)) return ERR_ODS_SHORT;
    MIME_PART mp;
    const void* p = v + 2;
    ODSReadMemory(&p, _MIME_PART, &mp, 1);
    size_t avail = it.len - 2 - ODSLength(_MIME_PART);
    // The stored lengths decide how far the views below reach, so they are checked against the
    // item first.
    if (mp.wByteCount > avail || static_cast<size_t>(mp.wBoundaryLen) + mp.wHeadersLen > mp.wByteCount)
      return ERR_ODS_BAD_RECORD;
    any = true;
    const char* q = static_cast<const char*>(p);
    std::string_view headers(q + mp.wBoundaryLen, mp.wHeadersLen);
    std::string_view body(q + mp.wBoundaryLen + mp.wHeadersLen, mp.wByteCount - mp.wBoundaryLen - mp.wHeadersLen);
    out.append(q, mp.wBoundaryLen);
    out.append(headers);
    if (!(mp.dwFlags & MIME_PART_BODY_IN_DBOBJECT)) {
      out.append(body);
      continue;
    }
    // The body lives in the $File object the part names.
    bool found = false;
    for (const Item& f : n->items) {
      FILEOBJECT fo;
      std::string name;
      if (!name_eq(f.name, "$File") || !file_object(f, &fo, &name) || name != body) continue;
      std::string content;
      if (STATUS s = attachment_content(n, f, &content)) return s;
      out += content;  // kept encoded, as it came
      found = true;
      break;
    }
    // A part whose object is gone fails the export, so the caller does not get a message with a
    // gap in it.
    if (!found) return ERR_NO_OBJECT;
  }
  if (!any) return ERR_ITEM_NOT_FOUND;
  *ret = mem_new(out.data(), out.size());
  if (!*ret) return ERR_MEMORY;
  if (retlen) *retlen = static_cast<DWORD>(out.size());
  return NOERROR;
}

// Collects text between open and close; the note's body is not changed until MIMEStreamItemize
// runs. It holds the note's handle and no pointer, so the note is looked up again at that point.
struct NotesMimeStream {
  NOTEHANDLE hNote;
  std::string text;
  bool failed = false;
};

STATUS MIMEStreamOpen(NOTEHANDLE hNote, const char* item, WORD nameLen, DWORD flags, HMIMESTREAM* ret) {
  if (!ret) return ERR_BAD_PARAM;
  *ret = nullptr;
  if (!note_get(hNote)) return ERR_INVALID_HANDLE;
  if (!item || !name_eq(std::string(item, nameLen ? nameLen : std::strlen(item)), "Body") ||
      !(flags & MIME_STREAM_OPEN_WRITE))
    return ERR_BAD_PARAM;
  *ret = new (std::nothrow) NotesMimeStream{hNote, {}};
  return *ret ? NOERROR : ERR_MEMORY;
}

int MIMEStreamWrite(const char* data, DWORD len, HMIMESTREAM h) {
  if (!h || (!data && len)) return MIME_STREAM_IO;
  // A write that would pass 64 MiB is refused whole and marks the stream for good, so
  // MIMEStreamItemize reports the error even if the caller ignored this one and later writes fit.
  if (h->text.size() + len > 64u * 1024 * 1024) {
    h->failed = true;
    return MIME_STREAM_IO;
  }
  h->text.append(data ? data : "", len);
  return MIME_STREAM_SUCCESS;
}

// Swaps the note's body for the stream's text: the old items are found and marked deleted, the new
// parts are added, and the old ones are unmarked if that fails. The stream stays open and still
// has to be closed.
STATUS MIMEStreamItemize(HMIMESTREAM h, DWORD flags) {
  if (!h || !(flags & MIME_STREAM_ITEMIZE_BODY)) return ERR_BAD_PARAM;
  if (h->failed) return ERR_MIME_TOO_LARGE;
  // Fault switch of the stand-in: a server that refuses the text.
  if (const char* f = std::getenv("NOTESSIM_FAIL_MIME_ITEMIZE"); f && *f == '1') return ERR_MIME_PARSE;
  Note* n = note_get(h->hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (h->text.empty()) return ERR_MIME_PARSE;
  // The old body: its part items and the objects its large parts name.
  std::vector<size_t> old;
  // Internal names of the large bodies, used to tell their $File items from ordinary attachments,
  // which stay on the note.
  std::vector<std::string> objects;
  for (size_t i = 0; i < n->items.size(); ++i) {
    const Item& it = n->items[i];
    if (it.deleted || !name_eq(it.name, "Body")) continue;
    // Done before the type check, so Body items of other types, such as rich text, are replaced as
    // well.
    old.push_back(i);
    const char* v = item_value(it);
    if (!v || rd16(v) != TYPE_MIME_PART || it.len < 2u + ODSLength(_MIME_PART)) continue;
    MIME_PART mp;
    const void* p = v + 2;
    ODSReadMemory(&p, _MIME_PART, &mp, 1);
    size_t bh = static_cast<size_t>(mp.wBoundaryLen) + mp.wHeadersLen;
    if ((mp.dwFlags & MIME_PART_BODY_IN_DBOBJECT) && mp.wByteCount >= bh &&
        2u + ODSLength(_MIME_PART) + mp.wByteCount <= it.len)
      objects.emplace_back(static_cast<const char*>(p) + bh, mp.wByteCount - bh);
  }
  for (size_t i = 0; i < n->items.size(); ++i) {
    FILEOBJECT fo;
    std::string name;
    if (!n->items[i].deleted && name_eq(n->items[i].name, "$File") && file_object(n->items[i], &fo, &name))
      for (const std::string& o : objects)
        if (o == name) old.push_back(i);
  }
  // Dropped first, so the new objects may take the old names; back on failure.
  for (size_t i : old) n->items[i].deleted = true;
  std::string m = crlf(h->text);
  Splitter sp(m);
  if (STATUS s = itemize(h->hNote, sp)) {
    n = note_get(h->hNote);
    // itemize only appends to items and flags its own as deleted, so the old indices still hold.
    // None of these was deleted before the swap.
    for (size_t i : old) n->items[i].deleted = false;
    return s;
  }
  NSFItemSetText(h->hNote, "$NoteHasNativeMIME", "1", 1);
  return NOERROR;
}

// Text not yet itemized is lost with the stream. A null handle is allowed, since delete ignores
// it.
void MIMEStreamClose(HMIMESTREAM h) { delete h; }

}  // extern "C"
