// The conversion engine: the process object with its charset and basic-set
// registries, charset numbers, the rule registry, and the conversion loop
// with substitution and line-break normalisation.
#include "dxcomm/cconv_engine.h"

#include "cconv_internal.h"
#include "dmc_conf.h"

#include <cstring>

namespace {

// The codecs look basic sets up by the fixed numbers for every character;
// those sets are also kept by number. Filled while definitions load, read
// without a lock afterwards like the lists.
constexpr uint32_t kFixedFirst = 2001, kFixedLast = 2010, kUserFirst = 3001, kUserLast = 3004;

// One instance shared by all contexts and counted by references. The two arrays own the groups and
// basic sets, which endProcess releases; fixed and user hold further pointers to the same sets. A
// blockSize of 0 means the default.
struct Process {
    int32_t references = 0;
    uint16_t blockSize = 0;
    cconvArray *groups = nullptr;
    cconvArray *basics = nullptr;
    cconvBasic *fixed[kFixedLast - kFixedFirst + 1] = {};
    cconvBasic *user[kUserLast - kUserFirst + 1] = {};
};

Process g_process;
char m_charsetpath[CCONV_NAME_LEN];

cconvBasic **fixedSlot(uint32_t number) {
    if (number >= kFixedFirst && number <= kFixedLast) return &g_process.fixed[number - kFixedFirst];
    if (number >= kUserFirst && number <= kUserLast) return &g_process.user[number - kUserFirst];
    return nullptr;
}

struct Numbered {
    uint32_t number;
    const char *name;
};

const Numbered groupList[] = {
    {1001, "Shift_JIS"},       {1002, "WINDOWS31J"},     {1003, "ISO-10646-UCS-2"}, {1004, "ISO-10646-UCS-4"},
    {1005, "UTF-16"},          {1006, "UTF-8"},          {1007, "EUC-JP"},          {1008, "EUC-JP-FIX"},
    {1009, "ISO-2022-JP"},     {2001, "ISO-646IRV"},     {2002, "JIS_X0201LATIN"},  {2003, "JIS_X0201KANA"},
    {2004, "JIS_C6226-1978"},  {2005, "JIS_X0208-1983"}, {2006, "JIS_X0208-1990"},  {2007, "JIS_X0212-1990"},
    {2008, "NEC_EXTSET"},      {2009, "IBM_EXTSET"},     {2010, "JIS-78-83"},       {3001, "WINDOWS31J-USR"},
    {3002, "WINDOWSNTJ-USR"},  {3003, "OASYS_EXTSET"},   {3004, "OASYS2_EXTSET"},   {5000, "ChineseGBK"},
    {5001, "ChineseBIG5"},     {5002, "KoreanKSC"},
};

const cconvRuleEntry ruleList[] = {
    {"destSAME", destSAME},
    {"constSAME", constSAME},
    {"destShift_JIS", destSHIFT_JIS},
    {"constShift_JIS", constSHIFT_JIS},
    {"destWINDOWS31J", destWINDOWS31J},
    {"constWINDOWS31J", constWINDOWS31J},
    {"destISO-10646-UCS-2", destISO_10646_UCS_2},
    {"constISO-10646-UCS-2", constISO_10646_UCS_2},
    {"destISO-10646-UCS-4", destISO_10646_UCS_4},
    {"constISO-10646-UCS-4", constISO_10646_UCS_4},
    {"destUTF-16", destUTF_16},
    {"constUTF-16", constUTF_16},
    {"destUTF-8", destUTF_8},
    {"constUTF-8", constUTF_8},
    {"destEUC-JP", destEUC_JP},
    {"constEUC-JP", constEUC_JP},
    {"destEUC-JP-FIX", destEUC_JP_FIX},
    {"constEUC-JP-FIX", constEUC_JP_FIX},
    {"destISO-2022-JP", destISO_2022_JP},
    {"constISO-2022-JP", constISO_2022_JP},
    {"destOASYS_WIN", destOASYS_WIN},
    {"constOASYS_WIN", constOASYS_WIN},
    {"destOASYS_ONLINE", destOASYS_ONLINE},
    {"constOASYS_ONLINE", constOASYS_ONLINE},
};

// Fills the substitute records from the destination's members; true when
// both are found.
bool SetNotCodeChar(cconvContext *ctx, cconvGroup *g, const cconvDstOption *opt) {
    for (int i = 0; i < sizeArray(g->members); ++i) {
        auto *m = static_cast<cconvBasic *>(g->members->items[i]);
        if (!m || m->kind == CCONV_SET_USER) continue;
        struct {
            cconvSubstitute *rec;
            uint16_t value;
        } wanted[] = {{&ctx->singleSub, opt->singleSubstitute}, {&ctx->doubleSub, opt->doubleSubstitute}};
        for (auto &w : wanted) {
            // A record that already has a code is kept, also from an earlier call. If the caller's
            // single substitute was found and the double one was not, a retry with other values
            // fills just the double record.
            if (w.rec->code) continue;
            uint32_t code = 0;
            if (w.value) dstBasicTable(m, w.value, &code);
            if (code) {
                w.rec->setNumber = m->number;
                w.rec->setKind = m->kind;
                w.rec->code = code;
                w.rec->byteCount = m->byteCount;
            }
        }
    }
    return ctx->singleSub.code && ctx->doubleSub.code;
}

void copyName(char *dst, const char *src) {
    if (!src || byteLen(src) >= CCONV_NAME_LEN) {
        dst[0] = '\0';
        return;
    }
    byteCpy(dst, src);
}

}  // namespace

std::mutex &cconvTableMutex() {
    static std::mutex m;
    return m;
}

// startProcess takes cconvTableMutex while holding this one. Code that needs both must take them
// in that order, or two threads can block each other.
std::mutex &cconvProcessMutex() {
    static std::mutex m;
    return m;
}

extern "C" {

// A name outside the list gets 4000 plus its bytes weighted by position: "AB" gives 4000 + 65 * 1
// + 66 * 2 = 4197 and "BA" 4196. Lookups go through this function too, so a change here must hold
// for registration as well. Spelling is case-sensitive.
uint32_t TheCreateNo(const char *name) {
    if (!name) return 4000;
    for (const Numbered &n : groupList)
        if (std::strcmp(n.name, name) == 0) return n.number;
    uint32_t sum = 4000;
    for (uint32_t i = 0; name[i]; ++i) sum += static_cast<unsigned char>(name[i]) * (i + 1);
    return sum;
}

const cconvRuleEntry *TheRule(const char *name) {
    if (!name || !name[0]) return nullptr;
    for (const cconvRuleEntry &r : ruleList)
        if (r.rule && std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

cconvArray *TheGroupArray(void) { return g_process.groups; }
cconvArray *TheBasicArray(void) { return g_process.basics; }
cconvGroup *TheGroup(uint32_t number) { return findGroupArray(g_process.groups, number); }
cconvBasic *TheBasicNo(uint32_t number) {
    // A number with a slot is answered from the slot alone, even when it is empty, without
    // searching the list.
    if (cconvBasic **slot = fixedSlot(number)) return *slot;
    return findBasicArray(g_process.basics, number);
}
int TheAddGroup(cconvGroup *g) { return g_process.groups && addArray(g_process.groups, g) ? 1 : 0; }
// On success the registry owns the set and endProcess releases it; on 0, as before startProcess,
// it has not been registered.
int TheAddBasic(cconvBasic *b) {
    if (!b || !g_process.basics || !addArray(g_process.basics, b)) return 0;
    cconvBasic **slot = fixedSlot(b->number);
    if (slot && !*slot) *slot = b;  // the first one registered wins, as in the list
    return 1;
}
uint16_t TheBlockSize(void) { return g_process.blockSize ? g_process.blockSize : CCONV_DEFAULT_BLOCK; }
const char *TheCharsetPath(void) { return m_charsetpath; }

// Each successful call needs a matching endProcess. The charset path is read again on every call,
// but the registries are created by the first one.
int startProcess(void) {
    std::lock_guard<std::mutex> lock(cconvProcessMutex());
    {
        char path[CCONV_NAME_LEN] = "";
        dmc_GetKeyValue("Charsetpath", path, sizeof path);
        std::lock_guard<std::mutex> tables(cconvTableMutex());
        std::memcpy(m_charsetpath, path, sizeof path);
    }
    if (g_process.references == 0) {
        g_process.blockSize = 0;
        g_process.groups = initArray();
        g_process.basics = initArray();
        if (!g_process.groups || !g_process.basics) {
            // The count is still 0 at this point, so a failed start leaves nothing to undo and may
            // be tried again.
            termArray(g_process.groups);
            termArray(g_process.basics);
            g_process.groups = g_process.basics = nullptr;
            return 0;
        }
    }
    g_process.references++;
    return 1;
}

// Surplus calls do nothing, and the last matching one releases the registries. Contexts keep
// pointers to their groups, so they must be finished with before that call.
void endProcess(void) {
    std::lock_guard<std::mutex> lock(cconvProcessMutex());
    if (g_process.references <= 0) return;
    if (--g_process.references > 0) return;
    for (int i = 0; i < sizeArray(g_process.groups); ++i)
        termGroup(static_cast<cconvGroup *>(g_process.groups->items[i]));
    for (int i = 0; i < sizeArray(g_process.basics); ++i)
        termBasic(static_cast<cconvBasic *>(g_process.basics->items[i]));
    termArray(g_process.groups);
    termArray(g_process.basics);
    g_process.groups = g_process.basics = nullptr;
    // The slots must be emptied with the lists, or TheBasicNo would hand out released sets after a
    // restart.
    std::memset(g_process.fixed, 0, sizeof g_process.fixed);
    std::memset(g_process.user, 0, sizeof g_process.user);
}

// Call this after startProcess, whose first call sets the value back to 0.
void setBlockSize(uint16_t keys) { g_process.blockSize = keys; }

int cconvEnumGroup(int32_t index, char *name) {
    if (index < 0 || !name) return 0;
    auto *g = static_cast<cconvGroup *>(getArray(g_process.groups, index));
    if (!g) return 0;
    byteCpy(name, g->name);
    return 1;
}

int cconvInitConvert(cconvContext *ctx, const cconvDstOption *options, const char *charset) {
    if (!ctx) return CCONV_UNKNOWN;
    cconvGroup *g = charset ? TheGroup(TheCreateNo(charset)) : nullptr;
    // Clears the fields declared from state up to, but not including, srcOption, even when the
    // charset is unknown. Moving a field across either end of that span changes what a new
    // conversion starts with.
    std::memset(reinterpret_cast<char *>(&ctx->state), 0,
                offsetof(cconvContext, srcOption) - offsetof(cconvContext, state));
    std::memset(&ctx->singleSub, 0, sizeof ctx->singleSub);
    std::memset(&ctx->doubleSub, 0, sizeof ctx->doubleSub);
    if (!g) {
        ctx->state = CCONV_UNKNOWN;
        return CCONV_UNKNOWN;
    }
    ctx->dstNumber = g->number;
    ctx->dstGroup = g;
    ctx->encoder = TheRule(g->encoder);
    if (options) {
        ctx->dstOption = *options;
        ctx->dstOption.language[CCONV_NAME_LEN - 1] = '\0';
    } else {
        std::memset(&ctx->dstOption, 0, sizeof ctx->dstOption);
    }
    cconvDstOption *opt = &ctx->dstOption;
    // The caller's substitutes are tried first, then '?' with U+3013, then '?' with U+FF1D. If a
    // record is still empty after that, the conversion is refused. The changes go to the context's
    // copy, not to the caller's options.
    if (opt->substitute && !SetNotCodeChar(ctx, g, opt)) {
        opt->singleSubstitute = '?';
        opt->doubleSubstitute = 0x3013;
        if (!SetNotCodeChar(ctx, g, opt)) {
            opt->singleSubstitute = '?';
            opt->doubleSubstitute = 0xFF1D;
            if (!SetNotCodeChar(ctx, g, opt)) {
                ctx->state = CCONV_UNMAPPABLE;
                return CCONV_UNMAPPABLE;
            }
        }
    }
    copyName(ctx->defaultLang, opt->language);
    copyName(ctx->writtenLang, opt->language);
    copyName(ctx->currentLang, opt->language);
    ctx->state = CCONV_OK;
    return CCONV_OK;
}

// Changes the source side and leaves the destination alone, so it can be called between stretches
// of text. A character still waiting to be written is dropped, since its codes and the state are
// reset. An unknown charset leaves the earlier source in place and is reported through the state.
int cconvChgCharset(cconvContext *ctx, const cconvSrcOption *options, const char *charset) {
    if (!ctx) return CCONV_UNKNOWN;
    cconvGroup *g = charset ? TheGroup(TheCreateNo(charset)) : nullptr;
    if (!g) {
        ctx->state = CCONV_UNKNOWN;
        return CCONV_UNKNOWN;
    }
    ctx->srcNumber = g->number;
    ctx->srcGroup = g;
    ctx->decoder = TheRule(g->decoder);
    ctx->srcSetNumber = 0;
    ctx->srcSetKind = 0;
    ctx->decoderShift = 2001;
    // With rawCode at 0, a CR read before the change no longer swallows an LF read after it.
    ctx->rawCode = ctx->sourceCode = ctx->ucs4 = ctx->targetCode = 0;
    if (options) {
        ctx->srcOption = *options;
    } else {
        std::memset(&ctx->srcOption, 0, sizeof ctx->srcOption);
    }
    ctx->state = CCONV_OK;
    return CCONV_OK;
}

// Only the language changes: a character still pending after 22 is written by
// the next cconvConvert.
int cconvChgLang(cconvContext *ctx, const char *language) {
    if (!ctx) return 0;
    copyName(ctx->currentLang, language);
    return 0;
}

// Decodes and encodes character by character until a state needs the caller. After CCONV_SHORT the
// next call goes on by decoding, after CCONV_FULL by encoding the pending character again without
// reading new input. Other entry states, such as CCONV_OK after setup, start with a fresh
// character.
int cconvConvert(cconvContext *ctx) {
    if (!ctx) return CCONV_UNKNOWN;
    if (!ctx->decoder || !ctx->encoder) {
        ctx->state = CCONV_UNKNOWN;
        return CCONV_UNKNOWN;
    }
    const cconvRuleFn decode = ctx->decoder->rule;
    const cconvRuleFn encode = ctx->encoder->rule;
    int32_t s = ctx->state;
    if (s != CCONV_WRITTEN && s != CCONV_SHORT && s != CCONV_DECODED && s != CCONV_FULL) ctx->state = CCONV_WRITTEN;
    bool substituting = false;
    for (;;) {
        if (ctx->state == CCONV_WRITTEN || ctx->state == CCONV_SHORT) {
            ctx->prevRawCode = ctx->rawCode;
            ctx->rawCode = ctx->sourceCode = ctx->ucs4 = ctx->targetCode = 0;
            ctx->targetBytes = 0;
            ctx->sequenceLength = 0;
            decode(ctx);
            // Skipping relies on the decoder having moved past the invalid bytes; otherwise this
            // loop would not end.
            if (ctx->state == CCONV_INVALID && ctx->srcOption.skipInvalid) {
                ctx->state = CCONV_WRITTEN;
                continue;
            }
        }
        if (ctx->state == CCONV_DECODED || ctx->state == CCONV_FULL) {
            // CR, LF, U+2028 and U+2029 reach the encoder as a CR, and an LF straight after a CR
            // is dropped. CR LF LF therefore gives two breaks: the first LF belongs to the CR, the
            // second follows an LF and stands for itself.
            if (ctx->dstOption.lineBreaks) {
                uint32_t raw = ctx->rawCode;
                if (raw == '\n' && ctx->prevRawCode == '\r') {
                    ctx->state = CCONV_WRITTEN;
                    continue;
                }
                if (raw == '\n' || raw == '\r' || raw == 0x2028 || raw == 0x2029) {
                    ctx->ucs4 = '\r';
                    ctx->sourceCode = '\r';
                }
            }
            if (ctx->ucs4 >= CCONV_USER_LIMIT) ctx->ucs4 = CCONV_GETA;
            encode(ctx);
            // A substitute the encoder refuses as well ends the character.
            if (ctx->state == CCONV_UNMAPPABLE && ctx->dstOption.substitute && !substituting) {
                substituting = true;
                // The width follows the source code: 0x41 takes the single substitute, 0x8740 the
                // double one.
                const cconvSubstitute *sub = ctx->sourceCode > 0xFF ? &ctx->doubleSub : &ctx->singleSub;
                ctx->targetSetNumber = sub->setNumber;
                ctx->targetSetKind = sub->setKind;
                ctx->targetCode = sub->code;
                ctx->targetBytes = sub->byteCount;
                ctx->sequenceLength = 0;
                // This state leads straight back to the encoder, now with the substitute as its
                // target code, without decoding another character.
                ctx->state = CCONV_FULL;
                continue;
            }
        }
        if (ctx->state == CCONV_WRITTEN || ctx->state == CCONV_DECODED) {
            // The character is done, so the next one may be substituted again.
            substituting = false;
            continue;
        }
        return ctx->state;
    }
}

// Calls the encoder once with CCONV_CLOSING and no character, so that it can finish its output.
// Pending characters must have been written by cconvConvert before, because their state is
// overwritten here.
int cconvTermConvert(cconvContext *ctx) {
    if (!ctx) return CCONV_OK;
    if (!ctx->encoder) {
        ctx->state = CCONV_OK;
        return CCONV_OK;
    }
    ctx->state = CCONV_CLOSING;
    ctx->encoder->rule(ctx);
    return ctx->state;
}

}  // extern "C"
