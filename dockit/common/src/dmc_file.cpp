// Files by integer handle, byte order helpers, swapping files and memory.
#include "dxcomm/dmc_base.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The handle is the FILE pointer itself, so 0 stands for no file. The wrappers below pass it on
// unchecked and need a handle that is open.
FILE *fp(intptr_t handle) { return reinterpret_cast<FILE *>(handle); }

// Swaps the bytes from both ends towards the middle, in place; 12 34 56 78 becomes 78 56 34 12.
void reverse(void *p, size_t n) {
    auto *b = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < n / 2; ++i) {
        unsigned char t = b[i];
        b[i] = b[n - 1 - i];
        b[n - 1 - i] = t;
    }
}

}  // namespace

extern "C" {

intptr_t DMC_FileOpen(const char *path, const char *mode) {
    // A missing path or mode gives the same 0 as a failed open, so callers have one value to test.
    if (!path || !mode) return 0;
    return reinterpret_cast<intptr_t>(std::fopen(path, mode));
}

int DMC_FileClose(intptr_t handle) { return std::fclose(fp(handle)); }

// As with fread, the result counts whole items, not bytes; pass size 1 to get a byte count.
size_t DMC_FileRead(void *buffer, size_t size, size_t count, intptr_t handle) {
    return std::fread(buffer, size, count, fp(handle));
}

size_t DMC_FileWrite(const void *buffer, size_t size, size_t count, intptr_t handle) {
    return std::fwrite(buffer, size, count, fp(handle));
}

char *DMC_FileReadLine(char *buffer, int length, intptr_t handle) {
    return std::fgets(buffer, length, fp(handle));
}

int DMC_FileSeek(intptr_t handle, long offset, int origin) {
    return std::fseek(fp(handle), offset, origin);
}

long DMC_FileTell(intptr_t handle) { return std::ftell(fp(handle)); }

// Measures by moving to the end and back, so the caller's read position is kept. DMC_2OLEopen
// relies on that when it records the position after this call.
long DMC_FileTellSize(intptr_t handle) {
    long here = std::ftell(fp(handle));
    if (here < 0) return -1;
    std::fseek(fp(handle), 0, SEEK_END);
    long size = std::ftell(fp(handle));
    std::fseek(fp(handle), here, SEEK_SET);
    return size < 0 ? -1 : size;
}

size_t DMC_FileGetByte(intptr_t handle, void *byte) { return std::fread(byte, 1, 1, fp(handle)); }
// The word is stored as it lies in the file, in host byte order; the result is 1 for a complete
// word and 0 otherwise. The DMC_X_ variant adds the swapping.
size_t DMC_FileGetWord(intptr_t handle, void *word) { return std::fread(word, 2, 1, fp(handle)); }
size_t DMC_FileGetDWord(intptr_t handle, void *dword) { return std::fread(dword, 4, 1, fp(handle)); }

size_t DMC_FilePutByte(intptr_t handle, unsigned int value) {
    // Narrowing into a one-byte variable first makes the low byte the one written on any host:
    // 0x1FF is written as FF.
    unsigned char b = static_cast<unsigned char>(value);
    return std::fwrite(&b, 1, 1, fp(handle));
}

size_t DMC_FilePutWord(intptr_t handle, unsigned int value) {
    uint16_t w = static_cast<uint16_t>(value);
    return std::fwrite(&w, 2, 1, fp(handle));
}

size_t DMC_FilePutDWord(intptr_t handle, uint32_t value) {
    return std::fwrite(&value, 4, 1, fp(handle));
}

int DMC_VfPrintf(intptr_t handle, const char *format, va_list args) {
    return std::vfprintf(fp(handle), format, args);
}

// Reads a word whose byte order is opposite to the host's. The memcpy allows p to be unaligned. On
// a little-endian host the bytes 12 34 load as 0x3412 and come back as 0x1234.
uint16_t DMC_GetW_x(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

uint32_t DMC_GetDW_x(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

void DMC_PutW_x(void *p, uint16_t value) {
    uint16_t v = static_cast<uint16_t>((value >> 8) | (value << 8));
    std::memcpy(p, &v, 2);
}

// Counterpart of DMC_GetDW_x: a value stored here reads back unchanged there, and p may again be
// unaligned.
void DMC_PutDW_x(void *p, uint32_t value) {
    uint32_t v = __builtin_bswap32(value);
    std::memcpy(p, &v, 4);
}

// Wraps a file handle with a swap flag that applies to the word and dword calls only; block, line
// and byte transfers pass through unchanged. The result belongs to the caller and ends with
// DMC_X_FileClose. A failed open releases the wrapper and returns null.
DMC_XFILE *DMC_X_FileOpen(const char *path, const char *mode, int swap) {
    auto *xf = static_cast<DMC_XFILE *>(std::malloc(sizeof(DMC_XFILE)));
    if (!xf) return nullptr;
    xf->file = DMC_FileOpen(path, mode);
    if (!xf->file) {
        std::free(xf);
        return nullptr;
    }
    xf->swap = swap;
    return xf;
}

// The wrapper is released whatever the close reports, so xf must not be used again even after an
// error result.
int DMC_X_FileClose(DMC_XFILE *xf) {
    int rc = DMC_FileClose(xf->file);
    std::free(xf);
    return rc;
}

size_t DMC_X_FileRead(void *buffer, size_t size, size_t count, DMC_XFILE *xf) {
    return DMC_FileRead(buffer, size, count, xf->file);
}

size_t DMC_X_FileWrite(const void *buffer, size_t size, size_t count, DMC_XFILE *xf) {
    return DMC_FileWrite(buffer, size, count, xf->file);
}

char *DMC_X_FileReadLine(char *buffer, int length, DMC_XFILE *xf) {
    return DMC_FileReadLine(buffer, length, xf->file);
}

int DMC_X_FileSeek(DMC_XFILE *xf, long offset, int origin) {
    return DMC_FileSeek(xf->file, offset, origin);
}

size_t DMC_X_FileGetByte(DMC_XFILE *xf, void *byte) { return DMC_FileGetByte(xf->file, byte); }

size_t DMC_X_FileGetWord(DMC_XFILE *xf, void *word) {
    size_t n = DMC_FileGetWord(xf->file, word);
    // The swap is done in the caller's buffer after the read; the value means something only if
    // the result is 1.
    if (xf->swap) reverse(word, 2);
    return n;
}

size_t DMC_X_FileGetDWord(DMC_XFILE *xf, void *dword) {
    size_t n = DMC_FileGetDWord(xf->file, dword);
    if (xf->swap) reverse(dword, 4);
    return n;
}

size_t DMC_X_FilePutByte(DMC_XFILE *xf, unsigned int value) {
    return DMC_FilePutByte(xf->file, value);
}

size_t DMC_X_FilePutWord(DMC_XFILE *xf, unsigned int value) {
    uint16_t w = static_cast<uint16_t>(value);
    // The value is swapped before it is written, so DMC_X_FileGetWord with the same flag returns
    // the original: 0x1234 goes out as 0x3412.
    if (xf->swap) w = static_cast<uint16_t>((w >> 8) | (w << 8));
    return DMC_FilePutWord(xf->file, w);
}

size_t DMC_X_FilePutDWord(DMC_XFILE *xf, uint32_t value) {
    if (xf->swap) value = __builtin_bswap32(value);
    return DMC_FilePutDWord(xf->file, value);
}

void *DMC_malloc(size_t size) { return std::malloc(size); }
void DMC_free(void *p) { std::free(p); }
// As with realloc, a failed call returns null and leaves the old block allocated, so keep the old
// pointer until the result is checked.
void *DMC_realloc(void *p, size_t size) { return std::realloc(p, size); }
void *DMC_calloc(size_t count, size_t size) { return std::calloc(count, size); }

}  // extern "C"
