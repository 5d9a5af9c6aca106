#include "fxh/fx_helpr_filters.h"

#include <new>

#include "fx/fx_error.h"

namespace {

const int32_t kBadArgument = FX_STATUS(FXERR_BAD_ARGUMENT);
const int32_t kNoMemory = FX_STATUS(FXERR_NO_MEMORY);
const int32_t kMalformed = FX_STATUS(FXERR_MALFORMED_TEXT);

bool checked(int32_t* st, bool argsOk) {
  if (!st) return false;
  if (!argsOk) {
    *st = kBadArgument;
    return false;
  }
  return *st >= 0;
}

CFilterOption* ofKind(const tagFxData* h, uint32_t kind) {
  if (!h || h->kind != FXH_DATA_FILTER_OPTION || !h->object) return nullptr;
  auto* o = static_cast<CFilterOption*>(h->object);
  return o->m_uiKind == kind ? o : nullptr;
}

// A new filter handle whose folder fn composes; a failed compose leaves no
// folder behind.
template <typename Fn>
tagFxData* compose(int32_t* st, Fn&& fn) {
  auto* o = new (std::nothrow) CFilterOption;
  auto* h = o ? new (std::nothrow) tagFxData{FXH_DATA_FILTER_OPTION, o} : nullptr;
  if (!h) {
    delete o;
    *st = kNoMemory;
    return nullptr;
  }
  bool ok = false;
  int32_t code = kMalformed;
  try {
    ok = fn(*o);
  } catch (const CFxError& e) {
    code = e.GetErrorCode();
  } catch (const std::bad_alloc&) {
    code = kNoMemory;
  }
  if (!ok) {
    o->DeleteFilterFolder();
    delete o;
    delete h;
    *st = code;
    return nullptr;
  }
  return h;
}

template <typename Fn>
void extract(int32_t* st, Fn&& fn) {
  try {
    if (!fn()) *st = kMalformed;
  } catch (const CFxError& e) {
    *st = e.GetErrorCode();
  } catch (const std::bad_alloc&) {
    *st = kNoMemory;
  }
}

}  // namespace

tagFxData* fx_hf_composeSizeFilter(int32_t* st, const char* charset, const char* name, uint16_t sizeOptions,
                                   const char* helpTime, uint16_t compare, uint32_t threshold, char strip) {
  return compose(st, [&](CFilterOption& o) {
    return o.GenSizeFilterOption(charset, name, sizeOptions, helpTime, compare, threshold, strip);
  });
}
tagFxData* vxfx_hf_composeSizeFilter(int32_t* st, const char* charset, const char* name, uint16_t sizeOptions,
                                     const char* helpTime, uint16_t compare, uint32_t threshold, char strip) {
  return checked(st, charset && name && helpTime)
             ? fx_hf_composeSizeFilter(st, charset, name, sizeOptions, helpTime, compare, threshold, strip)
             : nullptr;
}

void fx_hf_extractSizeFilter(int32_t* st, tagFxData* filter, char** charset, char** name, uint16_t* sizeOptions,
                             char** helpTime, uint16_t* compare, uint32_t* threshold, char* strip) {
  extract(st, [&] {
    return ofKind(filter, FXH_KIND_SIZE)
        ->ExtractSizeFilterOption(charset, name, sizeOptions, helpTime, compare, threshold, strip);
  });
}
void vxfx_hf_extractSizeFilter(int32_t* st, tagFxData* filter, char** charset, char** name, uint16_t* sizeOptions,
                               char** helpTime, uint16_t* compare, uint32_t* threshold, char* strip) {
  if (checked(st, ofKind(filter, FXH_KIND_SIZE) && charset && name && sizeOptions && helpTime && compare &&
                      threshold && strip))
    fx_hf_extractSizeFilter(st, filter, charset, name, sizeOptions, helpTime, compare, threshold, strip);
}

tagFxData* fx_hf_composeSpamFilter(int32_t* st, const char* charset, const char* name, FxSpamDBOption option,
                                   const char* importPath) {
  return compose(st, [&](CFilterOption& o) { return o.GenSpamFilterOption(charset, name, option, importPath); });
}
tagFxData* vxfx_hf_composeSpamFilter(int32_t* st, const char* charset, const char* name, FxSpamDBOption option,
                                     const char* importPath) {
  return checked(st, charset && name && (option != FX_SPAM_IMPORTED || importPath))
             ? fx_hf_composeSpamFilter(st, charset, name, option, importPath)
             : nullptr;
}

void fx_hf_extractSpamFilter(int32_t* st, tagFxData* filter, char** charset, char** name, FxSpamDBOption* option,
                             char** importPath) {
  extract(st, [&] { return ofKind(filter, FXH_KIND_SPAM)->ExtractSpamFilterOption(charset, name, option, importPath); });
}
void vxfx_hf_extractSpamFilter(int32_t* st, tagFxData* filter, char** charset, char** name, FxSpamDBOption* option,
                               char** importPath) {
  if (checked(st, ofKind(filter, FXH_KIND_SPAM) && charset && name && option && importPath))
    fx_hf_extractSpamFilter(st, filter, charset, name, option, importPath);
}

tagFxData* fx_hf_composeOPP(int32_t* st, const char* charset, const char* name, const char* importPath) {
  return fx_hf_composeSpamFilter(st, charset, name, FX_SPAM_IMPORTED, importPath);
}
tagFxData* vxfx_hf_composeOPP(int32_t* st, const char* charset, const char* name, const char* importPath) {
  return checked(st, charset && name && importPath) ? fx_hf_composeOPP(st, charset, name, importPath) : nullptr;
}

void fx_hf_extractOPP(int32_t* st, tagFxData* filter, char** charset, char** name, char** importPath) {
  FxSpamDBOption option;
  fx_hf_extractSpamFilter(st, filter, charset, name, &option, importPath);
}
void vxfx_hf_extractOPP(int32_t* st, tagFxData* filter, char** charset, char** name, char** importPath) {
  if (checked(st, ofKind(filter, FXH_KIND_SPAM) && charset && name && importPath))
    fx_hf_extractOPP(st, filter, charset, name, importPath);
}

tagFxData* fx_hf_composeStandardFilter(int32_t* st, const char* charset, const char* name, uint16_t sizeOn,
                                       uint16_t compare, uint32_t threshold, char subjectCase, const char* subjectList,
                                       char subjectOn, char bodyCase, const char* bodyList, char bodyOn,
                                       char attachCase, const char* attachList, char attachOn) {
  return compose(st, [&](CFilterOption& o) {
    return o.GenStandardFilterOption(charset, name, sizeOn, compare, threshold, subjectCase, subjectList, subjectOn,
                                     bodyCase, bodyList, bodyOn, attachCase, attachList, attachOn);
  });
}
tagFxData* vxfx_hf_composeStandardFilter(int32_t* st, const char* charset, const char* name, uint16_t sizeOn,
                                         uint16_t compare, uint32_t threshold, char subjectCase,
                                         const char* subjectList, char subjectOn, char bodyCase, const char* bodyList,
                                         char bodyOn, char attachCase, const char* attachList, char attachOn) {
  return checked(st, charset && name && subjectList && bodyList && attachList)
             ? fx_hf_composeStandardFilter(st, charset, name, sizeOn, compare, threshold, subjectCase, subjectList,
                                           subjectOn, bodyCase, bodyList, bodyOn, attachCase, attachList, attachOn)
             : nullptr;
}

void fx_hf_extractStandardFilter(int32_t* st, tagFxData* filter, char** charset, char** name, uint16_t* sizeOn,
                                 uint16_t* compare, uint32_t* threshold, char* subjectCase, char** subjectList,
                                 char* subjectOn, char* bodyCase, char** bodyList, char* bodyOn, char* attachCase,
                                 char** attachList, char* attachOn) {
  extract(st, [&] {
    return ofKind(filter, FXH_KIND_STANDARD)
        ->ExtractStandardFilterOption(charset, name, sizeOn, compare, threshold, subjectCase, subjectList, subjectOn,
                                      bodyCase, bodyList, bodyOn, attachCase, attachList, attachOn);
  });
}
void vxfx_hf_extractStandardFilter(int32_t* st, tagFxData* filter, char** charset, char** name, uint16_t* sizeOn,
                                   uint16_t* compare, uint32_t* threshold, char* subjectCase, char** subjectList,
                                   char* subjectOn, char* bodyCase, char** bodyList, char* bodyOn, char* attachCase,
                                   char** attachList, char* attachOn) {
  if (checked(st, ofKind(filter, FXH_KIND_STANDARD) && charset && name && sizeOn && compare && threshold &&
                      subjectCase && subjectList && subjectOn && bodyCase && bodyList && bodyOn && attachCase &&
                      attachList && attachOn))
    fx_hf_extractStandardFilter(st, filter, charset, name, sizeOn, compare, threshold, subjectCase, subjectList,
                                subjectOn, bodyCase, bodyList, bodyOn, attachCase, attachList, attachOn);
}

tagFxData* fx_hf_composeAttachmentFilter(int32_t* st, const char* charset, const char* name, uint16_t detect,
                                         uint16_t apply, const int* ids, int count, char nameCheck, const char* list,
                                         char strip) {
  return compose(st, [&](CFilterOption& o) {
    return o.GenAttachmentFilterOption(charset, name, detect, apply, ids, count, nameCheck, list, strip);
  });
}
tagFxData* vxfx_hf_composeAttachmentFilter(int32_t* st, const char* charset, const char* name, uint16_t detect,
                                           uint16_t apply, const int* ids, int count, char nameCheck,
                                           const char* list, char strip) {
  return checked(st, charset && name && list && (count == 0 || ids))
             ? fx_hf_composeAttachmentFilter(st, charset, name, detect, apply, ids, count, nameCheck, list, strip)
             : nullptr;
}

tagFxData* fx_hf_composeAttachmentFilterEx(int32_t* st, const char* charset, const char* name, uint16_t detect,
                                           uint16_t apply, const tagFxFileType* types, int count, char nameCheck,
                                           const char* list, char strip) {
  return compose(st, [&](CFilterOption& o) {
    return o.GenAttachmentFilterOption(charset, name, detect, apply, types, count, nameCheck, list, strip);
  });
}
tagFxData* vxfx_hf_composeAttachmentFilterEx(int32_t* st, const char* charset, const char* name, uint16_t detect,
                                             uint16_t apply, const tagFxFileType* types, int count, char nameCheck,
                                             const char* list, char strip) {
  return checked(st, charset && name && list && (count == 0 || types))
             ? fx_hf_composeAttachmentFilterEx(st, charset, name, detect, apply, types, count, nameCheck, list, strip)
             : nullptr;
}

void fx_hf_extractAttachmentFilter(int32_t* st, tagFxData* filter, char** charset, char** name, uint16_t* detect,
                                   uint16_t* apply, int** ids, int* count, char* nameCheck, char** list,
                                   char* strip) {
  extract(st, [&] {
    return ofKind(filter, FXH_KIND_ATTACHMENT)
        ->ExtractAttachmentFilterOption(charset, name, detect, apply, ids, count, nameCheck, list, strip);
  });
}
void vxfx_hf_extractAttachmentFilter(int32_t* st, tagFxData* filter, char** charset, char** name, uint16_t* detect,
                                     uint16_t* apply, int** ids, int* count, char* nameCheck, char** list,
                                     char* strip) {
  if (checked(st, ofKind(filter, FXH_KIND_ATTACHMENT) && charset && name && detect && apply && ids && count &&
                      nameCheck && list && strip))
    fx_hf_extractAttachmentFilter(st, filter, charset, name, detect, apply, ids, count, nameCheck, list, strip);
}

void fx_hf_extractAttachmentFilterEx(int32_t* st, tagFxData* filter, char** charset, char** name, uint16_t* detect,
                                     uint16_t* apply, tagFxFileType** types, int* count, char* nameCheck,
                                     char** list, char* strip) {
  extract(st, [&] {
    return ofKind(filter, FXH_KIND_ATTACHMENT)
        ->ExtractAttachmentFilterOption(charset, name, detect, apply, types, count, nameCheck, list, strip);
  });
}
void vxfx_hf_extractAttachmentFilterEx(int32_t* st, tagFxData* filter, char** charset, char** name,
                                       uint16_t* detect, uint16_t* apply, tagFxFileType** types, int* count,
                                       char* nameCheck, char** list, char* strip) {
  if (checked(st, ofKind(filter, FXH_KIND_ATTACHMENT) && charset && name && detect && apply && types && count &&
                      nameCheck && list && strip))
    fx_hf_extractAttachmentFilterEx(st, filter, charset, name, detect, apply, types, count, nameCheck, list, strip);
}

tagFxData* fx_hf_composeContentFilter(int32_t* st, const char* charset, const char* name, uint32_t headerFlags,
                                      const char* customHeaders, uint32_t attachFlags, const char* separators,
                                      const tagFxExpVecParm* exps, uint32_t nearness, uint32_t occurrence,
                                      uint32_t threshold, char strip) {
  return compose(st, [&](CFilterOption& o) {
    return o.GenContentFilterOption(charset, name, headerFlags, customHeaders, attachFlags, separators, exps,
                                    nearness, occurrence, threshold, strip);
  });
}
tagFxData* vxfx_hf_composeContentFilter(int32_t* st, const char* charset, const char* name, uint32_t headerFlags,
                                        const char* customHeaders, uint32_t attachFlags, const char* separators,
                                        const tagFxExpVecParm* exps, uint32_t nearness, uint32_t occurrence,
                                        uint32_t threshold, char strip) {
  return checked(st, charset && name && separators && exps)
             ? fx_hf_composeContentFilter(st, charset, name, headerFlags, customHeaders, attachFlags, separators,
                                          exps, nearness, occurrence, threshold, strip)
             : nullptr;
}

void fx_hf_extractContentFilter(int32_t* st, tagFxData* filter, char** charset, char** name, uint32_t* headerFlags,
                                char** customHeaders, uint32_t* attachFlags, char** separators,
                                tagFxExpVecParm** exps, uint32_t* nearness, uint32_t* occurrence,
                                uint32_t* threshold, char* strip) {
  extract(st, [&] {
    return ofKind(filter, FXH_KIND_CONTENT)
        ->ExtractContentFilterOption(charset, name, headerFlags, customHeaders, attachFlags, separators, exps,
                                     nearness, occurrence, threshold, strip);
  });
}
void vxfx_hf_extractContentFilter(int32_t* st, tagFxData* filter, char** charset, char** name,
                                  uint32_t* headerFlags, char** customHeaders, uint32_t* attachFlags,
                                  char** separators, tagFxExpVecParm** exps, uint32_t* nearness,
                                  uint32_t* occurrence, uint32_t* threshold, char* strip) {
  if (checked(st, ofKind(filter, FXH_KIND_CONTENT) && charset && name && headerFlags && customHeaders &&
                      attachFlags && separators && exps && nearness && occurrence && threshold && strip))
    fx_hf_extractContentFilter(st, filter, charset, name, headerFlags, customHeaders, attachFlags, separators, exps,
                               nearness, occurrence, threshold, strip);
}

void fx_hf_addSynonymToContentFilter(int32_t* st, tagFxData* filter, const char* word, const char* synonyms) {
  static_cast<CFilterOption*>(filter->object)->AddSynonymToContentFilterOption(word, synonyms);
}
void vxfx_hf_addSynonymToContentFilter(int32_t* st, tagFxData* filter, const char* word, const char* synonyms) {
  if (checked(st, ofKind(filter, FXH_KIND_CONTENT) && word && synonyms))
    fx_hf_addSynonymToContentFilter(st, filter, word, synonyms);
}

int fx_hf_querySynonymFromContentFilter(int32_t* st, tagFxData* filter, const char* word, char** synonyms) {
  return static_cast<CFilterOption*>(filter->object)->QuerySynonymFromContentFilterOption(word, synonyms);
}
int vxfx_hf_querySynonymFromContentFilter(int32_t* st, tagFxData* filter, const char* word, char** synonyms) {
  return checked(st, ofKind(filter, FXH_KIND_CONTENT) && word && synonyms)
             ? fx_hf_querySynonymFromContentFilter(st, filter, word, synonyms)
             : 0;
}

// Kept for callers of older policies; they do nothing.
#define FXH_EMPTY(name)                        \
  FXH_EXPORT void vxfx_hf_##name(...) {}       \
  FXH_EXPORT void fx_hf_##name(...) {}
FXH_EMPTY(composeMailTrap)
FXH_EMPTY(extractMailTrap)
FXH_EMPTY(allocLexAnalysis)
FXH_EMPTY(initial_LA)
FXH_EMPTY(set_LA_ScanFlags)
FXH_EMPTY(add_LA_Expression)
FXH_EMPTY(add_LA_ExportedField)
FXH_EMPTY(add_LA_AttachField)
FXH_EMPTY(add_LA_Synonyms)
FXH_EMPTY(freeLexAnalysis)
FXH_EMPTY(dumpLexAnalysis)
