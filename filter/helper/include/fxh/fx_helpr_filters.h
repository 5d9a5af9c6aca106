// The helper interface's filter folders: compose from plain arguments into a
// new filter handle, extract back into new texts and arrays.
#ifndef FXH_FX_HELPR_FILTERS_H
#define FXH_FX_HELPR_FILTERS_H

#include "fxh/fx_helpr.h"

#define FXH_BOTH(ret, name, ...)                    \
  FXH_EXPORT ret vxfx_hf_##name(__VA_ARGS__);       \
  FXH_EXPORT ret fx_hf_##name(__VA_ARGS__);

FXH_BOTH(tagFxData*, composeSizeFilter, int32_t* st, const char* charset, const char* name, uint16_t sizeOptions,
         const char* helpTime, uint16_t compare, uint32_t threshold, char strip)
FXH_BOTH(void, extractSizeFilter, int32_t* st, tagFxData* filter, char** charset, char** name, uint16_t* sizeOptions,
         char** helpTime, uint16_t* compare, uint32_t* threshold, char* strip)
FXH_BOTH(tagFxData*, composeSpamFilter, int32_t* st, const char* charset, const char* name, FxSpamDBOption option,
         const char* importPath)
FXH_BOTH(void, extractSpamFilter, int32_t* st, tagFxData* filter, char** charset, char** name,
         FxSpamDBOption* option, char** importPath)
FXH_BOTH(tagFxData*, composeOPP, int32_t* st, const char* charset, const char* name, const char* importPath)
FXH_BOTH(void, extractOPP, int32_t* st, tagFxData* filter, char** charset, char** name, char** importPath)
FXH_BOTH(tagFxData*, composeStandardFilter, int32_t* st, const char* charset, const char* name, uint16_t sizeOn,
         uint16_t compare, uint32_t threshold, char subjectCase, const char* subjectList, char subjectOn,
         char bodyCase, const char* bodyList, char bodyOn, char attachCase, const char* attachList, char attachOn)
FXH_BOTH(void, extractStandardFilter, int32_t* st, tagFxData* filter, char** charset, char** name, uint16_t* sizeOn,
         uint16_t* compare, uint32_t* threshold, char* subjectCase, char** subjectList, char* subjectOn,
         char* bodyCase, char** bodyList, char* bodyOn, char* attachCase, char** attachList, char* attachOn)
FXH_BOTH(tagFxData*, composeAttachmentFilter, int32_t* st, const char* charset, const char* name, uint16_t detect,
         uint16_t apply, const int* ids, int count, char nameCheck, const char* list, char strip)
FXH_BOTH(tagFxData*, composeAttachmentFilterEx, int32_t* st, const char* charset, const char* name, uint16_t detect,
         uint16_t apply, const tagFxFileType* types, int count, char nameCheck, const char* list, char strip)
FXH_BOTH(void, extractAttachmentFilter, int32_t* st, tagFxData* filter, char** charset, char** name,
         uint16_t* detect, uint16_t* apply, int** ids, int* count, char* nameCheck, char** list, char* strip)
FXH_BOTH(void, extractAttachmentFilterEx, int32_t* st, tagFxData* filter, char** charset, char** name,
         uint16_t* detect, uint16_t* apply, tagFxFileType** types, int* count, char* nameCheck, char** list,
         char* strip)
FXH_BOTH(tagFxData*, composeContentFilter, int32_t* st, const char* charset, const char* name, uint32_t headerFlags,
         const char* customHeaders, uint32_t attachFlags, const char* separators, const tagFxExpVecParm* exps,
         uint32_t nearness, uint32_t occurrence, uint32_t threshold, char strip)
FXH_BOTH(void, extractContentFilter, int32_t* st, tagFxData* filter, char** charset, char** name,
         uint32_t* headerFlags, char** customHeaders, uint32_t* attachFlags, char** separators,
         tagFxExpVecParm** exps, uint32_t* nearness, uint32_t* occurrence, uint32_t* threshold, char* strip)
FXH_BOTH(void, addSynonymToContentFilter, int32_t* st, tagFxData* filter, const char* word, const char* synonyms)
FXH_BOTH(int, querySynonymFromContentFilter, int32_t* st, tagFxData* filter, const char* word, char** synonyms)

#undef FXH_BOTH

#endif
