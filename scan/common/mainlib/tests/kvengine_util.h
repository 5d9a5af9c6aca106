// An engine installed in a test data directory the way the product installs it.
#pragma once

#include <sys/stat.h>

#include "kvconfig.h"
#include "kvengine.h"
#include "kvtest_util.h"
#include "qorebind.h"

namespace kvtest {

inline const char* eicar() {
  return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}
inline const char* cleanableVirus() { return "KIVO-TEST-VIRUS-CLEANABLE-7F3A91"; }

inline void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// DATA/kivo/scanengine/libqore.so and the default pattern in DATA.
inline std::string installEngine(const DataDir& dir, const std::string& engineDir = "") {
  // The patterns go to the data directory even when engineDir names another place for the library.
  // The directory that received the library is returned.
  std::string ed = engineDir.empty() ? dir.file("kivo/scanengine") : engineDir;
  std::filesystem::create_directories(ed);
  copyFile(binDir() + "/libqore.so", ed + "/libqore.so");
  copyFile(binDir() + "/qpat$sig.400", dir.file("qpat$sig.400"));
  copyFile(binDir() + "/macr$gen.400", dir.file("macr$gen.400"));
  return ed;
}

// A zip made by Python's zipfile (members given as name and content).
inline bool makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string script = "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
  std::string base = path + ".members";
  std::filesystem::create_directories(base);
  // Contents are written to files named by index, so a member name can be a path or occur twice
  // without affecting the disk. The name is put unescaped between single quotes in the script, so
  // it must not hold a quote itself.
  for (size_t i = 0; i < members.size(); ++i) {
    writeFile(base + "/" + std::to_string(i), members[i].second);
    script += "z.write(sys.argv[2]+'/" + std::to_string(i) + "','" + members[i].first + "')\n";
  }
  script += "z.close()\n";
  writeFile(base + "/make.py", script);
  int rc = run({"/usr/bin/python3", base + "/make.py", path, base});
  std::filesystem::remove_all(base);
  return rc == 0;
}

// The task's view: a configuration record with a running engine.
struct Engine {
  KonfigFelder* rec = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  QoreCallRecord call{};
  // Stays -1 when the engine is not started; otherwise it holds the result of ScanInitQR.
  int init = -1;
  explicit Engine(bool start = true, int macroStrip = 0) {
    rec->OutputLevel = 2;
    rec->TaskKind = KV_TASK_MAIL;
    rec->Engine.messageBase = KV_TASK_MAIL;
    rec->MacroStrip = macroStrip;
    rec->CompressedScan = 1;
    strcpy(rec->USMaxExtractYNBuffer, "N");
    strcpy(rec->USMaxCompressedYNBuffer, "N");
    if (start) init = ScanInitQR(&rec->Engine.hQR, rec, &call, 0);
  }
  ~Engine() {
    // The order matters: both engine handles are quit while the engine is still loaded, then the
    // library is unloaded, and the record goes last because the steps before it still read it.
    // qrcstrip is a global, so it is set back to 0 for the next Engine in the process.
    if (qrcstrip) QRCALL(QRQuit, qrcstrip);
    qrcstrip = 0;
    if (rec->Engine.hQR) QRCALL(QRQuit, rec->Engine.hQR);
    QORE_dynamic_unload(&call);
    freefiletype(rec->RealTypeExclude);
    free(rec->scanmembuf);
    free(rec);
  }
};

}  // namespace kvtest
