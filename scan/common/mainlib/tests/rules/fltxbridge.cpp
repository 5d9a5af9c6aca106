// A content-filter bridge for the tests only: fills the eleven slots with
// small keyword and expression matching on the UTF-8 texts it is handed and
// writes every call to the file named by KIVO_FLTX_LOG, so that tests can
// see exactly what the task handed over. Never installed.
#include <fnmatch.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvfltxbridge.h"
#include "notesapi.h"

namespace {

// One rule of a policy. The kind decides which fields count: Spam uses none of the lists, Standard
// uses subject, body and attach, Content uses exprs with cases. exprs[k] and cases[k] belong
// together, so both must grow in step.
struct Filter {
  enum Kind { Spam, Standard, Content } kind = Standard;
  std::string name;
  // Read as options for Standard and as scope for Content, so the same bit value means different
  // things in the two kinds.
  uint32_t bits = 0;  // options or scope
  std::vector<std::string> subject, attach;
  std::string body;
  std::vector<std::string> exprs;
  std::vector<int> cases;
};

struct Policy {
  // Order matters: the position of a filter here is its index in the result array that scanfunc
  // fills.
  std::vector<Filter> filters;
};

// Set by a successful start and cleared by a stop; a failed start leaves it as it was. Only
// version reads it.
bool g_started = false;

// Keeps each log entry on one line and its fields separable: a text "a|b" is written as a\pb, so a
// bare bar in the log is a field boundary. The explicit length lets content with embedded zero
// bytes through.
std::string esc(const char* s, size_t n) {
  std::string o;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    switch (c) {
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      case '|': o += "\\p"; break;
      case 0: o += "\\0"; break;
      default: o += c;
    }
  }
  return o;
}
std::string esc(const char* s) { return s ? esc(s, std::strlen(s)) : "(null)"; }

// Expects fields that are already escaped. The file is opened for append and closed again on each
// call, so an entry is written out before the slot goes on with its work.
void record(const std::vector<std::string>& fields) {
  const char* path = std::getenv("KIVO_FLTX_LOG");
  if (!path) return;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  for (size_t i = 0; i < fields.size(); ++i) out << (i ? "|" : "") << fields[i];
  out << "\n";
}

// Yields at least one element and keeps empty ones: "a\t\tb" split at tabs gives "a", "" and "b".
// The separator must not be empty, or the loop would never advance.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t c = s.find(sep, from);
    out.push_back(s.substr(from, c == std::string::npos ? std::string::npos : c - from));
    if (c == std::string::npos) break;
    from = c + sep.size();
  }
  return out;
}

bool contains(const std::string& hay, const std::string& word, bool cs) {
  // An empty word would otherwise be found in every text, so a stray separator in a list would
  // turn into a hit.
  if (word.empty()) return false;
  if (cs) return hay.find(word) != std::string::npos;
  return strcasestr(hay.c_str(), word.c_str()) != nullptr;
}

// "a .OR. b .AND. c": alternatives of conjunctions; ".WILD. x" stands for x.
bool expression(const std::string& hay, const std::string& expr, bool cs) {
  // Splitting at .OR. first makes .AND. bind tighter. The separators include their blanks and must
  // be upper case.
  for (auto& alt : split(expr, " .OR. ")) {
    bool all = true;
    for (auto w : split(alt, " .AND. ")) {
      // Strips just the seven-character prefix; the rest is searched literally, with no wildcard
      // handling.
      if (w.rfind(".WILD. ", 0) == 0) w = w.substr(7);
      if (!contains(hay, w, cs)) all = false;
    }
    if (all) return true;
  }
  return false;
}

// A file that cannot be opened yields an empty string, not an error.
std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int generalfilter(void* p, uint32_t options, const char* name, const char* subject, const char* body,
                  const char* attach) {
  // Logged before the handle is checked, so refused calls show up too.
  record({"generalfilter", std::to_string(options), esc(name), esc(subject), esc(body), esc(attach)});
  auto* pol = static_cast<Policy*>(p);
  if (!pol) return -3;
  Filter f;
  f.name = name ? name : "";
  f.bits = options;
  // Three null texts select the spam check. Empty strings do not: they give a Standard filter that
  // matches nothing yet still takes an index.
  if (!subject && !body && !attach) {
    f.kind = Filter::Spam;
  } else {
    if (subject && *subject) f.subject = split(subject, "\t");
    if (body && *body) f.body = body;
    if (attach && *attach && (options & 0x0004)) f.attach = split(attach, "\t");
  }
  pol->filters.push_back(f);
  return 0;
}

int advcontentfilter(void* p, uint32_t scope, const char* name, int zero, int severity, int n, const char** exprs,
                     const int* cases, const FltxProximity* pf) {
  std::vector<std::string> rec{"advcontentfilter", std::to_string(scope), esc(name), std::to_string(zero),
                               std::to_string(severity), std::to_string(n)};
  for (int i = 0; i < n; ++i) rec.push_back(esc(exprs[i]) + "/" + std::to_string(cases[i]));
  rec.push_back(std::to_string(pf ? pf->proximity : -1) + "," + std::to_string(pf ? pf->frequency : -1));
  record(rec);
  auto* pol = static_cast<Policy*>(p);
  if (!pol) return -2;
  Filter f;
  f.kind = Filter::Content;
  f.name = name ? name : "";
  f.bits = scope;
  for (int i = 0; i < n; ++i) {
    f.exprs.push_back(exprs[i]);
    f.cases.push_back(cases[i]);
  }
  pol->filters.push_back(f);
  return 0;
}

// The caller holds the policy as an opaque handle until it passes it to freepol.
void* allocpol() {
  record({"allocpol"});
  return new Policy;
}

int kivoinitfiltrix(const char* engine, const char** spam, int count, const char* home, char* version, int vsize,
                    const char* charset) {
  // The same slot starts and stops: all five pointers null means stop, whatever count and vsize
  // hold.
  if (!engine && !spam && !home && !version && !charset) {
    record({"stop"});
    g_started = false;
    return 0;
  }
  std::vector<std::string> rec{"start", esc(engine), std::to_string(count)};
  for (int i = 0; i < count; ++i) rec.push_back(esc(spam[i]));
  rec.push_back(esc(home));
  rec.push_back(std::to_string(vsize));
  rec.push_back(esc(charset));
  const char* tbl = std::getenv("DMC_TBLPATH");
  rec.push_back(esc(tbl));
  record(rec);
  if (std::getenv("KIVO_FLTX_FAIL")) {
    // The failing start hands back the text "0x1f" in the version buffer.
    std::snprintf(version, static_cast<size_t>(vsize), "0x%x", 0x1f);
    return -1;
  }
  std::snprintf(version, static_cast<size_t>(vsize), "%s", "FLTX-TEST 1.0");
  g_started = true;
  return 1;
}

int relod_spamdb(const char** spam, int count) {
  std::vector<std::string> rec{"reload", std::to_string(count)};
  for (int i = 0; i < count; ++i) rec.push_back(esc(spam[i]));
  record(rec);
  return std::getenv("KIVO_FLTX_RELOAD_FAIL") ? -1 : 0;
}

int scanfunc(void* p, int isBody, uint32_t length, const char* data, const char* name, const MailHeaderFields* h,
             char* reason, int reasonSize, unsigned char* m) {
  std::string content;
  bool fromFile = false;
  // A nonzero length means data is the content itself; with length zero, data is a path, and the
  // file is read only if a name is given.
  if (length && data) {
    content.assign(data, length);
  } else if (data && name && *name) {
    content = readAll(data);
    fromFile = true;
  }
  record({"scan", std::to_string(isBody), std::to_string(length), length ? esc(content.data(), content.size())
                                                                         : esc(data),
          esc(name), esc(h ? h->from : nullptr), esc(h ? h->to : nullptr), esc(h ? h->cc : nullptr),
          esc(h ? h->subject : nullptr), esc(h ? h->charset : nullptr),
          fromFile ? esc(content.data(), content.size()) : ""});
  if (!m) return -8;
  auto* pol = static_cast<Policy*>(p);
  if (!pol) return -1;
  std::string subject = h && h->subject ? h->subject : "";
  // The cc field is logged but not searched. The line breaks keep a word from matching across two
  // fields.
  std::string headerAll = subject + "\n" + (h && h->from ? h->from : "") + "\n" + (h && h->to ? h->to : "");
  // A named part in memory that ends in .eml is a body; a file keeps its name.
  bool body = isBody ||
              (length && name && std::strlen(name) > 4 && strcasecmp(name + std::strlen(name) - 4, ".eml") == 0);
  bool any = false;
  std::string why;
  for (size_t i = 0; i < pol->filters.size(); ++i) {
    const Filter& f = pol->filters[i];
    bool hit = false;
    switch (f.kind) {
      case Filter::Spam:
        hit = contains(subject, "SPAMSPAM", true) || contains(content, "SPAMSPAM", true);
        break;
      case Filter::Standard:
        for (auto& w : f.subject) hit = hit || contains(subject, w, f.bits & 0x0400);
        if (body && !f.body.empty()) hit = hit || expression(content, f.body, f.bits & 0x0200);
        // Patterns are tested against the part's name, not its content, ignoring case: "*.EXE"
        // matches "a.exe".
        if (!body && name && *name)
          for (auto& w : f.attach) hit = hit || fnmatch(w.c_str(), name, FNM_CASEFOLD) == 0;
        break;
      case Filter::Content:
        for (size_t k = 0; k < f.exprs.size(); ++k) {
          bool cs = f.cases[k] != 0;
          // Any one of the five bits in 0x0079 searches subject, from and to together; the single
          // bits are not told apart.
          if ((f.bits & 0x0079) && expression(headerAll, f.exprs[k], cs)) hit = true;
          if (body && (f.bits & 0x0002) && expression(content, f.exprs[k], cs)) hit = true;
          if (!body && (f.bits & 0x0004) && name && *name && expression(content, f.exprs[k], cs)) hit = true;
        }
        break;
    }
    // Written for misses too, so m needs one element per filter but no clearing beforehand.
    m[i] = hit ? 1 : 0;
    if (hit) {
      any = true;
      why += (why.empty() ? "" : ",") + f.name;
    }
  }
  if (reason && reasonSize > 0) std::snprintf(reason, static_cast<size_t>(reasonSize), "%s", why.c_str());
  // A hit returns the number of filters, not of hits: one match among three gives 3, and m tells
  // which one.
  return any ? static_cast<int>(pol->filters.size()) : 0;
}

void freepol(void* p) {
  record({"freepol"});
  delete static_cast<Policy*>(p);
}

int version(int zero, const char*, char* buf, int size) {
  record({"version", std::to_string(zero)});
  // Before a start the call still returns 0; the zeroed buffer is what shows the difference.
  if (!g_started) {
    if (buf && size > 0) std::memset(buf, 0, static_cast<size_t>(size));
    return 0;
  }
  std::snprintf(buf, static_cast<size_t>(size), "%s", "FLTX-TEST 1.0");
  return 0;
}

void set_debug(const char* path) { record({"set_debug", esc(path)}); }
void clear_debug(const char* path) { record({"clear_debug", esc(path)}); }

int trans(const char* in, const char* charset, char* out, int limit) {
  size_t n = std::strlen(in);
  record({"trans", std::to_string(n), esc(charset)});
  // Any other charset returns 1 and leaves out untouched.
  if (!charset || std::strcmp(charset, "LMBCS-1") != 0) return 1;
  DWORD got = OSTranslate32(OS_TRANSLATE_LMBCS_TO_UTF8, in, static_cast<DWORD>(n), out, static_cast<DWORD>(limit));
  if (got > static_cast<DWORD>(limit)) got = static_cast<DWORD>(limit);
  // The terminator is added only if room is left: 5 bytes with a limit of 8 put it at out[5].
  if (static_cast<int>(got) < limit) out[got] = 0;
  return 0;
}

}  // namespace

// The one exported symbol, with C linkage so that it can be looked up by its plain name. The
// functions above have internal linkage and are reached through the caller's table.
extern "C" __attribute__((visibility("default"))) void MainEntryPoint(FltxBridgeTable* t) {
  t->generalfilter = generalfilter;
  t->advcontentfilter = advcontentfilter;
  t->allocpol = allocpol;
  t->kivoinitfiltrix = kivoinitfiltrix;
  t->relod_spamdb = relod_spamdb;
  t->filtrix_scanfunc = scanfunc;
  t->freepol = freepol;
  t->filtrix_version = version;
  t->set_debug = set_debug;
  t->clear_debug = clear_debug;
  t->transLMBCStoUTF8 = trans;
}
