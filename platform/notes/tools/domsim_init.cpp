// domsim init: a fresh data directory; domsim dump: the notes of a database as text.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "domsim.h"
#include "notesapi.h"

namespace {

// One row of the fixed cast of the directory. domsim_init turns each row into a Person document
// and a mail database, so the fields must stay non-null and in this order for the aggregate rows
// below.
struct Person {
  const char* full;
  const char* first;
  const char* last;
  const char* shortname;
  const char* mailfile;
};

// Row order matters: domsim_init takes the directory's manager and the admin group's member from
// kPeople[3]. A new row placed before the last one would hand those rights to somebody else.
const Person kPeople[] = {
    {"Alice Adams", "Alice", "Adams", "aadams", "mail/aadams.nsf"},
    {"Bob Brown", "Bob", "Brown", "bbrown", "mail/bbrown.nsf"},
    {"Carol Clark", "Carol", "Clark", "cclark", "mail/cclark.nsf"},
    {"Kivo Admin", "Kivo", "Admin", "kadmin", "mail/kadmin.nsf"},
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Items take LMBCS; the tool's arguments are native.
std::string lmb(const std::string& s) {
  // Three output bytes for each input byte, plus four, so even an empty string gets a buffer: 3
  // bytes of input give 13. The sizes pass through a WORD, so an input may hold at most 21843
  // bytes (3 * 21843 + 4 = 65533).
  std::vector<char> b(s.size() * 3 + 4);
  WORD n = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, s.data(), static_cast<WORD>(s.size()), b.data(),
                       static_cast<WORD>(b.size()));
  // The length comes from the call's result, not from a terminator, so the rest of the oversized
  // buffer is left out.
  return std::string(b.data(), n);
}

// Translates first and then hands over the LMBCS length, which can differ from v.size(). The item
// call's status is dropped; callers learn of trouble from NSFNoteUpdate where they check it.
void set_text(NOTEHANDLE n, const char* item, const std::string& v) {
  std::string l = lmb(v);
  NSFItemSetText(n, item, l.data(), static_cast<WORD>(l.size()));
}

void set_list(NOTEHANDLE n, const char* item, const std::vector<std::string>& v) {
  // Clears an earlier value so that the list starts from nothing. An empty vector therefore leaves
  // the note without the item.
  NSFItemDelete(n, item, static_cast<WORD>(std::strlen(item)));
  for (size_t i = 0; i < v.size(); ++i) {
    std::string l = lmb(v[i]);
    // The first value has to create the list before others can be appended. For FullName that
    // means one create and two appends; TRUE lets equal values stand side by side.
    if (i == 0) NSFItemCreateTextList(n, item, l.data(), static_cast<WORD>(l.size()));
    else NSFItemAppendTextList(n, item, l.data(), static_cast<WORD>(l.size()), TRUE);
  }
}

// Returns 1 whatever the status, so a caller can print the message and leave with the exit code in
// one statement. ERR() strips the flag bits from the status before the text is looked up.
int report(const char* what, STATUS s) {
  char t[256];
  OSLoadString(nullptr, ERR(s), t, sizeof t);
  std::fprintf(stderr, "domsim: %s: %s\n", what, t);
  return 1;
}

STATUS create_db(const std::string& path, const std::string& title, const std::string& manager) {
  // FALSE leaves the force flag off: a database already at this path makes the create fail instead
  // of being replaced, and with it the whole init run.
  STATUS s = NSFDbCreate(path.c_str(), DBCLASS_NOTEFILE, FALSE);
  if (s) return s;
  DBHANDLE db;
  if ((s = NSFDbOpen(path.c_str(), &db))) return s;
  NSFDbInfoSet(db, title.c_str());
  DHANDLE acl;
  ACLCreate(&acl);
  // Whoever is not named in the list gets nothing. The servers' group is granted by name here, and
  // domsim_init later writes the group document of that name with the new server as its member.
  ACLAddEntry(acl, "-Default-", ACL_LEVEL_NOACCESS, nullptr, 0);
  ACLAddEntry(acl, "LocalDomainServers", ACL_LEVEL_MANAGER, nullptr, ACL_SERVERGROUP);
  // An empty manager means no personal entry, as for mail.box, which then has only the servers'
  // group as manager.
  if (!manager.empty()) ACLAddEntry(acl, manager.c_str(), ACL_LEVEL_MANAGER, nullptr, ACL_PERSON);
  s = NSFDbStoreACL(db, acl, 0, 0);
  // The list's memory belongs to this function and is freed whether or not it was stored; s keeps
  // the store status for the caller.
  OSMemFree(acl);
  NSFDbClose(db);
  return s;
}

// Accepts "--name value" and "--name=value". The first form moves i onto the value, so the
// caller's loop goes on after it. A name that comes last without a value matches neither form and
// ends up as a bad argument.
bool has_opt(const std::string& a, const char* name, std::string* value, int& i, int argc, char** argv) {
  std::string n = name;
  if (a == n && i + 1 < argc) {
    *value = argv[++i];
    return true;
  }
  // Cuts at the "=" right after the name, so later ones survive: "--server=CN=a/O=b" yields
  // "CN=a/O=b".
  if (a.rfind(n + "=", 0) == 0) {
    *value = a.substr(n.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

// Works from the outside in: directory and API first, then notes.ini and the program directory,
// the ID file, the databases, and last the documents in names.nsf. Each stage uses names worked
// out before it, and a checked failure ends the run, leaving what was already written.
int domsim_init(int argc, char** argv) {
  std::string data, server = "CN=mail1/O=Kivo", domain = "KivoDomain", v;
  std::vector<std::string> sets;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (domsim_wants_help(argv[i])) return domsim_help("init");
    if (has_opt(a, "--data", &v, i, argc, argv)) data = v;
    else if (has_opt(a, "--server", &v, i, argc, argv)) server = v;
    else if (has_opt(a, "--domain", &v, i, argc, argv)) domain = v;
    else if (has_opt(a, "--set", &v, i, argc, argv)) sets.push_back(v);
    else return domsim_bad_argument("init", argv[i]);
  }
  if (data.empty()) return domsim_bad_argument("init", nullptr);
  ::mkdir(data.c_str(), 0755);
  if (STATUS s = NotesInitDataDirectory(data.c_str())) return report(data.c_str(), s);
  NotesInit();
  char canon[MAXUSERNAME], abbr[MAXUSERNAME];
  DNCanonicalize(0, nullptr, server.c_str(), canon, sizeof canon, nullptr);
  DNAbbreviate(0, nullptr, canon, abbr, sizeof abbr, nullptr);
  std::string org;
  // Takes what follows the first slash of the abbreviated name. "CN=mail1/O=Kivo" is abbreviated
  // to "mail1/Kivo", giving the org "Kivo" and the suffix "/O=Kivo". A flat name has no slash, so
  // both stay empty and people get plain "CN=" names.
  if (const char* slash = std::strchr(abbr, '/')) org = slash + 1;
  std::string orgsuffix = org.empty() ? "" : "/O=" + org;
  {
    std::string ini = std::string(data) + "/notes.ini";
    // Mode "w" starts the file afresh, so settings from an earlier run do not survive.
    FILE* f = std::fopen(ini.c_str(), "w");
    if (!f) return report(ini.c_str(), ERR_FILE_IO);
    std::fprintf(f, "[Notes]\nDirectory=%s\nServerName=%s\nDomain=%s\nMailServer=%s\nEXTMGR_ADDINS=\nServerTasks=Router\n",
                 data.c_str(), abbr, domain.c_str(), canon);
    // The keys a client session copies: the server's ID file, its port and
    // the date and time settings.
    std::fprintf(f, "ServerKeyFilename=server.id\nPorts=TCPIP\nTCPIP=TCP, 0, 15, 0\nDateOrder=MDY\nClockType=12_HOUR\n"
                    "DateSeparator=/\nTimeSeparator=:\nTimeZone=0\nDST=0\nDSTlaw=3,-1,1,10,-1,1\n");
    // The program directory with the router's resource file under res/C,
    // where programs that start beside the server look for it.
    std::string prog = std::string(data) + "/program";
    std::fprintf(f, "NotesProgram=%s\n", prog.c_str());
    std::fclose(f);
    // mkdir makes one level at a time, so the parents must come first in this list.
    for (const std::string& d : {prog, prog + "/res", prog + "/res/C"}) ::mkdir(d.c_str(), 0755);
    std::string res = prog + "/res/C/router.res";
    FILE* r = std::fopen(res.c_str(), "w");
    if (!r) return report(res.c_str(), ERR_FILE_IO);
    std::fputs("router resources\n", r);
    std::fclose(r);
  }
  if (STATUS s = NotesSimCreateIDFile("server.id", canon, nullptr)) return report("server.id", s);
  // Runs after the defaults are written, so that --set can replace them. The split is at the first
  // "=": "A=b=c" sets A to "b=c". An entry without "=" is skipped.
  for (const std::string& kv : sets) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    OSSetEnvironmentVariable(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
  }
  // With the default server this is "CN=Kivo Admin/O=Kivo", the same string the loop below builds
  // for that person's own document, so the access entry and the person match.
  std::string admin = std::string("CN=") + kPeople[3].full + orgsuffix;
  if (STATUS s = create_db("names.nsf", "Directory", admin)) return report("names.nsf", s);
  if (STATUS s = create_db("mail.box", "Mail Router Mailbox", "")) return report("mail.box", s);
  DBHANDLE names;
  if (STATUS s = NSFDbOpen("names.nsf", &names)) return report("names.nsf", s);
  NOTEHANDLE n;
  // The server document.
  NSFNoteCreate(names, &n);
  set_text(n, "Form", "Server");
  set_text(n, "Type", "Server");
  set_text(n, "ServerName", canon);
  set_text(n, "Domain", domain);
  set_text(n, "SMTPFullHostDomain", lower(org.empty() ? "kivo" : org) + ".test");
  set_text(n, "HTTP_Port", "80");
  if (STATUS s = NSFNoteUpdate(n, 0)) return report("server document", s);
  NSFNoteClose(n);
  // Built like SMTPFullHostDomain above, so the people's addresses end in the host domain the
  // server document declares: "kivo.test" by default.
  std::string maildomain = lower(org.empty() ? "kivo" : org) + ".test";
  for (const Person& p : kPeople) {
    std::string cn = std::string("CN=") + p.full + orgsuffix;
    NSFNoteCreate(names, &n);
    set_text(n, "Form", "Person");
    set_text(n, "Type", "Person");
    // Three ways to find one person, the full hierarchical name first: "CN=Alice Adams/O=Kivo",
    // "Alice Adams", "aadams".
    set_list(n, "FullName", {cn, p.full, p.shortname});
    set_text(n, "FirstName", p.first);
    set_text(n, "LastName", p.last);
    set_text(n, "ShortName", p.shortname);
    set_text(n, "InternetAddress", std::string(p.shortname) + "@" + maildomain);
    set_text(n, "MailSystem", "1");
    set_text(n, "MailDomain", domain);
    set_text(n, "MailServer", canon);
    set_text(n, "MailFile", p.mailfile);
    if (STATUS s = NSFNoteUpdate(n, 0)) return report("person document", s);
    NSFNoteClose(n);
    // The owner manages the mail file under the hierarchical name, the same value that heads
    // FullName.
    if (STATUS s = create_db(p.mailfile, std::string(p.full) + " mail", cn)) return report(p.mailfile, s);
  }
  // Groups.
  NSFNoteCreate(names, &n);
  set_text(n, "Form", "Group");
  set_text(n, "Type", "Group");
  set_text(n, "ListName", "LocalDomainServers");
  set_text(n, "GroupType", "0");
  set_list(n, "Members", {canon});
  NSFNoteUpdate(n, 0);
  NSFNoteClose(n);
  NSFNoteCreate(names, &n);
  set_text(n, "Form", "Group");
  set_text(n, "Type", "Group");
  set_text(n, "ListName", "LocalDomainAdmins");
  set_text(n, "GroupType", "0");
  set_list(n, "Members", {admin});
  NSFNoteUpdate(n, 0);
  NSFNoteClose(n);
  // The views the directory look-ups use.
  for (const char* view : {"($Users)|$Users", "($ServersLookup)|$ServersLookup", "Groups|$Groups"}) {
    NSFNoteCreate(names, &n);
    WORD cls = NOTE_CLASS_VIEW;
    // The class is passed by address and has to be set before the update, or the note would be
    // saved as an ordinary document.
    NSFNoteSetInfo(n, _NOTE_CLASS, &cls);
    set_text(n, "$TITLE", view);
    set_text(n, "$Flags", "");
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
  }
  NSFDbClose(names);
  std::printf("domsim: data directory %s ready for %s (%s)\n", data.c_str(), canon, domain.c_str());
  return 0;
}
