/* Helpers of the stand-in server: storing arriving mail the way the server
   does (native MIME, rich-text memos) and writing a MIME note back out. */
#ifndef NOTES_SIM_H
#define NOTES_SIM_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

/* Part bodies longer than this go into $File objects named from the part,
   as they stand in the message (still in their transfer encoding). */
#define NOTESSIM_MIME_INLINE_LIMIT 16384
/* Multipart and message nesting deeper than this is refused (ERR_MIME_TOO_DEEP). */
#define NOTESSIM_MIME_MAX_DEPTH 64

/* Fills an open note with an RFC 5322 message as native MIME: one "Body"
   item of TYPE_MIME_PART per part (prolog, body, epilog, message), large
   bodies in $File objects, $NoteHasNativeMIME, MIME_Version, Form "Memo",
   From, SendTo, CopyTo, BlindCopyTo, Subject, PostedDate, Received,
   $AdditionalHeaders, $MessageID, Recipients and SMTPOriginator.  Line ends
   may be LF or CRLF; the parts hold CRLF.  EnvelopeFrom and the envelope
   recipients (NULL: taken from the headers) fill SMTPOriginator and
   Recipients.  The note is not updated. */
NOTESAPI STATUS NotesSimMimeToNote(NOTEHANDLE hNote, const char* Message, DWORD MessageLength,
                                   const char* EnvelopeFrom, const char* const* EnvelopeRecipients,
                                   WORD RecipientCount);
/* The same into a new note of the database, saved; its id in *retNoteID. */
NOTESAPI STATUS NotesSimImportMime(DBHANDLE hDB, const char* Message, DWORD MessageLength, const char* EnvelopeFrom,
                                   const char* const* EnvelopeRecipients, WORD RecipientCount, NOTEID* retNoteID);
/* The message text of a native MIME note (CRLF line ends) in a new memory block. */
NOTESAPI STATUS NotesSimExportMime(NOTEHANDLE hNote, DHANDLE* rethText, DWORD* retLength);

/* A rich-text memo: Body paragraphs (the text split at its line ends) and
   one attachment hotspot per attached file; with fCompress the files are
   stored Huffman-compressed.  Texts are native (UTF-8). */
typedef struct {
  const char* From;
  const char* const* SendTo;
  WORD SendToCount;
  const char* const* CopyTo;
  WORD CopyToCount;
  const char* const* BlindCopyTo;
  WORD BlindCopyToCount;
  const char* Subject;
  const char* BodyText;
  const char* const* AttachPaths;
  WORD AttachCount;
  BOOL fCompress;
} NOTESSIM_MEMO;
/* Builds the memo in an open note (not updated). */
NOTESAPI STATUS NotesSimMemoToNote(NOTEHANDLE hNote, const NOTESSIM_MEMO* Memo);
/* A new memo note in the database (usually mail.box), saved. */
NOTESAPI STATUS NotesSimDepositMemo(DBHANDLE hDB, const NOTESSIM_MEMO* Memo, NOTEID* retNoteID);

/* Writes an ID file: the name (canonicalised) and, for a non-empty password,
   a salted digest of it; NULL or "" makes an ID without password. */
NOTESAPI STATUS NotesSimCreateIDFile(const char* FileName, const char* UserName, const char* Password);

/* How many times NotesInitThread ran in this process. */
NOTESAPI long NotesSimThreadInitCount(void);

/* The server's own steps: note updates and deletions through this handle
   between the two calls are one transaction, on disk (and seen by others)
   only once NotesSimDbBatchEnd with Commit TRUE has returned NOERROR; any
   failure leaves none of them.  The after-stage of each update comes from
   NotesSimDbBatchEnd (or a close that undoes the batch): with NOERROR once
   the batch is on disk, with an error when it was undone. */
NOTESAPI STATUS NotesSimDbBatchBegin(DBHANDLE hDB);
NOTESAPI STATUS NotesSimDbBatchEnd(DBHANDLE hDB, BOOL Commit);

NOTES_EXTERN_C_END

#endif
