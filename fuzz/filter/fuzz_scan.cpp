// A message filtered through the engine's exports under a fixed policy, with
// fuzzed content, charset name and header field value, as body and as an
// attachment.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fx_core.h"
#include "fx_filter_setting.h"
#include "fx/fx_tree.h"

namespace {

// Takes each input through a whole message cycle: open, assign the policy, scan twice, query,
// close. A static Engine object starts the engine once per process and has makePolicy build the
// tree that g_policy holds until exit. Each call cuts a charset name and a subject off the front
// of the input, puts them into header lists with addField, and scans the remaining bytes first as
// body, then as attachment.
tagFxSRoot* g_policy = nullptr;

// Adds one header field, plus one parameter if param is not null. The index from fxAddFirst ties
// value and parameter to the same entry; a negative index means nothing was added, and the field
// is dropped silently.
void addField(tagFxSStr2PairLink* list, const char* name, const std::string& value, const char* param,
              const std::string& pvalue) {
  int i = fxAddFirst(name, list);
  if (i < 0) return;
  // The slot's old string is released before its pointer is overwritten, or it would leak on each
  // run.
  free(list->value[i]);
  list->value[i] = strdup(value.c_str());
  if (param) fxAddNameValue(param, pvalue.c_str(), i, list);
}

// Builds a content filter that mixes operators with ASCII and multi-byte UTF-8 words, and a size
// filter beside it. Each record is written to its folder only after its fields are set.
void makePolicy() {
  g_policy = fxCreateARoot();
  tagFxSFolder* top = fxGetTheFolder(g_policy, "fxreg");
  CContentFilterInfo c(1);
  c.fBasicInfo.eFilterType = 1;
  c.fBasicInfo.strSignature = "Fltx";
  c.fLexAnalysis = CLexAnalysis(1, 3, 1, " ,");
  CExpression e(1, 0, 0, 1);
  e.op_wtrExpression = "alpha .NEAR. beta .OR. caf\xc3\xa9 .OR. \xe6\x97\xa5\xe6\x9c\xac";
  c.fLexAnalysis.f_vecExpression.m_vecItems.push_back(e);
  c.fLexAnalysis.fScanPart = CScanPart(1, 1, 1, 1);
  CVecSz subject(1);
  subject.szVecName = "Subject";
  c.fLexAnalysis.fScanPart.f_map_strExportedFields.m_vecItems.push_back(subject);
  c.GenNativeSetting(fxAddAFolder(top, "content"));
  CSizeFilterInfo s(1, 1);
  s.fBasicInfo.eFilterType = 4;
  // The same first byte as in ids[1] of the entry point, which is how the opened message names
  // this filter.
  s.fBasicInfo.eUUID.bytes[0] = 1;
  s.fBasicInfo.strSignature = "Fltx";
  s.strTimeRestriction = "";
  s.fSizeThreshold = CSizeThreshold(1, 0, 10);
  s.GenNativeSetting(fxAddAFolder(top, "size"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Constructed on the first call and destroyed at process exit, so the engine starts and stops
  // once however many inputs run. ok stays false on each early return, and the caller then aborts
  // rather than fuzz an engine that is not up.
  static struct Engine {
    std::string dir;
    bool ok = false;
    Engine() {
      const char* t = std::getenv("TMPDIR");
      dir = std::string(t && *t ? t : "/tmp") + "/fxscanfuzz." + std::to_string(getpid());
      std::string cmd = "mkdir -p '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) return;
      // Written before vxfx_startup, which is given this directory as szHome.
      FILE* f = std::fopen((dir + "/VxFltx.ini").c_str(), "w");
      if (!f) return;
      std::fprintf(f, "[fx_core]\nTemp=%s/temp\n", dir.c_str());
      std::fclose(f);
      tagFxSGlobalSettingInfo g{};
      g.szDefaultCharset = "utf-8";
      g.uiMaxDecomposeDepth = 3;
      g.uiMaxFrontEndScanSizeMB = 100;
      g.uiExtractFileSizeLimitMB = 1;
      g.szHome = dir.c_str();
      g.szNotifyCharset = "utf-8";
      g.szNotifyContentFilter = "%detected%";
      g.szNotifyExpression = "(%expr% %entity%)";
      tagFxSRoot* extra = fxCreateARoot();
      fxAddAFolder(fxGetTheFolder(extra, "fxreg"), "none");
      int32_t st = FX_OK;
      vxfx_startup(&g, extra, nullptr, nullptr, &st, nullptr);
      fxDeleteARoot(extra);
      ok = st == FX_OK;
      makePolicy();
    }
    ~Engine() {
      int32_t st = FX_OK;
      // The engine is shut down before the policy tree and the directory it worked with go away.
      vxfx_cleanup(&st);
      fxDeleteARoot(g_policy);
      std::string cmd = "rm -rf '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
  } engine;
  if (!engine.ok) std::abort();
  // Layout: charset length, charset, field length, field value, content.
  size_t pos = 0;
  auto take = [&](std::string& out) {
    if (pos >= size) return;
    // The length byte gives 0 to 31 and is then cut to what is left. For the four bytes 5, 'u',
    // 't', 'f', n starts as 5, drops to 3 and out becomes "utf"; pos then equals size, so the next
    // take leaves its string empty.
    size_t n = data[pos++] % 32;
    if (n > size - pos) n = size - pos;
    out.assign(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  };
  std::string charset, subject;
  take(charset);
  take(subject);
  // Both values travel on as C strings, where an embedded NUL would cut them short.
  for (char& c : charset) if (!c) c = '_';
  for (char& c : subject) if (!c) c = ' ';
  const void* content = data + pos;
  uint32_t len = uint32_t(size - pos);
  static const char kEmpty = 0;
  if (len == 0) content = &kEmpty;

  tagFxUuidStruc ids[2] = {};
  ids[1].bytes[0] = 1;
  tagFxSGlobalMsgInfo msg{len, 1};
  unsigned char cached[2];
  int32_t st = FX_OK;
  int h = vxfx_openMsg(&msg, nullptr, ids, 2, cached, &st);
  vxfx_assignSetting(h, g_policy, &st);
  tagFxSStr2PairLink* body = fxCreateStr2Pair();
  addField(body, "Subject", subject, nullptr, "");
  addField(body, "Content-Type", "text/plain", "charset", charset);
  tagFxSStr2PairLink* att = fxCreateStr2Pair();
  addField(att, "Content-Type", "application/octet-stream", "name", subject);
  char trig = 0;
  int idx = -1;
  // Each scan has its own status, seeded from st, so a scan error cannot touch st, which decides
  // the check at the end.
  int32_t s1 = st, s2 = st;
  vxfx_scanContentM(h, 1, body, content, len, nullptr, nullptr, &trig, &idx, &s1, nullptr);
  vxfx_scanContentM(h, 0, att, content, len, nullptr, nullptr, &trig, &idx, &s2, nullptr);
  tagFxSPairLink* res = nullptr;
  int32_t q = FX_OK;
  vxfx_queryScanResult(h, &res, &q, nullptr);
  uint32_t out[2];
  int32_t c = FX_OK;
  vxfx_closeMsg(h, out, 2, &c, nullptr);
  fxDeleteStr2Pair(body);
  fxDeleteStr2Pair(att);
  // Scan and query errors are acceptable on odd input and are ignored, but a message that opened
  // and took its policy has to close cleanly.
  if (st == FX_OK && c != FX_OK) std::abort();
  return 0;
}
