/* Formula agents: run an agent note's formula over a document and collect
   what it prints. */
#ifndef NOTES_AGENT_H
#define NOTES_AGENT_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

typedef struct notes_agent_s* HAGENT;
typedef struct notes_agent_ctx_s* HAGENTCTX;

#define AGENT_REDIR_NONE 0
#define AGENT_REDIR_LOG 1
#define AGENT_REDIR_MEMORY 2

#define ERR_AGENT_NOT_AGENT 1180
#define ERR_AGENT_NO_FORMULA 1181
#define ERR_AGENT_BAD_HANDLE 1182

/* The agent note (class NOTE_CLASS_FILTER) holds its formula source in the
   text item "$Formula". */
NOTESAPI STATUS AgentOpen(DBHANDLE hDB, NOTEID AgentNoteID, HAGENT* rethAgent);
NOTESAPI void AgentClose(HAGENT hAgent);
NOTESAPI STATUS AgentCreateRunContext(HAGENT hAgent, void* pReserved, DWORD dwFlags, HAGENTCTX* rethContext);
NOTESAPI void AgentDestroyRunContext(HAGENTCTX hContext);
NOTESAPI STATUS AgentSetDocumentContext(HAGENTCTX hContext, NOTEHANDLE hNote);
NOTESAPI STATUS AgentRedirectStdout(HAGENTCTX hContext, WORD RedirType);
/* Evaluates the formula on the document context; the result (list entries
   joined with ";") is printed as one line. */
NOTESAPI STATUS AgentRun(HAGENT hAgent, HAGENTCTX hContext, DHANDLE hSelection, DWORD dwFlags);
/* The printed text as a memory handle owned by the context (null when
   nothing was printed or output is not redirected to memory). */
NOTESAPI void AgentQueryStdoutBuffer(HAGENTCTX hContext, DHANDLE* retHdl, DWORD* retSize);

NOTES_EXTERN_C_END

#endif
