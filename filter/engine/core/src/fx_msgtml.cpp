// Notification texts.
#include "fx_msgtml.h"

#include <cstring>

#include "fx_classify.h"
#include "fx_globals.h"
#include "fx/fx_charset.h"
#include "fx/fx_qore.h"

namespace {

// Template words of the global settings, null before a start-up.
const char* word(const char* tagFxSGlobalSettingInfo::*field) {
  return pGlobalSettingInfo ? pGlobalSettingInfo->*field : nullptr;
}

}  // namespace

void CMsgTmlBase::SubstituteMsgTemplat(fxString& text, const char* placeholder, const char* value) {
  if (!placeholder || !*placeholder) return;
  if (!value) value = "";
  size_t plen = std::strlen(placeholder), vlen = std::strlen(value);
  size_t at = text.find(placeholder, 0);
  while (at != fxString::npos) {
    text.replace(at, plen, value);
    at = text.find(placeholder, at + vlen);
  }
}

void CMsgTmlBase::AddFormatedMessage2ReasonQueue(CClassifyInfo& info, uint32_t type) {
  fxString text;
  auto take = [&](const char* tagFxSGlobalSettingInfo::*field) {
    const char* t = word(field);
    text = t ? t : "";
  };
  typedef CClassifyInfo C;
  switch (type) {
    case C::TML_ATTACH_SIZE:
      take(&tagFxSGlobalSettingInfo::szNotifyAttachSize);
      SubstituteMsgTemplat(text, "%attach_size%", info.GetMsgTmlValue(C::TML_ATTACH_SIZE).c_str());
      SubstituteMsgTemplat(text, "%attachment%", info.GetMsgTmlValue(C::TML_ATTACH_NAME).c_str());
      break;
    case C::TML_ATTACH_COUNT:
      take(&tagFxSGlobalSettingInfo::szNotifyAttachNum);
      SubstituteMsgTemplat(text, "%attach_count%", info.GetMsgTmlValue(C::TML_ATTACH_COUNT).c_str());
      break;
    case C::TML_EXPRESSION:
      take(&tagFxSGlobalSettingInfo::szNotifyExpression);
      SubstituteMsgTemplat(text, "%expr%", info.GetMsgTmlValue(C::TML_EXPRESSION).c_str());
      SubstituteMsgTemplat(text, "%entity%", info.GetMsgTmlValue(C::TML_ENTITY).c_str());
      break;
    case C::TML_FILE_TYPE:
      take(&tagFxSGlobalSettingInfo::szNotifyRealFileType);
      SubstituteMsgTemplat(text, "%file_type%", info.GetMsgTmlValue(C::TML_FILE_TYPE).c_str());
      SubstituteMsgTemplat(text, "%attachment%", info.GetMsgTmlValue(C::TML_ATTACH_NAME).c_str());
      break;
    case C::TML_MSG_SIZE:
      take(&tagFxSGlobalSettingInfo::szNotifyMsgSize);
      SubstituteMsgTemplat(text, "%msg_size%", info.GetMsgTmlValue(C::TML_MSG_SIZE).c_str());
      break;
    default: break;
  }
  SubstituteMsgTemplat(text, "%CRLF%", "\n");
  if (!text.empty()) info.m_vecReason.push_back(text);
}

void CMsgTmlBase::AddReasonFormatedMsgTml(CClassifyInfo& info, const char* tml) {
  fxString joined;
  for (const fxString& r : info.m_vecReason) joined += r;
  if (joined.empty() || !tml) return;
  CResultDetail d;
  d.strMessage = tml;
  SubstituteMsgTemplat(d.strMessage, "%detected%", joined.c_str());
  info.m_vecResultDetail.push_back(d);
}

void CMsgTmlBase::FormatCommonMsgTemplate(CClassifyInfo& info) {
  cString version;
  g_objDynamicQore.getQoreRoot()->getVersion(version);
  for (CResultDetail& d : info.m_vecResultDetail) {
    SubstituteMsgTemplat(d.strMessage, "%filter_version%", "5.200.0.1199");
    SubstituteMsgTemplat(d.strMessage, "%scan_engine_version%", version.c_str());
    SubstituteMsgTemplat(d.strMessage, "%CRLF%", "\n");
  }
}

void CMsgTmlBase::NameUnfinishedDetails(CClassifyInfo& info, const char* displayName) {
  for (size_t i = info.m_uiPostedDetails; i < info.m_vecResultDetail.size(); ++i)
    SubstituteMsgTemplat(info.m_vecResultDetail[i].strMessage, "%filter_type%", displayName);
}

bool CMsgTmlBase::PostProcessDetails(CClassifyInfo& info, const char* displayName) {
  if (info.m_uiPostedDetails >= info.m_vecResultDetail.size()) return true;
  FormatCommonMsgTemplate(info);
  const fxString& action = info.GetMsgTmlValue(CClassifyInfo::TML_ACTION);
  for (size_t i = info.m_uiPostedDetails; i < info.m_vecResultDetail.size(); ++i) {
    SubstituteMsgTemplat(info.m_vecResultDetail[i].strMessage, "%filter_type%", displayName);
    SubstituteMsgTemplat(info.m_vecResultDetail[i].strMessage, "%action%", action.c_str());
  }
  const char* charset = word(&tagFxSGlobalSettingInfo::szNotifyCharset);
  CUtf8Converter conv(charset ? charset : "");
  for (size_t i = info.m_uiPostedDetails; i < info.m_vecResultDetail.size(); ++i) {
    cString text(info.m_vecResultDetail[i].strMessage);
    if (conv.fromUTF8(text, 0)) info.m_vecResultDetail[i].strMessage = text;
  }
  info.m_uiPostedDetails = uint32_t(info.m_vecResultDetail.size());
  return true;
}
