// The configuration image with 200 rule sets, 200 advanced and 200 general
// content filters and 200 expressions, all linked: one read and one write
// (delete, create, relink), beside the stand-in's own rate of creating and
// saving as many documents, in the same run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "entconfig.h"
#include "notesapi.h"

namespace {

// The length goes in as a WORD, so a value must stay below 65,536 bytes.
void text(NOTEHANDLE n, const char *item, const std::string &v) {
  NSFItemSetText(n, item, v.c_str(), static_cast<WORD>(v.size()));
}

// Documents refer to each other by the text in DocID, so a reference may name a document that is
// created later. Without refItem2 the second reference item is left out altogether.
void addDoc(DBHANDLE db, const char *form, const std::string &id, const char *refItem, const std::string &ref,
            const char *refItem2 = nullptr, const std::string &ref2 = "") {
  NOTEHANDLE n = 0;
  if (NSFNoteCreate(db, &n) != NOERROR) abort();
  text(n, "Form", form);
  text(n, "DocID", id);
  NSFItemAppendTextList(n, refItem, ref.c_str(), static_cast<WORD>(ref.size()), TRUE);
  if (refItem2) NSFItemAppendTextList(n, refItem2, ref2.c_str(), static_cast<WORD>(ref2.size()), TRUE);
  text(n, "Description", "rule " + id);
  // NSFNoteClose drops whatever has not been saved, so the update has to come first.
  NSFNoteUpdate(n, 0);
  NSFNoteClose(n);
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "cfgbenchXXXXXX").string();
  if (!mkdtemp(&dir[0])) return 1;
  NotesInitDataDirectory(dir.c_str());
  NSFDbCreate("kvconf.nsf", DBCLASS_NOTEFILE, TRUE);
  DBHANDLE db = 0;
  NSFDbOpen("kvconf.nsf", &db);
  // One document per form, holding nothing but its Form item. These ten are not part of the 800
  // that the report counts.
  for (const char *form : {"MailConfiguration", "ReplicationConfiguration", "OnDemand", "PrescheduledConfiguration",
                           "SBSMailConfiguration", "SBSReplicationConfiguration", "SBSOnDemand",
                           "SBSPrescheduledConfiguration", "PatternUpdate", "RichTextNotification"}) {
    NOTEHANDLE n = 0;
    NSFNoteCreate(db, &n);
    text(n, "Form", form);
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
  }
  const int kEach = 200;
  // For i = 7, R7 refers to "A7;G7" (one list entry with a semicolon in it), A7 to R7 and E7, G7
  // to R7, and E7 back to A7.
  for (int i = 0; i < kEach; i++) {
    std::string k = std::to_string(i);
    addDoc(db, "Filter", "R" + k, "RefContent", "A" + k + ";G" + k);
    addDoc(db, "AdvContentFilter", "A" + k, "RefFilter", "R" + k, "RefExpression", "E" + k);
    addDoc(db, "GenContentFilter", "G" + k, "RefFilter", "R" + k);
    addDoc(db, "Expression", "E" + k, "RefContent", "A" + k);
  }

  auto t0 = std::chrono::steady_clock::now();
  void *block = nullptr;
  int length = 0;
  readKIVOConfig(&block, &length);
  double readS = since(t0);
  t0 = std::chrono::steady_clock::now();
  // The image goes back into the database it was just read from, which still holds all the linked
  // documents. The block must live until this call returns; it is freed outside the timed part.
  int r = writeKIVOConfig(block, length);
  double writeS = since(t0);
  free(block);

  // The stand-in alone: as many documents created and saved.
  t0 = std::chrono::steady_clock::now();
  // These documents carry a single item and no links, so the figure is close to the bare cost of
  // create and save.
  for (int i = 0; i < 4 * kEach; i++) {
    NOTEHANDLE n = 0;
    NSFNoteCreate(db, &n);
    text(n, "Form", "Raw");
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
  }
  double rawS = since(t0);
  NSFDbClose(db);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  printf("image of %d bytes (%d documents), write result %d\n", length, 4 * kEach, r);
  printf("read:  %.3f s (goal under 1 s)\n", readS);
  printf("write: %.3f s (goal under 3 s)\n", writeS);
  printf("stand-in NSFNoteCreate+NSFNoteUpdate of %d documents: %.3f s (%.0f per second); write / raw %.2f\n",
         4 * kEach, rawS, 4 * kEach / rawS, writeS / rawS);
  // Only the write result decides the exit status; a missed time goal is just printed.
  return r == 0 ? 0 : 1;
}
