// The helper library's file calls: every file it opens, reads, writes,
// positions and closes goes through these, each forwarding to the C library
// function of the same name with the same result.
#ifndef FXH_VX_FILE_H
#define FXH_VX_FILE_H

#include <cstddef>
#include <cstdio>

FILE* vx_fopen(const char* path, const char* mode);
size_t vx_fread(void* buffer, size_t size, size_t count, FILE* file);
size_t vx_fwrite(const void* buffer, size_t size, size_t count, FILE* file);
char* vx_fgets(char* buffer, int length, FILE* file);
int vx_fputs(const char* text, FILE* file);
int vx_fflush(FILE* file);
int vx_fclose(FILE* file);
int vx_feof(FILE* file);
int vx_fseek(FILE* file, long offset, int origin);
long vx_ftell(FILE* file);

#endif
