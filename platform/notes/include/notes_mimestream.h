/* MIME streams: the MIME body of a note written as message text and turned
   into its MIME part items, the way the server stores arriving mail. */
#ifndef NOTES_MIMESTREAM_H
#define NOTES_MIMESTREAM_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

typedef struct NotesMimeStream* HMIMESTREAM;

#define MIME_STREAM_OPEN_WRITE 0x00000002
/* Itemize the body only: the part items (and the $File objects of large
   parts) replace the note's MIME body items; no other item changes. */
#define MIME_STREAM_ITEMIZE_BODY 0x00000002

#define MIME_STREAM_SUCCESS 0
#define MIME_STREAM_IO 2

/* Opens a stream for the MIME item (only "Body") of an open note. */
NOTESAPI STATUS MIMEStreamOpen(NOTEHANDLE hNote, const char* ItemName, WORD NameLength, DWORD OpenFlags,
                               HMIMESTREAM* rethStream);
/* Appends message text (any line ends); MIME_STREAM_SUCCESS or MIME_STREAM_IO. */
NOTESAPI int MIMEStreamWrite(const char* Data, DWORD DataLength, HMIMESTREAM hStream);
/* Turns the text written so far into the note's part items.  On failure the
   note keeps its old body. */
NOTESAPI STATUS MIMEStreamItemize(HMIMESTREAM hStream, DWORD ItemizeFlags);
NOTESAPI void MIMEStreamClose(HMIMESTREAM hStream);

NOTES_EXTERN_C_END

#endif
