// domsim dump: every note of a database with its items, in a stable text form.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "domsim.h"
#include "notesapi.h"

namespace {

std::string hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

std::string nat(const char* s, size_t n) {
  std::string out;
  // Translate in slices: OSTranslate works on 16-bit lengths.
  while (n > 0) {
    size_t k = n > 16000 ? 16000 : n;
    std::vector<char> b(k * 3 + 4);
    WORD m = OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, s, static_cast<WORD>(k), b.data(), static_cast<WORD>(b.size()));
    out.append(b.data(), m);
    s += k;
    n -= k;
  }
  return out;
}

// A quoted text with control characters escaped.
std::string quote(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\r') {
      o += "\\r";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::string time_text(const TIMEDATE& t) {
  if ((t.Innards[1] & 0xFFFFFF) == ANYDAY) {
    if (t.Innards[0] == ALLDAY) return "*";
    char b[32];
    DWORD s = t.Innards[0] / 100;
    std::snprintf(b, sizeof b, "T%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    return b;
  }
  time_t u = static_cast<time_t>(TimeToUnix(&t));
  struct tm g;
  gmtime_r(&u, &g);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%02u UTC", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday,
                g.tm_hour, g.tm_min, g.tm_sec, static_cast<unsigned>(t.Innards[0] % 100));
  return b;
}

const char* type_name(WORD t) {
  switch (t) {
    case TYPE_TEXT: return "TEXT";
    case TYPE_TEXT_LIST: return "TEXT_LIST";
    case TYPE_NUMBER: return "NUMBER";
    case TYPE_NUMBER_RANGE: return "NUMBER_LIST";
    case TYPE_TIME: return "TIME";
    case TYPE_TIME_RANGE: return "TIME_LIST";
    case TYPE_COMPOSITE: return "COMPOSITE";
    case TYPE_OBJECT: return "OBJECT";
    case TYPE_MIME_PART: return "MIME_PART";
    case TYPE_RFC822_TEXT: return "RFC822_TEXT";
    case TYPE_NOTEREF_LIST: return "NOTEREF_LIST";
    case TYPE_SIGNATURE: return "SIGNATURE";
    case TYPE_FORMULA: return "FORMULA";
    case TYPE_USERID: return "USERID";
    default: return nullptr;
  }
}

std::string unid_text(const UNID& u) {
  char b[40];
  std::snprintf(b, sizeof b, "%08X%08X%08X%08X", u.File.Innards[1], u.File.Innards[0], u.Note.Innards[1],
                u.Note.Innards[0]);
  return b;
}

STATUS LNPUBLIC print_cd(char* rec, WORD type, DWORD len, void*) {
  const void* p = rec;
  switch (type) {
    case SIG_CD_PARAGRAPH & 0xFF:
      std::printf("    CD PARAGRAPH\n");
      break;
    case SIG_CD_PABDEFINITION: {
      CDPABDEFINITION d;
      if (len < ODSLength(_CDPABDEFINITION)) goto raw;
      ODSReadMemory(&p, _CDPABDEFINITION, &d, 1);
      std::printf("    CD PABDEFINITION id=%u justify=%u left=%u right=%u\n", d.PABID, d.JustifyMode, d.LeftMargin,
                  d.RightMargin);
      break;
    }
    case SIG_CD_PABREFERENCE & 0xFF: {
      if (len < 4) goto raw;
      std::printf("    CD PABREFERENCE id=%u\n", static_cast<unsigned>(static_cast<unsigned char>(rec[2]) |
                                                                    (static_cast<unsigned char>(rec[3]) << 8)));
      break;
    }
    case SIG_CD_TEXT: {
      CDTEXT t;
      if (len < ODSLength(_CDTEXT)) goto raw;
      ODSReadMemory(&p, _CDTEXT, &t, 1);
      std::printf("    CD TEXT font=0x%08x %s\n", t.FontID,
                  quote(nat(rec + ODSLength(_CDTEXT), len - ODSLength(_CDTEXT))).c_str());
      break;
    }
    case SIG_CD_HOTSPOTBEGIN:
    case SIG_CD_V4HOTSPOTBEGIN: {
      CDHOTSPOTBEGIN h;
      if (len < ODSLength(_CDHOTSPOTBEGIN)) goto raw;
      ODSReadMemory(&p, _CDHOTSPOTBEGIN, &h, 1);
      size_t avail = len - ODSLength(_CDHOTSPOTBEGIN);
      size_t dl = h.DataLength < avail ? h.DataLength : avail;
      const char* d = rec + ODSLength(_CDHOTSPOTBEGIN);
      std::string data;
      if (h.Type == HOTSPOTREC_TYPE_FILE) {
        std::string a(d, strnlen(d, dl));
        size_t rest = dl > a.size() + 1 ? dl - a.size() - 1 : 0;
        std::string b(d + a.size() + 1 > d + dl ? d + dl : d + a.size() + 1, rest ? strnlen(d + a.size() + 1, rest) : 0);
        data = "file=" + quote(nat(a.data(), a.size())) + " name=" + quote(nat(b.data(), b.size()));
      } else {
        data = "data=" + hex(d, dl);
      }
      std::printf("    CD %s type=%u flags=0x%08x %s\n", type == SIG_CD_HOTSPOTBEGIN ? "HOTSPOTBEGIN" : "V4HOTSPOTBEGIN",
                  h.Type, h.Flags, data.c_str());
      break;
    }
    case SIG_CD_HOTSPOTEND & 0xFF:
      std::printf("    CD HOTSPOTEND\n");
      break;
    case SIG_CD_V4HOTSPOTEND & 0xFF:
      std::printf("    CD V4HOTSPOTEND\n");
      break;
    case SIG_CD_BUTTON: {
      CDBUTTON b;
      if (len < ODSLength(_CDBUTTON)) goto raw;
      ODSReadMemory(&p, _CDBUTTON, &b, 1);
      std::printf("    CD BUTTON flags=0x%04x %s\n", b.Flags,
                  quote(nat(rec + ODSLength(_CDBUTTON), len - ODSLength(_CDBUTTON))).c_str());
      break;
    }
    case SIG_CD_DOCAUTOLAUNCH: {
      CDDOCAUTOLAUNCH a;
      if (len < ODSLength(_CDDOCAUTOLAUNCH)) goto raw;
      ODSReadMemory(&p, _CDDOCAUTOLAUNCH, &a, 1);
      std::printf("    CD DOCAUTOLAUNCH object=%u launch=0x%08x\n", a.ObjectType, a.LaunchWhenFlags);
      break;
    }
    case SIG_CD_LINKEXPORT2: {
      CDLINKEXPORT2 l;
      if (len < ODSLength(_CDLINKEXPORT2)) goto raw;
      ODSReadMemory(&p, _CDLINKEXPORT2, &l, 1);
      std::printf("    CD DOCLINK replica=%08X%08X note=%s %s\n", l.NoteLink.File.Innards[1], l.NoteLink.File.Innards[0],
                  unid_text(l.NoteLink.Note).c_str(),
                  quote(nat(rec + ODSLength(_CDLINKEXPORT2), len - ODSLength(_CDLINKEXPORT2))).c_str());
      break;
    }
    default:
    raw:
      std::printf("    CD 0x%04x length=%u %s\n", type, static_cast<unsigned>(len), hex(rec, len).c_str());
      break;
  }
  return NOERROR;
}

bool g_full = false;  // MIME part bodies whole, not cut at 200 bytes

void print_value(NOTEHANDLE note, BLOCKID vb, WORD type, DWORD len) {
  const char* v = OSLockBlock(const char, vb);
  const char* d = v + 2;
  size_t dl = len - 2;
  const char* tn = type_name(type);
  std::string shown = tn ? tn : ("0x" + hex(v + 1, 1) + hex(v, 1));
  switch (type) {
    case TYPE_TEXT:
    case TYPE_RFC822_TEXT:
      std::printf(" %s %s\n", shown.c_str(), quote(nat(d, dl)).c_str());
      break;
    case TYPE_TEXT_LIST: {
      std::printf(" %s", shown.c_str());
      WORD n = dl >= 2 ? static_cast<WORD>(static_cast<unsigned char>(d[0]) | (static_cast<unsigned char>(d[1]) << 8)) : 0;
      size_t off = 2 + n * 2u;
      for (WORD i = 0; i < n && off <= dl; ++i) {
        WORD l = static_cast<WORD>(static_cast<unsigned char>(d[2 + i * 2]) | (static_cast<unsigned char>(d[3 + i * 2]) << 8));
        if (off + l > dl) break;
        std::printf("%s %s", i ? ";" : "", quote(nat(d + off, l)).c_str());
        off += l;
      }
      std::printf("\n");
      break;
    }
    case TYPE_NUMBER: {
      double x = 0;
      if (dl >= 8) std::memcpy(&x, d, 8);
      std::printf(" %s %.15g\n", shown.c_str(), x);
      break;
    }
    case TYPE_TIME: {
      TIMEDATE t{};
      if (dl >= 8) std::memcpy(&t, d, 8);
      std::printf(" %s %s\n", shown.c_str(), time_text(t).c_str());
      break;
    }
    case TYPE_NUMBER_RANGE:
    case TYPE_TIME_RANGE: {
      // RANGE header, then the list entries (8 bytes each); range pairs are shown as hex.
      WORD count = dl >= 2 ? static_cast<WORD>(static_cast<unsigned char>(d[0]) | (static_cast<unsigned char>(d[1]) << 8)) : 0;
      std::printf(" %s", shown.c_str());
      for (WORD i = 0; i < count && 4 + (i + 1) * 8u <= dl; ++i) {
        if (type == TYPE_NUMBER_RANGE) {
          double x;
          std::memcpy(&x, d + 4 + i * 8, 8);
          std::printf("%s %.15g", i ? ";" : "", x);
        } else {
          TIMEDATE t;
          std::memcpy(&t, d + 4 + i * 8, 8);
          std::printf("%s %s", i ? ";" : "", time_text(t).c_str());
        }
      }
      std::printf("\n");
      break;
    }
    case TYPE_COMPOSITE: {
      std::printf(" %s length=%u\n", shown.c_str(), static_cast<unsigned>(dl));
      STATUS s = EnumCompositeBuffer(vb, len, print_cd, nullptr);
      if (s) std::printf("    CD (damaged: status %u)\n", static_cast<unsigned>(s));
      break;
    }
    case TYPE_OBJECT: {
      FILEOBJECT fo;
      if (dl < ODSLength(_FILEOBJECT)) {
        std::printf(" %s %s\n", shown.c_str(), hex(d, dl).c_str());
        break;
      }
      const void* p = d;
      ODSReadMemory(&p, _FILEOBJECT, &fo, 1);
      size_t avail = dl - ODSLength(_FILEOBJECT);
      size_t nl = fo.FileNameLength < avail ? fo.FileNameLength : avail;
      DBHANDLE db;
      NSFNoteGetInfo(note, _NOTE_DB, &db);
      DWORD stored = 0;
      NSFDbGetObjectSize(db, fo.Header.RRV, 0, &stored, nullptr, nullptr);
      std::printf(" %s type=%u name=%s size=%u host=0x%04x compression=%u attributes=0x%04x flags=0x%04x stored=%u\n",
                  shown.c_str(), fo.Header.ObjectType, quote(nat(static_cast<const char*>(p), nl)).c_str(), fo.FileSize,
                  fo.HostType, fo.CompressionType, fo.FileAttributes, fo.Flags, stored);
      break;
    }
    case TYPE_MIME_PART: {
      MIME_PART mp;
      if (dl < ODSLength(_MIME_PART)) {
        std::printf(" %s %s\n", shown.c_str(), hex(d, dl).c_str());
        break;
      }
      const void* p = d;
      ODSReadMemory(&p, _MIME_PART, &mp, 1);
      static const char* parts[] = {"?", "prolog", "body", "epilog", "retrieve", "message"};
      std::printf(" %s version=%u type=%s flags=0x%x bytes=%u boundary=%u headers=%u\n", shown.c_str(), mp.wVersion,
                  mp.cPartType < 6 ? parts[mp.cPartType] : "?", mp.dwFlags, mp.wByteCount, mp.wBoundaryLen,
                  mp.wHeadersLen);
      size_t avail = dl - ODSLength(_MIME_PART);
      const char* q = static_cast<const char*>(p);
      if (mp.wBoundaryLen + static_cast<size_t>(mp.wHeadersLen) > avail || mp.wByteCount > avail) {
        std::printf("    (lengths beyond the item)\n");
        break;
      }
      if (mp.wBoundaryLen) std::printf("    boundary %s\n", quote(std::string(q, mp.wBoundaryLen)).c_str());
      if (mp.wHeadersLen) std::printf("    headers %s\n", quote(std::string(q + mp.wBoundaryLen, mp.wHeadersLen)).c_str());
      size_t body = mp.wByteCount - mp.wBoundaryLen - mp.wHeadersLen;
      if (mp.wByteCount < mp.wBoundaryLen + mp.wHeadersLen) body = 0;
      std::string b(q + mp.wBoundaryLen + mp.wHeadersLen, body);
      if (mp.dwFlags & MIME_PART_BODY_IN_DBOBJECT)
        std::printf("    object %s\n", quote(b).c_str());
      else
        std::printf("    body %u bytes %s\n", static_cast<unsigned>(body), quote(!g_full && b.size() > 200 ? b.substr(0, 200) + "..." : b).c_str());
      break;
    }
    default:
      std::printf(" %s %s\n", shown.c_str(), hex(d, dl).c_str());
      break;
  }
  OSUnlockBlock(vb);
}

struct DumpContext {
  DBHANDLE db;
  std::string form;
  int count = 0;
};

STATUS LNPUBLIC dump_note(void* vctx, SEARCH_MATCH* pm, void*) {
  auto* ctx = static_cast<DumpContext*>(vctx);
  SEARCH_MATCH m;
  std::memcpy(&m, pm, sizeof m);
  NOTEHANDLE n;
  if (NSFNoteOpenExt(ctx->db, m.ID.NoteID, OPEN_RAW_MIME, &n)) return NOERROR;
  if (!ctx->form.empty()) {
    char f[256];
    NSFItemGetText(n, "Form", f, sizeof f);
    if (IntlTextCompare(f, static_cast<WORD>(std::strlen(f)), ctx->form.data(), static_cast<WORD>(ctx->form.size()), 0)) {
      NSFNoteClose(n);
      return NOERROR;
    }
  }
  ++ctx->count;
  UNID u{m.ID.File, m.ID.Note};
  std::printf("NOTE NT%08X UNID %s CLASS 0x%04x\n", m.ID.NoteID, unid_text(u).c_str(), m.NoteClass);
  BLOCKID ib, vb;
  WORD type;
  DWORD len;
  STATUS s = NSFItemInfo(n, nullptr, 0, &ib, &type, &vb, &len);
  while (!s) {
    char name[MAXITEMNAME + 1];
    WORD nl = 0, flags = 0;
    NSFItemQuery(n, ib, name, sizeof name - 1, &nl, &flags, nullptr, nullptr, nullptr);
    name[nl < sizeof name - 1 ? nl : sizeof name - 1] = 0;
    std::printf("  %s flags=0x%04x", nat(name, std::strlen(name)).c_str(), flags);
    print_value(n, vb, type, len);
    s = NSFItemInfoNext(n, ib, nullptr, 0, &ib, &type, &vb, &len);
  }
  NSFNoteClose(n);
  return NOERROR;
}

}  // namespace

int domsim_dump(int argc, char** argv) {
  std::string data, form, dbname;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (domsim_wants_help(argv[i])) return domsim_help("dump");
    if (a == "--data" && i + 1 < argc) data = argv[++i];
    else if (a.rfind("--data=", 0) == 0) data = a.substr(7);
    else if (a == "--form" && i + 1 < argc) form = argv[++i];
    else if (a.rfind("--form=", 0) == 0) form = a.substr(7);
    else if (a == "--full") g_full = true;
    else if (dbname.empty() && a[0] != '-') dbname = a;
    else return domsim_bad_argument("dump", argv[i]);
  }
  if (dbname.empty()) return domsim_bad_argument("dump", nullptr);
  if (!data.empty()) {
    if (STATUS s = NotesInitDataDirectory(data.c_str())) {
      std::fprintf(stderr, "domsim dump: data directory %s: status %u\n", data.c_str(), static_cast<unsigned>(s));
      return 1;
    }
  }
  NotesInit();
  DumpContext ctx;
  STATUS s = NSFDbOpen(dbname.c_str(), &ctx.db);
  if (s) {
    char t[256];
    OSLoadString(nullptr, ERR(s), t, sizeof t);
    std::fprintf(stderr, "domsim dump: %s: %s\n", dbname.c_str(), t);
    return 1;
  }
  std::vector<char> lf(form.size() * 3 + 4);
  WORD fl = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, form.data(), static_cast<WORD>(form.size()), lf.data(),
                        static_cast<WORD>(lf.size()));
  ctx.form.assign(lf.data(), fl);
  char title[128] = "";
  NSFDbInfoGet(ctx.db, title);
  std::printf("DATABASE %s %s\n", dbname.c_str(), quote(title).c_str());
  s = NSFSearch(ctx.db, NULLHANDLE, nullptr, 0, NOTE_CLASS_ALL, nullptr, dump_note, &ctx, nullptr);
  NSFDbClose(ctx.db);
  if (s) {
    std::fprintf(stderr, "domsim dump: search failed: status %u\n", static_cast<unsigned>(s));
    return 1;
  }
  std::printf("END %d notes\n", ctx.count);
  return 0;
}
