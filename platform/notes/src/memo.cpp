// Rich-text memos as a mail client deposits them: body paragraphs and attachment hotspots.
#include "internal.h"
#include "richtext.h"
#include "sim_internal.h"

using namespace notes;

namespace {

// A null pointer gives an empty string, so optional fields may be passed straight in.
std::string lmb(const char* s) { return s ? utf8_to_lmbcs(s) : std::string(); }

// The first entry creates the text list item and later ones append to it. A null v or a zero n
// creates no item and returns NOERROR; a null entry is stored as an empty one.
STATUS set_list(NOTEHANDLE h, const char* item, const char* const* v, WORD n) {
  for (WORD i = 0; v && i < n; ++i) {
    std::string l = lmb(v[i]);
    STATUS s = i == 0 ? NSFItemCreateTextList(h, item, l.data(), static_cast<WORD>(l.size()))
                      : NSFItemAppendTextList(h, item, l.data(), static_cast<WORD>(l.size()), TRUE);
    if (s) return s;
  }
  return NOERROR;
}

}  // namespace

extern "C" {

// An error return leaves the items set so far on the open note; NotesSimDepositMemo then closes it
// without an update.
STATUS NotesSimMemoToNote(NOTEHANDLE h, const NOTESSIM_MEMO* m) {
  if (!note_get(h)) return ERR_INVALID_HANDLE;
  if (!m) return ERR_BAD_PARAM;
  STATUS s;
  NSFItemSetText(h, "Form", "Memo", 4);
  if (m->From) {
    std::string f = lmb(m->From);
    NSFItemSetText(h, "From", f.data(), static_cast<WORD>(f.size()));
    NSFItemSetText(h, "Principal", f.data(), static_cast<WORD>(f.size()));
  }
  if ((s = set_list(h, "SendTo", m->SendTo, m->SendToCount))) return s;
  if ((s = set_list(h, "CopyTo", m->CopyTo, m->CopyToCount))) return s;
  if ((s = set_list(h, "BlindCopyTo", m->BlindCopyTo, m->BlindCopyToCount))) return s;
  // Kept across the three lists so that Recipients is created once, by whichever list has the
  // first entry. With an empty SendTo and two CopyTo entries, CopyTo[0] creates the item and
  // CopyTo[1] is appended.
  bool first = true;
  for (auto [v, n] : {std::pair{m->SendTo, m->SendToCount}, std::pair{m->CopyTo, m->CopyToCount},
                      std::pair{m->BlindCopyTo, m->BlindCopyToCount}}) {
    for (WORD i = 0; v && i < n; ++i) {
      std::string l = lmb(v[i]);
      s = first ? NSFItemCreateTextList(h, "Recipients", l.data(), static_cast<WORD>(l.size()))
                : NSFItemAppendTextList(h, "Recipients", l.data(), static_cast<WORD>(l.size()), TRUE);
      if (s) return s;
      first = false;
    }
  }
  std::string subj = lmb(m->Subject ? m->Subject : "");
  NSFItemSetText(h, "Subject", subj.data(), static_cast<WORD>(subj.size()));
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  NSFItemSetTime(h, "PostedDate", &now);
  NSFItemSetTime(h, "ComposedDate", &now);

  // Attach first: the hotspots name the attachments by their internal names.
  std::vector<std::pair<std::string, std::string>> hot;
  for (WORD i = 0; m->AttachPaths && i < m->AttachCount; ++i) {
    const char* path = m->AttachPaths[i];
    if (!path) continue;
    std::string display = path;
    size_t k = display.find_last_of('/');
    if (k != std::string::npos) display = display.substr(k + 1);
    std::string lname = lmb(display.c_str());
    std::string lpath = path;
    WORD enc = HOST_UNKNOWN | (m->fCompress ? COMPRESS_HUFF : COMPRESS_NONE);
    if ((s = NSFNoteAttachFile(h, "$File", 5, lpath.c_str(), lname.c_str(), enc))) return s;
    Note* n = note_get(h);
    FILEOBJECT fo;
    std::string internal;
    // Relies on the attach call having put its $File item last in the list.
    file_object(n->items.back(), &fo, &internal);
    hot.emplace_back(internal, lname);
  }
  DHANDLE c;
  if ((s = CompoundTextCreate(h, "Body", &c))) return s;
  std::string body = lmb(m->BodyText ? m->BodyText : "");
  s = CompoundTextAddParagraphExt(c, 0, DEFAULT_FONT_ID, body.data(), static_cast<DWORD>(body.size()), nullptr);
  // Each attachment gets a paragraph of its own after the body text. A failed step leaves s set,
  // so the context is discarded below instead of closed.
  for (auto& [internal, display] : hot) {
    if (s) break;
    std::string recs = cd_paragraph() + cd_pabref(1) + cd_hotspot_file(internal, display);
    s = CompoundTextAddCDRecords(c, recs.data(), static_cast<DWORD>(recs.size()));
  }
  if (s) {
    CompoundTextDiscard(c);
    return s;
  }
  return CompoundTextClose(c, nullptr, nullptr, nullptr, 0);
}

// Once created, the note handle is closed on success and failure alike. The id is read after the
// update, since a new note gets its id when it is first saved.
STATUS NotesSimDepositMemo(DBHANDLE hDB, const NOTESSIM_MEMO* m, NOTEID* ret) {
  NOTEHANDLE h;
  STATUS s = NSFNoteCreate(hDB, &h);
  if (s) return s;
  s = NotesSimMemoToNote(h, m);
  if (!s) s = NSFNoteUpdate(h, 0);
  if (!s && ret) NSFNoteGetInfo(h, _NOTE_ID, ret);
  NSFNoteClose(h);
  return s;
}

}  // extern "C"
