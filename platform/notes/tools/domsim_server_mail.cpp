// domsim mail, and the note an SMTP message becomes in mail.box.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "domsim.h"
#include "domsim_server.h"
#include "notes_mail.h"
#include "notes_nsf.h"
#include "notes_os.h"
#include "notes_sim.h"
#include "notes_time.h"

namespace domsim_srv {

namespace {

// The output buffer is sized before the length is known, at three bytes per input byte plus 8 (10
// bytes in, 38 reserved), and is then cut to the count the translation returns.
std::string lmbcs(const std::string& native) {
  std::string out(native.size() * 3 + 8, '\0');
  DWORD n = OSTranslate32(OS_TRANSLATE_NATIVE_TO_LMBCS, native.data(), static_cast<DWORD>(native.size()), out.data(),
                          static_cast<DWORD>(out.size()));
  out.resize(n);
  return out;
}

// Each comma separates, even inside quotes, and blank pieces are dropped: "a, ,b" gives "a" and
// "b", and "" gives an empty list.
std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, ',')) {
    cur = trim(cur);
    if (!cur.empty()) out.push_back(cur);
  }
  return out;
}

// A text list with the data-type prefix, as the mail API takes it.
STATUS make_list(const std::vector<std::string>& entries, DHANDLE* h, WORD* size) {
  void* p = nullptr;
  STATUS s = ListAllocate(0, 0, TRUE, h, &p, size);
  if (s != NOERROR) return s;
  // The list comes back locked; it is filled through its handle from here on, so the pointer is
  // not needed.
  OSUnlockObject(*h);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string e = lmbcs(entries[i]);
    // Entry i goes in at position i, which keeps the caller's order, and each call updates size to
    // the list's new length.
    s = ListAddEntry(*h, TRUE, size, static_cast<WORD>(i), e.data(), static_cast<WORD>(e.size()));
    if (s != NOERROR) {
      // A list that is only partly filled is never handed out: the caller gets a null handle and
      // has nothing to free. On success the caller owns the list.
      OSMemFree(*h);
      *h = NULLHANDLE;
      return s;
    }
  }
  return NOERROR;
}

// What goes into one memo. The to, cc and bcc lists become its address fields, while recipients is
// the delivery list the router works from, so an address missing there gets no copy.
struct Memo {
  std::string from;
  std::vector<std::string> to, cc, bcc, recipients;
  std::string subject;
  std::string body;
  std::vector<std::string> attach;
  bool compress = false;
};

// The pointers borrow the strings of v, so v must outlive the result and stay unchanged while it
// is in use.
std::vector<const char*> c_list(const std::vector<std::string>& v) {
  std::vector<const char*> out;
  for (auto& x : v) out.push_back(x.c_str());
  return out;
}

// Builds the memo (rich-text body, attachments) in the router mailbox
// through the mail API.
STATUS deposit(const Memo& m, NOTEID* id) {
  DBHANDLE box = NULLHANDLE;
  STATUS s = MailOpenMessageFile(nullptr, &box);
  if (s != NOERROR) return s;
  NOTEHANDLE msg = NULLHANDLE;
  s = MailCreateMessage(box, &msg);
  if (s != NOERROR) {
    MailCloseMessageFile(box);
    return s;
  }
  // These arrays are named locals because memo holds only raw pointers into them; they have to
  // live until NotesSimMemoToNote returns.
  std::vector<const char*> to = c_list(m.to), cc = c_list(m.cc), bcc = c_list(m.bcc), files = c_list(m.attach);
  NOTESSIM_MEMO memo{};
  memo.From = m.from.c_str();
  memo.SendTo = to.data();
  memo.SendToCount = static_cast<WORD>(to.size());
  memo.CopyTo = cc.data();
  memo.CopyToCount = static_cast<WORD>(cc.size());
  memo.BlindCopyTo = bcc.data();
  memo.BlindCopyToCount = static_cast<WORD>(bcc.size());
  memo.Subject = m.subject.c_str();
  memo.BodyText = m.body.c_str();
  memo.AttachPaths = files.data();
  memo.AttachCount = static_cast<WORD>(files.size());
  memo.fCompress = m.compress ? TRUE : FALSE;
  s = NotesSimMemoToNote(msg, &memo);
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  if (s == NOERROR)
    s = MailAddHeaderItem(msg, MAIL_COMPOSEDDATE_ITEM_NUM, reinterpret_cast<const char*>(&now), sizeof now);
  // From here each step runs only if all before it succeeded, and the first error falls through to
  // the common clean-up at the end.
  if (s == NOERROR) {
    DHANDLE h = NULLHANDLE;
    WORD size = 0;
    s = make_list(m.recipients, &h, &size);
    if (s == NOERROR) {
      s = MailAddRecipientsItem(msg, h, size);
      // Once added, the list belongs to the message, so it is freed here only when adding it
      // failed.
      if (s != NOERROR) OSMemFree(h);
    }
  }
  // Nothing is handed to the router before this call, so a memo that failed halfway is never
  // routed.
  if (s == NOERROR) s = MailTransferMessageLocal(msg);
  // The note id has to be read while the message is still open.
  if (s == NOERROR && id) NSFNoteGetInfo(msg, _NOTE_ID, id);
  // Reached on success and failure alike; the message is closed before the mailbox that holds it.
  MailCloseMessage(msg);
  MailCloseMessageFile(box);
  return s;
}

// A MIME message into the router mailbox as native MIME.
STATUS deposit_mime(const std::string& data, const std::string& from, const std::vector<std::string>& rcpts,
                    NOTEID* id) {
  DBHANDLE box = NULLHANDLE;
  STATUS s = MailOpenMessageFile(nullptr, &box);
  if (s != NOERROR) return s;
  std::vector<const char*> r = c_list(rcpts);
  // An empty sender or recipient list is passed as null, meaning that the envelope was not given.
  s = NotesSimImportMime(box, data.data(), static_cast<DWORD>(data.size()), from.empty() ? nullptr : from.c_str(),
                         r.empty() ? nullptr : r.data(), static_cast<WORD>(r.size()), id);
  MailCloseMessageFile(box);
  return s;
}

// ok tells whether the file could be opened, so an empty file gives an empty string with ok true.
std::string read_all(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

bool deposit_smtp_message(const std::string& helo, const std::string& peer, const std::string& host,
                          const std::string& from, const std::vector<std::string>& rcpts, const std::string& data,
                          std::string* error) {
  // The count is passed on as a 16-bit WORD: 65536 recipients would arrive as 0, so larger lists
  // are refused before anything is stored.
  if (rcpts.size() > 0xFFFF) {
    *error = "554 5.5.3 Too many recipients";
    return false;
  }
  char date[64] = "";
  time_t now = time(nullptr);
  struct tm tm;
  // UTC, to agree with the fixed +0000 in the format; gmtime_r fills a local struct, so sessions
  // on other threads cannot overwrite it.
  gmtime_r(&now, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string trace = "Received: from " + (helo.empty() ? std::string("unknown") : helo) + " ([" + peer + "]) by " +
                      host + " with ESMTP; " + date + "\r\n";
  NOTEID id = 0;
  // The trace line goes in front and ends in CRLF, so the message's own headers follow it directly
  // as one header block.
  STATUS s = deposit_mime(trace + data, from, rcpts, &id);
  if (s != NOERROR) {
    char text[256] = {0};
    OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
    // A message that cannot be stored as it is fails the same way next time.
    bool permanent = ERR(s) == ERR_MIME_PARSE || ERR(s) == ERR_MIME_TOO_DEEP || ERR(s) == ERR_MIME_TOO_LARGE;
    *error = (permanent ? "554 5.6.0 Message not stored: " : "") + std::string(text);
    return false;
  }
  return true;
}

}  // namespace domsim_srv

using namespace domsim_srv;

// Deposits one message, either a ready MIME file (--eml) or a memo built from the options. Returns
// 1 when a file cannot be read or the deposit fails, and 2 when the API does not start.
int domsim_mail(int argc, char** argv) {
  std::string dir = arg_data(argc, argv);
  Memo m;
  std::vector<std::string> attach;
  std::string eml;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    // Takes the next argument as the option's value and steps past it. When there is none it
    // returns false, so a trailing "--to" matches no branch and ends up as a bad argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (domsim_wants_help(argv[i])) return domsim_help("mail");
    // arg_data has already read the directory; the option and its value are only skipped here so
    // that they are not rejected.
    if (a == "--data" && value(&v)) continue;
    if (a == "--from" && value(&v)) {
      m.from = v;
    } else if (a == "--to" && value(&v)) {
      // Address options add up: "--to a,b --to c" gives three recipients. For --from, --subject,
      // --body and --eml the last one wins.
      for (auto& x : split_list(v)) m.to.push_back(x);
    } else if (a == "--cc" && value(&v)) {
      for (auto& x : split_list(v)) m.cc.push_back(x);
    } else if (a == "--bcc" && value(&v)) {
      for (auto& x : split_list(v)) m.bcc.push_back(x);
    } else if (a == "--subject" && value(&v)) {
      m.subject = v;
    } else if (a == "--body" && value(&v)) {
      m.body = v;
    } else if (a == "--attach" && value(&v)) {
      attach.push_back(v);
    } else if (a == "--eml" && value(&v)) {
      eml = v;
    } else if (a == "--compress") {
      m.compress = true;
    } else if (a.rfind("--data=", 0) == 0) {
      continue;
    } else {
      return domsim_bad_argument("mail", argv[i]);
    }
  }
  // Checked after the loop, so help and wrong options are answered without a data directory and
  // before the API starts.
  if (dir.empty()) return domsim_bad_argument("mail", nullptr);
  if (!init_api(dir, "domsim mail")) return 2;
  // The file brings its own content, so the subject, body, attachment and compress options play no
  // part in this branch.
  if (!eml.empty()) {
    bool ok = false;
    std::string data = read_all(eml, &ok);
    if (!ok) {
      fprintf(stderr, "domsim mail: cannot read %s\n", eml.c_str());
      return 1;
    }
    // Envelope from the arguments when given, else from the message's headers.
    std::vector<std::string> rcpts;
    for (auto* l : {&m.to, &m.cc, &m.bcc})
      for (auto& x : *l) rcpts.push_back(x);
    NOTEID id = 0;
    // No trace line is added here, unlike for mail that came in by SMTP.
    STATUS s = deposit_mime(data, m.from, rcpts, &id);
    if (s != NOERROR) {
      char text[256] = {0};
      OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
      fprintf(stderr, "domsim mail: %s\n", text);
      return 1;
    }
    printf("Deposited note %u in mail.box\n", static_cast<unsigned>(id));
    return 0;
  }
  // Only a memo needs a sender and at least one recipient; the --eml branch has returned by now
  // and may go without both.
  if (m.from.empty() || (m.to.empty() && m.cc.empty() && m.bcc.empty())) return domsim_bad_argument("mail", nullptr);
  // Blind-copy addresses must be in this list too, or they would get no mail. An address given
  // twice stays twice, but the router makes one copy per mail file.
  for (auto* l : {&m.to, &m.cc, &m.bcc})
    for (auto& x : *l) m.recipients.push_back(x);
  for (const auto& f : attach) {
    bool ok = false;
    // The content is thrown away: this only finds an unreadable attachment before a message is
    // created in the mailbox.
    read_all(f, &ok);
    if (!ok) {
      fprintf(stderr, "domsim mail: cannot read %s\n", f.c_str());
      return 1;
    }
  }
  m.attach = attach;
  NOTEID id = 0;
  STATUS s = deposit(m, &id);
  if (s != NOERROR) {
    char text[256] = {0};
    OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
    fprintf(stderr, "domsim mail: %s\n", text);
    return 1;
  }
  printf("Deposited note %u in mail.box\n", static_cast<unsigned>(id));
  return 0;
}
