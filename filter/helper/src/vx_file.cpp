/*
 * Thin layer over stdio: each vx_ function passes its arguments to the standard function it is
 * named after and returns the result unchanged, so failures appear as stdio reports them, such as
 * null from vx_fopen or -1 from vx_ftell.
 */
#include "fxh/vx_file.h"

FILE* vx_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }
size_t vx_fread(void* buffer, size_t size, size_t count, FILE* file) { return std::fread(buffer, size, count, file); }
size_t vx_fwrite(const void* buffer, size_t size, size_t count, FILE* file) {
  return std::fwrite(buffer, size, count, file);
}
char* vx_fgets(char* buffer, int length, FILE* file) { return std::fgets(buffer, length, file); }
int vx_fputs(const char* text, FILE* file) { return std::fputs(text, file); }
int vx_fflush(FILE* file) { return std::fflush(file); }
int vx_fclose(FILE* file) { return std::fclose(file); }
int vx_feof(FILE* file) { return std::feof(file); }
int vx_fseek(FILE* file, long offset, int origin) { return std::fseek(file, offset, origin); }
long vx_ftell(FILE* file) { return std::ftell(file); }
