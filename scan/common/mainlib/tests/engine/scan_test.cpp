// Scanning, finding lists, cleaning, result groups and file types against the stand-in engine.
#include <cstdarg>

#include "kvdebug.h"
#include "kvengine_util.h"
#include "kvplaceholder.h"

using kvtest::Engine;

namespace {
// Runs the scan, clean and file type calls on files in a temporary data directory and compares
// return values, finding lists and file contents. Tests that need the engine create the DataDir,
// install the engine there and then construct Engine, whose record e.rec goes into the calls.
// Scans append findings to the list they are given; the test owns that list, frees it with
// free_virus_info and sets its pointer to null before using it again. Engine faults are switched
// on by environment variables, which hold for the whole process and so are removed right after the
// call under test.
int32_t scannedObjects(uint32_t h) {
  QRScanTask t{};
  QRCALL(QRGetScanTaskStatus, h, &t);
  return t.scannedFiles;
}
int count(const VirusArrEntry* e) {
  int n = 0;
  for (; e; e = e->next) ++n;
  return n;
}
}  // namespace

TEST(Scan, EicarFileAndBuffer) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  std::string f = dir.file("eicar.com");
  kvtest::writeFile(f, kvtest::eicar());
  VirusArrEntry* list = nullptr;
  // Starts at a value that no check expects, so the 0 below shows that the scan has written it.
  int group = -9;
  int32_t t = 0, s = 0;
  EXPECT_EQ(Scanfile_intern(f.c_str(), &list, e.rec, &group, &t, &s, 0), 1);
  EXPECT_EQ(group, 0);
  ASSERT_EQ(count(list), 1);
  EXPECT_STREQ(list->nativeName, "Eicar_test_file");
  EXPECT_STREQ(list->name, "Eicar_test_file");
  EXPECT_STREQ(list->archiveNote, "");
  free_virus_info(list);

  std::string clean = dir.file("clean.txt");
  kvtest::writeFile(clean, "nothing to see here\n");
  // free_virus_info gets the pointer by value and cannot clear it. The next scan would append to
  // freed entries if it were not reset here.
  list = nullptr;
  EXPECT_EQ(Scanfile_intern(clean.c_str(), &list, e.rec, &group, &t, &s, 0), 0);
  EXPECT_EQ(list, nullptr);

  e.rec->scanmemsize = 64;
  // scanmemsize counts kilobytes, so a size of 64 goes with 64 * 1024 bytes.
  e.rec->scanmembuf = static_cast<char*>(malloc(64 * 1024));
  size_t n = strlen(kvtest::eicar());
  memcpy(e.rec->scanmembuf, kvtest::eicar(), n);
  list = nullptr;
  EXPECT_EQ(Scanmem(nullptr, nullptr, "eicar.com", &list, e.rec, &group, static_cast<uint32_t>(n), &t, &s, 0), 1);
  EXPECT_EQ(e.rec->scanmemlength, static_cast<int32_t>(n));
  ASSERT_EQ(count(list), 1);
  EXPECT_STREQ(list->nativeName, "Eicar_test_file");
  // A rescan appends to the same list.
  EXPECT_EQ(Scanmem(nullptr, nullptr, "eicar.com", &list, e.rec, &group, static_cast<uint32_t>(n), &t, &s, 0), 1);
  EXPECT_EQ(count(list), 2);
  free_virus_info(list);
}

TEST(Scan, ExcludedTypeIsNotScanned) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  std::string z = dir.file("a.zip");
  ASSERT_TRUE(kvtest::makeZip(z, {{"eicar.com", kvtest::eicar()}}));
  // A table of one row; 7,10 is the type and subtype that the scan reports for a zip file.
  e.rec->RealTypeExclude = init_filetypes(1, nullptr);
  add_filetype(0, e.rec->RealTypeExclude, "7,10");
  // The engine's own count of scanned files is taken before and after. A result of 0 alone would
  // also fit an archive that was scanned and found without a virus.
  int32_t before = scannedObjects(e.rec->Engine.hQR);
  VirusArrEntry* list = nullptr;
  int group = 0;
  int32_t t = 0, s = 0;
  EXPECT_EQ(Scanfile_intern(z.c_str(), &list, e.rec, &group, &t, &s, 0), 0);
  // The return value is the same 0 as for a file without findings; the group 1 is what tells the
  // two apart.
  EXPECT_EQ(group, 1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(t, 7);
  EXPECT_EQ(s, 10);
  EXPECT_EQ(scannedObjects(e.rec->Engine.hQR), before);
}

TEST(Scan, FindingsInsideAnArchiveCarryTheLayerNames) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  std::string z = dir.file("a.zip");
  ASSERT_TRUE(kvtest::makeZip(z, {{"readme.txt", "hello"}, {"sub/eicar.com", kvtest::eicar()}}));
  VirusArrEntry* list = nullptr;
  int group = 0;
  int32_t t = 0, s = 0;
  EXPECT_EQ(Scanfile_intern(z.c_str(), &list, e.rec, &group, &t, &s, 0), 1);
  ASSERT_EQ(count(list), 1);
  // The note is empty for a finding in a plain file, as in the first test, and filled for one
  // inside an archive.
  EXPECT_STREQ(list->archiveNote, "ein virus");
  EXPECT_NE(std::string(list->layerPath).find("eicar.com"), std::string::npos) << list->layerPath;
  free_virus_info(list);
  // With compressed scanning off an archive is passed unscanned, also without a type table.
  e.rec->CompressedScan = 0;
  list = nullptr;
  EXPECT_EQ(Scanfile_intern(z.c_str(), &list, e.rec, &group, &t, &s, 0), 0);
  EXPECT_EQ(list, nullptr);
}

TEST(Scan, EngineErrorsBecomeResultGroups) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  int group = 0;
  int32_t t, s;
  VirusArrEntry* list = nullptr;
  std::string missing = dir.file("missing.bin");
  EXPECT_LT(Scanfile_intern(missing.c_str(), &list, e.rec, &group, &t, &s, 0), 0);
  // A zip member above the extract size limit: group -2 (max extract).
  strcpy(e.rec->USMaxExtractYNBuffer, "Y");
  e.rec->USMaxFileSize = 100;
  // The switch and the limit were changed after Engine had set itself up, so the engine's handle
  // and the record are brought together again before the scan.
  kivoInitForQoreReturn(e.rec->Engine.hQR, e.rec);
  std::string z = dir.file("big.zip");
  ASSERT_TRUE(kvtest::makeZip(z, {{"big.bin", std::string(5000, 'x')}}));
  group = 0;
  Scanfile_intern(z.c_str(), &list, e.rec, &group, &t, &s, 0);
  // The scan's return value is not compared here: the reason for the stop is in the group.
  EXPECT_EQ(group, -2);
  free_virus_info(list);
}

TEST(Clean, CleanableVirusInAFileAndInAZipMember) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  // The path has to end with a separator, the form in which a configuration reading leaves this
  // field too.
  strcpy(e.rec->TempDirBuffer, (dir.path() + "/").c_str());
  std::string f = dir.file("infected.bin");
  kvtest::writeFile(f, std::string("head ") + kvtest::cleanableVirus() + " tail");
  VirusArrEntry* list = nullptr;
  EXPECT_EQ(CleanInfectedFile(f.c_str(), nullptr, nullptr, e.rec, &list, 0), 0);
  free_virus_info(list);
  list = nullptr;
  int group = 0;
  int32_t t, s;
  // A result of 0 from the cleaning is not enough: the file is scanned again, with an empty list,
  // and must have no finding left.
  EXPECT_EQ(Scanfile_intern(f.c_str(), &list, e.rec, &group, &t, &s, 0), 0);

  std::string z = dir.file("infected.zip");
  // The healthy member in front makes the cleaning go through the archive to the second one.
  ASSERT_TRUE(kvtest::makeZip(z, {{"ok.txt", "fine"}, {"bad.bin", std::string("x") + kvtest::cleanableVirus()}}));
  EXPECT_EQ(zipcleanQR(e.rec, z.c_str()), 0);
  EXPECT_EQ(Scanfile_intern(z.c_str(), &list, e.rec, &group, &t, &s, 0), 0);
  EXPECT_EQ(list, nullptr);

  // Through CleanInfectedFile with archive cleaning on.
  ASSERT_TRUE(kvtest::makeZip(z, {{"bad.bin", std::string("x") + kvtest::cleanableVirus()}}));
  e.rec->ZipCleaningYN = 1;
  // The finding list is optional: null is passed here, while the first cleaning in this test
  // collects its findings.
  EXPECT_EQ(CleanInfectedFile(z.c_str(), nullptr, nullptr, e.rec, nullptr, 0), 0);
}

TEST(Clean, NotCleanableGivesMinusOne) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  std::string f = dir.file("permanent.bin");
  kvtest::writeFile(f, "KIVO-TEST-VIRUS-PERMANENT-2C81D4");
  EXPECT_EQ(CleanInfectedFile(f.c_str(), nullptr, nullptr, e.rec, nullptr, 0), -1);
}

namespace {
// Filled by keepDebugLine and read by debugCount. It lives as long as the process, so a test
// clears it before it sets the hook.
std::vector<std::string> debugLines;
// Has the signature that debug_or_not expects. Lines above 1023 characters are cut by vsnprintf,
// so a text to be counted must be shorter.
void keepDebugLine(const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  debugLines.push_back(line);
}
// Adds 1 for each line that equals the text as a whole; a line that merely contains it does not
// count.
size_t debugCount(const char* text) {
  size_t n = 0;
  for (auto& l : debugLines) n += l == text;
  return n;
}
}  // namespace

// A clean that the engine reports done but that leaves the virus: every one
// of the hundred rounds is run, each followed by a scan, then -1.
TEST(Clean, AVirusThatSurvivesItsCleaningIsTriedAHundredTimes) {
  // The fixture is looked up below KIVO_SRC, or below the current directory if that is not set.
  std::string doc = std::string(getenv("KIVO_SRC") ? getenv("KIVO_SRC") : ".") + "/platform/qore/tests/fixtures/macro.doc";
  struct {
    const char* name;
    int strip;
    const char* round;
  } cases[] = {{"plain", 0, "Clean without macro-stripping"}, {"macro", 1, "Clean with macro-stripping"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::DataDir dir;
    kvtest::installEngine(dir);
    // The strip flag has to agree in two places: here, where the engine is set up, and as the last
    // argument of CleanInfectedFile.
    Engine e(true, c.strip);
    ASSERT_EQ(e.init, 0);
    std::string f = dir.file(c.strip ? "macro.doc" : "eicar.com");
    if (c.strip)
      kvtest::copyFile(doc, f);
    else
      kvtest::writeFile(f, kvtest::eicar());
    std::string before = kvtest::readFile(f);
    // Set after the engine is up and removed before the next case. The file must keep its bytes
    // although the engine reports a cleaning, hence the copy taken above.
    setenv("QORE_CLEAN_LEAVES_VIRUS", "1", 1);
    debugLines.clear();
    debug_or_not = keepDebugLine;
    VirusArrEntry* list = nullptr;
    EXPECT_EQ(CleanInfectedFile(f.c_str(), nullptr, nullptr, e.rec, &list, c.strip), -1);
    // The hook is put back before the counts are compared, so that later tests do not go on
    // filling debugLines.
    debug_or_not = NO_LOG_DEBUG;
    unsetenv("QORE_CLEAN_LEAVES_VIRUS");
    EXPECT_EQ(debugCount(c.round), 100u);
    EXPECT_EQ(debugCount("File was cleaned"), 100u);
    // At least and not exactly 100, since the scan of one round may add more than one finding.
    EXPECT_GE(count(list), 100);  // every round's scan found it again
    EXPECT_EQ(kvtest::readFile(f), before);
    free_virus_info(list);
  }
}

// With archive cleaning on, a file the engine cannot open to classify is not
// cleaned: the listed codes give -1, other negative ones come back as they
// are, and a positive failure value is no success.
TEST(Clean, AFileThatCannotBeClassifiedIsLeftAsItIs) {
  // The first two rows expect a full text on the console. The last two name just the prefix, so
  // what follows it is left open.
  struct {
    const char* fault;
    int result;
    const char* console;
  } cases[] = {{"0:-94", -1, "KIVO filetype:Unable to open file for reading."},
               {"0:-2", -1, "KIVO filetype:This resource type is not supported for the requested mode."},
               {"0:-97", -97, "KIVO filetype:"},
               {"0:5", -1, "KIVO filetype:"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.fault);
    kvtest::DataDir dir;
    kvtest::installEngine(dir);
    Engine e;
    ASSERT_EQ(e.init, 0);
    e.rec->ZipCleaningYN = 1;
    std::string f = dir.file("infected.bin");
    // The content is one that the cleaning test above can clean. If it is unchanged afterwards,
    // the failed classification has stopped the work and not a virus that resists.
    std::string content = std::string("head ") + kvtest::cleanableVirus() + " tail";
    kvtest::writeFile(f, content);
    setenv("QORE_FAIL_OPEN", c.fault, 1);
    EXPECT_EQ(CleanInfectedFile(f.c_str(), nullptr, nullptr, e.rec, nullptr, 0), c.result);
    unsetenv("QORE_FAIL_OPEN");
    EXPECT_EQ(kvtest::readFile(f), content);
    EXPECT_NE(dir.console().find(c.console), std::string::npos) << dir.console();
  }
}

TEST(Groups, EngineResultsActionsAndTheCause) {
  kvtest::DataDir dir;
  ASSERT_EQ(init_placeholder(), 0);
  EXPECT_EQ(kivoHandleQoreReturn(-92, 1), -1);
  EXPECT_EQ(kivoHandleQoreReturn(-76, 1), -2);
  EXPECT_EQ(kivoHandleQoreReturn(-78, 1), -3);
  EXPECT_EQ(kivoHandleQoreReturn(-99, 1), -4);
  EXPECT_EQ(kivoHandleQoreReturn(-998, 1), -5);
  // A code outside the listed groups gives 1, which cannot be confused with a group, as those are
  // negative.
  EXPECT_EQ(kivoHandleQoreReturn(-3, 1), 1);
  // Zeroed memory makes the switches that are not set below empty strings, and lets the collected
  // texts start empty, so the first one gets no comma.
  KonfigFelder* r = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  strcpy(r->USPasswordYNBuffer, "Y");
  strcpy(r->USActionPasswordBuffer, "Q");
  strcpy(r->USOtherYNBuffer, "N");
  strcpy(r->USActionOtherBuffer, "D");
  // Group -1 uses the password pair: the switch 'Y' lets its action letter 'Q' through and notes
  // the text 155.
  EXPECT_EQ(kivoActionOnQoreReturn(-1, r), 'Q');
  EXPECT_STREQ(r->USCollectedTexts, "155");
  EXPECT_EQ(kivoActionOnQoreReturn(-4, r), 0);  // switch off: nothing collected
  EXPECT_STREQ(r->USCollectedTexts, "155");
  EXPECT_EQ(kivoActionOnQoreReturn(-1, r), 'Q');
  // The same cause is noted again and not merged: a second call gives a second 155 behind a comma.
  EXPECT_STREQ(r->USCollectedTexts, "155, 155");
  EXPECT_EQ(kivoActionOnQoreReturn(-7, r), 0);
  char out[128];
  // No change_placeholder is called here: collecting the texts has also set the cause, which is
  // why init_placeholder must run at the start.
  placeholder("Cause: %CAUSE%.", out, sizeof out);
  EXPECT_STREQ(out, "Cause: 155, 155.");
  free(r);
}

TEST(Groups, StrengthOfActions) {
  const char letters[] = {'B', 'Q', 'D', 'P', 'A'};
  // Rows are the first argument and columns the second, both in the order of the letters. B wins
  // over the rest, then Q, then D. P and A rank equal and the first argument stays: row P, column
  // A gives P, and row A, column P gives A.
  const char* table[] = {"BBBBB", "BQQQQ", "BQDDD", "BQDPP", "BQDAA"};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      EXPECT_EQ(GetStrongestAction(letters[i], letters[j]), table[i][j]) << letters[i] << letters[j];
  // A letter outside the five loses against a known one.
  EXPECT_EQ(GetStrongestAction('X', 'D'), 'D');
  EXPECT_EQ(GetStrongestAction('P', 'A'), 'P');
  EXPECT_EQ(GetStrongestAction('A', 'P'), 'A');
}

TEST(Groups, SpecialVirusKinds) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  std::string f = dir.file("two.zip");
  ASSERT_TRUE(kvtest::makeZip(f, {{"t.bin", "KIVO-TEST-TROJAN-5E0B77"}, {"j.bin", "KIVO-TEST-JOKE-PROGRAM-C07F15"}}));
  VirusArrEntry* list = nullptr;
  int group = 0;
  int32_t t, s;
  ASSERT_EQ(Scanfile_intern(f.c_str(), &list, e.rec, &group, &t, &s, 0), 1);
  ASSERT_EQ(count(list), 2);
  std::vector<int> kinds;
  for (VirusArrEntry* v = list; v; v = v->next) kinds.push_back(GetTypeOfVirus(v, e.rec->Engine.hQR));
  // Sorted because the test does not depend on the order in which the engine reports the two
  // members.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<int>{1, 4}));
  strcpy(e.rec->TrojanYNBuffer, "Y");
  strcpy(e.rec->actionvirustypewormBuffer, "D");
  strcpy(e.rec->JokeYNBuffer, "Y");
  strcpy(e.rec->actionvirustypejokeBuffer, "P");
  // The findings bring in 'D' and 'P' and the caller 'A'. D ranks above both, so it is the result
  // whatever the order of the findings.
  EXPECT_EQ(GetActionForActiveAction(list, e.rec->Engine.hQR, e.rec, 'A'), 'D');
  free_virus_info(list);
  // Without findings the caller's action comes back unchanged.
  EXPECT_EQ(GetActionForActiveAction(nullptr, e.rec->Engine.hQR, e.rec, 'Q'), 'Q');
}

TEST(FileTypes, TablesArchivesAndOfficeDocuments) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  // "5,1", "", "2000": the empty entry ends the table.
  KvFileType* t = init_filetypes(3, nullptr);
  EXPECT_EQ(add_filetype(0, t, "5,1"), 0);
  EXPECT_EQ(add_filetype(1, t, ""), 0);
  EXPECT_EQ(add_filetype(2, t, "2000"), 0);
  // A row with nothing in front of the comma is refused, while the wholly empty row above is
  // accepted as the end mark.
  EXPECT_EQ(add_filetype(2, t, ",3"), -1);
  std::string z = dir.file("a.zip");
  ASSERT_TRUE(kvtest::makeZip(z, {{"a.txt", "a"}}));
  uint16_t kind = 9;
  int32_t ty = 0, st = 0;
  // No row fits, yet kind, type and subtype are filled in: the caller learns what the file is even
  // when the table does not list it.
  EXPECT_EQ(FileTypeMatches(e.rec, 1, 0, z.c_str(), t, &kind, &ty, &st, z.c_str()), 0);
  EXPECT_EQ(kind, KV_DOC_ARCHIVE);
  EXPECT_EQ(ty, 7);
  EXPECT_EQ(st, 10);
  freefiletype(t);
  t = init_filetypes(2, nullptr);
  add_filetype(0, t, "3");
  add_filetype(1, t, "7,10");
  // The result is the number of the matching row counted from 1, so row index 1 gives 2 and 0 is
  // left to mean no match.
  EXPECT_EQ(FileTypeMatches(e.rec, 1, 0, z.c_str(), t, &kind, &ty, &st, z.c_str()), 2);
  // The second argument names the source: 1 goes with a path, 2 with a buffer and its length. The
  // value 3 is refused.
  EXPECT_EQ(FileTypeMatches(e.rec, 3, 0, z.c_str(), t, &kind, &ty, &st, z.c_str()), -1);
  EXPECT_LT(FileTypeMatches(e.rec, 1, 0, dir.file("none").c_str(), t, &kind, &ty, &st, "none"), 0);
  // Data of no known type counts as type 5 only as a small .com file.
  KvFileType* five = init_filetypes(1, nullptr);
  add_filetype(0, five, "5");
  std::vector<char> data(70000, '\x01');
  // The same bytes are tried three times. 60000 of them named x.com match, 70000 do not, and 60000
  // named x.exe do not either, so size and name both decide.
  EXPECT_EQ(FileTypeMatches(e.rec, 2, 60000, data.data(), five, &kind, &ty, &st, "x.com"), 1);
  EXPECT_EQ(FileTypeMatches(e.rec, 2, 70000, data.data(), five, &kind, &ty, &st, "x.com"), 0);
  EXPECT_EQ(ty, -1);
  EXPECT_EQ(FileTypeMatches(e.rec, 2, 60000, data.data(), five, &kind, &ty, &st, "x.exe"), 0);
  freefiletype(t);
  freefiletype(five);
  EXPECT_EQ(IsTypeArchive(5, 2), 1);
  // The type alone does not settle it: 7,10 was reported as an archive above, but 7,15 is none.
  EXPECT_EQ(IsTypeArchive(7, 15), 0);
  EXPECT_EQ(IsTypeArchive(4030, 0), 1);
  EXPECT_EQ(IsOfficeDocument(26), 1);
  EXPECT_EQ(IsOfficeDocument(3), 0);
  std::string doc = std::string(getenv("KIVO_SRC") ? getenv("KIVO_SRC") : ".") + "/platform/qore/tests/fixtures/plain.doc";
  if (std::filesystem::exists(doc)) {
    KvFileType none[1] = {{-2, -2}};
    // The return value is ignored, as only the document kind matters here. If the fixture is
    // absent, this part is passed over and the test still succeeds.
    FileTypeMatches(e.rec, 1, 0, doc.c_str(), none, &kind, &ty, &st, doc.c_str());
    EXPECT_EQ(kind, KV_DOC_OFFICE);
  }
}

TEST(FileTypes, GenericMacroFindingsFollowTheStripRule) {
  KonfigFelder* r = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  // Builds a list of one: the zeroed memory gives a null next pointer. The size constant is used
  // in place of sizeof, and the entries come from the heap because free_virus_info releases them
  // later.
  auto entry = [](const char* name) {
    auto* v = static_cast<VirusArrEntry*>(calloc(1, KV_VIRUS_ENTRY_SIZE));
    strcpy(v->nativeName, name);
    return v;
  };
  VirusArrEntry* list = entry("GenericMac");
  EXPECT_EQ(IsOnlyStripVirus(&list, r), 0);  // stripping off
  r->MacroStrip = 1;
  EXPECT_EQ(RemoveStripVirus(&list, r), 1);
  // A list that holds nothing but a macro finding does not become empty: that one finding stays.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(IsOnlyStripVirus(&list, r), 1);
  list->next = entry("GenericMac");
  list->next->next = entry("KVTest.Clean");
  list->next->next->next = entry("GenericMac");
  // Going in are macro, macro, KVTest.Clean, macro; macro and KVTest.Clean are left. The list is
  // passed by address, so its head could change as well.
  EXPECT_EQ(RemoveStripVirus(&list, r), 1);
  EXPECT_EQ(count(list), 2);  // the first macro finding stays, the others go
  EXPECT_STREQ(list->next->nativeName, "KVTest.Clean");
  // One finding of another kind is enough to make the answer 0.
  EXPECT_EQ(IsOnlyStripVirus(&list, r), 0);
  free_virus_info(list);
  free(r);
}

TEST(FileTypes, MacroDocumentIsStrippedByTheStripInstance) {
  kvtest::DataDir dir;
  std::string doc = std::string(getenv("KIVO_SRC") ? getenv("KIVO_SRC") : ".") + "/platform/qore/tests/fixtures/macro.doc";
  if (!std::filesystem::exists(doc)) GTEST_SKIP() << "no macro document fixture";
  kvtest::installEngine(dir);
  Engine e(true, 1);
  ASSERT_EQ(e.init, 0);
  std::string f = dir.file("macro.doc");
  kvtest::copyFile(doc, f);
  VirusArrEntry* list = nullptr;
  int group = 0;
  int32_t t, s;
  EXPECT_EQ(Scanfile_intern(f.c_str(), &list, e.rec, &group, &t, &s, 1), 1);
  bool generic = false;
  // One matching name among the findings is enough, so the results are joined with or over the
  // whole list.
  for (VirusArrEntry* v = list; v; v = v->next) generic |= _IsOfficeStripVirus(v->nativeName, e.rec) == 1;
  EXPECT_TRUE(generic);
  free_virus_info(list);
  list = nullptr;
  EXPECT_EQ(CleanInfectedFile(f.c_str(), nullptr, nullptr, e.rec, &list, 1), 0);
  free_virus_info(list);
}
