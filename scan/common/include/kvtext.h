/* Small text helpers shared by the scan tasks' common body. */
#ifndef KVTEXT_H
#define KVTEXT_H

#include <stddef.h>

#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies at most size - 1 bytes and always terminates (size > 0). */
void kvCopy(char* dest, const char* src, size_t size);
/* The same for LMBCS text, cut before the first character that does not fit
   whole. */
void kvCopyWhole(char* dest, const char* src, size_t size);
/* Appends while it fits; returns 1 when all of src fitted. */
int kvAppend(char* dest, const char* src, size_t size);
/* LMBCS to native and back; the result is always terminated. */
void kvToNative(const char* lmbcs, char* dest, size_t size);
void kvToLmbcs(const char* native, char* dest, size_t size);
/* The status text (status masked with 0x3FFF). */
void kvErrorText(STATUS status, char* dest, size_t size);
/* The data directory in native text, without a trailing '/'. */
void kvDataDirectory(char* dest, size_t size);
/* The first text of an item, LMBCS, cut before the first character that
   does not fit whole into size - 1 bytes; its length. */
WORD kvItemTextWhole(NOTEHANDLE hNote, const char* item, char* dest, WORD size);
/* 1 when the item exists in the note. */
int kvItemExists(NOTEHANDLE hNote, const char* item);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* The first text of an item whole (a text item holds at most 64 KB), LMBCS;
   empty when the note has none. */
std::string kvItemText(NOTEHANDLE hNote, const char* item);
/* Every entry of a text list item, each whole. */
std::vector<std::string> kvItemEntries(NOTEHANDLE hNote, const char* item);
#endif

#endif
