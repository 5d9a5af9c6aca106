// domsim mail, and the note an SMTP message becomes in mail.box.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "domsim_server.h"
#include "notes_mail.h"
#include "notes_nsf.h"
#include "notes_os.h"
#include "notes_time.h"

namespace domsim_srv {

namespace {

std::string lmbcs(const std::string& native) {
  std::string out(native.size() * 3 + 8, '\0');
  DWORD n = OSTranslate32(OS_TRANSLATE_NATIVE_TO_LMBCS, native.data(), static_cast<DWORD>(native.size()), out.data(),
                          static_cast<DWORD>(out.size()));
  out.resize(n);
  return out;
}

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
  OSUnlockObject(*h);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string e = lmbcs(entries[i]);
    s = ListAddEntry(*h, TRUE, size, static_cast<WORD>(i), e.data(), static_cast<WORD>(e.size()));
    if (s != NOERROR) {
      OSMemFree(*h);
      *h = NULLHANDLE;
      return s;
    }
  }
  return NOERROR;
}

STATUS add_list(NOTEHANDLE msg, WORD code, const std::vector<std::string>& entries) {
  if (entries.empty()) return NOERROR;
  DHANDLE h = NULLHANDLE;
  WORD size = 0;
  STATUS s = make_list(entries, &h, &size);
  if (s != NOERROR) return s;
  s = MailAddHeaderItemByHandle(msg, code, h, size, 0);
  OSMemFree(h);
  return s;
}

STATUS add_text(NOTEHANDLE msg, WORD code, const std::string& native) {
  std::string t = lmbcs(native);
  return MailAddHeaderItem(msg, code, t.data(), static_cast<WORD>(std::min<size_t>(t.size(), 65000)));
}

struct Memo {
  std::string from;
  std::vector<std::string> to, cc, bcc, recipients;
  std::string subject;
  std::string body;
  std::string smtp_originator;
  std::string principal;
};

// Builds the memo in the router mailbox through the mail API.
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
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  if (s == NOERROR) s = add_text(msg, MAIL_FORM_ITEM_NUM, "Memo");
  if (s == NOERROR) s = add_text(msg, MAIL_FROM_ITEM_NUM, m.from);
  if (s == NOERROR) s = add_list(msg, MAIL_SENDTO_ITEM_NUM, m.to);
  if (s == NOERROR) s = add_list(msg, MAIL_COPYTO_ITEM_NUM, m.cc);
  if (s == NOERROR) s = add_list(msg, MAIL_BLINDCOPYTO_ITEM_NUM, m.bcc);
  if (s == NOERROR) s = add_text(msg, MAIL_SUBJECT_ITEM_NUM, m.subject);
  if (s == NOERROR)
    s = MailAddHeaderItem(msg, MAIL_COMPOSEDDATE_ITEM_NUM, reinterpret_cast<const char*>(&now), sizeof now);
  if (s == NOERROR)
    s = MailAddHeaderItem(msg, MAIL_POSTEDDATE_ITEM_NUM, reinterpret_cast<const char*>(&now), sizeof now);
  if (s == NOERROR && !m.principal.empty()) s = add_text(msg, MAIL_PRINCIPAL_ITEM_NUM, m.principal);
  if (s == NOERROR && !m.smtp_originator.empty()) {
    std::string t = lmbcs(m.smtp_originator);
    s = NSFItemSetText(msg, "SMTPOriginator", t.data(), static_cast<WORD>(t.size()));
  }
  if (s == NOERROR) {
    std::string b = lmbcs(m.body);
    s = NSFItemAppend(msg, 0, "Body", 4, TYPE_TEXT, b.data(), static_cast<DWORD>(b.size()));
  }
  if (s == NOERROR) {
    DHANDLE h = NULLHANDLE;
    WORD size = 0;
    s = make_list(m.recipients, &h, &size);
    if (s == NOERROR) {
      s = MailAddRecipientsItem(msg, h, size);
      if (s != NOERROR) OSMemFree(h);
    }
  }
  if (s == NOERROR) s = MailTransferMessageLocal(msg);
  if (s == NOERROR && id) NSFNoteGetInfo(msg, _NOTE_ID, id);
  MailCloseMessage(msg);
  MailCloseMessageFile(box);
  return s;
}

// Header fields of a message, unfolded; names compared without case.
std::string header(const std::string& head, const char* name) {
  std::istringstream in(head);
  std::string line, value;
  bool in_field = false;
  size_t nlen = strlen(name);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_field && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      value += " " + trim(line);
      continue;
    }
    if (in_field) return value;
    if (line.size() > nlen && strncasecmp(line.c_str(), name, nlen) == 0 && line[nlen] == ':') {
      in_field = true;
      value = trim(line.substr(nlen + 1));
    }
  }
  return in_field ? value : "";
}

std::string read_all(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void split_message(const std::string& data, std::string* head, std::string* body) {
  size_t p = data.find("\r\n\r\n");
  size_t skip = 4;
  size_t q = data.find("\n\n");
  if (q != std::string::npos && (p == std::string::npos || q < p)) {
    p = q;
    skip = 2;
  }
  if (p == std::string::npos) {
    *head = data;
    body->clear();
  } else {
    *head = data.substr(0, p);
    *body = data.substr(p + skip);
  }
}

}  // namespace

bool deposit_smtp_message(const std::string& from, const std::vector<std::string>& rcpts, const std::string& data,
                          std::string* error) {
  // Stored as one plain part: the header fields become items, the rest the body.
  std::string head, body;
  split_message(data, &head, &body);
  Memo m;
  m.from = header(head, "From");
  if (m.from.empty()) m.from = from;
  m.to = split_list(header(head, "To"));
  m.cc = split_list(header(head, "Cc"));
  m.subject = header(head, "Subject");
  m.body = body;
  m.recipients = rcpts;
  m.smtp_originator = from;
  NOTEID id = 0;
  STATUS s = deposit(m, &id);
  if (s != NOERROR) {
    char text[256] = {0};
    OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
    *error = text;
    return false;
  }
  return true;
}

}  // namespace domsim_srv

using namespace domsim_srv;

int domsim_mail(int argc, char** argv) {
  std::string dir = arg_data(argc, argv);
  Memo m;
  std::vector<std::string> attach;
  std::string eml;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--data" && value(&v)) continue;
    if (a == "--from" && value(&v)) {
      m.from = v;
    } else if (a == "--to" && value(&v)) {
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
    } else if (a.rfind("--data=", 0) == 0) {
      continue;
    } else {
      fprintf(stderr, "domsim mail: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!init_api(dir, "domsim mail")) return 2;
  if (!eml.empty()) {
    bool ok = false;
    std::string data = read_all(eml, &ok);
    if (!ok) {
      fprintf(stderr, "domsim mail: cannot read %s\n", eml.c_str());
      return 1;
    }
    std::string head, body;
    split_message(data, &head, &body);
    if (m.from.empty()) m.from = header(head, "From");
    if (m.to.empty()) m.to = split_list(header(head, "To"));
    if (m.cc.empty()) m.cc = split_list(header(head, "Cc"));
    if (m.subject.empty()) m.subject = header(head, "Subject");
    if (m.body.empty()) m.body = body;
  }
  if (m.from.empty() || (m.to.empty() && m.cc.empty() && m.bcc.empty())) {
    fprintf(stderr, "usage: domsim mail --data DIR --from A --to B[,C] [--cc ...] [--bcc ...] [--subject S] "
                    "[--body TEXT] [--attach FILE]... [--eml FILE]\n");
    return 2;
  }
  for (auto* l : {&m.to, &m.cc, &m.bcc})
    for (auto& x : *l) m.recipients.push_back(x);
  for (const auto& f : attach) {
    bool ok = false;
    read_all(f, &ok);
    if (!ok) {
      fprintf(stderr, "domsim mail: cannot read %s\n", f.c_str());
      return 1;
    }
  }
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
