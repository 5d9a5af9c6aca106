// Fuzz target: configuration images written into a stand-in kvconf.nsf.
// An input that starts with the version mark and is at least an empty
// image's length is the image itself; any other input is the list part
// behind the fixed part of the database's own image. A write must never read
// past the given length, and a refused image must leave the database as it
// was.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "entconfig.h"
#include "notesapi.h"

namespace {

std::string fixedPart;
std::string dataDir;

void removeDataDir() {
  std::error_code ec;
  std::filesystem::remove_all(dataDir, ec);
}

STATUS LNPUBLIC collect(void *ctx, SEARCH_MATCH *m, void *) {
  SEARCH_MATCH match;
  memcpy(&match, m, sizeof match);
  if (match.SERetFlags & SE_FMATCH) static_cast<std::vector<NOTEID> *>(ctx)->push_back(match.ID.NoteID);
  return NOERROR;
}

// Every document's id, modified time and item count.
std::map<NOTEID, std::string> snapshot() {
  std::map<NOTEID, std::string> out;
  DBHANDLE db = 0;
  if (NSFDbOpen("kvconf.nsf", &db) != NOERROR) abort();
  std::vector<NOTEID> ids;
  NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, collect, &ids, nullptr);
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(db, id, 0, &n) != NOERROR) continue;
    TIMEDATE t;
    NSFNoteGetInfo(n, _NOTE_MODIFIED, &t);
    out[id] = std::string(reinterpret_cast<const char *>(&t), sizeof t);
    NSFNoteClose(n);
  }
  NSFDbClose(db);
  return out;
}

void addDoc(DBHANDLE db, const std::vector<std::pair<const char *, const char *>> &items) {
  NOTEHANDLE n = 0;
  if (NSFNoteCreate(db, &n) != NOERROR) abort();
  for (auto &kv : items) NSFItemSetText(n, kv.first, kv.second, static_cast<WORD>(strlen(kv.second)));
  NSFNoteUpdate(n, 0);
  NSFNoteClose(n);
}

bool setUp() {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzzimgXXXXXX";
  if (!mkdtemp(&dir[0])) abort();
  dataDir = dir;
  atexit(removeDataDir);
  NotesInitDataDirectory(dir.c_str());
  if (NSFDbCreate("kvconf.nsf", DBCLASS_NOTEFILE, TRUE) != NOERROR) abort();
  DBHANDLE db = 0;
  if (NSFDbOpen("kvconf.nsf", &db) != NOERROR) abort();
  for (const char *form : {"MailConfiguration", "ReplicationConfiguration", "OnDemand", "PrescheduledConfiguration",
                           "SBSMailConfiguration", "SBSReplicationConfiguration", "SBSOnDemand",
                           "SBSPrescheduledConfiguration", "PatternUpdate", "RichTextNotification"})
    addDoc(db, {{"Form", form}, {"ActionOnVirus", "Q"}, {"ScanEnable", "1"}, {"FileTypeSet", "All"}});
  addDoc(db, {{"Form", "Filter"}, {"DocID", "R"}, {"RefContent", "A"}});
  addDoc(db, {{"Form", "AdvContentFilter"}, {"DocID", "A"}, {"RefFilter", "R"}, {"RefExpression", "E"}});
  addDoc(db, {{"Form", "Expression"}, {"DocID", "E"}, {"RefContent", "A"}, {"OPP", "1"}});
  NSFDbClose(db);
  void *block = nullptr;
  int length = 0;
  readKIVOConfig(&block, &length);
  if (!block || length < EN_IMAGE_FIXED) abort();
  fixedPart.assign(static_cast<const char *>(block), EN_IMAGE_FIXED);
  free(block);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = setUp();
  (void)ready;
  std::string image;
  if (size >= EN_IMAGE_EMPTY && data[0] == EN_IMAGE_VERSION)
    image.assign(reinterpret_cast<const char *>(data), size);
  else
    image = fixedPart + std::string(reinterpret_cast<const char *>(data), size);
  if (image.size() > 64u << 20) return 0;
  // Exactly the given length, so that a read past it is caught.
  char *block = static_cast<char *>(malloc(image.size()));
  memcpy(block, image.data(), image.size());
  auto before = snapshot();
  int r = writeKIVOConfig(block, static_cast<int>(image.size()));
  free(block);
  if (r == EN_ERR_IMAGE_VERSION || r == EN_ERR_IMAGE_MALFORMED) {
    if (snapshot() != before) abort();
  } else if (r != 0) {
    abort();  // the database holds every form: nothing else may fail
  }
  return 0;
}
