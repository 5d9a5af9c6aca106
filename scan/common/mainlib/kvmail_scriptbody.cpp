// The script warning written into the body of a mail whose scripts were found.
#include <cstdio>
#include <ctime>
#include <string>

#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvruntime.h"
#include "kvscript.h"
#include "kvtext.h"
#include "notesapi.h"

namespace {

// Gives an empty string when there is no text for the number, since building a std::string from a
// null pointer is undefined.
std::string msg(int n) {
  const char* t = ReadErrorString(n);
  return t ? t : "";
}

// The result passes through a 1024-byte buffer, so this suits single lines, not whole bodies.
std::string lmb(const std::string& native) {
  char out[1024];
  kvToLmbcs(native.c_str(), out, sizeof out);
  return out;
}

}  // namespace

STATUS WriteScriptErrorInBody(NOTEHANDLE hNote, struct ScriptScanContext* ctx, KonfigFelder* rec) {
  if (!ctx) return NOERROR;
  // Either flag, the record's or the context's, is enough to skip the warning. NOERROR comes back
  // here too, so the result does not tell whether anything was written.
  if ((rec && rec->NativeMime == 1) || ctx->nativeMime == 1) {
    Debug_log("Write NO ! Richtexterror into Body (Mime)");
    return NOERROR;
  }
  bool form = ctx->foundAreas & KV_SCRIPT_AREA_FORM;
  bool rich = ctx->foundAreas & KV_SCRIPT_AREA_RICH;
  char onForm = ctx->config ? ctx->config->ActionOnStoredForm[0] : 0;
  char onRich = ctx->config ? ctx->config->ActionOnRichText[0] : 0;

  time_t now = std::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char date[32], tod[16];
  std::snprintf(date, sizeof date, "%2d/%2d/%d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  _strtime(tod);
  char m107[512];
  // Only this message goes to native: line1 is put together in native text and converted to LMBCS
  // as a whole below, while the other messages are joined unconverted.
  kvToNative(msg(107).c_str(), m107, sizeof m107);
  char line1[1024];
  std::snprintf(line1, sizeof line1, "%s:\t%s %s", m107, date, tod);

  std::string sep = lmb(":\t");
  std::string t1 = lmb(line1);
  std::string t2 = msg(108) + sep + msg(8);
  std::string t3 = msg(109) + sep;
  if (form) t3 += msg(22);
  if (rich) t3 += msg(23);
  std::string t4 = msg(112) + sep;
  // A form action of 'D' fills the action line alone, even when rich text was found as well.
  // Otherwise each area found adds its own text, form first: form 'A' with rich text 'B' gives 104
  // followed by 101.
  if (form && onForm == 'D') {
    t4 += msg(102);
  } else {
    if (form) t4 += msg(onForm == 'A' ? 104 : 101);
    if (rich) t4 += msg(onRich == 'A' ? 104 : 101);
  }
  t4 += "\r";
  return WriteErrorInBody(hNote, t1.c_str(), t2.c_str(), t3.c_str(), t4.c_str(), rec);
}
