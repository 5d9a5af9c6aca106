// The engine binding and life cycle against the stand-in engine, through libqorecall.
#include <dlfcn.h>
#include <sys/stat.h>

#include "kvconsole.h"
#include "kvplaceholder.h"
#include "kvengine_util.h"
#include "kvruntime.h"
#include "kvtext.h"

using kvtest::Engine;

// Binds engine libraries inside the test process and checks the pointers, then starts, reloads and
// scans with a whole engine. The Binding tests work on a zeroed QoreCallRecord by hand, while most
// of the others build an Engine, which keeps the start's result in init and the configuration in
// rec. An engine has to be installed in the data directory before the Engine is built, because the
// start looks for it there. The TellQueue tests hand commands straight to ActionForTellCommand and
// read the queue afterwards. The dynamic_ pointers and qrcstrip are global, so what one test binds
// is visible to the next until it is released.
TEST(Binding, EveryNameIsBoundAndUnloadOfAnUnboundRecordIsHarmless) {
  kvtest::DataDir dir;
  QoreCallRecord rec{};
  EXPECT_EQ(QORE_dynamic_unload(&rec), 0);
  std::string lib = kvtest::binDir() + "/libqore.so";
  // Held open here, the library stays at one address across the task's
  // unload and load, so both bindings must give its own QRInit.
  void* held = dlopen(lib.c_str(), RTLD_NOW);
  ASSERT_NE(held, nullptr) << dlerror();
  void* own = dlsym(held, "QRInit");
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(QORE_dynamic_load(lib.c_str(), &rec), 0);
  EXPECT_NE(rec.notesModule, nullptr);
  EXPECT_NE(rec.libraryHandle, nullptr);
  EXPECT_NE(dynamic_QRInit, nullptr);
  EXPECT_NE(dynamic_QRScanResource, nullptr);
  // The last name of the lookup table; bound, it shows that the walk reached the end.
  EXPECT_NE(dynamic_QRGetMultiPatternFilesInfo, nullptr);
  // The second underscore belongs to the engine's own name, _QRIScanEnableSignature.
  EXPECT_NE(dynamic__QRIScanEnableSignature, nullptr);
  auto first = dynamic_QRInit;
  EXPECT_EQ(reinterpret_cast<void*>(first), own);
  EXPECT_EQ(QORE_dynamic_unload(&rec), 0);
  EXPECT_EQ(rec.notesModule, nullptr);
  EXPECT_EQ(rec.libraryHandle, nullptr);
  // Bound afresh: every pointer is filled again, QRInit with the same value.
  dynamic_QRInit = nullptr;
  dynamic_QRScanResource = nullptr;
  ASSERT_EQ(QORE_dynamic_load(lib.c_str(), &rec), 0);
  EXPECT_EQ(dynamic_QRInit, first);
  EXPECT_EQ(reinterpret_cast<void*>(dynamic_QRScanResource), dlsym(held, "QRScanResource"));
  QRHANDLE h = 0;
  EXPECT_EQ(QRCALL(QRInit, 0, "KIVO", 0, &h), 0);
  EXPECT_NE(h, 0u);
  QRCALL(QRQuit, h);
  QORE_dynamic_unload(&rec);
  dlclose(held);
}

// The first load fills the pointers and the unload clears them. The second load fails when the
// engine does not open, before any name is looked up, so the null left by the unload is what turns
// QRCALL into -1 and leaves h at 0.
TEST(Binding, AfterAFailedLoadNoCallReachesTheLibraryUnloadedBeforeIt) {
  kvtest::DataDir dir;
  QoreCallRecord rec{};
  ASSERT_EQ(QORE_dynamic_load((kvtest::binDir() + "/libqore.so").c_str(), &rec), 0);
  EXPECT_EQ(QORE_dynamic_unload(&rec), 0);
  EXPECT_EQ(QORE_dynamic_load((dir.path() + "/nothing.so").c_str(), &rec), 65535);
  QRHANDLE h = 0;
  EXPECT_EQ(QRCALL(QRInit, 0, "KIVO", 0, &h), -1);
  EXPECT_EQ(h, 0u);
  EXPECT_NE(dir.console().find("Scanengine library not found, terminating"), std::string::npos);
  // Still needed after the failed load, which leaves the call library bound.
  QORE_dynamic_unload(&rec);
}

// The load succeeds because the mapping stores null for a name it cannot find and reports no
// error. The two calls, with quite different parameters, must both come back with -1.
TEST(Binding, ALibraryWithoutSomeNamesLoadsAndTheMissingOnesAreNeverCalled) {
  kvtest::DataDir dir;
  QoreCallRecord rec{};
  std::string lib = kvtest::binDir() + "/libkvtest_partialqore.so";
  ASSERT_EQ(QORE_dynamic_load(lib.c_str(), &rec), 0);
  EXPECT_NE(dynamic_QRInit, nullptr);
  EXPECT_EQ(dynamic_QRScanResource, nullptr);
  EXPECT_EQ(QRCALL(QRScanResource, 1u, nullptr, nullptr), -1);
  QRResource* res = nullptr;
  EXPECT_EQ(QRCALL(QROpenResource, "x", 0, 0, 0, static_cast<size_t>(0), &res), -1);
  EXPECT_NE(dir.console().find("Scanengine library not found, terminating"), std::string::npos);
  QORE_dynamic_unload(&rec);
}

// The call library itself loads, so notesModule is set; the engine does not open, libraryHandle
// stays null and the load returns 65535. The unload that follows has to free the call library.
TEST(Binding, AMissingLibraryFails) {
  kvtest::DataDir dir;
  QoreCallRecord rec{};
  EXPECT_EQ(QORE_dynamic_load((dir.path() + "/nothing.so").c_str(), &rec), 65535);
  EXPECT_NE(rec.notesModule, nullptr);  // the call library stays bound until unloaded
  EXPECT_EQ(QORE_dynamic_unload(&rec), 0);
  EXPECT_EQ(rec.notesModule, nullptr);
}

// The engine is not bound under its plain name but under a copy whose name carries the version:
// libqore.so with version 6.510.1001 gives libqore.so.6.510.1001.
TEST(LifeCycle, FirstStartMakesAndBindsTheVersionedCopy) {
  kvtest::DataDir dir;
  std::string ed = kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  std::string versioned = ed + "/libqore.so.6.510.1001";
  EXPECT_EQ(std::string(e.rec->Engine.engineFile), versioned);
  struct stat st;
  ASSERT_EQ(stat(versioned.c_str(), &st), 0);
  // The owner may read and execute the copy, and nobody has write permission.
  EXPECT_EQ(st.st_mode & 0777, 0500u);
  EXPECT_FALSE(std::filesystem::exists(versioned + ".copy"));
  EXPECT_STREQ(e.rec->Engine.engineVersion, "6.510.1001");
  EXPECT_STREQ(e.rec->Engine.patternVersion, "400");
  EXPECT_EQ(e.rec->Engine.patternInternalVersion, 140000u);
  // No temporary copy is left beside it.
  for (auto& f : std::filesystem::directory_iterator(ed))
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << f.path();
  EXPECT_NE(dir.console().find("6.510.1001"), std::string::npos);
}

// A versioned copy that does not load and cannot be made again: the task
// scans with the plain library instead of with no engine.
TEST(LifeCycle, AVersionedCopyThatDoesNotLoadLeavesThePlainLibraryBound) {
  struct Case {
    const char* what;
    bool sameSize;  // else a copy of another size, and the disk is full
  } cases[] = {{"zeros of the library's size, its data never written", true},
               {"another file, the copy over it failing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::DataDir dir;
    std::string ed = kvtest::installEngine(dir);
    std::string versioned = ed + "/libqore.so.6.510.1001";
    size_t size = std::filesystem::file_size(ed + "/libqore.so");
    // Zeros are no loadable library in either case. The first has the very size of the real
    // library, the second is 4096 bytes long.
    kvtest::writeFile(versioned, std::string(c.sameSize ? size : 4096, '\0'));
    if (!c.sameSize) setenv("QORE_FAIL_COPY_WRITE", "1", 1);
    {
      Engine e;
      // The setting is needed while the Engine starts and is taken back at once, so that later
      // copies and the next case are not affected.
      unsetenv("QORE_FAIL_COPY_WRITE");
      EXPECT_EQ(e.init, 0);
      EXPECT_EQ(std::string(e.rec->Engine.engineFile), ed + "/libqore.so");
      EXPECT_STREQ(e.rec->Engine.engineVersion, "6.510.1001");
      std::string f = dir.file("eicar.com");
      kvtest::writeFile(f, kvtest::eicar());
      VirusArrEntry* list = nullptr;
      int group = 0;
      int32_t t, s;
      // A result of 1 for the EICAR test file shows that the plain library is not just bound but
      // finds something.
      EXPECT_EQ(Scanfile_intern(f.c_str(), &list, e.rec, &group, &t, &s, 0), 1);
      // The caller owns the list that the scan filled and has to free it.
      free_virus_info(list);
    }
  }
}

TEST(LifeCycle, EngineDirectoryFromNotesIni) {
  struct Case {
    const char* key;
    const char* value;
    const char* where;  // below the data directory, or absolute when it starts with '/'
  };
  kvtest::DataDir dir;
  std::string abs = dir.file("elsewhere/engine");
  Case cases[] = {{"KIVOPATH_SCANENGINE", abs.c_str(), abs.c_str()},
                  {"KIVOPATH_SCANENGINE", "rel/engine", "rel/engine"},
                  {"KIVOPATH", "prod", "prod/scanengine"}};
  for (const Case& c : cases) {
    // Both keys are emptied for each case, or the value of the case before would still take part.
    dir.ini("KIVOPATH_SCANENGINE", "");
    dir.ini("KIVOPATH", "");
    dir.ini(c.key, c.value);
    // A relative value is taken below the data directory, and KIVOPATH gets scanengine added:
    // "prod" leads to prod/scanengine there.
    std::string target = c.where[0] == '/' ? c.where : dir.file(c.where);
    char found[512];
    kvEngineDirectory(found, sizeof found);
    EXPECT_EQ(std::string(found), target) << c.key << "=" << c.value;
    kvtest::installEngine(dir, target);
    Engine e;
    EXPECT_EQ(e.init, 0) << c.key;
    EXPECT_EQ(std::string(e.rec->Engine.engineFile), target + "/libqore.so.6.510.1001");
  }
}

// With nothing installed there is no library to find. The Engine object must also survive its
// destruction after such a start.
TEST(LifeCycle, NoEngineLibraryGivesMinus115) {
  kvtest::DataDir dir;
  Engine e;
  EXPECT_EQ(e.init, -115);
}

// The suffix 2000 is higher than 400, so the unreadable file is tried first. It must be renamed
// and not merely skipped.
TEST(LifeCycle, ACorruptNewestPatternIsSetAsideAndTheNextOneLoads) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  kvtest::writeFile(dir.file("qpat$sig.2000"), "not a pattern at all");
  Engine e;
  EXPECT_EQ(e.init, 0);
  EXPECT_STREQ(e.rec->Engine.patternVersion, "400");
  EXPECT_TRUE(std::filesystem::exists(dir.file("qpat$sig.2000.corrupted")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("qpat$sig.2000")));
  // The renamed file must no longer count as a newer pattern, or each check would ask for the same
  // failing load again.
  EXPECT_EQ(is_new_pattern(e.rec), 0);
}

// The check only reports: it gives 1 for the added file, and 0 again once LoadPatternFile has run.
// File 405 is a plain copy of 400, so the version text expected here follows the file name and not
// the content.
TEST(LifeCycle, NewPatternIsSeenAndLoaded) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  EXPECT_EQ(is_new_pattern(e.rec), 0);
  kvtest::copyFile(dir.file("qpat$sig.400"), dir.file("qpat$sig.405"));
  EXPECT_EQ(is_new_pattern(e.rec), 1);
  EXPECT_EQ(LoadPatternFile(e.rec), 0);
  EXPECT_STREQ(e.rec->Engine.patternVersion, "405");
  EXPECT_EQ(is_new_pattern(e.rec), 0);
}

// With stripping requested, the start makes a second engine handle, qrcstrip, beside the one in
// Engine.hQR.
TEST(LifeCycle, MacroStripInstanceWithItsPatterns) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e(true, 1);
  ASSERT_EQ(e.init, 0);
  EXPECT_NE(qrcstrip, 0u);
  EXPECT_EQ(e.rec->MacroStrip, 1);
}

// A start result other than 0 does not mean that there is no engine: here the main handle and its
// pattern stay usable, and only stripping is switched off in the configuration.
TEST(LifeCycle, MacroStripWithoutAStripPatternTurnsMacroStripOff) {
  kvtest::DataDir dir;
  std::string ed = kvtest::installEngine(dir);
  // An engine whose strip instance finds no pattern, in front of the real one.
  kvtest::copyFile(kvtest::binDir() + "/libkvtest_stripfailqore.so", ed + "/libqore.so");
  Engine e(true, 1);
  EXPECT_NE(e.init, 0);
  EXPECT_EQ(qrcstrip, 0u);
  EXPECT_EQ(e.rec->MacroStrip, 0);
  EXPECT_NE(e.rec->Engine.hQR, 0u);
  EXPECT_STREQ(e.rec->Engine.patternVersion, "400");
}

TEST(TellQueue, ReloadEngineLeavesOneReloadEntry) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  kvtest::ensureDb("kvvlog.nsf");
  Engine e;
  ASSERT_EQ(e.init, 0);
  char prog[] = "vxmscan";
  char* argv[] = {prog, nullptr};
  MQHANDLE q = 0;
  ASSERT_EQ(kvCreateTellQueueToTask(argv, &q), NOERROR);
  // 13 is the length of RELOAD_ENGINE; the queue takes the text by length, without a closing zero.
  MQPut(q, 1, "RELOAD_ENGINE", 13, 0);
  char seen[512] = "";
  WORD len = 0;
  char buf[512];
  // Runs the callback over the waiting messages; it leaves the reload command in seen, which is
  // then handed on as the command.
  MQScan(q, buf, sizeof buf, 0, ReloadCallBack, seen, &len);
  char command[KV_TELL_COMMAND_SIZE];
  kvCopy(command, seen, sizeof command);
  EXPECT_EQ(ActionForTellCommand(command, q, &e.call, e.rec), 0);
  // The RELOAD_ENGINE entry has been replaced by one that names the version, so the count is still
  // 1.
  ASSERT_EQ(MQGetCount(q), 1);
  ASSERT_EQ(MQGet(q, buf, sizeof buf, 0, 0, &len), NOERROR);
  EXPECT_EQ(std::string(buf, len), "RELOAD 6.510.1001");
  // Every instance sees that entry; one at that version does nothing and keeps it.
  MQPut(q, 1, buf, len, 0);
  kvCopy(command, "RELOAD 6.510.1001", sizeof command);
  EXPECT_EQ(ActionForTellCommand(command, q, &e.call, e.rec), 0);
  EXPECT_EQ(MQGetCount(q), 1);
  // The ProgramStatus document was renewed.
  EXPECT_EQ(kvtest::docs("kvvlog.nsf", "ProgramStatus", {"qore_version"}).size(), 1u);
  MQClose(q, 0);
}

TEST(TellQueue, ReloadOfAnotherVersionBindsItAndABadVersionWordIsIgnored) {
  kvtest::DataDir dir;
  std::string ed = kvtest::installEngine(dir);
  kvtest::copyFile(kvtest::binDir() + "/libqore_next.so", ed + "/libqore.so.6.600.1002");
  Engine e;
  ASSERT_EQ(e.init, 0);
  MQHANDLE q = kvCreateAndOpenQueue("MQ$VXMSCAN");
  char command[KV_TELL_COMMAND_SIZE];
  // A version word is part of a file name: anything but digits and dots is refused.
  for (const char* bad : {"RELOAD ../../../tmp/evil", "RELOAD 1.2;rm", "RELOAD 123456789012345678901234567890123"}) {
    kvCopy(command, bad, sizeof command);
    EXPECT_EQ(ActionForTellCommand(command, q, &e.call, e.rec), 0);
    EXPECT_STREQ(e.rec->Engine.engineVersion, "6.510.1001");
  }
  // A command that fills the whole buffer is not overrun.
  memset(command, '1', sizeof command);
  // Copies no closing zero, so the buffer holds none at all and the reader has to stop at
  // KV_TELL_COMMAND_SIZE.
  memcpy(command, "RELOAD ", 7);
  EXPECT_EQ(ActionForTellCommand(command, q, &e.call, e.rec), 0);
  EXPECT_STREQ(e.rec->Engine.engineVersion, "6.510.1001");

  kvCopy(command, "RELOAD 6.600.1002", sizeof command);
  // 17 is the length of the command, 7 for "RELOAD " and 10 for the version.
  MQPut(q, 1, command, 17, 0);
  EXPECT_EQ(ActionForTellCommand(command, q, &e.call, e.rec), 0);
  EXPECT_STREQ(e.rec->Engine.engineVersion, "6.600.1002");
  EXPECT_EQ(std::string(e.rec->Engine.engineFile), ed + "/libqore.so.6.600.1002");
  QRCInfo info{};
  info.handle = e.rec->Engine.hQR;
  // Asks the engine behind the handle. The version text in the configuration alone would not prove
  // that the new library is the one bound.
  ASSERT_EQ(QRCALL(QRGetQRCInfo, &info), 0);
  EXPECT_STREQ(info.engineVersion, "6.600.1002");
  MQClose(q, 0);
}

// Both reload commands, when the engine directory holds no engine: the
// running engine keeps scanning and its version text stays; once the
// library is there, the same command binds it.
TEST(TellQueue, AReloadThatCannotOpenTheLibraryKeepsTheRunningEngine) {
  for (const char* reload : {"RELOAD_ENGINE", "RELOAD 6.600.1002"}) {
    SCOPED_TRACE(reload);
    kvtest::DataDir dir;
    kvtest::installEngine(dir);
    Engine e;
    ASSERT_EQ(e.init, 0);
    // The configured engine directory now holds no engine at all.
    std::string empty = dir.file("empty");
    std::filesystem::create_directories(empty);
    dir.ini("KIVOPATH_SCANENGINE", empty);
    MQHANDLE q = kvCreateAndOpenQueue("MQ$VXMSCAN");
    char command[KV_TELL_COMMAND_SIZE];
    kvCopy(command, reload, sizeof command);
    // 2 reports that the reload failed; the running engine must not have been released by then.
    EXPECT_EQ(ActionForTellCommand(command, q, &e.call, e.rec), 2);
    EXPECT_STREQ(e.rec->Engine.engineVersion, "6.510.1001");
    // The old instance still scans.
    std::string f = dir.file("eicar.com");
    kvtest::writeFile(f, kvtest::eicar());
    VirusArrEntry* list = nullptr;
    int group = 0;
    int32_t t, s;
    EXPECT_EQ(Scanfile_intern(f.c_str(), &list, e.rec, &group, &t, &s, 0), 1);
    free_virus_info(list);

    // Copied under the plain name alone, so the command that names version 6.600.1002 must also
    // manage without a versioned file.
    kvtest::copyFile(kvtest::binDir() + "/libqore_next.so", empty + "/libqore.so");
    // ActionForTellCommand takes a writable buffer, so the text is set again before the second
    // try.
    kvCopy(command, reload, sizeof command);
    EXPECT_EQ(ActionForTellCommand(command, q, &e.call, e.rec), 0);
    QRCInfo info{};
    info.handle = e.rec->Engine.hQR;
    ASSERT_EQ(QRCALL(QRGetQRCInfo, &info), 0);
    EXPECT_STREQ(info.engineVersion, "6.600.1002");
    MQClose(q, 0);
  }
}

// A command other than a reload removes all waiting messages, not just the one it came from.
// Neither an engine nor a call record is needed for it, hence the null pointer and the zeroed
// configuration.
TEST(TellQueue, OtherCommandsEmptyTheQueue) {
  kvtest::DataDir dir;
  MQHANDLE q = kvCreateAndOpenQueue("MQ$VXMSCAN");
  MQPut(q, 1, "hello", 5, 0);
  MQPut(q, 1, "world", 5, 0);
  KonfigFelder* r = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  char command[KV_TELL_COMMAND_SIZE] = "world";
  EXPECT_EQ(ActionForTellCommand(command, q, nullptr, r), 0);
  EXPECT_EQ(MQGetCount(q), 0);
  free(r);
  MQClose(q, 0);
}

TEST(LifeCycle, EngineValuesFillThePlaceholders) {
  kvtest::DataDir dir;
  kvtest::installEngine(dir);
  Engine e;
  ASSERT_EQ(e.init, 0);
  ASSERT_EQ(init_placeholder(), 0);  // the mail task initialises them after the engine
  char out[128];
  placeholder("%PATTERN% %ENGINE% %OS%", out, sizeof out);
  // The pattern appears as 1.400.00 and not as the 400 kept in patternVersion.
  EXPECT_STREQ(out, "1.400.00 6.510.1001 Linux");
}
