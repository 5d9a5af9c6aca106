// The per-message pipeline: one part of a message (the body, or an
// attachment member by member) converted to UTF-8, its header fields and
// content scanned against the policy's and the spam rules' keywords, and
// every filter of the policy applied to it.
#ifndef FX_DISPATCHER_H
#define FX_DISPATCHER_H

#include <cstdint>
#include <map>
#include <vector>

#include "fx_classify.h"
#include "fx_filters.h"
#include "fx_mime.h"
#include "fx/fx_charset.h"
#include "fx/fx_file.h"
#include "fx/fx_token.h"

// How the spam content list matches ([fx_core] AntiSpamExactMatch).
extern bool g_bSpamExactMatch;

// Running {line, word} per separator set id.
typedef std::map<uint32_t, tagMatchInfo> FxPositions;

class CFilterDispatcher {
 public:
  CFilterDispatcher();
  CFilterDispatcher(const CFilterDispatcher&) = delete;
  CFilterDispatcher& operator=(const CFilterDispatcher&) = delete;

  int32_t DoDispatch(int handle, char kind, tagFxSStr2PairLink* info, const char* file, char& triggered, int& index);
  int32_t DoDispatch(int handle, char kind, tagFxSStr2PairLink* info, const void* address, uint32_t size,
                     char& triggered, int& index);
  char QueryAttachNeedToScan(int handle, uint32_t& kbNeeded);
  bool IfExtractTxtIsNeeded(const CClassifyInfo& info) const;
  void IfSpamIsEnabled(const CClassifyInfo& info, bool& rules, bool& content, bool& own,
                       std::vector<int>& indexes) const;

  // The content of one part as UTF-8: a new media (the caller's), converted
  // or over the same content.
  CMediaBase* ConvertContent2UTF8(CMediaBase* media, const cString& charset, bool& converted, bool& tokenise) const;
  static void AutoDetectCharsetIfJapanese(const cString& charset, const char* text, size_t len,
                                          CUtf8Converter& conv);
  int32_t ProcessContent(CLexResultMap& map, CClassifyInfo& info, CMediaBase* media, const cString& charset,
                         bool isMessage) const;

  void ScanningContent(CLexResultMap& map, CClassifyInfo& info, uint16_t field, uint32_t part, CReadBufferBase& buf,
                       int mask, bool isMessage, bool tokenise) const;

  // One scan target: the list the hash keys point into, its maps and hash,
  // where hits go, and who records them.
  struct Target {
    uint32_t target;
    const std::vector<CSettingBase*>* settings;
    const FxIdMap* separators;
    const CKeywordHash* hash;
    CLexResultMap* map;
    const CSettingBase* spamSetting;  // the spam setting for targets 1 and 3
    int spamIndex;
  };
  void ScanningOneLine(CClassifyInfo& info, const Target& t, const char* text, size_t len, FxPositions& pos,
                       uint16_t field, uint32_t part, bool isMessage, bool headerLine) const;
  void ScanningOneLine(CClassifyInfo& info, const Target& t, CTokenParser& parser, CUtf8Converter& conv,
                       FxPositions& pos, uint16_t field, uint32_t part, bool isMessage, bool headerLine) const;
  void AddScanningResult(CClassifyInfo& info, const Target& t, const std::vector<SLookupKey>& keys,
                         const tagMatchInfo& at, uint32_t part, bool isMessage) const;

 private:
  int32_t DoFiltering(int handle, char kind, tagFxSStr2PairLink* fields, CMediaBase* media, char& triggered,
                      int& index);
  // isMessage: the fields are the message's (a body part), else an attachment's.
  void ProcessHeader(LexResultPair& results, CClassifyInfo& info, const FxMimeInfo& mime, bool isMessage) const;
  int32_t ProcessAttachment(LexResultPair& results, CClassifyInfo& info, char& triggered, int& index,
                            CMediaBase* media, const cString& name, const cString& charset);
  void ApplySettings(CClassifyInfo& info, char& flag, int& index, LexResultPair& results, uint32_t need, int mask,
                     int fileType, const cString& charset, char isMessage);

  CContentFilter m_content;
  CAttachmentFilter m_attach;
  CSizeFilter m_size;
  CStandardFilter m_standard;
  CDMgrFilter m_dmgr;
  mutable CSpamFilter m_spam;  // its rule objects keep no state
  std::map<uint32_t, CFilterBase*> m_filters;
};

#endif
