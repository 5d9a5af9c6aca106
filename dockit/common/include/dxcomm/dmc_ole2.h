/* Read-only reader of OLE2 compound files: storages by name, streams by name
 * below the current storage, buffered reads and seeks, class ids.
 * Names passed in and compared are Shift_JIS byte strings. */
#ifndef DXCOMM_DMC_OLE2_H
#define DXCOMM_DMC_OLE2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DMC_OLE_FREESECT (-1)
#define DMC_OLE_ENDOFCHAIN (-2)
#define DMC_OLE_FATSECT (-3)
#define DMC_OLE_DIFSECT (-4)

#define DMC_OLE_STORAGE 1
#define DMC_OLE_STREAM 2
#define DMC_OLE_ROOT 5

/* Chains of this many entries or more spill into an overflow array. */
#define DMC_OLE_CHAIN_SPLIT 16383
#define DMC_OLE_STREAM_BUFFER 1024

/* Result of DMC_2OLEclose while storages or streams are still open. */
#define DMC_OLE_IN_USE 4096

typedef struct DMC_2OLEDIRINFO {
    char name[32]; /* Shift_JIS, NUL-terminated, at most 31 bytes */
    uint16_t nameLength;
    uint8_t objectType;
    uint8_t colour;
    int32_t sequence;
    int32_t leftSibling;
    int32_t rightSibling;
    int32_t child;
    uint32_t stateBits;
    int32_t startSector;
    uint32_t size;
    uint8_t created[8];
    uint8_t modified[8];
    uint8_t classId[16];
} DMC_2OLEDIRINFO;

typedef struct DMC_2OLEHANDLE {
    intptr_t file;
    uint16_t versionMinor;
    uint16_t versionMajor;
    uint16_t sectorShift;
    uint16_t miniSectorShift;
    int32_t firstDirSector;
    uint32_t transactionSignature;
    uint32_t miniStreamCutoff;
    int32_t firstMiniFatSector;
    int32_t miniFatSectorCount;
    int32_t miniFatEntryCount;
    int32_t firstDifatSector;
    int32_t difatSectorCount;
    int32_t fatSectorCount;
    uint8_t **fatSectors;
    int32_t *miniFat;
    uint32_t sectorSize;
    uint32_t miniSectorSize;
    uint32_t miniPerSector;
    int32_t miniStreamStart;
    int32_t dirCount;
    DMC_2OLEDIRINFO *dir;
    int16_t fatEntriesPerSector;
    uint16_t usedEntries;
    int32_t openCount;
    int32_t currentStorage;
    struct DMC_2OLEHANDLE *parent;
    /* Where the shared file stands (-1 unknown), so that reads in sequence
     * skip the seek; owned by the file handle like the tables. */
    int64_t *filePosition;
} DMC_2OLEHANDLE;

typedef struct DMC_2OLESTREAM {
    int32_t *chain;
    int32_t chainLength;
    int32_t *overflow;
    int32_t overflowLength;
    int32_t size;
    int32_t position;
    uint16_t mini;
    DMC_2OLEHANDLE *handle;
    unsigned char buffer[DMC_OLE_STREAM_BUFFER];
    unsigned char *cursor;
    int32_t buffered;
    /* Mini streams: the regular sectors of the mini stream, in order, as far
     * as this stream reaches into it (sector k of the mini stream at [k]). */
    int32_t *miniHost;
    int32_t miniHostLength;
} DMC_2OLESTREAM;

DMC_2OLEHANDLE *DMC_2OLEopen(const char *path);
int DMC_2OLEclose(DMC_2OLEHANDLE *handle);
DMC_2OLEHANDLE *DMC_2OLEopenStorage(DMC_2OLEHANDLE *handle, const char *name);
int DMC_2OLEcloseStorage(DMC_2OLEHANDLE *storage);
DMC_2OLESTREAM *DMC_2OLEopenStream(DMC_2OLEHANDLE *handle, const char *name);
int DMC_2OLEcloseStream(DMC_2OLESTREAM *stream);
int32_t DMC_2OLEreadStream(DMC_2OLESTREAM *stream, void *buffer, int32_t count);
int32_t DMC_2OLEseekStream(DMC_2OLESTREAM *stream, int32_t offset, int origin);
int32_t DMC_2OLEread(DMC_2OLESTREAM *stream, void *buffer, int32_t count);
int DMC_2OLEGetClassID(DMC_2OLEHANDLE *handle, void *classId);

#ifdef __cplusplus
}
#endif

#endif
