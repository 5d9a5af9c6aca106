// The recording send operations (see recording_sender.h).
#include "recording_sender.h"

#include <string.h>

#include <regex>

#include "entlogdoc.h"

namespace rec {

// The function-local static is built on first use, so a send that arrives during start-up still
// finds a constructed State.
State &state() {
  static State s;
  return s;
}

std::vector<Doc> sent() {
  // The returned vector is copied while the lock is held, so a test can walk it while other
  // threads keep sending.
  std::lock_guard<std::mutex> l(state().m);
  return state().sent;
}

std::vector<Doc> sentOf(const std::string &type) {
  std::vector<Doc> out;
  // The loop runs over the copy from sent(), which has already released the mutex; locking here as
  // well would deadlock, since std::mutex is not recursive.
  for (auto &d : sent())
    if (d.type == type) out.push_back(d);
  return out;
}

std::vector<Attempt> attempts() {
  std::lock_guard<std::mutex> l(state().m);
  return state().attempts;
}

void script(const std::vector<int> &answers) {
  std::lock_guard<std::mutex> l(state().m);
  state().answers.assign(answers.begin(), answers.end());
}

void clear() {
  std::lock_guard<std::mutex> l(state().m);
  state().sent.clear();
  state().attempts.clear();
  state().answers.clear();
}

namespace {
std::string unescape(std::string s) {
  static const std::pair<const char *, const char *> ents[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  // "&amp;" comes last in the table, so "&amp;lt;" ends as "&lt;" and not as "<". The search
  // resumes one past each replacement, so an ampersand just produced is not read again.
  for (auto &e : ents)
    for (size_t p = s.find(e.first); p != std::string::npos; p = s.find(e.first, p + 1))
      s.replace(p, strlen(e.first), e.second);
  return s;
}
}  // namespace

Doc parse(const std::string &xml) {
  Doc d;
  d.xml = xml;
  std::smatch m;
  if (std::regex_search(xml, m, std::regex("<MSG Type=\"([^\"]*)\""))) d.type = m[1];
  static const std::regex tag("<(/?)(Group|P)( Type=\"([^\"]*)\"| Name=\"([^\"]*)\" Value=\"([^\"]*)\")?");
  std::string group;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::smatch &t = *it;
    if (t[2] == "Group") {
      // A closing tag clears the prefix instead of restoring an outer one, so groups are taken as
      // flat.
      group = t[1] == "/" ? "" : t[4].str();
    } else if (t[1] != "/" && t[5].matched) {
      d.p[(group.empty() ? "" : group + ".") + t[5].str()] = unescape(t[6].str());
    }
  }
  return d;
}

}  // namespace rec

namespace {

int send(__plgl_handle *h) {
  if (!h) return -1;
  int size = EN_GetMessageSize(h);
  // At least one byte is allocated, which keeps &xml[0] usable when the size is zero or negative.
  std::string xml(size > 0 ? static_cast<size_t>(size) + 1 : 1, '\0');
  int n = EN_RetrieveMessage(h, &xml[0], static_cast<int>(xml.size()));
  xml.resize(n > 0 ? static_cast<size_t>(n) : 0);
  rec::Doc doc = rec::parse(xml);
  // Taking the answer and recording the attempt share one lock, so concurrent sends use up the
  // script in the order in which they are recorded.
  std::lock_guard<std::mutex> l(rec::state().m);
  rec::State &s = rec::state();
  int answer = 0;
  if (!s.answers.empty()) {
    answer = s.answers.front();
    s.answers.pop_front();
  }
  s.attempts.push_back({doc.type, doc.at("ELF_ErrorDescription"), std::chrono::steady_clock::now(), answer});
  // A refused send shows only in attempts: script({5, 0}) and two sends give two attempts and one
  // sent document.
  if (answer == 0) s.sent.push_back(doc);
  return answer;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))
EXPORT int EN_sendVirusLogWithHandle(__plgl_handle *h) { return send(h); }
EXPORT int EN_sendSecurityLogWithHandle(__plgl_handle *h) { return send(h); }
EXPORT int EN_sendEventLogWithHandle(__plgl_handle *h) { return send(h); }
EXPORT int EN_sendStatusLogWithHandle(__plgl_handle *h) { return send(h); }
EXPORT int EN_sendEventTrackingLogWithHandle(__plgl_handle *h) { return send(h); }
