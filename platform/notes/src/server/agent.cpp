// Formula agents over the formula language of the storage layer.
#include <stdio.h>
#include <string.h>

#include <string>

#include "notes_agent.h"
#include "notes_nsf.h"
#include "notes_os.h"

// Turns an agent note into a compiled formula and runs it against a document through a run
// context. AgentOpen makes the agent, AgentCreateRunContext ties a context to it, and AgentRun
// evaluates the formula and sends the text to stdout or to a memory block in the context. Document
// and redirection are read at run time, so they must be set before AgentRun. The context only
// points at its agent and must not be run after AgentClose.
struct notes_agent_s {
  FORMULAHANDLE formula = NULLHANDLE;
  std::string title;
};

struct notes_agent_ctx_s {
  HAGENT agent = nullptr;
  NOTEHANDLE doc = NULLHANDLE;
  WORD redirect = AGENT_REDIR_NONE;
  DHANDLE out = NULLHANDLE;
  DWORD out_size = 0;
};

extern "C" {

STATUS AgentOpen(DBHANDLE hDB, NOTEID AgentNoteID, HAGENT* rethAgent) {
  if (!rethAgent) return ERR_BAD_PARAM;
  *rethAgent = nullptr;
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = NSFNoteOpen(hDB, AgentNoteID, 0, &note);
  if (s != NOERROR) return s;
  WORD cls = 0;
  NSFNoteGetInfo(note, _NOTE_CLASS, &cls);
  // The class is a bit mask, so the filter bit is tested rather than the whole value compared.
  if (!(cls & NOTE_CLASS_FILTER)) {
    NSFNoteClose(note);
    return ERR_AGENT_NOT_AGENT;
  }
  std::string source(32768, '\0');
  WORD len = NSFItemGetText(note, "$Formula", source.data(), static_cast<WORD>(source.size() - 1));
  char title[256] = {0};
  NSFItemGetText(note, "$TITLE", title, sizeof title - 1);
  // Both items are copied out by now, so the note is closed before the length test and no later
  // return has to do it.
  NSFNoteClose(note);
  if (len == 0) return ERR_AGENT_NO_FORMULA;
  FORMULAHANDLE f = NULLHANDLE;
  WORD flen = 0, line = 0, col = 0, off = 0, elen = 0;
  STATUS err = NOERROR;
  s = NSFFormulaCompile(nullptr, 0, source.data(), len, &f, &flen, &err, &line, &col, &off, &elen);
  if (s != NOERROR) return s;
  auto* a = new notes_agent_s;
  a->formula = f;
  a->title = title;
  *rethAgent = a;
  return NOERROR;
}

void AgentClose(HAGENT hAgent) {
  if (!hAgent) return;
  if (hAgent->formula) OSMemFree(hAgent->formula);
  delete hAgent;
}

STATUS AgentCreateRunContext(HAGENT hAgent, void*, DWORD, HAGENTCTX* rethContext) {
  if (!rethContext) return ERR_BAD_PARAM;
  *rethContext = nullptr;
  if (!hAgent) return ERR_AGENT_BAD_HANDLE;
  auto* c = new notes_agent_ctx_s;
  c->agent = hAgent;
  *rethContext = c;
  return NOERROR;
}

void AgentDestroyRunContext(HAGENTCTX hContext) {
  if (!hContext) return;
  if (hContext->out) OSMemFree(hContext->out);
  delete hContext;
}

STATUS AgentSetDocumentContext(HAGENTCTX hContext, NOTEHANDLE hNote) {
  if (!hContext) return ERR_AGENT_BAD_HANDLE;
  // Only the handle is kept; AgentDestroyRunContext does not close the note, which stays the
  // caller's.
  hContext->doc = hNote;
  return NOERROR;
}

STATUS AgentRedirectStdout(HAGENTCTX hContext, WORD RedirType) {
  if (!hContext) return ERR_AGENT_BAD_HANDLE;
  if (RedirType > AGENT_REDIR_MEMORY) return ERR_BAD_PARAM;
  hContext->redirect = RedirType;
  return NOERROR;
}

STATUS AgentRun(HAGENT hAgent, HAGENTCTX hContext, DHANDLE, DWORD) {
  if (!hAgent || !hContext || hContext->agent != hAgent) return ERR_AGENT_BAD_HANDLE;
  std::string result(65000, '\0');
  STATUS s = NSFFormulaEvaluateText(hAgent->formula, hContext->doc, result.data(),
                                    static_cast<WORD>(result.size() - 1));
  if (s != NOERROR) return s;
  // The buffer is full size until here; cutting it at the first NUL lets the newline follow the
  // text directly.
  result.resize(strnlen(result.data(), result.size()));
  result += "\n";
  if (hContext->redirect == AGENT_REDIR_MEMORY) {
    std::string all;
    // Output adds up over runs: after "Hi" and then "Yo" the block holds "Hi\nYo\n", out_size is 6
    // and 7 bytes are allocated, as the closing NUL is not counted.
    if (hContext->out) {
      all.assign(static_cast<const char*>(OSLockObject(hContext->out)), hContext->out_size);
      OSUnlockObject(hContext->out);
      OSMemFree(hContext->out);
      hContext->out = NULLHANDLE;
    }
    all += result;
    DHANDLE h = NULLHANDLE;
    s = OSMemAlloc(0, static_cast<DWORD>(all.size() + 1), &h);
    if (s != NOERROR) return s;
    char* p = static_cast<char*>(OSLockObject(h));
    memcpy(p, all.data(), all.size());
    p[all.size()] = 0;
    OSUnlockObject(h);
    hContext->out = h;
    hContext->out_size = static_cast<DWORD>(all.size());
  } else {
    fputs(result.c_str(), stdout);
  }
  return NOERROR;
}

void AgentQueryStdoutBuffer(HAGENTCTX hContext, DHANDLE* retHdl, DWORD* retSize) {
  if (retHdl) *retHdl = NULLHANDLE;
  if (retSize) *retSize = 0;
  if (!hContext || !hContext->out) return;
  // The context still owns this block: the next memory run or AgentDestroyRunContext frees it, so
  // callers must neither free it nor keep it.
  if (retHdl) *retHdl = hContext->out;
  if (retSize) *retSize = hContext->out_size;
}

}  // extern "C"
