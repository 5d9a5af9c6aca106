// Spam rule databases: protected database files unprotected and unpacked,
// loaded into the engine's rule tables or its content-list automaton, older
// versions tried when one does not load, a filter's own database imported
// once per start-up, and the validity check an updater runs.
#ifndef FX_SPAM_H
#define FX_SPAM_H

#include <map>
#include <memory>
#include <vector>

#include "fx_extractor.h"
#include "fx/fx_keyword.h"
#include "fx/fx_qore.h"
#include "fx/fx_string.h"
#include "fx/fx_tree.h"

// The loaded rule database. Both point into one table object, replaced
// whole by a load that succeeded; a message keeps its own copies of the
// pointers, so a reload never frees what it reads.
extern std::shared_ptr<InfoIdMapPair> g_pairSpamInfoIdMap;
extern std::shared_ptr<CKeywordHash> g_hashSpamInfo;
extern bool g_spamSkipAttachContent;
// Content-scan records: nothing fills them.
extern std::shared_ptr<InfoIdMapPair> g_pairContentInfoIdMap;
extern std::shared_ptr<CKeywordHash> g_hashContentInfo;
extern bool g_contentSkipAttachContent;
extern bool g_bSpamCaseSensitive;
// Owner of g_pAhoScan, made anew by every start-up.
extern std::shared_ptr<CAhoCorasickImp> g_spAhoScan;
// Imported rule databases by filter UUID.
extern std::map<tagFxUuidStruc, std::shared_ptr<FxRuleTables>> g_cacheImportFile;
// The engine's home with its final separator; empty before a start-up (the working directory).
extern cString g_strFxHome;

// The 8-byte key of the protected databases, read from the file that
// [fx_core] SpamDBKeyFile of the home's VxFltx.ini names ("VxFltx.key").
bool fxReadSpamDBKey(unsigned char key[8]);

class CDeSpamSentry {
 public:
  explicit CDeSpamSentry(const char* path);
  ~CDeSpamSentry();
  CDeSpamSentry(const CDeSpamSentry&) = delete;
  CDeSpamSentry& operator=(const CDeSpamSentry&) = delete;

  // The database text unpacked from the protected file ("" for an empty
  // path or no temporary name). A file that does not decrypt, or holds no
  // archive member, throws 0x1309; an analyzer failure its own error.
  cString GetDeSpamFile();
  static bool isEncryptedFile(const char* path);

 private:
  cString m_path;
  cString m_tempPath;
  CFileAnalyzer* m_analyzer = nullptr;
};

class CSpamFileProcessor {
 public:
  static bool LoadSpamListFile(const char* path);
  static bool ProcessSpamListFile(const char* path);
  static void UnloadSpamList();
  static bool IsForContnetScan(const char* path);
  static int QueryAttachNeedToBeScanned(const std::vector<CSettingBase*>& records, uint32_t& scanKB,
                                        bool& skipContent);
  static int32_t CheckSpamFileValidity(const char* path);

  // Start-up's first step: every table emptied, a new automaton, the import
  // and policy caches cleared.
  static void ResetTables(bool caseSensitive);
  // Start-up's second step: every database path in the "f_vec_strSpamList"
  // folders of the global settings root, older versions tried for one that
  // does not load; throws 0x1302 when none of them loads.
  static void LoadGlobalSpamLists(tagFxSRoot* root);
  // Drops the engine's hold on every imported database.
  static void EmptyImportCache();
  // The import of an anti-spam filter's own database (under lock 1, 3).
  static std::shared_ptr<FxRuleTables> ImportRules(const tagFxUuidStruc& uuid, const char* path);
};

#endif
