// Helpers of the database and replication scan tests: configuration
// documents changed in place, memos with attachments, attachments read back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../../tests/encodings.h"
#include "../../tests/rt_util.h"

namespace dbt {

inline const std::string& eicar() {
  static const std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return s;
}

// Sets text items (a value with '\n' becomes a text list; an empty value
// deletes the item) of every document of kvconf.nsf with the form.
inline void configure(const std::string& form, const std::map<std::string, std::string>& items) {
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen("kvconf.nsf", &h));
  auto ids = rt::search("kvconf.nsf", "Form = \"" + form + "\"");
  ASSERT_FALSE(ids.empty()) << form;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteOpen(h, id, 0, &n));
    for (const auto& [key, v] : items) {
      // "Name#" is a number item.
      bool number = !key.empty() && key.back() == '#';
      std::string k = number ? key.substr(0, key.size() - 1) : key;
      NSFItemDelete(n, k.c_str(), static_cast<WORD>(k.size()));
      if (v.empty()) continue;
      if (number) {
        NUMBER x = std::stod(v);
        NSFItemSetNumber(n, k.c_str(), &x);
        continue;
      }
      std::vector<std::string> parts;
      size_t pos = 0;
      while (true) {
        size_t e = v.find('\n', pos);
        parts.push_back(rt::lmbcs(v.substr(pos, e == std::string::npos ? std::string::npos : e - pos)));
        if (e == std::string::npos) break;
        pos = e + 1;
      }
      if (parts.size() == 1) {
        NSFItemSetText(n, k.c_str(), parts[0].data(), static_cast<WORD>(parts[0].size()));
      } else {
        NSFItemCreateTextList(n, k.c_str(), parts[0].data(), static_cast<WORD>(parts[0].size()));
        for (size_t i = 1; i < parts.size(); ++i)
          NSFItemAppendTextList(n, k.c_str(), parts[i].data(), static_cast<WORD>(parts[i].size()), TRUE);
      }
    }
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, UPDATE_FORCE));
    NSFNoteClose(n);
  }
  NSFDbClose(h);
}

inline void createDb(const std::string& path) {
  STATUS s = NSFDbCreate(rt::lmbcs(path).c_str(), DBCLASS_NOTEFILE, FALSE);
  ASSERT_TRUE(s == NOERROR) << path << " " << s;
}

// A memo in the database with the given attachments (name -> content).
inline NOTEID deposit(const std::string& db, const std::string& tmp, const std::string& subject,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> paths;
  for (const auto& [name, content] : files) {
    std::filesystem::create_directories(tmp + "/att");
    std::string p = tmp + "/att/" + name;
    rt::writeFile(p, content);
    paths.push_back(p);
  }
  std::vector<const char*> cp;
  for (auto& p : paths) cp.push_back(p.c_str());
  const char* to[] = {"Alice Adams"};
  NOTESSIM_MEMO m{};
  m.From = "Bob Brown";
  m.SendTo = to;
  m.SendToCount = 1;
  m.Subject = subject.c_str();
  m.BodyText = "see the attachment";
  m.AttachPaths = cp.data();
  m.AttachCount = static_cast<WORD>(cp.size());
  DBHANDLE h = 0;
  NOTEID id = 0;
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return 0;
  NotesSimDepositMemo(h, &m, &id);
  NSFDbClose(h);
  return id;
}

// The attachments of a document: contents in item order.
inline std::vector<std::string> attachments(const std::string& db, NOTEID id, const std::string& tmp) {
  std::vector<std::string> out;
  DBHANDLE h = 0;
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(h, id, 0, &n) == NOERROR) {
    BLOCKID item, value;
    WORD type = 0;
    DWORD len = 0;
    STATUS s = NSFItemInfo(n, "$File", 5, &item, &type, &value, &len);
    int i = 0;
    while (s == NOERROR) {
      std::string p = tmp + "/out" + std::to_string(i++);
      std::string lp = rt::lmbcs(p);
      if (NSFNoteExtractFile(n, item, lp.c_str(), nullptr) == NOERROR) out.push_back(rt::readFile(p));
      else out.push_back("<not extracted>");
      s = NSFItemInfoNext(n, item, "$File", 5, &item, &type, &value, &len);
    }
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

// The $File names of a document, in item order.
inline std::vector<std::string> attachmentNames(const std::string& db, NOTEID id) {
  std::vector<std::string> out;
  DBHANDLE h = 0;
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(h, id, 0, &n) == NOERROR) {
    for (WORD i = 0;; ++i) {
      BLOCKID b;
      char name[256] = {0};
      DWORD size = 0;
      if (!MailGetMessageAttachmentInfo(n, i, &b, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
      out.push_back(name);
    }
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

// The Body text of every document of a database.
inline std::vector<std::string> bodies(const std::string& db) {
  std::vector<std::string> out;
  DBHANDLE h = 0;
  auto ids = rt::search(db, "@All");
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    std::vector<char> buf(30000, 0);
    WORD len = NSFItemConvertToText(n, "Body", buf.data(), static_cast<WORD>(buf.size()), '\n');
    out.emplace_back(buf.data(), len);
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

// Base64 in lines of 76 characters, as a mail carries an attachment.
inline std::string base64(const std::string& in) { return in.empty() ? "" : enc::base64(in) + "\r\n"; }

// An internet mail with a text body and one attached file, base64.
inline std::string mimeMail(const std::string& subject, const std::string& name, const std::string& content) {
  return "From: bob@kivo.test\r\nTo: alice@kivo.test\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(content) + "--b1--\r\n";
}

// A file uuencoded, as a block inside a mail's text.
inline std::string uuencode(const std::string& name, const std::string& data) {
  return "begin 644 " + name + "\r\n" + enc::uuLines(data);
}

// A file in BinHex 4.0, data fork only (no run-length runs in the test files).
inline std::string binhex(const std::string& name, const std::string& data) { return enc::binhex(name, data); }

// A mail forwarding another as a message/rfc822 part.
inline std::string forwardMail(const std::string& subject, const std::string& inner) {
  return "From: carol@kivo.test\r\nTo: alice@kivo.test\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"f" + subject + "\"\r\n\r\n"
         "--f" + subject + "\r\nContent-Type: text/plain\r\n\r\nsee the forwarded mail\r\n"
         "--f" + subject + "\r\nContent-Type: message/rfc822\r\n\r\n" + inner + "\r\n--f" + subject + "--\r\n";
}

// The mail stored in the database as the server stores internet mail:
// native MIME, large part bodies in $File objects.
inline NOTEID depositMime(const std::string& db, const std::string& eml) {
  DBHANDLE h = 0;
  NOTEID id = 0;
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return 0;
  const char* to[] = {"alice@kivo.test"};
  if (NotesSimImportMime(h, eml.data(), static_cast<DWORD>(eml.size()), "bob@kivo.test", to, 1, &id) != NOERROR) id = 0;
  NSFDbClose(h);
  return id;
}

// The version of a stored document: a save of its own makes a new one.
inline DWORD noteSequence(const std::string& db, NOTEID id) {
  DWORD seq = 0;
  DBHANDLE h = 0;
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return seq;
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(h, id, 0, &n) == NOERROR) {
    ORIGINATORID oid{};
    NSFNoteGetInfo(n, _NOTE_OID, &oid);
    seq = oid.Sequence;
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return seq;
}

// The MIME text of a native MIME document as the server gives it out.
inline std::string mimeText(const std::string& db, NOTEID id) {
  std::string out;
  DBHANDLE h = 0;
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(h, id, 0, &n) == NOERROR) {
    DHANDLE text = 0;
    DWORD len = 0;
    if (NotesSimExportMime(n, &text, &len) == NOERROR) {
      out.assign(OSLock(char, text), len);
      OSMemFree(text);
    } else {
      out = "<not exported>";
    }
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

inline int countEicar(const std::vector<std::string>& files) {
  int n = 0;
  for (auto& f : files)
    if (f.find("EICAR-STANDARD") != std::string::npos) ++n;
  return n;
}

// A number item of each matching document.
inline std::vector<double> numbers(const std::string& db, const std::string& formula, const char* item) {
  std::vector<double> out;
  DBHANDLE h = 0;
  auto ids = rt::search(db, formula);
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    NUMBER x = -1;
    NSFItemGetNumber(n, item, &x);
    out.push_back(x);
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

inline std::string consoleLog(const rt::Installed& d) { return rt::readFile(d.file("console.log")); }

// A message text of the installed message database, by number.
inline std::string msgText(int number) {
  std::ifstream in(rt::srcDir() + "/scan/tasks/kvinstall/defaults/kvmsg.txt");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#' && std::atoi(line.c_str()) == number) return line.substr(line.find('\t') + 1);
  return "";
}

}  // namespace dbt
