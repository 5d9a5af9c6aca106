// The header fields of one message part, as the host hands them in, made
// into a map keyed by the lower-cased field name.
#ifndef FX_MIME_H
#define FX_MIME_H

#include <map>
#include <utility>
#include <vector>

#include "fx/fx_string.h"
#include "fx/fx_tree.h"

struct tagSTRUCT_MIME_ITEM {
  cString value;
  std::map<cString, cString> params;  // lower-cased parameter name -> value
};

typedef std::map<cString, tagSTRUCT_MIME_ITEM> FxMimeInfo;
typedef std::vector<std::pair<cString, cString>> FxFieldValueVect;

class CMimeJobWorker {
 public:
  static void ExtractMIMEInfo(const tagFxSStr2PairLink* fields, FxMimeInfo& info);
  static void GetCharsetInMIMEInfo(cString& out, const FxMimeInfo& info);
  static void GetAttachNameInMIMEInfo(cString& out, const FxMimeInfo& info);
  static void GetMailSubjectInMIMEInfo(cString& out, const FxMimeInfo& info);
  static void GetFieldValueVect(const FxMimeInfo& info, FxFieldValueVect& out);
};

#endif
