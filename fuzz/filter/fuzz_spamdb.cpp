// Arbitrary bytes as a spam rule database: protected (the bytes taken as the
// archive inside), raw as a protected file, and as a filter's own plain
// database, through the loads, the import and the validity check.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fx_spam.h"
#include "fx/fx_des.h"
#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "fx/fx_qore.h"
#include "fx/fx_string.h"

namespace {

// Presents each input to the spam rule code as raw bytes, as two encrypted copies and as plain
// text under a fixed first line. A static Scratch object sets up the directory, the global paths
// and the key file once; each call then clears the tables, writes its files and runs load,
// validity check and import over them. kKey goes both into the key file and into the encryption,
// so the two sides agree.
const unsigned char kKey[8] = {'F', 'u', 'z', 'z', 'K', 'e', 'y', '1'};

// True only if all bytes were written and the close succeeded, since buffered data may fail as
// late as fclose. The close comes first in the condition so that it also runs after a short write.
bool put(const std::string& path, const void* data, size_t size) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  bool ok = std::fwrite(data, 1, size, fp) == size;
  return std::fclose(fp) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static struct Scratch {
    std::string dir;
    Scratch() {
      const char* t = std::getenv("TMPDIR");
      dir = std::string(t && *t ? t : "/tmp") + "/fxspamfuzz." + std::to_string(getpid());
      std::string cmd = "mkdir -p '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) std::abort();
      CFileHandler::m_strTempPath = (dir + "/temp").c_str();
      g_strFxHome = (dir + "/").c_str();
      put(dir + "/VxFltx.key", kKey, 8);
    }
    ~Scratch() {
      CSpamFileProcessor::ResetTables(false);
      std::string cmd = "rm -rf '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
  } scratch;
  // Tried once, on the first call; if it fails, this call and all later ones do nothing.
  static bool ready = g_objDynamicQore.InitDynamicQore("");
  if (!ready) return 0;
  g_nMaxNumOfExtraction = 20;
  // Drops what the previous input loaded, so that a finding can be reproduced from one input.
  CSpamFileProcessor::ResetTables(false);

  const std::string raw = scratch.dir + "/raw", rules = scratch.dir + "/rules.1",
                    list = scratch.dir + "/VX_AntiSpam.1", own = scratch.dir + "/own.ini";
  if (!put(raw, data, size)) return 0;
  // Encrypting the input here lets mutated bytes get through the decryption and reach the code
  // behind it.
  fxDesEncrypt(raw.c_str(), rules.c_str(), kKey, false);
  fxDesEncrypt(raw.c_str(), list.c_str(), kKey, false);
  for (const std::string& p : {raw, rules, list}) {
    CSpamFileProcessor::LoadSpamListFile(p.c_str());
    CSpamFileProcessor::CheckSpamFileValidity(p.c_str());
  }
  std::string text = "; Written by Filtrix Configuration Standard v5.0\n";
  text.append(reinterpret_cast<const char*>(data), size);
  if (!put(own, text.data(), text.size())) return 0;
  tagFxUuidStruc id{};
  for (const std::string& p : {own, rules}) {
    try {
      CSpamFileProcessor::ImportRules(id, p.c_str());
    } catch (const CFxError&) {
    }
    // Stands outside the try so that it also runs after a throw, and nothing cached by one import
    // reaches the next.
    CSpamFileProcessor::EmptyImportCache();
  }
  return 0;
}
