// The per-message pipeline.
#include "fx_dispatcher.h"

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "fx_globals.h"
#include "fx_spam.h"
#include "fx/fx_debug.h"
#include "fx/fx_error.h"
#include "fx/fx_qore.h"

// Filters one message or one attachment at a time against the settings held in its CClassifyInfo.
// DoDispatch wraps a file or a memory block as media, and DoFiltering reads the MIME fields, scans
// the headers and then the content, and lets the filters judge what was found. Content is first
// brought to UTF-8 where needed, then split into words that are looked up in keyword hashes; hits
// go into result maps, for headers and body apart, which ApplySettings passes to the filter of
// each setting. Settings must be assigned to the handle before a dispatch, because the scans take
// their rules, separators and skip flags from that record. Word positions are kept per separator
// set and carried from line to line and block to block.
bool g_bSpamExactMatch = true;

namespace {

bool hasHighByte(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 128) return true;
  return false;
}

// 0 for a charset that is no UTF-16 form, else 1 little-endian, 2 big-endian;
// plain "utf-16" takes its order from a byte order mark, big-endian without.
int utf16Order(const char* charset, const char* head, size_t n) {
  if (fx_stricmp(charset, "utf-16le") == 0) return 1;
  if (fx_stricmp(charset, "utf-16be") == 0) return 2;
  if (fx_stricmp(charset, "utf-16") != 0) return 0;
  // Fewer than two bytes count as having no mark, so they give big-endian.
  return n >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xFE ? 1 : 2;
}

// The length of the first line of UTF-16 text, with its line-feed unit; 0
// when no line feed is in the n bytes. A byte of 0x0A is half a character.
size_t utf16LineLength(const char* p, size_t n, bool big) {
  // Steps by whole two-byte units and so relies on p starting at a character. Big-endian 00 41 00
  // 0A matches at i = 2 and gives 4; the bytes 0A 41 are one character and end no line.
  for (size_t i = 0; i + 1 < n; i += 2)
    if (p[i + (big ? 1 : 0)] == '\n' && p[i + (big ? 0 : 1)] == 0) return i + 2;
  return 0;
}

// The callers start behind the mark, so it is not converted as part of the first line.
size_t utf16BomLength(const char* p, size_t n, bool big) {
  if (n < 2) return 0;
  unsigned char a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
  return (big ? (a == 0xFE && b == 0xFF) : (a == 0xFF && b == 0xFE)) ? 2 : 0;
}

// The lower-case form of a word: ASCII directly, the rest through Unicode case mapping.
struct AsciiLower {
  char t[128];
  AsciiLower() {
    // A fixed table maps A to Z only and does not depend on the locale, as tolower would.
    for (int c = 0; c < 128; ++c) t[c] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
};
const AsciiLower kAsciiLower;

void lowerOf(const char* w, size_t n, std::string& out) {
  out.resize(n);
  char* o = &out[0];
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(w[i]);
    // The first byte above 127 drops what was done so far and hands the whole word to the Unicode
    // mapping. The result can differ in length from the input, so lookups must be given
    // lower.size() and not the length of the source word.
    if (c & 0x80) {
      cString l;
      fx_utf8_lower(w, n, l);
      out.assign(l.c_str(), l.size());
      return;
    }
    o[i] = kAsciiLower.t[c];
  }
}

std::unique_ptr<CMediaBase> mediaOf(const SEntityTextInfo& e) {
  if (e.bInMemory) return std::unique_ptr<CMediaBase>(new CMemoryMedia(const_cast<void*>(e.pAddress), e.nSize));
  return std::unique_ptr<CMediaBase>(new CFileMedia(e.strFileName.c_str()));
}

}  // namespace

// The keys are the values GetFilterType returns. A setting whose type has no entry here is passed
// over by both ApplySettings and AddScanningResult. The pointers lead to this object's own members
// and hold only while it lives.
CFilterDispatcher::CFilterDispatcher() {
  m_filters[1] = &m_content;
  m_filters[2] = &m_attach;
  m_filters[3] = &m_standard;
  m_filters[4] = &m_size;
  m_filters[5] = &m_dmgr;
  m_filters[6] = &m_spam;
}

int32_t CFilterDispatcher::DoDispatch(int handle, char kind, tagFxSStr2PairLink* info, const char* file,
                                      char& triggered, int& index) {
  // A missing or empty name is refused before the handle is looked up, and triggered and index
  // keep the caller's values.
  if (!file || !*file) return FX_STATUS(FXERR_BAD_ARGUMENT);
  CFileMedia media(file);
  return DoFiltering(handle, kind, info, &media, triggered, index);
}

int32_t CFilterDispatcher::DoDispatch(int handle, char kind, tagFxSStr2PairLink* info, const void* address,
                                      uint32_t size, char& triggered, int& index) {
  if (!address) return FX_STATUS(FXERR_BAD_ARGUMENT);
  // The media sits on the stack, so nothing kept in the message's record may point to it after the
  // call.
  CMemoryMedia media(const_cast<void*>(address), size);
  return DoFiltering(handle, kind, info, &media, triggered, index);
}

char CFilterDispatcher::QueryAttachNeedToScan(int handle, uint32_t& kbNeeded) {
  CClassifyInfo* info = pGlobalHandleMgr ? pGlobalHandleMgr->GetClassifyInfoByHandle(handle) : nullptr;
  // An unknown handle is thrown here, while DoFiltering returns a status for it; the caller has to
  // be ready for the exception.
  if (!info) FX_THROW(0x1306);
  kbNeeded = info->m_uiAttachKbNeeded;
  return info->m_bAttachNeeded;
}

bool CFilterDispatcher::IfExtractTxtIsNeeded(const CClassifyInfo& info) const {
  return fxPolicyNeedsText(info.Settings());
}

void CFilterDispatcher::IfSpamIsEnabled(const CClassifyInfo& info, bool& rules, bool& content, bool& own,
                                        std::vector<int>& indexes) const {
  fxPolicySpamEnabled(info.Settings(), rules, content, own, indexes);
}

// A nonzero kind is the pass over the message itself, zero is one attachment. Both scan the
// headers before the content, so the filters see the two result maps complete.
int32_t CFilterDispatcher::DoFiltering(int handle, char kind, tagFxSStr2PairLink* fields, CMediaBase* media,
                                       char& triggered, int& index) {
  CClassifyInfo* info = pGlobalHandleMgr ? pGlobalHandleMgr->GetClassifyInfoByHandle(handle) : nullptr;
  if (!info) return FX_STATUS(0x0B);
  FxMimeInfo mime;
  CMimeJobWorker::ExtractMIMEInfo(fields, mime);
  cString charset;
  CMimeJobWorker::GetCharsetInMIMEInfo(charset, mime);
  // The configured default applies only when the MIME fields name no charset.
  if (charset.size() == 0 && pGlobalSettingInfo && pGlobalSettingInfo->szDefaultCharset)
    charset = pGlobalSettingInfo->szDefaultCharset;
  if (info->m_bTooLarge) {
    FX_TRACE(FXDBG_EVENT, "Too large size message");
    return FX_STATUS_OK;
  }
  cString name;
  CMimeJobWorker::GetAttachNameInMIMEInfo(name, mime);
  // An attachment of this exact name with no content is passed without looking at any setting. The
  // comparison respects case.
  if (!kind && std::strcmp(name.c_str(), "winmail.dat") == 0 && media->GetMediaSize() == 0) {
    FX_TRACE(FXDBG_EVENT, "Bypass winmail.dat");
    return FX_STATUS_OK;
  }
  // The maps are local to the call, so hits from one part do not carry over to the next: first
  // takes the header cells and second the body cells.
  LexResultPair results;
  pGlobalSettingExt->GenLexResultMap(info->Settings(), results.first, FX_PART_HEADER);
  pGlobalSettingExt->GenLexResultMap(info->Settings(), results.second, FX_PART_BODY);
  ProcessHeader(results, *info, mime, kind != 0);
  if (kind) {
    // The status is kept and returned at the end, so the settings are still applied when
    // ProcessContent returns an error code; an exception skips them.
    int32_t status = ProcessContent(results.second, *info, media, charset, true);
    info->m_strPartName = "MAILBODY";
    ApplySettings(*info, triggered, index, results, FX_NEED_BOTH, 13, -2, charset, 1);
    // The message pass reports no verdict through these two: they are reset whatever ApplySettings
    // wrote, and what the filters found stays in the record.
    triggered = 0;
    index = -1;
    info->m_bMessagePassDone = 1;
    return status;
  }
  // Stored before the scan so that it is in the record when the filters run.
  info->m_uiAttachSize = uint32_t(media->GetMediaSize());
  return ProcessAttachment(results, *info, triggered, index, media, name, charset);
}

void CFilterDispatcher::ProcessHeader(LexResultPair& results, CClassifyInfo& info, const FxMimeInfo& mime,
                                      bool isMessage) const {
  FxFieldValueVect fields;
  CMimeJobWorker::GetFieldValueVect(mime, fields);
  const InfoIdMapPair& bundle = *info.m_pSettingBundle;
  Target policy{FX_TARGET_POLICY, &bundle.first, &bundle.second.first, info.m_pKeywordHash.get(), &results.first,
                nullptr, -1};
  FxPositions posPolicy, posSpam;
  std::map<int, FxPositions> posOwn;
  for (const auto& s : bundle.second.first) posPolicy[s.second] = tagMatchInfo{0, 0};
  bool spamOn = info.m_bSpamDbRules || info.m_bSpamDbContent || info.m_bSpamOwnRules;
  // A field value may span several lines; each is scanned alone and empty ones are dropped before
  // they can advance the position.
  auto eachLine = [](const cString& value, const std::function<void(const cString&)>& fn) {
    CMemReadBuffer buf(value.c_str(), value.size());
    cString line;
    while (buf.GetLine(line))
      if (line.size()) fn(line);
  };
  auto scan = [&](const Target& t, FxPositions& pos, uint16_t field, const cString& line) {
    // Only lines with a byte above 127 need the token parser. Plain ASCII takes the cheaper form,
    // and both must count positions alike because lines of one header may go either way.
    if (hasHighByte(line.c_str(), line.size())) {
      CTokenParser parser(line.c_str(), line.size(), "", false, false);
      CUtf8Converter conv("utf-8");
      ScanningOneLine(info, t, parser, conv, pos, field, FX_PART_HEADER, isMessage, true);
    } else {
      ScanningOneLine(info, t, line.c_str(), line.size(), pos, field, FX_PART_HEADER, isMessage, true);
    }
  };
  for (const auto& fv : fields) {
    // A field is scanned only if the policy has a number for its name; the spam rules below keep
    // field maps of their own.
    auto f = bundle.second.second.find(fv.first);
    if (f != bundle.second.second.end())
      eachLine(fv.second, [&](const cString& line) { scan(policy, posPolicy, uint16_t(f->second), line); });
    if (!spamOn) continue;
    const std::vector<CSettingBase*>& settings = bundle.first;
    for (size_t i = 0; i < settings.size(); ++i) {
      auto spam = dynamic_cast<const CSpamFilterInfo*>(settings[i]);
      if (!spam || spam->GetFilterType() != 6) continue;
      tagFxResultMapPairGroup* g = info.GetResultMapGroupItem(settings[i]);
      // GenResultMapGroup makes these groups when the policy is assigned; without one there are no
      // cells to write to.
      if (!g) continue;
      if (info.m_bSpamDbRules && spam->m_info.bEnableOrvaneProvided && info.m_pSpamRules && info.m_pSpamHash) {
        const InfoIdMapPair& rules = *info.m_pSpamRules;
        auto sf = rules.second.second.find(fv.first);
        if (sf != rules.second.second.end()) {
          // emplace leaves an existing position alone, so counting goes on from one field to the
          // next instead of starting over.
          for (const auto& s : rules.second.first) posSpam.emplace(s.second, tagMatchInfo{0, 0});
          Target t{FX_TARGET_SPAMDB, &rules.first, &rules.second.first, info.m_pSpamHash.get(), &g->pairs[0].first,
                   settings[i], int(i)};
          eachLine(fv.second, [&](const cString& line) { scan(t, posSpam, uint16_t(sf->second), line); });
        }
      }
      if (info.m_bSpamOwnRules && spam->m_import) {
        const InfoIdMapPair& own = spam->m_import->pair;
        auto of = own.second.second.find(fv.first);
        if (of != own.second.second.end()) {
          // The imported rules belong to one setting, so their positions are kept by setting
          // index.
          FxPositions& pos = posOwn[int(i)];
          for (const auto& s : own.second.first) pos.emplace(s.second, tagMatchInfo{0, 0});
          Target t{FX_TARGET_IMPORT, &own.first, &own.second.first, &spam->m_import->hash, &g->pairs[2].first,
                   settings[i], int(i)};
          eachLine(fv.second, [&](const cString& line) { scan(t, pos, uint16_t(of->second), line); });
        }
      }
    }
  }
}

int32_t CFilterDispatcher::ProcessAttachment(LexResultPair& results, CClassifyInfo& info, char& triggered,
                                             int& index, CMediaBase* media, const cString& name,
                                             const cString& charset) {
  int32_t status = FX_STATUS_OK;
  std::unique_ptr<CFileAnalyzer> analyzer;
  try {
    if (media->GetMediaType() == FX_MEDIA_MEMORY)
      analyzer.reset(new CFileAnalyzer(status, name.c_str(), static_cast<CMemoryMedia*>(media)->GetAddress(),
                                       media->GetMediaSize()));
    else if (media->GetMediaType() == FX_MEDIA_FILE)
      analyzer.reset(new CFileAnalyzer(status, name.c_str(), media->GetMediaName(), false));
    else
      return FX_STATUS(0x1301);
  } catch (const std::bad_alloc&) {
    FX_THROW(FXERR_NO_MEMORY);
  }
  // The analyzer reports failure through status, not by throwing, so it must be checked before the
  // extractor uses the object; the same goes for the extractor below.
  if (status < 0) return status;
  CTextExtractor extractor(status, charset.c_str(), analyzer.get());
  if (status < 0) return status;
  std::vector<SEntityTextInfo> entities;
  extractor.extractText(entities, info.m_bExtractText != 0, false);
  if (status < 0) return status;
  // All three flags are needed. Then the first entity alone is judged, by its type and size,
  // without reading its text.
  bool skipAll = info.m_bSkipAttachContent && g_contentSkipAttachContent && g_spamSkipAttachContent;
  for (size_t k = 0; k < entities.size(); ++k) {
    const SEntityTextInfo& e = entities[k];
    if (k > 0 && skipAll) break;
    if (k == 0) {
      info.m_strPartName = e.strName;
    } else {
      // Names of the later entities are converted to UTF-8 from the attachment's charset; if that
      // fails the name is used as it is. The first entity's name is taken over unchanged.
      CUtf8Converter conv(charset.c_str());
      cString utf;
      if (conv.IsUsable() && conv.toUTF8(e.strName.c_str(), utf, 0)) info.m_strPartName = utf;
      else info.m_strPartName = e.strName;
    }
    // An entity without text (an executable, a picture) is judged by its type and size only.
    bool hasText = e.bInMemory ? e.pAddress != nullptr : e.strFileName.size() != 0;
    if (!skipAll && hasText) {
      std::unique_ptr<CMediaBase> m = mediaOf(e);
      // An entity's own charset wins over the one from the MIME fields, since a file inside an
      // archive can differ from its container.
      cString cs = e.strCharset.size() ? e.strCharset : charset;
      // A failed scan ends the loop. Later entities are not judged, but triggered and index keep
      // what earlier ones set.
      int32_t st = ProcessContent(results.second, info, m.get(), cs, false);
      if (st < 0) return st;
    }
    char flag = 0;
    int local = -1;
    // The header results are offered with the first entity only; the others ask for the body alone
    // and with a narrower mask.
    if (k == 0)
      ApplySettings(info, flag, local, results, FX_NEED_BOTH, 15, e.nTrueFileTypeId, charset, 0);
    else
      ApplySettings(info, flag, local, results, FX_NEED_BODY, 9, e.nTrueFileTypeId, charset, 0);
    if (flag == 1) triggered = 1;
    // Keeps the lowest setting index over all entities: 4, then 2, then 3 leaves 2, and -1 stands
    // for no hit.
    if (local != -1 && (index == -1 || index > local)) index = local;
    // Without clearing, the hits of one entity would count against the next.
    results.first.ClearResult();
    results.second.ClearResult();
  }
  return FX_STATUS_OK;
}

// Runs the settings in list order. Evaluate judges, the setting index is then written into the
// result details, and PostProcess follows, so it finds the details already numbered. The flag is
// handed on from setting to setting and is not reset in this loop.
void CFilterDispatcher::ApplySettings(CClassifyInfo& info, char& flag, int& index, LexResultPair& results,
                                      uint32_t need, int mask, int fileType, const cString& charset, char isMessage) {
  const std::vector<CSettingBase*>& settings = info.Settings();
  for (size_t i = 0; i < settings.size(); ++i) {
    auto basic = dynamic_cast<const CBasicBase*>(settings[i]);
    if (!basic) continue;
    auto f = m_filters.find(basic->GetFilterType());
    if (f == m_filters.end()) continue;
    f->second->Evaluate(info, flag, settings[i], int(i), results, need, mask, fileType, charset, true, isMessage);
    info.WriteOutComeIndex2Tml(uint32_t(i));
    // File type -2 marks the message pass, which reports no index. Otherwise the lowest index
    // stays: if the caller passes -1 and settings 1 and 3 both leave the flag set, the result is
    // 1.
    if (flag && fileType != -2 && (index < 0 || index > int(i))) index = int(i);
    f->second->PostProcess(info, flag, charset);
  }
}

void CFilterDispatcher::AutoDetectCharsetIfJapanese(const cString& charset, const char* text, size_t len,
                                                     CUtf8Converter& conv) {
  // The declared charset is only a hint: when the bytes look like another Japanese encoding, the
  // converter is switched to it. A result the detector cannot place leaves the converter as it is.
  switch (fx_kanji_AutoDetect(text, len)) {
    case FX_KANJI_JIS:
      if (fx_stricmp(charset.c_str(), "iso-2022-jp") != 0) conv.SetCharsetBaseOn("iso-2022-jp");
      break;
    case FX_KANJI_SJIS:
      if (fx_stricmp(charset.c_str(), "shift_jis") != 0) conv.SetCharsetBaseOn("shift_jis");
      break;
    case FX_KANJI_EUC: conv.SetCharsetBaseOn("euc-jp"); break;
    default: break;
  }
}

// Returns a new media object in every case that does not throw. With converted set it stands for a
// new buffer or temporary file; otherwise it refers to the source's own data, which must outlive
// it. tokenise tells the caller to use the token parser instead of the plain byte scan.
CMediaBase* CFilterDispatcher::ConvertContent2UTF8(CMediaBase* media, const cString& charset, bool& converted,
                                                    bool& tokenise) const {
  int convKind = 0, tokKind = 1;
  converted = CUtf8Converter::IfNeedToConvert(charset.c_str(), convKind, tokKind);
  if (!converted) {
    if (media->GetMediaType() == FX_MEDIA_FILE && convKind != 0) {
      converted = true;
    } else if (tokKind == 1) {
      if (media->GetMediaType() == FX_MEDIA_MEMORY) {
        // Within the block only: it need not hold a zero byte.
        const char* p = static_cast<const char*>(static_cast<CMemoryMedia*>(media)->GetAddress());
        size_t n = media->GetMediaSize();
        const void* zero = std::memchr(p, 0, n);
        if (zero) n = size_t(static_cast<const char*>(zero) - p);
        // Text that is pure ASCII up to its first zero byte is the same in UTF-8, so the
        // conversion is saved.
        converted = hasHighByte(p, n);
      } else {
        const char* name = media->GetMediaName();
        converted = hasHighByte(name, std::strlen(name));
      }
    }
  }
  // Converted text may hold characters of several bytes and so goes through the parser; charsets
  // of token kind 2 do so even unconverted.
  tokenise = converted || tokKind == 2;
  if (!converted) {
    if (media->GetMediaType() == FX_MEDIA_MEMORY)
      return new CMemoryMedia(static_cast<CMemoryMedia*>(media)->GetAddress(), media->GetMediaSize());
    if (media->GetMediaType() == FX_MEDIA_FILE) return new CFileMedia(media->GetMediaName());
    FX_THROW(0x1301);
  }
  bool japanese = fx_stricmp(charset.c_str(), "iso-2022-jp") == 0 || fx_stricmp(charset.c_str(), "shift_jis") == 0;
  // UTF-16 text is cut into lines at its line-feed units, read in the order
  // its charset or its byte order mark gives.
  char head[2] = {0, 0};
  size_t headLen = 0;
  // Only plain "utf-16" leaves the byte order open, so only then are the first two bytes read. A
  // file that cannot be opened leaves headLen at 0 here and fails at the later open.
  if (fx_stricmp(charset.c_str(), "utf-16") == 0) {
    if (media->GetMediaType() == FX_MEDIA_MEMORY) {
      headLen = media->GetMediaSize() < 2 ? media->GetMediaSize() : 2;
      std::memcpy(head, static_cast<CMemoryMedia*>(media)->GetAddress(), headLen);
    } else if (FILE* f = std::fopen(media->GetMediaName(), "rb")) {
      headLen = std::fread(head, 1, 2, f);
      std::fclose(f);
    }
  }
  const int order = utf16Order(charset.c_str(), head, headLen);
  const bool big = order == 2;
  // The converter gets a name with a fixed byte order, because the lines are converted one by one
  // and those after the first carry no mark.
  CUtf8Converter conv(order == 0 ? charset.c_str() : big ? "utf-16be" : "utf-16le");
  if (!conv.IsUsable()) FX_THROW(0x1307);
  if (media->GetMediaType() == FX_MEDIA_MEMORY) {
    const char* src = static_cast<const char*>(static_cast<CMemoryMedia*>(media)->GetAddress());
    size_t size = media->GetMediaSize();
    // Three bytes for each source byte cover the growth of a half-width katakana, one byte in
    // Shift_JIS and three in UTF-8. For 4 source bytes this is 22, and writing stops at 21, so at
    // least one zero byte follows the text.
    char* out = static_cast<char*>(std::calloc(3 * size + 10, 1));
    if (!out) FX_THROW(FXERR_NO_MEMORY);
    size_t len = 0;
    try {
      cString line, utf;
      // One line converted: blanks and line ends cut from its end, and
      // kept with a line feed of its own when anything is left.
      auto put = [&](const char* p, size_t n) {
        utf.clear();
        if (!conv.toUTF8(p, n, utf, 0)) FX_THROW(FXERR_NO_MEMORY);
        // strchr also finds the terminator of its string, so trailing zero bytes are cut along
        // with blanks and line ends.
        size_t m = utf.size();
        while (m && std::strchr(" \t\r\n", utf.c_str()[m - 1])) --m;
        // An empty line is dropped and returns true, so the loop goes on; false means the output
        // is full.
        if (m == 0) return true;
        // The output is sized for three bytes a source byte; a converter
        // that writes more is cut at the line.
        if (len + m + 1 > 3 * size + 9) return false;
        std::memcpy(out + len, utf.c_str(), m);
        len += m;
        out[len++] = '\n';
        return true;
      };
      if (order) {
        // The condition leaves at least two bytes for each round, so n is at least 2 and the loop
        // advances. A last line without a line feed takes the rest rounded down to whole units: 7
        // bytes left give 6.
        for (size_t pos = utf16BomLength(src, size, big); pos + 1 < size;) {
          size_t n = utf16LineLength(src + pos, size - pos, big);
          if (n == 0) n = (size - pos) & ~size_t(1);  // a last odd byte is no character
          if (!put(src + pos, n)) break;
          pos += n;
        }
        return new CMemoryMedia(out, len);
      }
      // In memory the detector sees the whole block once, before any line is converted; for files
      // it is asked line by line.
      if (japanese) AutoDetectCharsetIfJapanese(charset, src, size, conv);
      CMemReadBuffer buf(src, size);
      while (buf.GetLine(line)) {
        size_t n = line.size();
        while (n && std::strchr(" \t\r\n", line.c_str()[n - 1])) --n;
        utf.clear();
        conv.toUTF8(line.c_str(), n, utf, 0);
        if (utf.size() == 0) continue;
        // The output is sized for three bytes a source byte; a converter
        // that writes more is cut at the line.
        if (len + utf.size() + 1 > 3 * size + 9) break;
        std::memcpy(out + len, utf.c_str(), utf.size());
        len += utf.size();
        out[len++] = '\n';
      }
      return new CMemoryMedia(out, len);
    } catch (...) {
      // No media object has taken the buffer yet, so it is freed here. Whatever went wrong above
      // is reported as FXERR_NO_MEMORY.
      std::free(out);
      FX_THROW(FXERR_NO_MEMORY);
    }
  }
  if (media->GetMediaType() != FX_MEDIA_FILE) FX_THROW(0x1301);
  fxString temp = CFileHandler::makeTemp("utf");
  if (temp.empty()) FX_THROW(FXERR_NO_TEMP_NAME);
  FILE* in = std::fopen(media->GetMediaName(), "rb");
  // The output is opened only once the input is, and the temporary name is removed on either
  // failure.
  FILE* out = in ? std::fopen(temp.c_str(), "w") : nullptr;
  if (!in || !out) {
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    unlink(temp.c_str());
    FX_THROW(FXERR_FILE_OPEN);
  }
  bool ok = true;
  try {
    char piece[1024];
    cString line, utf;
    // UTF-16 text is handled by the block loop and skips the byte-wise line loop below, which
    // would cut it at a 0x0A byte inside a character.
    bool more = order == 0;
    if (order) {
      // Whole lines of UTF-16 text, read in blocks; the bytes of a line not
      // yet ended wait for the next block.
      std::string pending;
      std::vector<char> block(65536);
      bool first = true, end = false;
      while (!end && ok) {
        size_t got = std::fread(block.data(), 1, block.size(), in);
        // A short read marks the end. A file of exactly 65536 bytes fills the first block, so a
        // second read of 0 bytes ends the loop.
        end = got < block.size();
        pending.append(block.data(), got);
        size_t pos = 0;
        // The mark is looked for at the start of the file only.
        if (first) {
          pos = utf16BomLength(pending.data(), pending.size(), big);
          first = false;
        }
        while (ok) {
          size_t n = utf16LineLength(pending.data() + pos, pending.size() - pos, big);
          if (n == 0) {
            // Without a line feed the rest waits for the next block. At the end of the file it is
            // converted as the last line, without an odd final byte.
            if (!end) break;
            n = (pending.size() - pos) & ~size_t(1);
            if (n == 0) break;
          }
          utf.clear();
          if (!conv.toUTF8(pending.data() + pos, n, utf, 0) ||
              std::fwrite(utf.c_str(), 1, utf.size(), out) != utf.size())
            ok = false;
          pos += n;
        }
        // Only whole units have been consumed, so the remainder starts on a character boundary, as
        // utf16LineLength requires.
        pending.erase(0, pos);
      }
    }
    while (more) {
      line.clear();
      // fgets returns at most 1023 bytes at a time. The pieces of a longer line are joined before
      // conversion, because a cut could fall inside a multi-byte character.
      for (;;) {
        if (!std::fgets(piece, sizeof piece, in)) {
          more = false;
          break;
        }
        size_t n = std::strlen(piece);
        line += piece;
        if (n && piece[n - 1] == '\n') break;
        if (n < sizeof piece - 1) {
          more = false;
          break;
        }
      }
      if (line.size() == 0) continue;
      if (japanese) AutoDetectCharsetIfJapanese(charset, line.c_str(), line.size(), conv);
      utf.clear();
      conv.toUTF8(line.c_str(), line.size(), utf, 0);
      if (std::fputs(utf.c_str(), out) < 0) ok = false;
    }
    if (std::ferror(in)) ok = false;  // a read that failed ends no content
  } catch (...) {
    ok = false;
  }
  std::fclose(in);
  // Buffered output may reach the disk only on closing, so a full disk can show up here for the
  // first time.
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    FX_THROW(FXERR_NO_MEMORY);
  }
  // The temporary file is left in place for the reader; the converted flag tells the caller that
  // this media is not the source.
  return new CFileMedia(temp.c_str());
}

int32_t CFilterDispatcher::ProcessContent(CLexResultMap& map, CClassifyInfo& info, CMediaBase* media,
                                          const cString& charset, bool isMessage) const {
  bool converted = false, tokenise = false;
  CMediaBase* out = ConvertContent2UTF8(media, charset, converted, tokenise);
  if (!out) return FX_STATUS(0x1307);
  // The sentry is told whether the media was converted, which separates a new buffer or file from
  // the source's own data. It is declared before the read buffers, so it is destroyed after them.
  CMediaSentry holder(out, converted);
  try {
    if (out->GetMediaType() == FX_MEDIA_MEMORY) {
      CMemReadBuffer buf(static_cast<CMemoryMedia*>(out)->GetAddress(), out->GetMediaSize());
      ScanningContent(map, info, 0, FX_PART_BODY, buf, 15, isMessage, tokenise);
    } else if (out->GetMediaType() == FX_MEDIA_FILE) {
      CFileReadBuffer buf(out->GetMediaName());
      ScanningContent(map, info, 0, FX_PART_BODY, buf, 15, isMessage, tokenise);
    } else {
      return FX_STATUS(0x1301);
    }
  } catch (const CFxError& e) {
    // A file that cannot be opened while scanning becomes a status; other engine errors go on to
    // the caller.
    if (e.GetErrorNumber() == FXERR_FILE_OPEN) return FX_STATUS(FXERR_FILE_OPEN);
    throw;
  }
  return FX_STATUS_OK;
}

// Bit 1 of mask turns on the policy's rules and bit 2 the imported spam rules; ProcessContent
// passes 15, which holds both. Database spam rules are not scanned here: for them the body is
// covered by the string search below.
void CFilterDispatcher::ScanningContent(CLexResultMap& map, CClassifyInfo& info, uint16_t field, uint32_t part,
                                        CReadBufferBase& buf, int mask, bool isMessage, bool tokenise) const {
  const InfoIdMapPair& bundle = *info.m_pSettingBundle;
  // Declared outside the block loop so that word numbers run on through the whole text.
  FxPositions pos;
  if (mask & 1)
    for (const auto& s : bundle.second.first) pos[s.second] = tagMatchInfo{0, 0};
  std::map<int, FxPositions> posOwn;
  bool spamOn = info.m_bSpamDbRules || info.m_bSpamDbContent || info.m_bSpamOwnRules;
  CUtf8Converter conv("utf-8");
  std::unique_ptr<CTokenParser> parser;
  if (tokenise) {
    parser.reset(new (std::nothrow) CTokenParser("", 0, "", false, false));
    if (!parser) FX_THROW(FXERR_NO_MEMORY);
  }
  Target policy{FX_TARGET_POLICY, &bundle.first, &bundle.second.first, info.m_pKeywordHash.get(), &map, nullptr, -1};
  bool first = true;
  for (;;) {
    // Asked before each block, so a long file can be interrupted between blocks, though not within
    // one.
    if (g_fQueryDirtyBit && g_fQueryDirtyBit()) FX_THROW(FXERR_INTERRUPTED);
    // A memory buffer is one block; a file buffer yields block after block.
    if (buf.IsWholeInMemory()) {
      if (!first) break;
    } else if (!buf.RefillBlockData()) {
      break;
    }
    const char* block = buf.GetBlockBegin();
    size_t len = buf.GetBlockDataSize();
    if (!block) break;
    // A byte order mark ahead of the text is no part of its first word.
    if (first && len >= 3 && std::memcmp(block, "\xEF\xBB\xBF", 3) == 0) {
      block += 3;
      len -= 3;
    }
    first = false;
    // The search runs only while there is no match set, so once one is stored later blocks are not
    // searched. The automaton is held in the record, which keeps it alive if the global one is
    // replaced.
    if (spamOn && isMessage && info.m_bSpamDbRules && info.m_bSpamDbContent && !info.m_pMatchSet) {
      if (!info.m_pMatchOwner) info.m_pMatchOwner = g_spAhoScan;
      if (info.m_pMatchOwner)
        info.m_pMatchOwner->AhoCorasickStringSearch(block, len, g_bSpamCaseSensitive, g_bSpamExactMatch,
                                                    &info.m_pMatchSet);
    }
    auto scan = [&](const Target& t, FxPositions& p) {
      if (tokenise) {
        // Each rule set reads the block from its start, so the parser is set back before every
        // scan.
        parser->ResetContent(block, len, true);
        ScanningOneLine(info, t, *parser, conv, p, field, part, isMessage, false);
      } else {
        ScanningOneLine(info, t, block, len, p, field, part, isMessage, false);
      }
    };
    // A message body is always matched against the policy; an attachment only when its content is
    // not to be skipped.
    if ((mask & 1) && (isMessage || !info.m_bSkipAttachContent)) scan(policy, pos);
    if (spamOn && (mask & 2)) {
      for (int idx : info.m_vecSpamSettingIdx) {
        // The index list was made when the policy was assigned, so it is checked against the
        // settings before use.
        if (idx < 0 || size_t(idx) >= bundle.first.size()) continue;
        const CSettingBase* s = bundle.first[size_t(idx)];
        auto spam = dynamic_cast<const CSpamFilterInfo*>(s);
        tagFxResultMapPairGroup* g = info.GetResultMapGroupItem(s);
        if (!g || !spam || !info.m_bSpamOwnRules || !spam->m_import) continue;
        if (!isMessage && info.m_bSkipAttachContent) continue;
        const InfoIdMapPair& own = spam->m_import->pair;
        FxPositions& p = posOwn[idx];
        for (const auto& sep : own.second.first) p.emplace(sep.second, tagMatchInfo{0, 0});
        Target t{FX_TARGET_IMPORT, &own.first, &own.second.first, &spam->m_import->hash,
                 part == FX_PART_BODY ? &g->pairs[2].second : &g->pairs[2].first, s, idx};
        scan(t, p);
      }
    }
  }
}

void CFilterDispatcher::ScanningOneLine(CClassifyInfo& info, const Target& t, const char* text, size_t len,
                                        FxPositions& pos, uint16_t field, uint32_t part, bool isMessage,
                                        bool headerLine) const {
  // The part takes the top two bits and the field the low six: part 2 with field 5 gives 0x85.
  // Field numbers above 63 would lose their upper bits.
  uint8_t fieldByte = uint8_t(((part & 3) << 6) | (field & 63));
  std::vector<SLookupKey> keys;
  std::string lower;
  // The same text is split again for each separator set, since a word under one set may be several
  // under another.
  for (const auto& sep : *t.separators) {
    auto p = pos.find(sep.second);
    if (p == pos.end()) continue;
    bool delim[256] = {};
    for (const char* d = "\t\r \n"; *d; ++d) delim[static_cast<unsigned char>(*d)] = true;
    for (const char* d = sep.first.c_str(); *d; ++d) delim[static_cast<unsigned char>(*d)] = true;
    int words = 0;
    size_t i = 0;
    while (i < len) {
      while (i < len && delim[static_cast<unsigned char>(text[i])]) ++i;
      if (i >= len) break;
      size_t start = i;
      // Or-ing the bytes together tells in one test after the loop whether any was above 127.
      unsigned char bits = 0;
      bool zero = false;
      while (i < len && !delim[static_cast<unsigned char>(text[i])]) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bits |= c;
        zero |= c == 0;
        ++i;
      }
      // Counted before any lookup, so words that match nothing still move the positions.
      ++words;
      if (!t.hash) continue;
      // A quick test that rules out most of the costly work for plain ASCII words. Words with high
      // or zero bytes skip it and go to the full lookup.
      if (!(bits & 0x80) && !zero && !t.hash->mayHoldAscii(uint16_t(sep.second), fieldByte, text + start, i - start))
        continue;
      lowerOf(text + start, i - start, lower);
      keys.clear();
      if (t.hash && t.hash->lookupEntityN(uint16_t(sep.second), fieldByte, text + start, i - start, lower.c_str(),
                                          keys, lower.size())) {
        // Words count from 1 within this text: with 10 words before it, a hit on the third is
        // reported at 13.
        AddScanningResult(info, t, keys, tagMatchInfo{p->second.nLine, p->second.nWord + words}, part, isMessage);
        info.m_bKeywordSeen = 1;
      }
    }
    // Advances once per call. For a header that is a line, but ScanningContent passes a whole
    // block, so there nLine counts blocks.
    p->second.nLine += 1;
    p->second.nWord += words;
    // A header line of 4 words moves the position on by 8. The parser form does the same, and the
    // two must stay equal.
    if (headerLine) p->second.nWord += words;
  }
}

void CFilterDispatcher::ScanningOneLine(CClassifyInfo& info, const Target& t, CTokenParser& parser,
                                        CUtf8Converter& conv, FxPositions& pos, uint16_t field, uint32_t part,
                                        bool isMessage, bool headerLine) const {
  uint8_t fieldByte = uint8_t(((part & 3) << 6) | (field & 63));
  std::vector<SLookupKey> keys;
  std::string seps;
  for (const auto& sep : *t.separators) {
    // Blanks and line ends always separate words, as in the text form.
    seps.assign("\t\r \n");
    seps.append(sep.first.c_str());
    // The parser keeps one separator set at a time, so it is changed before each pass over the
    // text.
    parser.ResetSeparator(seps.c_str());
    auto p = pos.find(sep.second);
    if (p == pos.end()) continue;
    // The parser's word count is used only as a difference from this value, so it need not start
    // at zero for each set.
    unsigned startWords = parser.GetCurrentWords();
    std::string lower;
    cString first;
    const char* token = nullptr;
    size_t tokenLen = 0;
    // The first token is fetched as a string and the following ones as spans, so a token must be
    // used before the next is fetched.
    bool got = parser.FindFirstToken(first);
    if (got) {
      token = first.c_str();
      tokenLen = first.size();
    }
    for (; got; got = parser.NextTokenSpan(token, tokenLen)) {
      // Without a hash the loop still runs through the tokens, so the word count moves on.
      if (tokenLen == 0 || !t.hash) continue;
      unsigned char bits = 0;
      bool zero = false;
      for (size_t k = 0; k < tokenLen; ++k) {
        unsigned char c = static_cast<unsigned char>(token[k]);
        bits |= c;
        zero |= c == 0;
      }
      if (!(bits & 0x80) && !zero && !t.hash->mayHoldAscii(uint16_t(sep.second), fieldByte, token, tokenLen))
        continue;
      // The content is UTF-8 already: its lower-case form is the converter's.
      lowerOf(token, tokenLen, lower);
      keys.clear();
      if (t.hash && t.hash->lookupEntityN(uint16_t(sep.second), fieldByte, token, tokenLen, lower.c_str(), keys,
                                          lower.size())) {
        int at = p->second.nWord + int(parser.GetCurrentWords() - startWords);
        AddScanningResult(info, t, keys, tagMatchInfo{p->second.nLine, at}, part, isMessage);
        info.m_bKeywordSeen = 1;
      }
    }
    int words = int(parser.GetCurrentWords() - startWords);
    p->second.nLine += 1;
    // As the text form: a header line advances by twice its words.
    p->second.nWord += headerLine ? 2 * words : words;
  }
}

void CFilterDispatcher::AddScanningResult(CClassifyInfo&, const Target& t, const std::vector<SLookupKey>& keys,
                                          const tagMatchInfo& at, uint32_t part, bool isMessage) const {
  for (const SLookupKey& key : keys) {
    if (t.target == FX_TARGET_POLICY) {
      // The key's index comes from the hash, so it is checked against the list that was scanned
      // before it is used.
      if (key.uiSettingIdx >= t.settings->size()) continue;
      const CSettingBase* s = (*t.settings)[key.uiSettingIdx];
      auto basic = dynamic_cast<const CBasicBase*>(s);
      if (!basic) continue;
      auto f = m_filters.find(basic->GetFilterType());
      if (f == m_filters.end()) continue;
      // The filter for the setting's type decides what the hit means; this class only routes it
      // with its position and part.
      f->second->PreProcess(s, int(key.uiSettingIdx), *t.map, t.target, key, at, part, isMessage);
    } else {
      // Spam rules reach their cells through the spam filter, over the rule
      // list the keys point into; the database's rules read the message only.
      if (t.target == FX_TARGET_SPAMDB && !isMessage) continue;
      m_spam.RePreProcess(*t.map, t.target, *t.settings, key, at, part, isMessage);
    }
  }
}
