// The configuration image read from and written into an installed
// kvconf.nsf: the fresh installation against an image built by a separate
// script, the value kinds both ways, refused images, the filter lists with
// their references, round trips, overlapping writes, and a running scanner
// that takes a written setting.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../scan/tasks/tests/rt_util.h"
#include "entconfig.h"
#include "entinfo.h"
#include "notes_em.h"

namespace {

const char kServer[] = "CN=mail1/O=Kivo";

// Offsets inside the block.
constexpr size_t kTask1 = 1, kTask2 = 1 + 33260, kLists = EN_IMAGE_FIXED;
constexpr size_t kActionOnVirus = 12308, kFileTypeSet = 9, kScanEnable = 4, kDomainList = 8212,
                 kServerList = 10260, kMessagesAdmin = 15697, kSendTo = 16721, kDisclaimer = 24925,
                 kDisableAdmin = 21844, kActionOnNonClean = 12312;

using Image = std::string;

Image readImage() {
  void *block = nullptr;
  int length = -1;
  EXPECT_EQ(0, readKIVOConfig(&block, &length));
  Image out(static_cast<const char *>(block), static_cast<size_t>(length > 0 ? length : 0));
  free(block);
  return out;
}

int writeImage(Image image) { return writeKIVOConfig(&image[0], static_cast<int>(image.size())); }

int32_t at32(const Image &im, size_t off) {
  int32_t v;
  memcpy(&v, im.data() + off, 4);
  return v;
}
void put32(Image &im, size_t off, int32_t v) { memcpy(&im[off], &v, 4); }
void putText(Image &im, size_t off, const std::string &t) { memcpy(&im[off], t.c_str(), t.size() + 1); }
std::string textAt(const Image &im, size_t off, size_t len) { return std::string(im.data() + off, strnlen(im.data() + off, len)); }
std::string hex(const Image &im, size_t off, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(im[off + i]);
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string kvconf(const rt::Installed &dir) { return dir.file("kvconf.nsf"); }

struct Db {
  explicit Db(const std::string &path) { EXPECT_EQ(NOERROR, NSFDbOpen(path.c_str(), &h)); }
  ~Db() { NSFDbClose(h); }
  DBHANDLE h = 0;
};

// One value of an item in a test fixture.
struct Val {
  enum { TEXT, LIST, NUMBER, DEL } kind;
  std::vector<std::string> texts;
  double number;
};
Val text(const std::string &t) { return {Val::TEXT, {t}, 0}; }
Val list(const std::vector<std::string> &v) { return {Val::LIST, v, 0}; }
Val number(double n) { return {Val::NUMBER, {}, n}; }
Val del() { return {Val::DEL, {}, 0}; }
using Items = std::vector<std::pair<std::string, Val>>;

void apply(NOTEHANDLE n, const Items &items) {
  for (auto &kv : items) {
    const char *name = kv.first.c_str();
    NSFItemDelete(n, name, static_cast<WORD>(kv.first.size()));
    switch (kv.second.kind) {
      case Val::TEXT:
        NSFItemSetText(n, name, kv.second.texts[0].c_str(), static_cast<WORD>(kv.second.texts[0].size()));
        break;
      case Val::LIST:
        for (auto &t : kv.second.texts) NSFItemAppendTextList(n, name, t.c_str(), static_cast<WORD>(t.size()), TRUE);
        break;
      case Val::NUMBER:
        NSFItemSetNumber(n, name, &kv.second.number);
        break;
      case Val::DEL:
        break;
    }
  }
}

NOTEID addDoc(const std::string &db, const Items &items) {
  Db d(db);
  NOTEHANDLE n = 0;
  EXPECT_EQ(NOERROR, NSFNoteCreate(d.h, &n));
  apply(n, items);
  EXPECT_EQ(NOERROR, NSFNoteUpdate(n, 0));
  NOTEID id = 0;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  return id;
}

NOTEID onlyDoc(const std::string &db, const std::string &form) {
  auto ids = rt::search(db, "Form='" + form + "'");
  EXPECT_EQ(1u, ids.size()) << form;
  return ids.empty() ? 0 : ids[0];
}

void setItems(const std::string &db, const std::string &form, const Items &items) {
  Db d(db);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(d.h, onlyDoc(db, form), 0, &n));
  apply(n, items);
  ASSERT_EQ(NOERROR, NSFNoteUpdate(n, UPDATE_FORCE));
  NSFNoteClose(n);
}

void deleteForm(const std::string &db, const std::string &form) {
  Db d(db);
  for (NOTEID id : rt::search(db, "Form='" + form + "'")) NSFNoteDelete(d.h, id, UPDATE_FORCE);
}

// The values of an item of a note (none when missing).
struct Read {
  bool present = false;
  std::vector<std::string> values;
  std::string joined() const {
    std::string s;
    for (size_t i = 0; i < values.size(); i++) s += (i ? ";" : "") + values[i];
    return s;
  }
};

Read readItem(const std::string &db, NOTEID id, const char *item) {
  Read r;
  Db d(db);
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(d.h, id, 0, &n) != NOERROR) return r;
  r.present = NSFItemIsPresent(n, item, static_cast<WORD>(strlen(item)));
  WORD c = NSFItemGetTextListEntries(n, item);
  for (WORD i = 0; i < c; i++) {
    char buf[4096];
    WORD l = NSFItemGetTextListEntry(n, item, i, buf, sizeof buf);
    r.values.emplace_back(buf, l);
  }
  NSFNoteClose(n);
  return r;
}

Read formItem(const std::string &db, const std::string &form, const char *item) {
  return readItem(db, onlyDoc(db, form), item);
}

// The item names of a note in their order.
std::vector<std::string> itemOrder(const std::string &db, NOTEID id) {
  std::vector<std::string> names;
  Db d(db);
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(d.h, id, 0, &n) != NOERROR) return names;
  NSFItemScan(
      n,
      [](WORD, WORD, char *name, WORD len, void *, DWORD, void *p) -> STATUS {
        static_cast<std::vector<std::string> *>(p)->emplace_back(name, len);
        return NOERROR;
      },
      &names);
  NSFNoteClose(n);
  return names;
}

std::map<std::string, std::string> modifiedTimes(const std::string &db) {
  std::map<std::string, std::string> out;
  Db d(db);
  for (NOTEID id : rt::search(db, "@All")) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(d.h, id, 0, &n) != NOERROR) continue;
    TIMEDATE t;
    NSFNoteGetInfo(n, _NOTE_MODIFIED, &t);
    char form[64] = {0};
    NSFItemGetText(n, "Form", form, sizeof form);
    out[std::string(form) + "#" + std::to_string(id)] = std::string(reinterpret_cast<char *>(&t), sizeof t);
    NSFNoteClose(n);
  }
  return out;
}

class ConfigImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, dir.initRc());
    ASSERT_EQ(0, dir.installRc()) << dir.installOut();
    ProductInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.serverName, sizeof info.serverName, "%s", kServer);
    snprintf(info.dataDirectory, sizeof info.dataDirectory, "%s", dir.path().c_str());
    ProductInfoPublish(&info);
    db = kvconf(dir);
  }
  rt::Installed dir;
  std::string db;
};

TEST_F(ConfigImage, FreshInstallationMatchesTheScriptBuiltImage) {
  Image im = readImage();
  ASSERT_EQ(141151u, im.size());
  EXPECT_EQ(std::string(16, '\0'), im.substr(im.size() - 16));
  EXPECT_EQ(0x71, static_cast<unsigned char>(im[0]));
  EXPECT_EQ("00000001", hex(im, 1, 4));
  EXPECT_EQ("00000002", hex(im, 33261, 4));
  EXPECT_EQ("00000003", hex(im, 66521, 4));
  EXPECT_EQ("00000004", hex(im, 99781, 4));
  EXPECT_EQ("04000000", hex(im, 12309, 4));                       // "A"
  EXPECT_EQ("01000000", hex(im, kTask1 + kActionOnNonClean, 4));  // "Q"

  std::string golden = dir.file("../golden.bin");
  int rc = -1;
  std::string out = rt::capture({"/usr/bin/env", "python3", rt::srcDir() + "/agent/product/tools/golden_image.py",
                                 rt::srcDir() + "/scan/tasks/kvinstall/defaults", golden},
                                &rc);
  ASSERT_EQ(0, rc) << out;
  Image expected = rt::readFile(golden);
  ASSERT_EQ(expected.size(), im.size());
  for (size_t i = 0; i < im.size(); i++)
    ASSERT_EQ(expected[i], im[i]) << "first difference at offset " << i;

  // Written back unchanged, it is accepted whole.
  EXPECT_EQ(0, writeImage(im));
  EXPECT_EQ(im, readImage());
}

TEST_F(ConfigImage, ValueKindsAreRead) {
  struct Case {
    Items items;
    size_t offset;
    const char *bytes;
  } cases[] = {
      {{{"ActionOnVirus", text("Q")}}, kTask1 + kActionOnVirus, "01000000"},
      {{{"ActionOnVirus", text("X")}}, kTask1 + kActionOnVirus, "ffffffff"},
      {{{"ActionOnVirus", del()}}, kTask1 + kActionOnVirus, "ffffffff"},
      {{{"ActionOnVirus", text("Delete")}}, kTask1 + kActionOnVirus, "02000000"},
      {{{"FileTypeSet", text("ATT")}}, kTask1 + kFileTypeSet, "01000000"},
      {{{"FileTypeSet", text("all")}}, kTask1 + kFileTypeSet, "00000000"},
      {{{"FileTypeSet", text("some")}}, kTask1 + kFileTypeSet, "ffffffff"},
      {{{"ScanEnable", text("K")}}, kTask1 + kScanEnable, "01"},
      {{{"ScanEnable", text("N")}}, kTask1 + kScanEnable, "00"},
      {{{"KVSCANMEM", number(70000)}}, kTask1 + 5, "70110100"},
      {{{"MessagesAdmin", list({"one", "two"})}}, kTask1 + kMessagesAdmin, "6f6e657f74776f00"},
      // a text field without a separator takes the first value of a list
      {{{"RecipientSubject", list({"first", "second"})}}, kTask1 + 23894, "666972737400"},
      {{{"ReturnUserAdress", list({"a", "b"})}}, kTask1 + 15439, "612c6200"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.items[0].first + " " + c.bytes);
    setItems(db, "MailConfiguration", c.items);
    Image im = readImage();
    EXPECT_EQ(c.bytes, hex(im, c.offset, strlen(c.bytes) / 2));
  }
  // A text longer than its field is cut to n - 1 bytes.
  setItems(db, "MailConfiguration", {{"RecipientSubject", text(std::string(300, 'x'))}});
  Image im = readImage();
  EXPECT_EQ(std::string(255, 'x'), textAt(im, kTask1 + 23894, 256));
  // Fields of other tasks stay zero in each record.
  setItems(db, "ReplicationConfiguration", {{"Disclaimer", text("d")}, {"DisableNotificationAdminYN", text("Y")}});
  setItems(db, "MailConfiguration", {{"DisableNotificationAdminYN", text("Y")}});
  im = readImage();
  EXPECT_EQ(std::string(1024, '\0'), im.substr(kTask2 + kDisclaimer, 1024));
  EXPECT_EQ(1, im[kTask2 + kDisableAdmin]);
  EXPECT_EQ(0, im[kTask1 + kDisableAdmin]);
}

TEST_F(ConfigImage, ValueKindsAreWritten) {
  Image im = readImage();
  put32(im, kTask1 + kActionOnVirus, -1);
  put32(im, kTask1 + kFileTypeSet, 1);
  im[kTask1 + kScanEnable] = 1;
  putText(im, kTask1 + kMessagesAdmin, "line one\x7fline two");
  putText(im, kTask1 + kDomainList, "dom1");
  putText(im, kTask1 + kServerList, "");
  putText(im, kTask1 + kSendTo, "a@x,b@y");
  putText(im, kTask2 + kDisclaimer, "not for task 2");
  im[kTask1 + kDisableAdmin] = 1;
  // A text field without its NUL: n - 1 bytes of it.
  memset(&im[kTask1 + 23894], 'r', 256);
  ASSERT_EQ(0, writeImage(im));
  const NOTEID mail = onlyDoc(db, "MailConfiguration");
  struct Case {
    const char *item;
    bool present;
    std::vector<std::string> values;
  } cases[] = {
      {"ActionOnVirus", true, {""}},
      {"FileType", true, {"1"}},
      {"FileTypeSet", true, {"Att"}},
      {"ScanEnable", true, {"1"}},
      {"CloseKey", true, {"SELECT(RIDAVID)"}},
      {"MessagesAdmin", true, {"line one", "line two"}},
      {"TrustedServerList", true, {"dom1", ""}},
      {"SendTo", true, {"a@x", "b@y"}},
      {"MessagesUserGroup", true, {"a@x,b@y"}},
      {"RecipientSubject", true, {std::string(255, 'r')}},
      {"MessagesSender", true, {""}},  // an empty line-list field: one empty value
      {"DisableNotificationAdminYN", false, {}},
  };
  for (const Case &c : cases) {
    Read r = readItem(db, mail, c.item);
    EXPECT_EQ(c.present, r.present) << c.item;
    EXPECT_EQ(c.values, r.values) << c.item;
  }
  EXPECT_FALSE(formItem(db, "ReplicationConfiguration", "Disclaimer").present);
  EXPECT_FALSE(formItem(db, "ReplicationConfiguration", "TrustedServerList").present);
  EXPECT_TRUE(formItem(db, "ReplicationConfiguration", "MessagesUserGroup").present);
  auto order = itemOrder(db, mail);
  auto pos = [&](const char *n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(pos("CloseKey"), pos("TrustedServerList"));
  EXPECT_LT(pos("CloseKey"), pos("MessagesUserGroup"));

  // Scan flag off: "0" and FileType "2" whatever the file set says.
  im[kTask1 + kScanEnable] = 0;
  put32(im, kTask1 + kFileTypeSet, 0);
  ASSERT_EQ(0, writeImage(im));
  EXPECT_EQ(std::vector<std::string>{"0"}, formItem(db, "MailConfiguration", "ScanEnable").values);
  EXPECT_EQ(std::vector<std::string>{"2"}, formItem(db, "MailConfiguration", "FileType").values);
  EXPECT_EQ(std::vector<std::string>{"All"}, formItem(db, "MailConfiguration", "FileTypeSet").values);
}

TEST_F(ConfigImage, RefusedImagesChangeNothing) {
  NOTEID rule = addDoc(db, {{"Form", text("Filter")}, {"DocID", text("R1")}});
  Image good = readImage();
  auto before = modifiedTimes(db);
  usleep(20000);
  struct Case {
    const char *what;
    Image image;
    int result;
  };
  std::vector<Case> cases;
  Image v70 = good, v72 = good;
  v70[0] = 0x70;
  v72[0] = 0x72;
  cases.push_back({"version 0x70", v70, EN_ERR_IMAGE_VERSION});
  cases.push_back({"version 0x72", v72, EN_ERR_IMAGE_VERSION});
  cases.push_back({"cut inside the rule sets", good.substr(0, good.size() - 20), EN_ERR_IMAGE_MALFORMED});
  cases.push_back({"fixed part only", good.substr(0, EN_IMAGE_FIXED + 3), EN_ERR_IMAGE_MALFORMED});
  Image runs = good;
  put32(runs, good.size() - 4, 1);  // one expression behind the end
  cases.push_back({"count past the end", runs, EN_ERR_IMAGE_MALFORMED});
  Image huge = good;
  put32(huge, kLists + 4 + EN_RULESET_RECORD, INT32_MAX);  // times the record size overflows 32 bits
  cases.push_back({"count times size past 32 bits", huge, EN_ERR_IMAGE_MALFORMED});
  Image negative = good;
  put32(negative, kLists + 4 + EN_RULESET_RECORD, -1);
  cases.push_back({"negative count", negative, EN_ERR_IMAGE_MALFORMED});
  cases.push_back({"empty", Image(), EN_ERR_IMAGE_MALFORMED});
  for (Case &c : cases) {
    EXPECT_EQ(c.result, writeKIVOConfig(c.image.empty() ? nullptr : &c.image[0], static_cast<int>(c.image.size())))
        << c.what;
  }
  EXPECT_EQ(before, modifiedTimes(db));
  EXPECT_TRUE(readItem(db, rule, "DocID").present);
  EXPECT_EQ(EN_ERR_IMAGE_MALFORMED, writeKIVOConfig(&good[0], -5));
}

TEST_F(ConfigImage, MissingFormsEndOrSkipTheirPass) {
  addDoc(db, {{"Form", text("Filter")}, {"DocID", text("R1")}});
  Image im = readImage();
  im[kTask1 + kScanEnable] = 0;  // every write of task 1 shows in ScanEnable "0"
  deleteForm(db, "SBSOnDemand");
  auto before = modifiedTimes(db);
  usleep(20000);
  EXPECT_EQ(0x70010002, writeImage(im));
  auto after = modifiedTimes(db);
  std::set<std::string> changed;
  for (auto &kv : after)
    if (before[kv.first] != kv.second) changed.insert(kv.first.substr(0, kv.first.find('#')));
  EXPECT_EQ((std::set<std::string>{"MailConfiguration", "ReplicationConfiguration", "OnDemand",
                                   "PrescheduledConfiguration", "SBSMailConfiguration",
                                   "SBSReplicationConfiguration"}),
            changed);
  EXPECT_EQ(1u, rt::search(db, "Form='Filter'").size());

  // Without the mail task's form, the other scan forms wait for the next
  // write, the script-bomb forms do not; the settings of four scan tasks
  // were not all written, so the write is not done.
  addDoc(db, {{"Form", text("SBSOnDemand")}});
  deleteForm(db, "MailConfiguration");
  before = modifiedTimes(db);
  usleep(20000);
  EXPECT_EQ(0x70010002, writeImage(im));
  after = modifiedTimes(db);
  changed.clear();
  for (auto &kv : after)
    if (before[kv.first] != kv.second) changed.insert(kv.first.substr(0, kv.first.find('#')));
  EXPECT_EQ(0u, changed.count("ReplicationConfiguration"));
  EXPECT_EQ(0u, changed.count("OnDemand"));
  EXPECT_EQ(1u, changed.count("SBSOnDemand"));
  EXPECT_EQ(1u, changed.count("PatternUpdate"));
  EXPECT_EQ(1u, changed.count("RichTextNotification"));
  EXPECT_EQ(1u, rt::search(db, "Form='Filter'").size());  // re-created from the image
}

// A document that is there but cannot be read leaves its part of the image
// zero: such an image is no copy of the configuration (written back, it
// would zero the settings and drop the filter documents it lacks), so none
// is handed out.
TEST_F(ConfigImage, AnImageWithADocumentNotReadIsNotHandedOut) {
  addDoc(db, {{"Form", text("Filter")}, {"DocID", text("R1")}});
  const char *forms[] = {"MailConfiguration", "SBSOnDemand", "PatternUpdate", "RichTextNotification", "Filter"};
  for (const char *form : forms) {
    const std::string fault = "open:1:0x0226:" + std::to_string(onlyDoc(db, form));
    setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);
    void *block = reinterpret_cast<void *>(1);
    int length = -1;
    const int r = readKIVOConfig(&block, &length);
    unsetenv("NOTESSIM_FAIL_NOTE");
    EXPECT_EQ(static_cast<int>(EN_NOTES_FAILURE + 0x0226), r) << form;
    EXPECT_EQ(nullptr, block) << form;
    EXPECT_EQ(0, length) << form;
    free(block == reinterpret_cast<void *>(1) ? nullptr : block);
  }
  // Unhindered, the same database reads whole.
  EXPECT_EQ(static_cast<size_t>(EN_IMAGE_EMPTY + EN_RULESET_RECORD), readImage().size());
}

// A scan settings document that cannot be opened or saved ends its pass as a
// missing one does, but the write does not count as done.
TEST_F(ConfigImage, AScanFormNotSavedFailsTheWrite) {
  Image im = readImage();
  im[kTask1 + kScanEnable] = 0;
  struct Case {
    const char *form;
    const char *op;
  };
  const Case cases[] = {
      {"MailConfiguration", "update"},
      {"OnDemand", "update"},
      {"ReplicationConfiguration", "open"},
  };
  for (const Case &c : cases) {
    setItems(db, "MailConfiguration", {{"ScanEnable", text("1")}});
    auto before = modifiedTimes(db);
    usleep(20000);
    const std::string fault = std::string(c.op) + ":1:0x0226:" + std::to_string(onlyDoc(db, c.form));
    setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);
    const int r = writeImage(im);
    unsetenv("NOTESSIM_FAIL_NOTE");
    EXPECT_EQ(static_cast<int>(EN_NOTES_FAILURE + 0x0226), r) << c.op << " " << c.form;
    auto after = modifiedTimes(db);
    std::set<std::string> changed;
    for (auto &kv : after)
      if (before[kv.first] != kv.second) changed.insert(kv.first.substr(0, kv.first.find('#')));
    // The rest of the write still ran.
    EXPECT_EQ(1u, changed.count("SBSPrescheduledConfiguration")) << c.form;
    EXPECT_EQ(1u, changed.count("RichTextNotification")) << c.form;
    EXPECT_EQ(strcmp(c.form, "MailConfiguration") == 0 ? "1" : "0", formItem(db, "MailConfiguration", "ScanEnable").joined())
        << c.form;
  }
}

// The lists of an image as records by list.
struct Lists {
  std::vector<Image> rules, advanced, general, expressions;
};
Lists listsOf(const Image &im) {
  Lists l;
  size_t at = kLists;
  const size_t sizes[4] = {EN_RULESET_RECORD, EN_ADVFILTER_RECORD, EN_GENFILTER_RECORD, EN_EXPRESSION_RECORD};
  std::vector<Image> *out[4] = {&l.rules, &l.advanced, &l.general, &l.expressions};
  for (int i = 0; i < 4; i++) {
    int32_t n = at32(im, at);
    at += 4;
    for (int32_t k = 0; k < n; k++, at += sizes[i]) out[i]->push_back(im.substr(at, sizes[i]));
  }
  EXPECT_EQ(im.size(), at);
  return l;
}

TEST_F(ConfigImage, FilterListsAreReadNewestFirstWithoutPolicyRules) {
  NOTEID a = addDoc(db, {{"Form", text("Filter")}, {"DocID", text("OLDER")}, {"Priority", number(2.5)}});
  NOTEID b = addDoc(db, {{"Form", text("Filter")}, {"DocID", text("NEWER")}, {"SendTime", del()}});
  NOTEID opp = addDoc(db, {{"Form", text("Filter")}, {"DocID", text("POLICY")}, {"OPP", text("1")}});
  ASSERT_LT(a, b);
  Image im = readImage();
  Lists l = listsOf(im);
  ASSERT_EQ(2u, l.rules.size());
  EXPECT_EQ("NEWER", textAt(l.rules[0], 0, 36));
  EXPECT_EQ("OLDER", textAt(l.rules[1], 0, 36));
  double p;
  memcpy(&p, l.rules[1].data() + 37, 8);
  EXPECT_EQ(2.5, p);
  EXPECT_EQ(141151u + 2 * EN_RULESET_RECORD, im.size());

  // Four empty lists delete all but the policy's documents, also when there
  // is nothing left to delete.
  Image empty = im.substr(0, kLists) + std::string(16, '\0');
  EXPECT_EQ(0, writeImage(empty));
  EXPECT_EQ(std::vector<NOTEID>{opp}, rt::search(db, "Form='Filter'"));
  EXPECT_EQ(0, writeImage(empty));
  EXPECT_EQ(std::vector<NOTEID>{opp}, rt::search(db, "Form='Filter'"));
}

// An image whose lists hold the given records.
Image withLists(Image fixed, const Lists &l) {
  fixed.resize(kLists);
  for (const std::vector<Image> *v : {&l.rules, &l.advanced, &l.general, &l.expressions}) {
    Image count(4, '\0');
    put32(count, 0, static_cast<int32_t>(v->size()));
    fixed += count;
    for (const Image &r : *v) fixed += r;
  }
  return fixed;
}

Image record(size_t size, const std::string &docId, const std::vector<std::pair<size_t, std::string>> &texts = {}) {
  Image r(size, '\0');
  putText(r, 0, docId);
  for (auto &t : texts) putText(r, t.first, t.second);
  return r;
}

// Document of a form with the given new identifier.
NOTEID byDocId(const std::string &db, const std::string &form, const std::string &id) {
  for (NOTEID n : rt::search(db, "Form='" + form + "'"))
    if (readItem(db, n, "DocID").joined() == id) return n;
  return 0;
}

TEST_F(ConfigImage, FilterDocumentsAreRecreatedWithTheirReferencesRewritten) {
  constexpr size_t kRefContent = 2258, kAdvRefFilter = 1720, kAdvRefExpression = 9912, kGenRefFilter = 3377,
                   kExprRefContent = 550, kFilterRule = 1069, kSendTime = 1077, kContentSelect = 1233;
  Lists l;
  Image rs = record(EN_RULESET_RECORD, "RS", {{kRefContent, ";;ADV;;GEN;"}, {kContentSelect, "x;y"}});
  put32(rs, kFilterRule, (1 << 3) | (1 << 8));
  l.rules.push_back(rs);
  l.rules.push_back(record(EN_RULESET_RECORD, "LONELY", {{kRefContent, "NOWHERE;ALSO"}}));
  TIMEDATE t = {{1234, 2460000}};
  memcpy(&l.rules.back()[kSendTime], &t, 8);
  l.advanced.push_back(record(EN_ADVFILTER_RECORD, "ADV", {{kAdvRefFilter, "RS"}, {kAdvRefExpression, "EXP;GONE"}}));
  l.general.push_back(record(EN_GENFILTER_RECORD, "GEN", {{kGenRefFilter, "RS;LONELY"}}));
  l.expressions.push_back(record(EN_EXPRESSION_RECORD, "EXP", {{kExprRefContent, "ADV"}}));
  NOTEID opp = addDoc(db, {{"Form", text("Expression")}, {"DocID", text("P")}, {"OPP", text("1")}});
  addDoc(db, {{"Form", text("GenContentFilter")}, {"DocID", text("OLD")}});

  ASSERT_EQ(0, writeImage(withLists(readImage(), l)));
  EXPECT_EQ(2u, rt::search(db, "Form='Filter'").size());
  EXPECT_EQ(1u, rt::search(db, "Form='AdvContentFilter'").size());
  EXPECT_EQ(1u, rt::search(db, "Form='GenContentFilter'").size());
  EXPECT_EQ(2u, rt::search(db, "Form='Expression'").size());
  EXPECT_TRUE(readItem(db, opp, "OPP").present);

  NOTEID adv = rt::search(db, "Form='AdvContentFilter'")[0];
  NOTEID gen = rt::search(db, "Form='GenContentFilter'")[0];
  const std::string advId = readItem(db, adv, "DocID").joined(), genId = readItem(db, gen, "DocID").joined();
  const std::string rsId = readItem(db, adv, "RefFilter").joined();
  NOTEID rsNote = byDocId(db, "Filter", rsId);
  ASSERT_NE(0u, rsNote) << rsId;
  EXPECT_EQ(32u, rsId.size());
  EXPECT_EQ(advId + ";" + genId, readItem(db, rsNote, "RefContent").joined());
  NOTEID exp = byDocId(db, "Expression", readItem(db, adv, "RefExpression").joined());
  ASSERT_NE(0u, exp);
  EXPECT_EQ(std::vector<std::string>{advId}, readItem(db, exp, "RefContent").values);
  auto lonely = readItem(db, gen, "RefFilter").values;
  ASSERT_EQ(2u, lonely.size());
  EXPECT_EQ(rsId, lonely[0]);
  NOTEID lonelyNote = byDocId(db, "Filter", lonely[1]);
  ASSERT_NE(0u, lonelyNote);
  EXPECT_EQ(std::vector<std::string>{""}, readItem(db, lonelyNote, "RefContent").values);

  EXPECT_EQ((std::vector<std::string>{"3", "8"}), readItem(db, rsNote, "FilterRule").values);
  EXPECT_EQ(std::vector<std::string>{"3"}, readItem(db, rsNote, "EncryptRule").values);
  EXPECT_EQ(std::vector<std::string>{"8"}, readItem(db, rsNote, "Select5").values);
  EXPECT_FALSE(readItem(db, lonelyNote, "Select5").present);
  EXPECT_FALSE(readItem(db, rsNote, "SendTime").present);
  EXPECT_TRUE(readItem(db, lonelyNote, "SendTime").present);
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), readItem(db, rsNote, "ContentFilterSelect").values);
}

// Refuses the save of every rule-set document while it is registered.
STATUS refuseRuleSets(EMRECORD *r) {
  if (r->NotificationType != EM_BEFORE) return ERR_EM_CONTINUE;
  EMARGS args = *r->Ap;
  NOTEHANDLE n = VARARG_GET(&args, NOTEHANDLE);
  char form[32] = {0};
  NSFItemGetText(n, "Form", form, sizeof form);
  return strcmp(form, "Filter") == 0 ? 0x0226 : ERR_EM_CONTINUE;
}

// A filter document that cannot be created or saved is lost: the write does
// not count as done, though the others are still written.
TEST_F(ConfigImage, AFilterDocumentNotSavedFailsTheWrite) {
  Lists l;
  l.rules.push_back(record(EN_RULESET_RECORD, "RS"));
  l.expressions.push_back(record(EN_EXPRESSION_RECORD, "EXP"));
  Image im = withLists(readImage(), l);
  // The rule set's document is the first one created.
  const bool refusedSave[] = {true, false};
  for (bool save : refusedSave) {
    SCOPED_TRACE(save ? "save refused" : "creation refused");
    HEMREGISTRATION reg = 0;
    if (save) {
      ASSERT_EQ(NOERROR, EMRegister(EM_NSFNOTEUPDATE, EM_REG_BEFORE, refuseRuleSets, 0, &reg));
    } else {
      setenv("NOTESSIM_FAIL_NOTE", "create:1:0x0226:0:kvconf.nsf", 1);
    }
    const int r = writeImage(im);
    if (save)
      EMDeregister(reg);
    else
      unsetenv("NOTESSIM_FAIL_NOTE");
    EXPECT_EQ(static_cast<int>(EN_NOTES_FAILURE + 0x0226), r);
    EXPECT_EQ(0u, rt::search(db, "Form='Filter'").size());
    EXPECT_EQ(1u, rt::search(db, "Form='Expression'").size());
    EXPECT_EQ(0, writeImage(im));
    EXPECT_EQ(1u, rt::search(db, "Form='Filter'").size());
    EXPECT_EQ(1u, rt::search(db, "Form='Expression'").size());
  }
}

TEST_F(ConfigImage, ReferencesAreNeverCut) {
  // More references than a 4,096-byte list of new identifiers holds.
  Lists l;
  std::string refs;
  for (int i = 0; i < 200; i++) {
    std::string id = std::to_string(i);
    l.expressions.push_back(record(EN_EXPRESSION_RECORD, id));
    refs += (i ? ";" : "") + id;
  }
  ASSERT_LT(refs.size(), 4096u);
  l.advanced.push_back(record(EN_ADVFILTER_RECORD, "ADV", {{9912, refs}}));
  ASSERT_EQ(0, writeImage(withLists(readImage(), l)));
  NOTEID adv = rt::search(db, "Form='AdvContentFilter'")[0];
  auto values = readItem(db, adv, "RefExpression").values;
  EXPECT_EQ(200u, values.size());
  std::set<std::string> distinct(values.begin(), values.end());
  EXPECT_EQ(200u, distinct.size());
  // A reference field without its NUL ends inside its field: the last
  // identifier is cut to n - 1 bytes and never runs into the next field.
  Lists m;
  Image full = record(EN_ADVFILTER_RECORD, "ADV2");
  memset(&full[9912], ';', 4096);
  memcpy(&full[9912 + 4092], "ZZZZ", 4);
  memcpy(&full[14008], "EXP", 3);
  m.advanced.push_back(full);
  m.expressions.push_back(record(EN_EXPRESSION_RECORD, "ZZZ"));
  m.expressions.push_back(record(EN_EXPRESSION_RECORD, "ZZZZEXP"));
  ASSERT_EQ(0, writeImage(withLists(readImage(), m)));
  adv = rt::search(db, "Form='AdvContentFilter'")[0];
  auto refs2 = readItem(db, adv, "RefExpression").values;
  ASSERT_EQ(1u, refs2.size());
  NOTEID target = byDocId(db, "Expression", refs2[0]);
  ASSERT_NE(0u, target);
  // The new document of "ZZZ" is the one created first of the two.
  auto exprs = rt::search(db, "Form='Expression'");
  ASSERT_EQ(2u, exprs.size());
  EXPECT_EQ(*std::min_element(exprs.begin(), exprs.end()), target);
}

TEST(ConfigImageIds, TextFormOfUniversalIds) {
  UNIVERSALNOTEID u;
  u.File.Innards[0] = 1;
  u.File.Innards[1] = 2;
  u.Note.Innards[0] = 3;
  u.Note.Innards[1] = 4;
  char text[33];
  convertUNIDToString(&u, text);
  EXPECT_STREQ("00000002000000010000000400000003", text);
  UNIVERSALNOTEID back;
  memset(&back, 0xEE, sizeof back);
  convertStringToUNID(text, &back);
  EXPECT_EQ(0, memcmp(&u, &back, sizeof u));
  u.File.Innards[1] = 0xABCDEF01;
  convertUNIDToString(&u, text);
  EXPECT_STREQ("ABCDEF01000000010000000400000003", text);

  char s[] = ";;A;;B;";
  char *pos = nullptr;
  std::vector<std::string> tokens;
  for (char *t = strtokEx(s, ";", &pos); t; t = strtokEx(nullptr, ";", &pos)) tokens.emplace_back(t);
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), tokens);
}

// The records of an image keyed by their identifiers, with every
// identifier in them renamed by the map.
std::map<std::string, Image> keyed(const std::vector<Image> &records, const std::map<std::string, std::string> &rename,
                                   const std::vector<size_t> &refFields) {
  std::map<std::string, Image> out;
  for (Image r : records) {
    auto name = [&](const std::string &id) {
      auto it = rename.find(id);
      return it == rename.end() ? id : it->second;
    };
    std::string id = name(textAt(r, 0, 36));
    memset(&r[0], 0, 36);
    putText(r, 0, id);
    for (size_t f : refFields) {
      std::string refs = textAt(r, f, 4096), joined;
      size_t start = 0;
      while (start <= refs.size()) {
        size_t e = refs.find(';', start);
        if (e == std::string::npos) e = refs.size();
        if (e > start) joined += (joined.empty() ? "" : ";") + name(refs.substr(start, e - start));
        start = e + 1;
      }
      memset(&r[f], 0, 4096);
      putText(r, f, joined);
    }
    out[id] = r;
  }
  return out;
}

TEST_F(ConfigImage, ReadWriteReadKeepsEverythingButTheIdentifiers) {
  addDoc(db, {{"Form", text("Filter")}, {"DocID", text("R1")}, {"ActiveRule", text("Y")},
              {"Priority", number(3)}, {"RefContent", list({"A1", "G1"})}, {"FilterRule", list({"0", "5"})},
              {"Multiplier", text("K")}, {"RealTypeHelp1", text("0")}, {"Description", list({"l1", "l2"})}});
  addDoc(db, {{"Form", text("Filter")}, {"DocID", text("R2")}, {"RefContent", list({"G1"})}});
  addDoc(db, {{"Form", text("AdvContentFilter")}, {"DocID", text("A1")}, {"RefFilter", list({"R1"})},
              {"RefExpression", list({"E1"})}, {"Index", number(7)}, {"ContentFilterName", text("adv")}});
  addDoc(db, {{"Form", text("GenContentFilter")}, {"DocID", text("G1")}, {"RefFilter", list({"R1", "R2"})},
              {"SubjectLine", text("hello")}, {"MailBodySelect", text("2")}});
  addDoc(db, {{"Form", text("Expression")}, {"DocID", text("E1")}, {"Expression", text("free money")},
              {"CaseSensitive", text("Y")}, {"RefContent", list({"A1"})}});
  setItems(db, "MailConfiguration", {{"ActionOnVirus", text("D")}, {"DomainList", list({"d1", "d2"})}});
  setItems(db, "PatternUpdate", {{"Components", list({"1", "3"})}, {"ProxyPort", text("8080")}});
  setItems(db, "RichTextNotification", {{"Body", list({"b1", "b2"})}});

  Image first = readImage();
  ASSERT_EQ(0, writeImage(first));
  Image second = readImage();
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(first.substr(0, kLists), second.substr(0, kLists));

  // Old to new identifiers, through the new documents' own items.
  std::map<std::string, std::string> rename;
  auto learn = [&](const std::string &form, const char *key, const std::map<std::string, std::string> &oldByKey) {
    for (NOTEID n : rt::search(db, "Form='" + form + "'")) {
      std::string k = readItem(db, n, key).joined();
      ASSERT_TRUE(oldByKey.count(k)) << form << " " << k;
      rename[oldByKey.at(k)] = readItem(db, n, "DocID").joined();
    }
  };
  setItems(db, "MailConfiguration", {});
  learn("Filter", "Description", {{"l1;l2", "R1"}, {"", "R2"}});
  learn("AdvContentFilter", "ContentFilterName", {{"adv", "A1"}});
  learn("GenContentFilter", "SubjectLine", {{"hello", "G1"}});
  learn("Expression", "Expression", {{"free money", "E1"}});
  ASSERT_EQ(5u, rename.size());
  std::set<std::string> fresh;
  for (auto &kv : rename) fresh.insert(kv.second);
  EXPECT_EQ(5u, fresh.size());

  Lists a = listsOf(first), b = listsOf(second);
  EXPECT_EQ(keyed(a.rules, rename, {2258}), keyed(b.rules, {}, {2258}));
  EXPECT_EQ(keyed(a.advanced, rename, {1720, 9912}), keyed(b.advanced, {}, {1720, 9912}));
  EXPECT_EQ(keyed(a.general, rename, {3377}), keyed(b.general, {}, {3377}));
  EXPECT_EQ(keyed(a.expressions, rename, {550}), keyed(b.expressions, {}, {550}));
}

TEST_F(ConfigImage, OverlappingWritesEndAsOneOfTheImages) {
  Image base = readImage();
  Lists la, lb;
  Image a = base, b = base;
  put32(a, kTask1 + kActionOnVirus, 1);
  put32(a, kTask2 + kActionOnVirus, 1);
  put32(b, kTask1 + kActionOnVirus, 2);
  put32(b, kTask2 + kActionOnVirus, 2);
  for (int i = 0; i < 30; i++) la.rules.push_back(record(EN_RULESET_RECORD, "A" + std::to_string(i)));
  for (int i = 0; i < 20; i++) lb.expressions.push_back(record(EN_EXPRESSION_RECORD, "B" + std::to_string(i)));
  a = withLists(a, la);
  b = withLists(b, lb);
  for (int round = 0; round < 3; round++) {
    int ra = -1, rb = -1;
    std::thread ta([&] { ra = writeImage(a); });
    std::thread tb([&] { rb = writeImage(b); });
    ta.join();
    tb.join();
    EXPECT_EQ(0, ra);
    EXPECT_EQ(0, rb);
    Image now = readImage();
    const bool isA = now.size() == a.size() && now.substr(0, kLists) == a.substr(0, kLists);
    const bool isB = now.size() == b.size() && now.substr(0, kLists) == b.substr(0, kLists);
    EXPECT_TRUE(isA || isB) << "round " << round;
    Lists got = listsOf(now);
    EXPECT_EQ(isA ? 30u : 0u, got.rules.size());
    EXPECT_EQ(isA ? 0u : 20u, got.expressions.size());
  }
}

std::string eicar() { return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"; }

TEST_F(ConfigImage, TheRunningScannerTakesAWrittenImage) {
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.loadScanner()) << server.console();
  Image im = readImage();
  put32(im, kTask1 + kActionOnVirus, 2);     // "D"
  put32(im, kTask1 + kActionOnNonClean, 2);  // what cannot be cleaned too
  ASSERT_EQ(0, writeImage(im));
  EXPECT_EQ(std::vector<std::string>{"D"}, formItem(db, "MailConfiguration", "ActionOnVirus").values);
  ASSERT_EQ(0, putConfigUpdateMsg());
  // The task looks at its update queue every ten seconds.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  std::string payload = dir.file("../payload.com");
  rt::writeFile(payload, eicar());
  rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
               "--subject", "image", "--body", "see attachment", "--attach", payload});
  std::string vlog = dir.file("kvvlog.nsf");
  ASSERT_TRUE(rt::waitFor([&] { return !rt::texts(vlog, "Form='Events'", "I_Actual_Action").empty(); }, 20000))
      << server.console();
  EXPECT_EQ(std::vector<std::string>{"DD"}, rt::texts(vlog, "Form='Events'", "I_Actual_Action"));
  // The mail goes on with the warning picture in place of the attachment,
  // under the attachment's name.
  const std::string box = dir.file("mail/bbrown.nsf");
  const std::string picture = "payload.com:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size());
  std::vector<std::string> files;
  ASSERT_TRUE(rt::waitFor([&] {
    files.clear();
    Db d(box);
    for (NOTEID id : rt::search(box, "@All")) {
      NOTEHANDLE n = 0;
      if (NSFNoteOpen(d.h, id, 0, &n) != NOERROR) continue;
      for (WORD i = 0;; ++i) {
        BLOCKID b;
        char name[256] = {0};
        DWORD size = 0;
        if (!MailGetMessageAttachmentInfo(n, i, &b, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
        files.push_back(std::string(name) + ":" + std::to_string(size));
      }
      NSFNoteClose(n);
    }
    return !files.empty();
  }, 20000));
  EXPECT_EQ(std::vector<std::string>{picture}, files);
}

}  // namespace
