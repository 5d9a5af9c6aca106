// File, time and string helpers of the DM server.
#pragma once
#include <cstddef>

void* dm_allocMem(size_t size);
void dm_freeMem(void* p);
int dm_stricmp(const char* a, const char* b);
int dm_strnicmp(const char* a, const char* b, size_t n);
char* dm_getcwd(char* buffer, size_t size);
int dm_mkDir(const char* path);
bool dm_deleteFile(const char* path);
void dm_ftime(double* out);

// Name lists are rows of 256 bytes, one NUL-terminated name per row.
typedef char DmNameRow[256];
int dm_countFile(const char* directory);
int dm_displayFile(const char* directory, DmNameRow* names);
int dm_getProfileNoOfDirectory(const char* directory, int* vxs, int* pr, int* dm);
int dm_getFileNameOfDirectory(const char* directory, DmNameRow* names);
