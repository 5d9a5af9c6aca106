/* The Notes C API of the stand-in server (libnotes).  Include this one header.

   Which header holds what:
   notes_types.h  basic types (STATUS, WORD, DWORD, DHANDLE/DBHANDLE/NOTEHANDLE,
                  NOTEID, TIMEDATE, UNID, OID/ORIGINATORID, BLOCKID), item types
                  TYPE_*, item flags ITEM_*, note classes NOTE_CLASS_*, status
                  codes (ERR_ITEM_NOT_FOUND 546, ERR_MEMORY 263, ...), ERR().
   notes_os.h     NotesInit/NotesInitExtended/NotesTerm, OSMemAlloc/OSMemFree,
                  OSLockObject/OSUnlockObject/OSLockBlock, OSLoadString,
                  notes.ini (OSGetEnvironmentString/Long, OSSetEnvironmentVariable),
                  OSGetDataDirectory, OSPathNetConstruct, OSTranslate, NLS_*,
                  OSGetLMBCSCLS, IntlTextCompare.
   notes_time.h   TIME, OSCurrentTIMEDATE, TimeGMToLocal/TimeLocalToGM,
                  TimeConstruct, TimeConstant, TimeDateCompare/Collate/Adjust,
                  TimeExtractJulianDate, INTLFORMAT/OSGetIntlSettings, TFMT,
                  ConvertTIMEDATEToText.
   notes_nsf.h    NSFDb* (databases), NSFNote* (notes), NSFItem* (items),
                  ListAllocate/ListAddEntry, NSFFormulaCompile/Decompile,
                  NSFSearch, ID tables, NIFFindDesignNote, DNAbbreviate, ACL.
   notes_ods.h    canonical records: ODSReadMemory/ODSWriteMemory/ODSLength,
                  MIME part header, file object, CD records (when present).
   notes_rich.h   CompoundText*, ConvertItemToText/Composite, EnumCompositeBuffer,
                  NSFNoteAttachFile/ExtractFile/DetachFile, objects,
                  MailGetMessageAttachmentInfo (when present).
   notes_sim.h    helpers of the stand-in: native MIME import/export,
                  memo deposit used by "domsim mail" (when present).
   notes_mimestream.h  MIMEStreamOpen/Write/Itemize/Close: a MIME body
                  written as text and stored as part items.
   Server runtime (message queues, add-ins, extension manager, statistics,
   mail API, directory look-ups, agents) comes from its own headers, pulled in
   below when they exist. */
#ifndef NOTESAPI_H
#define NOTESAPI_H

#include "notes_types.h"
#include "notes_os.h"
#include "notes_time.h"
#include "notes_nsf.h"

#if __has_include("notes_ods.h")
#include "notes_ods.h"
#endif
#if __has_include("notes_rich.h")
#include "notes_rich.h"
#endif
#if __has_include("notes_sim.h")
#include "notes_sim.h"
#endif
#if __has_include("notes_mimestream.h")
#include "notes_mimestream.h"
#endif

#if __has_include("notes_mq.h")
#include "notes_mq.h"
#endif
#if __has_include("notes_addin.h")
#include "notes_addin.h"
#endif
#if __has_include("notes_em.h")
#include "notes_em.h"
#endif
#if __has_include("notes_stat.h")
#include "notes_stat.h"
#endif
#if __has_include("notes_mail.h")
#include "notes_mail.h"
#endif
#if __has_include("notes_names.h")
#include "notes_names.h"
#endif
#if __has_include("notes_agent.h")
#include "notes_agent.h"
#endif
#if __has_include("notes_lib.h")
#include "notes_lib.h"
#endif
#if __has_include("notes_server.h")
#include "notes_server.h"
#endif

#endif
