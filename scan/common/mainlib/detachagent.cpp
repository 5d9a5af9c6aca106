// Signs the download database's update agents when a pattern-update document asks for it.
#include <cstring>
#include <strings.h>

#include "kvconfig.h"
#include "kvdebug.h"
#include "kvtext.h"

namespace {
// Signs four named agents in kvency.nsf once a PatternUpdate document in the given database has
// Components starting with '1' and PatternServer starting with '0'. enableDetachagent runs two
// searches in turn: sigpullfunc reports through the flag in its context, and a set flag is what
// leads to the second search, where agentfunc picks notes by title and signs them. Notes that
// cannot be opened are skipped, while a signing error ends the second search and is returned.
struct SigpullContext {
  DBHANDLE hDb;
  int flag;
};

void consoleError(STATUS st) {
  char t[256];
  kvErrorText(st, t, sizeof t);
  AddInLogMessageText("%s", NOERROR, t);
}

STATUS LNPUBLIC sigpullfunc(void* pctx, SEARCH_MATCH* pMatch, void*) {
  SEARCH_MATCH match;
  std::memcpy(&match, pMatch, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  auto* ctx = static_cast<SigpullContext*>(pctx);
  NOTEHANDLE h = 0;
  if (NSFNoteOpen(ctx->hDb, match.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
  char c[10] = {0}, s[10] = {0};
  if (kvItemExists(h, "Components")) NSFItemGetText(h, "Components", c, sizeof c);
  if (kvItemExists(h, "PatternServer")) NSFItemGetText(h, "PatternServer", s, sizeof s);
  // A missing item leaves its buffer zeroed and fails this test. The flag is not cleared again, so
  // one matching document is enough.
  if (c[0] == '1' && s[0] == '0') ctx->flag = 1;
  NSFNoteClose(h);
  return NOERROR;
}
}  // namespace

STATUS LNPUBLIC agentfunc(void* pctx, SEARCH_MATCH* pMatch, void*) {
  SEARCH_MATCH match;
  std::memcpy(&match, pMatch, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  DBHANDLE hDb = *static_cast<DBHANDLE*>(pctx);
  NOTEHANDLE h = 0;
  if (NSFNoteOpen(hDb, match.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
  char title[256] = {0};
  NSFItemGetText(h, "$TITLE", title, sizeof title);
  static const char* const names[] = {"AutoDetachPattern", "(ReloadEngineAIX)", "(ReloadEngineUNIX)",
                                      "(ReloadEngineWindows)"};
  STATUS result = NOERROR;
  for (const char* n : names) {
    char lmb[64];
    kvToLmbcs(n, lmb, sizeof lmb);
    if (strcasecmp(title, lmb) != 0) continue;
    STATUS st = NSFNoteSign(h);
    if (st != NOERROR) {
      result = st;
      break;
    }
    // The signature exists just in the open note until this call writes it to the database.
    NSFNoteUpdate(h, 0x0101);
    break;
  }
  NSFNoteClose(h);
  return result;
}

STATUS enableDetachagent(DBHANDLE hDb) {
  char formula[100];
  kvToLmbcs("Select Form = \"PatternUpdate\"", formula, sizeof formula);
  FORMULAHANDLE hF = 0;
  WORD flen = 0, line = 0, col = 0, off = 0, len = 0;
  STATUS cerr = 0;
  STATUS st = NSFFormulaCompile(nullptr, 0, formula, static_cast<WORD>(std::strlen(formula)), &hF, &flen, &cerr,
                                &line, &col, &off, &len);
  if (st != NOERROR) {
    consoleError(st);
    return ERR(st);
  }
  SigpullContext ctx{hDb, 0};
  st = NSFSearch(hDb, hF, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, sigpullfunc, &ctx, nullptr);
  // Freed before the status is tested, so the failure path releases the formula too.
  OSMemFree(hF);
  if (st != NOERROR) {
    consoleError(st);
    return ERR(st);
  }
  if (!ctx.flag) return NOERROR;

  char name[100];
  kvToLmbcs("kvency.nsf", name, sizeof name);
  DBHANDLE hEncy = 0;
  st = NSFDbOpen(name, &hEncy);
  if (st != NOERROR) {
    consoleError(st);
    return ERR(st);
  }
  // Without a formula the search delivers all notes of the class, which is why agentfunc has to
  // filter by title.
  st = NSFSearch(hEncy, NULLHANDLE, nullptr, 0, NOTE_CLASS_ALLNONDATA, nullptr, agentfunc, &hEncy, nullptr);
  if (st != NOERROR) {
    consoleError(st);
    NSFDbClose(hEncy);
    return ERR(st);
  }
  return ERR(NSFDbClose(hEncy));
}
