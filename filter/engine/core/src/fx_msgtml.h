// Notification texts: reason lines from the detection templates, the
// filter's individual template around them, then the common placeholders,
// the filter's name and action and the notification character set.
#ifndef FX_MSGTML_H
#define FX_MSGTML_H

#include <cstdint>

#include "fx/fx_string.h"

class CClassifyInfo;

class CMsgTmlBase {
 public:
  virtual ~CMsgTmlBase() = default;
  // Every occurrence, searching on after each inserted value.
  static void SubstituteMsgTemplat(fxString& text, const char* placeholder, const char* value);
  static void AddFormatedMessage2ReasonQueue(CClassifyInfo& info, uint32_t type);
  static void AddReasonFormatedMsgTml(CClassifyInfo& info, const char* tml);
  static void FormatCommonMsgTemplate(CClassifyInfo& info);
  // Post-processing of the unfinished details with the filter's display name.
  static bool PostProcessDetails(CClassifyInfo& info, const char* displayName);
  // Only the display name, leaving the details unfinished.
  static void NameUnfinishedDetails(CClassifyInfo& info, const char* displayName);
  virtual void FormatIndividualMsgTemplate(CClassifyInfo&) {}
};

#endif
