// Filter options: the settings folder of one filter (size, anti-spam,
// standard, attachment, advanced content) composed from plain arguments and
// read back into plain values, with the readable time restriction form, the
// tab-joined expression lists, expression keywords and synonyms.
#ifndef FXH_FILTER_OPTION_H
#define FXH_FILTER_OPTION_H

#include <cstdint>
#include <vector>

#include "fx/fx_string.h"
#include "fx/fx_tree.h"
#include "fx_filter_setting.h"

// Name record of a filter or scan option.
struct tagFxNameInfo {
  cString name;
  cString charset;
  uint32_t index = 0;
};

// Rule source of an anti-spam filter; callers may pass any number.
enum FxSpamDBOption : int32_t { FX_SPAM_PROVIDED = 1, FX_SPAM_PROVIDED_AND_CONTENT = 2, FX_SPAM_IMPORTED = 3 };

// A file type by scan-engine ids.
struct tagFxFileType {
  int32_t qoreType;
  int32_t qoreSubType;
};

struct tagFxExpParm {
  char bCaseSensitive;
  char bEnable;
  char bEnableSynonym;
  uint32_t uiWeight;
  char* szExpression;
};

// Expressions with their flags; count 0 and null items when there are none.
struct tagFxExpVecParm {
  int32_t count;
  tagFxExpParm* items;
};

// Week of hours: three bytes a day, Sunday first; hour h of day d is bit h%8
// of byte 3d + h/8.
struct tagFxUWeek {
  unsigned char bytes[21];
};

// Helper kinds (not the engine's filter type numbers).
enum {
  FXH_KIND_NONE = 0,
  FXH_KIND_SIZE = 1,
  FXH_KIND_SPAM = 2,
  FXH_KIND_DISCLAIMER = 3,
  FXH_KIND_STANDARD = 4,
  FXH_KIND_ATTACHMENT = 5,
  FXH_KIND_CONTENT = 6,
};

class CFilterOption {
 public:
  CFilterOption();
  // Wraps an existing folder (not owned) under the record's name.
  CFilterOption(tagFxSFolder* folder, const tagFxNameInfo& name);
  // Leaves the folder alone: a composed folder belongs to the scan option
  // it is added to.
  ~CFilterOption() = default;

  static int GetSFolderFilterType(const tagFxSFolder* folder);
  static void GetSFolderUuid(const tagFxSFolder* folder, tagFxUuidStruc& uuid);
  cString GetFilterUtf8Name() const;
  void DeleteFilterFolder();

  // Size and anti-spam filters.
  bool GenSizeFilterOption(const char* charset, const char* name, uint16_t sizeOptions, const char* helpTime,
                           uint16_t compare, uint32_t threshold, char strip);
  bool ExtractSizeFilterOption(char** charset, char** name, uint16_t* sizeOptions, char** helpTime,
                               uint16_t* compare, uint32_t* threshold, char* strip) const;
  bool GenSpamFilterOption(const char* charset, const char* name, FxSpamDBOption source, const char* importPath);
  bool ExtractSpamFilterOption(char** charset, char** name, FxSpamDBOption* source, char** importPath) const;

  // Standard filter.
  bool GenStandardFilterOption(const char* charset, const char* name, uint16_t sizeSwitch, uint16_t compare,
                               uint32_t threshold, char subjectCase, const char* subjectList, char subjectSwitch,
                               char bodyCase, const char* bodyList, char bodySwitch, char attachCase,
                               const char* attachList, char attachSwitch);
  bool ExtractStandardFilterOption(char** charset, char** name, uint16_t* sizeSwitch, uint16_t* compare,
                                   uint32_t* threshold, char* subjectCase, char** subjectList, char* subjectSwitch,
                                   char* bodyCase, char** bodyList, char* bodySwitch, char* attachCase,
                                   char** attachList, char* attachSwitch) const;
  static void GenStandardFilterSubjectLex(CLexAnalysis& lex, char caseFlag, const char* list, char on);
  static void GenStandardFilterBodyLex(CLexAnalysis& lex, char caseFlag, const char* list, char on);
  static void GenStandardFilterAttachLex(CLexAnalysis& lex, char caseFlag, const char* list, char on);

  // Attachment filter, by type ids or by type records.
  bool GenAttachmentFilterOption(const char* charset, const char* name, uint16_t detect, uint16_t apply,
                                 const int* ids, int count, char nameCheck, const char* list, char strip);
  bool GenAttachmentFilterOption(const char* charset, const char* name, uint16_t detect, uint16_t apply,
                                 const tagFxFileType* types, int count, char nameCheck, const char* list,
                                 char strip);
  bool ExtractAttachmentFilterOption(char** charset, char** name, uint16_t* detect, uint16_t* apply, int** ids,
                                     int* count, char* nameCheck, char** list, char* strip) const;
  bool ExtractAttachmentFilterOption(char** charset, char** name, uint16_t* detect, uint16_t* apply,
                                     tagFxFileType** types, int* count, char* nameCheck, char** list,
                                     char* strip) const;
  static void GenAttachmentFilterDataType(CDataTypeConfig& config, uint16_t apply, const int* ids, int count);
  static void GenAttachmentFilterDataType(CDataTypeConfig& config, uint16_t apply, const tagFxFileType* types,
                                          int count);
  static int ConvertAttachmentFilterDataType(const CDataTypeConfig& config, uint16_t& apply, std::vector<int>& ids);
  static int ConvertAttachmentFilterDataType(const CDataTypeConfig& config, uint16_t& apply,
                                             std::vector<tagFxFileType>& types);

  // Advanced content filter.
  bool GenContentFilterOption(const char* charset, const char* name, uint32_t headerFlags, const char* customHeaders,
                              uint32_t attachFlags, const char* separators, const tagFxExpVecParm* exps,
                              uint32_t nearness, uint32_t occurrence, uint32_t threshold, char strip);
  bool ExtractContentFilterOption(char** charset, char** name, uint32_t* headerFlags, char** customHeaders,
                                  uint32_t* attachFlags, char** separators, tagFxExpVecParm** exps,
                                  uint32_t* nearness, uint32_t* occurrence, uint32_t* threshold, char* strip) const;
  // true when From, To or Cc is read.
  static bool GenContentScanPart(CScanPart& part, uint32_t headerFlags, const char* customHeaders,
                                 uint32_t attachFlags);
  static cString GetContentFilterScanPartFlag(const CScanPart& part, uint32_t& headerFlags, uint32_t& attachFlags);
  static void GenVecExp(CVecExp& vec, const tagFxExpVecParm* exps);
  static tagFxExpVecParm* GenExpVecParm(const CVecExp& vec);
  static void FreeFxExpVecParm(tagFxExpVecParm* exps);

  // Time restriction forms.
  static cString ConvertHelpTime2NativeTime(const char* help);
  static cString ConvertNativeTime2HelpTime(const char* native);
  static void OrTimeSlot(const cString& slot, tagFxUWeek& week);
  static void OrTimePeriod(const cString& period, unsigned char* day);
  static cString GenHelpTimePeriod(const unsigned char* day);

  // Expression lists and the attachment scan part.
  static void GenVecExp(CVecExp& vec, char caseFlag, const char* list);
  static void ConvertVecExp(const CVecExp& vec, char& caseFlag, cString& list);
  static void GenAttachmentScanPart(CScanPart& part, char names, char contentType);

  // Keywords and synonyms.
  static bool IsExpOperator(const cString& token);
  static int ParseExpTokens(const char* expression, char** keywords);
  static int QuerySynonyms(const char* word, char** synonyms, const char* dictPath);
  void AddSynonymToContentFilterOption(const char* keyword, const char* synonyms);
  int QuerySynonymFromContentFilterOption(const char* keyword, char** synonyms) const;

  static uint32_t m_ui32Index;  // the number the next composed folder name takes
  static const char* const m_szExpSep;
  static const char* const m_szDateSep;
  static const char* const m_szTimeSep;
  static const char* const m_szPeriodSep;
  static const char* const m_szAllOn;
  static const char* const m_szAllOff;
  static const char* const m_szDateTable[7];

  cString m_strName;
  cString m_strCharset;
  uint32_t m_uiIndex;
  tagFxUuidStruc m_uuid;
  tagFxSFolder* m_pFolder;
  uint32_t m_uiKind;

 private:
  // The attachment filter record with its types given as ids or records.
  template <typename T>
  bool genAttachment(const char* charset, const char* name, uint16_t detect, uint16_t apply, const T* types,
                     int count, char nameCheck, const char* list, char strip);
  tagFxSFolder* beginCompose(const char* stem);
  void finishCompose(tagFxSFolder* folder, CFilterSettingBase& record, uint32_t engineType, uint32_t kind,
                     const char* charset, const char* name);
};

#endif
