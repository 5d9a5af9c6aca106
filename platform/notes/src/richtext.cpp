// Rich text: the CD record walk, text conversion and compound text.
#include "internal.h"
#include "richtext.h"

namespace notes {

WORD cd_struct_length(WORD type) {
  switch (type) {
    case SIG_CD_PARAGRAPH & 0xFF: return ODSLength(_CDPARAGRAPH);
    case SIG_CD_PABDEFINITION: return ODSLength(_CDPABDEFINITION);
    case SIG_CD_PABREFERENCE & 0xFF: return ODSLength(_CDPABREFERENCE);
    case SIG_CD_TEXT: return ODSLength(_CDTEXT);
    case SIG_CD_LINKEXPORT2: return ODSLength(_CDLINKEXPORT2);
    case SIG_CD_HOTSPOTBEGIN:
    case SIG_CD_V4HOTSPOTBEGIN: return ODSLength(_CDHOTSPOTBEGIN);
    case SIG_CD_BUTTON: return ODSLength(_CDBUTTON);
    case SIG_CD_DOCAUTOLAUNCH: return ODSLength(_CDDOCAUTOLAUNCH);
    default: return 0;
  }
}

STATUS cd_walk(const char* data, size_t len, const std::function<STATUS(const char*, WORD, DWORD)>& fn) {
  size_t pos = 0;
  while (pos < len) {
    if (len - pos < 2) return ERR_CD_TRUNCATED;
    WORD sig = rd16(data + pos);
    size_t rl, hl;
    WORD type;
    if ((sig & 0xFF00) == 0xFF00) {
      hl = 4;
      if (len - pos < hl) return ERR_CD_TRUNCATED;
      rl = rd16(data + pos + 2);
      type = sig;
    } else if ((sig & 0xFF00) == 0) {
      hl = 6;
      if (len - pos < hl) return ERR_CD_TRUNCATED;
      rl = rd32(data + pos + 2);
      type = sig;
    } else {
      hl = 2;
      rl = sig >> 8;
      type = sig & 0xFF;
    }
    // A record shorter than its own structure or longer than what is left
    // makes the whole value unreadable.
    if (rl < hl || rl < cd_struct_length(type) || rl > len - pos) return ERR_CD_TRUNCATED;
    if (STATUS s = fn(data + pos, type, static_cast<DWORD>(rl))) return s;
    pos += rl + (rl & 1);
  }
  return NOERROR;
}

STATUS composite_text(const char* data, size_t len, std::string_view delim, WORD per_line, bool strip_tabs,
                      std::string& out) {
  out.clear();
  size_t line = 0;
  bool first = true;
  return cd_walk(data, len, [&](const char* r, WORD type, DWORD rl) -> STATUS {
    if (type == (SIG_CD_PARAGRAPH & 0xFF)) {
      if (!first) {
        out.append(delim);
        line = 0;
      }
      first = false;
    } else if (type == SIG_CD_TEXT && rl >= 8) {
      first = false;
      for (DWORD i = 8; i < rl; ++i) {
        char c = r[i];
        if (c == '\t' && strip_tabs) continue;
        if (c == 0) c = ' ';
        if (per_line && line >= per_line) {
          out.append(delim);
          line = 0;
        }
        out.push_back(c);
        ++line;
      }
    }
    return NOERROR;
  });
}

// ---- record builders ----

void cd_pad(std::string& s) {
  if (s.size() & 1) s.push_back('\0');
}

std::string cd_paragraph() {
  std::string s;
  s.push_back(static_cast<char>(0x81));
  s.push_back(2);
  return s;
}

std::string cd_pabref(WORD id) {
  std::string s;
  s.push_back(static_cast<char>(0x83));
  s.push_back(4);
  put16(s, id);
  return s;
}

std::string cd_pabdef(WORD id, const COMPOUNDSTYLE& st) {
  CDPABDEFINITION d{};
  d.Header.Signature = SIG_CD_PABDEFINITION;
  d.Header.Length = ODSLength(_CDPABDEFINITION);
  d.PABID = id;
  d.JustifyMode = st.JustifyMode;
  d.LineSpacing = st.LineSpacing;
  d.ParagraphSpacingBefore = st.ParagraphSpacingBefore;
  d.ParagraphSpacingAfter = st.ParagraphSpacingAfter;
  d.LeftMargin = st.LeftMargin;
  d.RightMargin = st.RightMargin;
  d.FirstLineLeftMargin = st.FirstLineLeftMargin;
  d.Tabs = st.Tabs;
  std::memcpy(d.Tab, st.Tab, sizeof d.Tab);
  d.Flags = st.Flags;
  std::string s(ODSLength(_CDPABDEFINITION), '\0');
  void* p = s.data();
  ODSWriteMemory(&p, _CDPABDEFINITION, &d, 1);
  return s;
}

std::string cd_text(FONTID font, std::string_view text) {
  std::string out;
  // One record holds at most a WORD of length; long runs become several.
  do {
    size_t n = text.size() < 20000 ? text.size() : 20000;
    CDTEXT t{};
    t.Header.Signature = SIG_CD_TEXT;
    t.Header.Length = static_cast<WORD>(ODSLength(_CDTEXT) + n);
    t.FontID = font;
    std::string s(ODSLength(_CDTEXT), '\0');
    void* p = s.data();
    ODSWriteMemory(&p, _CDTEXT, &t, 1);
    s.append(text.substr(0, n));
    cd_pad(s);
    out += s;
    text.remove_prefix(n);
  } while (!text.empty());
  return out;
}

std::string cd_hotspot_file(std::string_view internal, std::string_view display) {
  std::string data(internal);
  data.push_back('\0');
  data.append(display);
  data.push_back('\0');
  CDHOTSPOTBEGIN h{};
  h.Header.Signature = SIG_CD_HOTSPOTBEGIN;
  h.Header.Length = static_cast<WORD>(ODSLength(_CDHOTSPOTBEGIN) + data.size());
  h.Type = HOTSPOTREC_TYPE_FILE;
  h.Flags = HOTSPOTREC_RUNFLAG_BEGIN | HOTSPOTREC_RUNFLAG_NOBORDER;
  h.DataLength = static_cast<WORD>(data.size());
  std::string s(ODSLength(_CDHOTSPOTBEGIN), '\0');
  void* p = s.data();
  ODSWriteMemory(&p, _CDHOTSPOTBEGIN, &h, 1);
  s += data;
  cd_pad(s);
  s += cd_text(DEFAULT_FONT_ID, display);
  s.push_back(static_cast<char>(0xAA));
  s.push_back(2);
  return s;
}

std::string cd_doclink(const DBID& replica, const UNID& view, const UNID& note, std::string_view comment) {
  CDLINKEXPORT2 l{};
  l.Header.Signature = SIG_CD_LINKEXPORT2;
  l.Header.Length = static_cast<WORD>(ODSLength(_CDLINKEXPORT2) + comment.size());
  l.NoteLink.File = replica;
  l.NoteLink.View = view;
  l.NoteLink.Note = note;
  std::string s(ODSLength(_CDLINKEXPORT2), '\0');
  void* p = s.data();
  ODSWriteMemory(&p, _CDLINKEXPORT2, &l, 1);
  s.append(comment);
  cd_pad(s);
  return s;
}

}  // namespace notes

using namespace notes;

namespace {

struct Compound : HandleObj {
  NOTEHANDLE note = 0;
  std::string item;
  std::string cur;                // records of the item being filled
  std::vector<std::string> done;  // full items (note mode)
  std::vector<COMPOUNDSTYLE> styles;
  std::vector<bool> defined;  // per style: definition written into the current item
  WORD last_style = 0;
  Kind kind() const override { return Kind::Composite; }
};

Compound* compound(DHANDLE h) { return handle_as<Compound>(h, Kind::Composite); }

constexpr size_t kItemLimit = 40000;

void start_paragraph(Compound* c, DWORD style_id) {
  WORD id;
  if (style_id == STYLE_ID_SAMEASPREV && c->last_style) id = c->last_style;
  else id = (style_id == 0 || style_id == STYLE_ID_SAMEASPREV || style_id > c->styles.size()) ? 1 : static_cast<WORD>(style_id);
  if (c->note && c->cur.size() > kItemLimit) {
    // A long body continues in a further item, which defines its styles again.
    c->done.push_back(std::move(c->cur));
    c->cur.clear();
    std::fill(c->defined.begin(), c->defined.end(), false);
  }
  if (!c->defined[id - 1]) {
    c->cur += cd_pabdef(id, c->styles[id - 1]);
    c->defined[id - 1] = true;
  }
  c->cur += cd_paragraph();
  c->cur += cd_pabref(id);
  c->last_style = id;
}

std::vector<std::string_view> split_lines(std::string_view t, std::string_view delim) {
  std::vector<std::string_view> out;
  if (delim.empty()) {
    out.push_back(t);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t k = t.find(delim, start);
    if (k == std::string_view::npos) {
      out.push_back(t.substr(start));
      break;
    }
    out.push_back(t.substr(start, k - start));
    start = k + delim.size();
  }
  return out;
}

}  // namespace

extern "C" {

STATUS EnumCompositeBuffer(BLOCKID bhValue, DWORD len, ActionRoutinePtr routine, void* ctx) {
  MemBlock* m = mem_get(bhValue.pool);
  if (!m || !routine) return ERR_BAD_PARAM;
  if (static_cast<uint64_t>(bhValue.block) + len > m->size) return ERR_INVALID_ITEMLEN;
  const char* p = m->data + bhValue.block;
  if (len >= 2 && rd16(p) == TYPE_COMPOSITE) {
    p += 2;
    len -= 2;
  }
  return cd_walk(p, len, [&](const char* r, WORD type, DWORD rl) -> STATUS {
    return routine(const_cast<char*>(r), type, rl, ctx);
  });
}

STATUS ConvertItemToText(BLOCKID bhValue, DWORD len, const char* delim, WORD per_line, DHANDLE* ret, DWORD* retlen,
                         BOOL strip_tabs) {
  if (!ret) return ERR_BAD_PARAM;
  *ret = 0;
  MemBlock* m = mem_get(bhValue.pool);
  if (!m || len < 2 || static_cast<uint64_t>(bhValue.block) + len > m->size) return ERR_BAD_PARAM;
  const char* p = m->data + bhValue.block;
  std::string text;
  WORD type = rd16(p);
  std::string_view d = delim ? delim : "\r\n";
  if (type == TYPE_COMPOSITE) {
    if (STATUS s = composite_text(p + 2, len - 2, d, per_line, strip_tabs, text)) return s;
  } else
    text = value_to_text(p, len, d);
  DHANDLE h = mem_new(text.c_str(), text.size() + 1);
  if (!h) return ERR_MEMORY;
  *ret = h;
  if (retlen) *retlen = static_cast<DWORD>(text.size());
  return NOERROR;
}

STATUS ConvertItemToComposite(BLOCKID bhValue, DWORD len, FONTID font, const char* delim, WORD, DHANDLE* ret,
                              DWORD* retlen) {
  if (!ret) return ERR_BAD_PARAM;
  *ret = 0;
  MemBlock* m = mem_get(bhValue.pool);
  if (!m || len < 2 || static_cast<uint64_t>(bhValue.block) + len > m->size) return ERR_BAD_PARAM;
  const char* p = m->data + bhValue.block;
  WORD type = rd16(p);
  std::string recs;
  if (type == TYPE_COMPOSITE) {
    recs.assign(p + 2, len - 2);
  } else {
    std::string text = value_to_text(p, len, "\n");
    COMPOUNDSTYLE st;
    CompoundTextInitStyle(&st);
    recs += cd_pabdef(1, st);
    for (std::string_view line : split_lines(text, delim && *delim ? delim : "\n")) {
      recs += cd_paragraph();
      recs += cd_pabref(1);
      recs += cd_text(font, line);
    }
  }
  DHANDLE h = mem_new(recs.data(), recs.size());
  if (!h) return ERR_MEMORY;
  *ret = h;
  if (retlen) *retlen = static_cast<DWORD>(recs.size());
  return NOERROR;
}

void CompoundTextInitStyle(COMPOUNDSTYLE* s) {
  if (!s) return;
  std::memset(s, 0, sizeof *s);
  s->LineSpacing = 0;
  s->LeftMargin = 1440;
  s->FirstLineLeftMargin = 1440;
  s->RightMargin = 0;
}

STATUS CompoundTextCreate(NOTEHANDLE hNote, const char* item, DHANDLE* ret) {
  if (!ret) return ERR_BAD_PARAM;
  *ret = 0;
  if (hNote && (!note_get(hNote) || !item)) return ERR_BAD_PARAM;
  auto c = std::make_unique<Compound>();
  c->note = hNote;
  if (item) c->item = item;
  COMPOUNDSTYLE st;
  CompoundTextInitStyle(&st);
  c->styles.push_back(st);
  c->defined.push_back(false);
  DHANDLE h = handle_add(std::move(c));
  if (!h) return ERR_NO_MORE_HANDLES;
  *ret = h;
  return NOERROR;
}

STATUS CompoundTextDefineStyle(DHANDLE hc, const char*, const COMPOUNDSTYLE* def, DWORD* id) {
  Compound* c = compound(hc);
  if (!c || !def || !id) return c ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  if (c->styles.size() >= 0xFFFE) return ERR_MEMORY;
  c->styles.push_back(*def);
  c->defined.push_back(false);
  *id = static_cast<DWORD>(c->styles.size());
  return NOERROR;
}

STATUS CompoundTextAddParagraphExt(DHANDLE hc, DWORD style, FONTID font, const char* text, DWORD len, void*) {
  Compound* c = compound(hc);
  if (!c) return ERR_INVALID_HANDLE;
  std::string_view t(text ? text : "", text ? len : 0);
  for (std::string_view line : split_lines(t, "\r\n")) {
    for (std::string_view l2 : split_lines(line, "\n")) {
      start_paragraph(c, style);
      if (!l2.empty()) c->cur += cd_text(font, l2);
    }
  }
  return NOERROR;
}

STATUS CompoundTextAddTextExt(DHANDLE hc, DWORD style, FONTID font, const char* text, DWORD len, const char* delim,
                              DWORD flags, void*) {
  Compound* c = compound(hc);
  if (!c) return ERR_INVALID_HANDLE;
  std::string_view t(text ? text : "", text ? len : 0);
  std::string_view d = delim ? delim : "\r\n";
  std::vector<std::string_view> lines = split_lines(t, d);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 || c->cur.empty()) start_paragraph(c, style);
    if (!lines[i].empty()) c->cur += cd_text(font, lines[i]);
    (void)flags;
  }
  return NOERROR;
}

STATUS CompoundTextAddDocLink(DHANDLE hc, DBID replica, UNID view, UNID note, const char* comment, DWORD) {
  Compound* c = compound(hc);
  if (!c) return ERR_INVALID_HANDLE;
  if (c->cur.empty()) start_paragraph(c, 0);
  c->cur += cd_doclink(replica, view, note, comment ? comment : "");
  return NOERROR;
}

STATUS CompoundTextAddCDRecords(DHANDLE hc, const void* recs, DWORD len) {
  Compound* c = compound(hc);
  if (!c || (!recs && len)) return c ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  STATUS s = cd_walk(static_cast<const char*>(recs), len, [](const char*, WORD, DWORD) { return NOERROR; });
  if (s) return s;
  if (c->cur.empty()) start_paragraph(c, 0);
  c->cur.append(static_cast<const char*>(recs), len);
  return NOERROR;
}

STATUS CompoundTextClose(DHANDLE hc, DHANDLE* retbuf, DWORD* retsize, char*, WORD) {
  std::unique_ptr<HandleObj> o = handle_take(hc);
  if (!o || o->kind() != Kind::Composite) return ERR_INVALID_HANDLE;
  Compound* c = static_cast<Compound*>(o.get());
  if (!c->note) {
    if (!retbuf) return ERR_BAD_PARAM;
    DHANDLE h = mem_new(c->cur.data(), c->cur.size());
    if (!h) return ERR_MEMORY;
    *retbuf = h;
    if (retsize) *retsize = static_cast<DWORD>(c->cur.size());
    return NOERROR;
  }
  if (!c->cur.empty()) c->done.push_back(std::move(c->cur));
  for (const std::string& recs : c->done) {
    STATUS s = NSFItemAppend(c->note, 0, c->item.c_str(), static_cast<WORD>(c->item.size()), TYPE_COMPOSITE,
                             recs.data(), static_cast<DWORD>(recs.size()));
    if (s) return s;
  }
  return NOERROR;
}

void CompoundTextDiscard(DHANDLE hc) {
  if (compound(hc)) handle_take(hc);
}

}  // extern "C"
