/*
 * qore.h - the virus-scan engine libqore.
 *
 * The scan tasks bind this library by name at run time; every entry point is
 * a plain C function. Handles are small 32-bit numbers (QRHANDLE); 0 is never
 * a valid handle. Unless said otherwise a function returns QR_OK (0) or one
 * of the negative QR_ERR_* codes below.
 *
 * ---------------------------------------------------------------------------
 * Pattern files
 * ---------------------------------------------------------------------------
 * A pattern file is named <base><version>, e.g. "qpat$sig.400": the base
 * name ("qpat$sig." for virus patterns, "macr$gen." for the generic macro
 * pattern) followed by a decimal version; the highest version is the newest.
 * All numbers are little-endian.
 *
 *   offset size  field
 *   0      8     magic "QOREPAT" followed by one NUL byte
 *   8      4     format version, QR_PATTERN_FORMAT (1)
 *   12     4     internal version (e.g. 140000; shown dotted by the tasks)
 *   16     4     number of signatures n
 *   20     4     length in bytes of the signature area that follows
 *   24     4     CRC-32 (IEEE, as zlib's crc32) of the signature area
 *   28     4     CRC-32 of bytes 0..27 of the header
 *   32     ...   n signature records, each:
 *                  u32 id            unique within the file, > 0
 *                  u8  kind          QR_KIND_*
 *                  u8  flags         bit 0: cleanable; others 0
 *                  u16 name length   1..19 (names fit QR_VIRUS_NAME_MAX)
 *                  i32 offset        where the pattern must start in the
 *                                    object; -1 = anywhere
 *                  u16 element count m (1..1024)
 *                  name bytes (no NUL)
 *                  m pattern elements of u16 each: 0..255 a byte,
 *                                      0x100 any one byte (wildcard "??")
 *
 * A file that does not have this form (bad magic, format, length or either
 * CRC, a record running past the end, a signature without any fixed byte)
 * makes QRReadVirusPattern return QR_ERR_BAD_PATTERN (-3).
 *
 * Macro-kind signatures (QR_KIND_MACRO) only match inside the macro storage
 * of an OLE2 document (streams below a storage named "Macros", "VBA",
 * "_VBA_PROJECT_CUR" or "_VBA_PROJECT"); all other kinds match in any object.
 * The generic macro pattern "macr$gen." holds the signature "GenericMac",
 * which finds any VBA module in a macro storage; the macro-strip instance
 * loads it after the virus pattern (QRReadVirusPattern with -1).
 *
 * The build makes the default files beside the library: "qpat$sig.400"
 * (internal version 140000, dotted 1.400.00) and "macr$gen.400" from the
 * readable lists in platform/qore/patterns/, with the program "qpatc" (qpatc --help), which
 * tests use to make other versions. Beside them it puts the content filter's
 * spam rule databases "VX_AntiSpam.1" (content-scan list, from
 * patterns/antispam.list) and "VX_Orvane$SE.1" (rule database, from
 * patterns/addon.ini), each a zip of its text protected by DES (ECB) under
 * the CMake setting QORE_SPAMDB_KEY (patterns/mkspamdb.py).
 *
 * ---------------------------------------------------------------------------
 * Scanning
 * ---------------------------------------------------------------------------
 * QRScanResource, QRVirusScanFile and QRScanDir scan one object after the
 * other: the resource itself and, when the extract-archive flag is set and
 * the decompress layer allows, every member of an archive (zip, gzip, tar,
 * 7z, bzip2, xz, cpio, cab, rar, lzh, iso9660, uuencoded data), nested up to
 * the decompress layer. OLE2 documents are read stream by stream; their
 * streams are not reported as layers, except a stream that is itself an
 * OLE2 document or an archive (an embedded object), which is scanned as a
 * member named by its stream path. An OLE2 document whose sector chains
 * or directory cannot be followed is searched as plain bytes and, when no
 * signature matches there, reported QR_ERR_DAMAGED.
 *
 * For every object the per-file callback is called with call number 1 and a
 * QRCallbackRecord: status > 0 a signature matched (virus set), 0 clean,
 * < 0 the object could not be scanned (a QR_ERR_* code, e.g. a limit).
 * layerCount is 0 for the resource itself and n for a member at nesting
 * depth n; layerName[i], layerType[i] and layerSubType[i] describe the
 * object at depth i + 1 (so layerName[layerCount - 1] is the object the
 * record is about). Members are reported before their archive. When the
 * virus action is QR_ACTION_CLEAN and an infected object was cleaned or
 * cleaning failed, the callback is called again with call number 2, status
 * 0 (cleaned) or the failure code, and *(int32_t *)user = the action done
 * (QR_ACTION_CLEAN, or QR_ACTION_NONE when nothing could be done).
 *
 * Limits (per scan of one resource): decompress layer (default 20, at most
 * 20); extract file size limit (a member larger than it is not scanned:
 * QR_ERR_EXTRACT_SIZE); extract file count limit (0 = none; exceeded:
 * QR_ERR_EXTRACT_COUNT, extraction stops); extract ratio limit (default
 * 1000; once an archive has produced more than 1 MiB, more than ratio times
 * its own size: QR_ERR_EXTRACT_RATIO, extraction of it stops). An archive
 * that would have to be opened below the decompress layer gives
 * QR_ERR_DECOMPRESS_LAYER and is not scanned.
 *
 * QRScanResource returns the first error met (< 0) if any, else the number
 * of infected objects (0 = clean).
 *
 * Instances are independent; one instance is used by one thread at a time.
 */
#ifndef QORE_H
#define QORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QR_API __attribute__((visibility("default")))

typedef uint32_t QRHANDLE;

/* ---- return codes -------------------------------------------------------
 * The tasks sort -99..-68 and -998 into their result groups. */
#define QR_OK 0
#define QR_ERR_INVALID_RESOURCE (-1)    /* invalid resource kind */
#define QR_ERR_RESOURCE_MODE (-2)       /* kind not supported for this mode */
#define QR_ERR_FILE_SIZE (-3)           /* QROpenResource: cannot get the size */
#define QR_ERR_BAD_PATTERN (-3)         /* QRReadVirusPattern: file unusable */
#define QR_ERR_NO_PATTERN (-4)          /* no pattern file / none loaded */
#define QR_ERR_PARAM (-99)
#define QR_ERR_NO_MEMORY (-98)
#define QR_ERR_WRITE (-97)
#define QR_ERR_READ (-96)
#define QR_ERR_OPEN_WRITE (-95)
#define QR_ERR_OPEN_READ (-94)
#define QR_ERR_DECODE_DISABLED (-93)
#define QR_ERR_ZIP_PASSWORD (-92)       /* encrypted zip member */
#define QR_ERR_COMPRESSION (-91)        /* unsupported compression method */
#define QR_ERR_BAD_QRC (-90)            /* unknown or closed instance handle */
#define QR_ERR_SKIP (-89)
#define QR_ERR_BREAK (-88)
#define QR_ERR_ACCESS (-87)
#define QR_ERR_BAD_HANDLE (-86)         /* bad resource or file handle */
#define QR_ERR_BUFFER_SHORT (-85)
#define QR_ERR_NO_BACKUP_NAME (-84)
#define QR_ERR_PATTERN_ENGINE (-83)
#define QR_ERR_ARCHIVE_CORRUPT (-82)    /* damaged or truncated archive */
#define QR_ERR_NOT_SUPPORTED (-81)      /* entry point not supported */
#define QR_ERR_PLATFORM (-80)
#define QR_ERR_RENAMED_EXISTS (-79)
#define QR_ERR_DECOMPRESS_LAYER (-78)   /* archive nested below the decompress layer */
#define QR_ERR_EXTRACT_SIZE (-76)       /* member larger than the extract size limit */
#define QR_ERR_CANNOT_CLEAN (-75)       /* finding is not cleanable */
#define QR_ERR_ENCRYPTED (-74)          /* encrypted member (not zip) */
#define QR_ERR_EXTRACT_RATIO (-71)      /* archive exceeds the extract ratio limit */
#define QR_ERR_DAMAGED (-70)            /* damaged OLE2 document */
#define QR_ERR_EXTRACT_COUNT (-69)      /* more members than the count limit */
#define QR_ERR_INTERNAL (-998)

/* ---- sizes ---- */
#define QR_MAX_LAYERS 20
#define QR_VIRUS_NAME_MAX 20            /* name bytes including the NUL */
#define QR_VERSION_MAX 32               /* version texts including the NUL */
#define QR_PATTERN_FORMAT 1

/* ---- signature kinds (QRVirusInfo.kind, pattern files) ---- */
#define QR_KIND_VIRUS 1
#define QR_KIND_TROJAN 2
#define QR_KIND_WORM 3
#define QR_KIND_MASSMAIL 4
#define QR_KIND_JOKE 5
#define QR_KIND_MACRO 6
#define QR_KIND_TEST 7                  /* test files such as EICAR */

/* ---- virus actions (QRSetVirusAction) ---- */
#define QR_ACTION_NONE 0                /* report only */
#define QR_ACTION_CLEAN 3               /* clean infected objects while scanning */

/* ---- resource kinds (QROpenResource) ---- */
#define QR_RES_FILE 0
#define QR_RES_MEMORY 32

/* ---- file kinds (QRFileType, low 16 bits) ---- */
#define QR_FILE_OTHER 1
#define QR_FILE_DIRECTORY 4
#define QR_FILE_REGULAR 8

/* ---- data types (QRDataType, QRDataTypeFD): type / subtype ----
 * This list is stable; new types are only appended. */
#define QR_TYPE_WORD 1            /* 1/0  OLE2 Word document */
#define QR_TYPE_EXCEL 2           /* 2/0  OLE2 Excel workbook */
#define QR_TYPE_EXE 3             /* 3/0  DOS executable (MZ), 3/1 Windows PE */
#define QR_TYPE_POWERPOINT 4      /* 4/0  OLE2 PowerPoint presentation */
#define QR_TYPE_DATA 5            /* 5/0  data without a known signature;
                                     5/1 uuencoded data, 5/2 BinHex 4.0 */
#define QR_TYPE_ELF 6             /* 6/0  ELF executable */
#define QR_TYPE_COMPRESSED 7      /* 7/10 zip, 7/11 gzip, 7/12 tar, 7/13 7z,
                                     7/14 bzip2 */
#define QR_TYPE_PDF 9             /* 9/0 */
#define QR_TYPE_RTF 10            /* 10/0 */
#define QR_TYPE_HTML 11           /* 11/0 */
#define QR_TYPE_IMAGE 12          /* 12/1 BMP, 12/2 GIF, 12/3 JPEG, 12/4 PNG,
                                     12/5 TIFF, 12/6 ICO */
#define QR_TYPE_MAIL 13           /* 13/0 internet mail message */
#define QR_TYPE_RAR 15            /* 15/0 */
#define QR_TYPE_TEXT 18           /* 18/0 plain text */
#define QR_TYPE_CAB 20            /* 20/0 */
#define QR_TYPE_LZH 25            /* 25/0 */
#define QR_TYPE_OLE2 26           /* 26/0 other OLE2 compound document */
#define QR_TYPE_ARJ 2000          /* 2000/0 */
#define QR_TYPE_CPIO 2003         /* 2003/0 */
#define QR_TYPE_ISO9660 4003      /* 4003/0 */
#define QR_TYPE_XZ 4030           /* 4030/0 xz or lzma stream */
#define QR_TYPE_OOXML 6008        /* 6008/1 docx, 6008/2 xlsx, 6008/3 pptx */
#define QR_TYPE_JAR 6010          /* 6010/0 Java archive */

#define QR_SUB_EXE_DOS 0
#define QR_SUB_EXE_PE 1
#define QR_SUB_DATA 0
#define QR_SUB_UUENCODE 1
#define QR_SUB_BINHEX 2
#define QR_SUB_ZIP 10
#define QR_SUB_GZIP 11
#define QR_SUB_TAR 12
#define QR_SUB_7Z 13
#define QR_SUB_BZIP2 14
#define QR_SUB_BMP 1
#define QR_SUB_GIF 2
#define QR_SUB_JPEG 3
#define QR_SUB_PNG 4
#define QR_SUB_TIFF 5
#define QR_SUB_ICO 6
#define QR_SUB_DOCX 1
#define QR_SUB_XLSX 2
#define QR_SUB_PPTX 3

/* ---- records ---- */

/* Engine information (QRGetQRCInfo). The caller sets handle (and may clear
 * engineVersion[0]); the engine fills the rest. */
typedef struct QRCInfo {
  QRHANDLE handle;
  int16_t status;                  /* 0 when a pattern is loaded, else QR_ERR_NO_PATTERN */
  int16_t reserved;
  uint32_t patternInternalVersion; /* 0 when none */
  int32_t signatureCount;
  char engineVersion[QR_VERSION_MAX];  /* e.g. "6.510.1001" */
  char patternVersion[QR_VERSION_MAX]; /* file version of the loaded pattern, "" when none */
} QRCInfo;

/* Classification result of QRDataType. */
typedef struct QRDataTypePair {
  int16_t type;
  int16_t subType;
} QRDataTypePair;

/* An opened file or memory buffer (QROpenResource). */
typedef struct QRResource {
  int32_t kind;           /* QR_RES_FILE or QR_RES_MEMORY */
  int32_t fd;             /* file descriptor of a file resource, else -1 */
  const char *path;       /* file resource: its path (engine's copy) */
  const void *data;       /* memory resource: the caller's buffer */
  int64_t size;           /* bytes */
  int16_t dataType;       /* set by QRDataTypeFD; -1 until then */
  int16_t dataSubType;
} QRResource;

/* What QRScanResource scans. */
typedef struct QRScanTarget {
  const void *target;     /* display name (file path or buffer name); may be null */
  void *workArea;         /* caller's, untouched */
  QRResource *resource;   /* from QROpenResource */
  int32_t kind;           /* QR_RES_FILE or QR_RES_MEMORY, as the resource */
} QRScanTarget;

/* The signature that matched. */
typedef struct QRVirusInfo {
  int32_t id;                       /* signature id */
  uint8_t kind;                     /* QR_KIND_* */
  uint8_t cleanable;                /* 1 when the engine can clean it */
  uint8_t virusType;                /* QR_KIND_* again; never 0 for a finding */
  uint8_t reserved;
  char name[QR_VIRUS_NAME_MAX];     /* NUL-terminated */
  int32_t value;                    /* offset of the match in the object */
} QRVirusInfo;

/* Per-file callback record. */
typedef struct QRCallbackRecord {
  int32_t status;                   /* > 0 infected, 0 clean, < 0 error code */
  int32_t layerCount;               /* 0 = the resource itself */
  void *context;                    /* the context given to QRScanResource */
  const char *layerName[QR_MAX_LAYERS];
  int16_t layerType[QR_MAX_LAYERS];
  int16_t layerSubType[QR_MAX_LAYERS];
  const QRVirusInfo *virus;         /* null when status <= 0 */
  const char *fileName;             /* the resource's name */
  char extra[256];                  /* NUL-terminated note, e.g. "cleaned" */
  /* With the keep-decompressed-file flag and an extract path: the file that
   * holds this member's bytes (kept after the scan), else null. */
  const char *extractedPath;
} QRCallbackRecord;

/* Per-file callback; the result is ignored. */
typedef int (*QRProcessFileFunc)(QRHANDLE handle, QRCallbackRecord *record, int32_t callNumber,
                                 void *user);
/* Called before a member is extracted; the name may be changed in place.
 * A result of 1 skips the member. */
typedef int (*QRPreExtractFunc)(QRHANDLE handle, char *memberName, void *reserved1,
                                void *reserved2);
/* Called after a member was scanned; the result is ignored. */
typedef int (*QRPostExtractFunc)(QRHANDLE handle, char *memberName, void *reserved1,
                                 void *reserved2);

/* Directory walks (QRScanDir, QRProcessDir). */
typedef struct QRDirRecord {
  const char *path;       /* the entry */
  int32_t fileKind;       /* QR_FILE_DIRECTORY or QR_FILE_REGULAR */
  int32_t status;         /* after the scan: its result */
  void *user;             /* the user value given to the walk */
} QRDirRecord;
/* before: a non-zero result skips the entry. after: the result is ignored. */
typedef int (*QRDirHookFunc)(QRDirRecord *record);

/* Counters of one instance (QRGetScanTask, QRGetScanTaskStatus). */
typedef struct QRScanTask {
  int32_t flags;
  int32_t startTime;      /* free for the caller (seconds) */
  int32_t scannedFiles;   /* objects scanned, members included */
  int32_t scannedDirs;
  int32_t archives;       /* archives opened */
  int32_t infected;       /* infected objects */
  int32_t errors;         /* objects that could not be scanned */
  int32_t cleaned;        /* infected objects cleaned */
  int32_t reserved[8];
} QRScanTask;

/* QRGetVirusInfo query entry (32 bytes). */
typedef struct QRVirusQuery {
  int32_t reserved;
  int32_t id;             /* signature id */
  int32_t index;
  char text[20];          /* name or description text */
} QRVirusQuery;

/* ---- life cycle ---- */
/* name: instance name for the log; handle receives the new instance. */
QR_API int QRInit(int32_t reserved, const char *name, int32_t flags, QRHANDLE *handle);
QR_API int QRQuit(QRHANDLE handle);
QR_API int QRGetQRCInfo(QRCInfo *info);
/* 1 when versionA (engine version text) is newer than versionB, else 0. */
QR_API int QRIsNewerEngine(const char *versionA, const char *versionB);

/* ---- patterns ---- */
/* Writes the newest version text of <dir>/<baseName><digits> into version
 * (QR_VERSION_MAX bytes); QR_ERR_NO_PATTERN when there is none (version "").
 * A null dir means the instance's pattern path. */
QR_API int QRFindNewestPattern(QRHANDLE handle, const char *dir, const char *baseName, char *version);
/* source 0: load the newest <baseName> of the pattern path, replacing what is
 * loaded; source -1: the same, added to what is loaded; any other value: the
 * handle of an instance whose patterns are taken over (baseName unused).
 * QR_ERR_BAD_PATTERN when the newest file is unusable. */
QR_API int QRReadVirusPattern(QRHANDLE handle, int32_t source, const char *baseName, int32_t flags);
QR_API int QRGetCurrentPatternFileInternalVersion(QRHANDLE handle, uint32_t *version);
/* Version text of the loaded pattern (QR_VERSION_MAX bytes). */
QR_API int QRGetCurrentPatternFileVersion(QRHANDLE handle, char *version);
QR_API int QRSetPatternPath(QRHANDLE handle, const char *dir);
QR_API int QRGetPatternPath(QRHANDLE handle, char *dir, size_t size);
/* Checks a pattern file: QR_OK or QR_ERR_BAD_PATTERN / QR_ERR_OPEN_READ. */
QR_API int QRCheckPatternFile(const char *path);
/* Deletes <dir>/<baseName><n> files except the newest keep (>= 1) and the one
 * loaded in handle (when handle is not 0); returns the number deleted. */
QR_API int QRDeleteUnusedPattern(QRHANDLE handle, const char *dir, const char *baseName, int32_t keep);
QR_API int QRGetDetectableVirusNumber(QRHANDLE handle);

/* ---- options and limits ---- */
QR_API int QRSetProcessFileCallBackFunc(QRHANDLE handle, QRProcessFileFunc func);
QR_API int QRSetPreExtractArchFunc(QRHANDLE handle, QRPreExtractFunc func);
QR_API int QRSetPostExtractArchFunc(QRHANDLE handle, QRPostExtractFunc func);
QR_API int QRSetVirusAction(QRHANDLE handle, int32_t action);  /* QR_ACTION_NONE or _CLEAN */
QR_API int QRGetVirusAction(QRHANDLE handle);
QR_API int QRSetProcessAllFileFlag(QRHANDLE handle, int32_t flag);
QR_API int QRGetProcessAllFileFlag(QRHANDLE handle);
QR_API int QRSetProcessAllFileInArcFlag(QRHANDLE handle, int32_t flag);
QR_API int QRGetProcessAllFileInArcFlag(QRHANDLE handle);
QR_API int QRSetProcessAllSubDirFlag(QRHANDLE handle, int32_t flag);
QR_API int QRGetProcessAllSubDirFlag(QRHANDLE handle);
QR_API int QRSetExtractArchiveFlag(QRHANDLE handle, int32_t flag);
QR_API int QRGetExtractArchiveFlag(QRHANDLE handle);
/* Bytes; -1 (or 0) = no limit; other negative values: QR_ERR_NOT_SUPPORTED. */
QR_API int QRSetExtractFileSizeLimit(QRHANDLE handle, int64_t bytes);
/* The limit in bytes, 0 when there is none, or QR_ERR_BAD_QRC. */
QR_API int64_t QRGetExtractFileSizeLimit(QRHANDLE handle);
QR_API int QRSetExtractFileCountLimit(QRHANDLE handle, int32_t count);
QR_API int QRGetExtractFileCountLimit(QRHANDLE handle);
QR_API int QRSetExtractFileRatioLimit(QRHANDLE handle, int32_t ratio);
QR_API int QRGetExtractFileRatioLimit(QRHANDLE handle);
/* Members up to this many bytes are held in memory, larger ones in a
 * temporary file of the temp path (default 64 MiB). */
QR_API int QRSetMemoryDecompressSize(QRHANDLE handle, int64_t bytes);
QR_API int64_t QRGetMemoryDecompressSize(QRHANDLE handle);
QR_API int QRSetDecompressLayer(QRHANDLE handle, int32_t layers);  /* 0..20 */
QR_API int QRGetDecompressLayer(QRHANDLE handle);
QR_API int QRSetCleanZipFlag(QRHANDLE handle, int32_t flag);   /* clean inside archives */
QR_API int QRGetCleanZipFlag(QRHANDLE handle);
QR_API int QRSetScanMacroFlag(QRHANDLE handle, int32_t flag);
QR_API int QRGetScanMacroFlag(QRHANDLE handle);
QR_API int QRSetScanMemoryFlag(QRHANDLE handle, int32_t flag);
QR_API int QRGetScanMemoryFlag(QRHANDLE handle);
QR_API int QRSetExtractAmgFlag(QRHANDLE handle, int32_t flag);
QR_API int QRGetExtractAmgFlag(QRHANDLE handle);
QR_API int QRSetTempPath(QRHANDLE handle, const char *dir);
QR_API int QRGetTempPath(QRHANDLE handle, char *dir, size_t size);
/* Temp path of instances that have none of their own (default "/tmp"). */
QR_API int QRSetDefaultTempPath(const char *dir);
QR_API int QRGetDefaultTempPath(char *dir, size_t size);
/* Members extracted while scanning are also written, under names of the
 * engine's own (qx<n>_<member base name, unsafe characters replaced>), into
 * the extract path when the keep-decompressed-file flag is set; the
 * callback record names the file. QRRemoveAllTempFile deletes the files the
 * instance wrote and returns their number. */
QR_API int QRSetExtractPath(QRHANDLE handle, const char *dir);
QR_API int QRGetExtractPath(QRHANDLE handle, char *dir, size_t size);
QR_API int QRSetKeepDecompressFileFlag(QRHANDLE handle, int32_t flag);
QR_API int QRGetKeepDecompressFileFlag(QRHANDLE handle);
QR_API int QRRemoveAllTempFile(QRHANDLE handle);
QR_API int QRSetQRDebug(QRHANDLE handle, int32_t level);
QR_API int QRGetQRDebug(QRHANDLE handle);
QR_API int QRGetConfChangeFlag(QRHANDLE handle);    /* 1 after an option changed */
QR_API int QRResetConfChangeFlag(QRHANDLE handle);

/* ---- resources and scanning ---- */
/* kind QR_RES_FILE: target is a path (mode, flags, length unused);
 * kind QR_RES_MEMORY: target is a buffer of length bytes (not copied). */
QR_API int QROpenResource(const void *target, int32_t kind, int32_t mode, int32_t flags,
                          size_t length, QRResource **resource);
QR_API int QRCloseResource(QRResource *resource);
QR_API int64_t QRResourceSize(QRResource *resource);
QR_API int QRScanResource(QRHANDLE handle, QRScanTarget *target, void *context);
/* Scans a file; returns the number of infected objects, or an error. */
QR_API int QRVirusScanFile(QRHANDLE handle, const char *path, int32_t flags);
/* Scans a directory (its subdirectories too when the sub-dir flag is set) or
 * the files matching a path whose last part holds * or ?. Returns the number
 * of infected files, or an error. user is handed to the hooks. */
QR_API int QRScanDir(QRHANDLE handle, const char *path, QRDirHookFunc before, QRDirHookFunc after,
                     void *user);
QR_API int QRProcessDir(QRHANDLE handle, const char *path, QRDirHookFunc before,
                        QRDirHookFunc after, void *user);
/* Cleans a file in place: cleanable findings are overwritten (size kept),
 * macro findings stripped (macro streams of the OLE2 document emptied),
 * archive members cleaned and the archive rewritten when the clean-zip flag
 * is set. *cleaned receives the number of objects cleaned. QR_OK when the
 * file is clean afterwards (also when it was clean), QR_ERR_CANNOT_CLEAN
 * when a finding is not cleanable (the file is then unchanged). */
QR_API int QRCleanVirus(QRHANDLE handle, const char *path, int32_t reserved1, int32_t reserved2,
                        int32_t *cleaned);
/* 1 when an archive member of that name is scanned, else 0. */
QR_API int QRArchFileNeedProcess(QRHANDLE handle, const char *name);
QR_API int QRFileNeedProcess(QRHANDLE handle, const char *name);

/* ---- data typing ---- */
QR_API int QRDataType(QRHANDLE handle, const void *data, size_t length, QRDataTypePair *pair);
QR_API int QRDataTypeFD(QRHANDLE handle, QRResource *resource);
QR_API int QRResourceDataType(QRHANDLE handle, QRResource *resource, QRDataTypePair *pair);
/* Name of a data type pair, e.g. "ZIP"; "" for an unknown pair. */
QR_API const char *QRGetDataTypeInfo(int32_t type, int32_t subType);
/* Kind of a path (QR_FILE_*); negative when it does not exist. */
QR_API int QRFileType(const char *path);

/* ---- counters ---- */
/* *task points at the instance's live counters. */
QR_API int QRGetScanTask(QRHANDLE handle, QRScanTask **task);
QR_API int QRResetScanCounter(QRHANDLE handle);
QR_API int QRGetScanTaskStatus(QRHANDLE handle, QRScanTask *status);

/* ---- virus information ----
 * index -1: look up query->text (a virus name): sets query->id, returns 1,
 *           or 0 when unknown.
 * index -2: returns the number of description entries of query->id.
 * index -3: fills entries query[0..n-1] for query[0].id with the texts
 *           (kind: "Virus", "Trojan", "Worm", "MassMail", "Joke", "Macro",
 *           "Test"; then "Cleanable" or "NotCleanable"), returns n.
 * index >= 0: the index-th signature: id and name, returns 1, or 0 past the end. */
QR_API int QRGetVirusInfo(QRHANDLE handle, int32_t index, QRVirusQuery *query, int32_t flags);

/* ---- log ---- */
QR_API int QRSetLogFlag(QRHANDLE handle, int32_t flag);
QR_API int QRGetLogFlag(QRHANDLE handle);
QR_API int QRSetLogFilePath(QRHANDLE handle, const char *path);
QR_API int QRGetLogFilePath(QRHANDLE handle, char *path, size_t size);
/* Appends "<time> <module> <code> <text>\n" to the log file when the log flag is set. */
QR_API int QRLog(QRHANDLE handle, const char *module, const char *code, const char *text);

/* ---- file helpers ---- */
/* Opens a file for reading (mode 0) or read/write (mode 1); returns a file
 * descriptor above 2, or 0 when it cannot be opened. */
QR_API int QROpenFile(const char *path, int32_t mode);
QR_API int QRCloseFile(int fd);
QR_API int64_t QRSizeOfFile(int fd);
/* Copies a file (mode of the source kept); QR_ERR_OPEN_READ, _OPEN_WRITE,
 * _READ or _WRITE. */
QR_API int QRCopyFile(const char *source, const char *destination);
/* out = path when it is absolute, else dir + "/" + path. */
QR_API int QRMergeDir(const char *dir, const char *path, char *out, size_t size);
/* Replaces every from by to in text; returns text. */
QR_API char *QRConvertCharacter(char *text, int32_t from, int32_t to);

/* ---- bound by the tasks but not supported by this engine ----
 * Each takes any arguments, does nothing and returns QR_ERR_NOT_SUPPORTED. */
QR_API int QRActOnFile(void);
QR_API int QRAddProcessExtName(void);
QR_API int QRAddProcessExcludeExtName(void);
QR_API int QRAddArchProcessExtName(void);
QR_API int QRAddArchProcessExcludeExtName(void);
QR_API int QRCleanEncryptedVirus(void);
QR_API int QRClearArchProcessExcludeExtNameTable(void);
QR_API int QRClearArchProcessExtNameTable(void);
QR_API int QRClearProcessExcludeExtNameTable(void);
QR_API int QRClearProcessExtNameTable(void);
QR_API int QRDeleteArchProcessExcludeExtName(void);
QR_API int QRDeleteArchProcessExtName(void);
QR_API int QRDeleteProcessExcludeExtName(void);
QR_API int QRDeleteProcessExtName(void);
QR_API int QRGetArchProcessExcludeExtName(void);
QR_API int QRGetArchProcessExtName(void);
QR_API int QRGetArchProcessExcludeExtNumber(void);
QR_API int QRGetArchProcessExtNumber(void);
QR_API int QRGetArchProcessExtTableSize(void);
QR_API int QRGetDecodeFlag(void);
QR_API int QRGetDefaultHospitalPath(void);
QR_API int QRGetDefaultPatternFile(void);
QR_API int QRGetDefaultPatternPath(void);
QR_API int QRGetExpandLiteFlag(void);
QR_API int QRGetScanGenericMacroFlag(void);
QR_API int QRGetVirusPatternInfo(void);
QR_API int QRGetProcessExcludeExtName(void);
QR_API int QRGetProcessExtName(void);
QR_API int QRGetProcessExcludeExtNumber(void);
QR_API int QRGetProcessExtNumber(void);
QR_API int QRGetProcessExtTableSize(void);
QR_API int QRGetScanBPFlag(void);
QR_API int QRGetStripMacroFlag(void);
QR_API int QRGetSoftMiceFlag(void);
QR_API int QRGetVirusHospitalPath(void);
QR_API int QRScanBP(void);
QR_API int QRScanFile(void);
QR_API int QRScanFileFD(void);
QR_API int QRSetDecodeFlag(void);
QR_API int QRSetDefaultHospitalPath(void);
QR_API int QRSetDefaultPatternFile(void);
QR_API int QRSetDefaultPatternPath(void);
QR_API int QRSetExpandLiteFlag(void);
QR_API int QRSetAskActionFunc(void);
QR_API int QRSetScanBPFlag(void);
QR_API int QRSetScanGenericMacroFlag(void);
QR_API int QRSetSoftMiceFlag(void);
QR_API int QRSetVirusHospitalPath(void);
QR_API int QRVirusScanFileWithoutFNFilter(void);
QR_API int QRGetScanJavaFlag(void);
QR_API int QRSetScanJavaFlag(void);
QR_API int QRSearchProcessExcludeExtName(void);
QR_API int QRSearchArchProcessExcludeExtName(void);
QR_API int QRSearchArchProcessExtName(void);
QR_API int _QRIScanGetVirusInfo(void);
QR_API int _QRIScanGetVirusInfoEx(void);
QR_API int _QRIScanEnableSignature(void);
QR_API int QRSetOleEmbedScanLayer(void);
QR_API int QRGetOleEmbedScanLayer(void);
QR_API int QRSetRTFScanLayer(void);
QR_API int QRGetRTFScanLayer(void);
QR_API int QRSetMsgScanLayer(void);
QR_API int QRGetMsgScanLayer(void);
QR_API int QRGetPatternList(void);
QR_API int QRGetLastPattern(void);
QR_API int QRPatternVersionToString(void);
QR_API int QRStringToPatternVersion(void);
QR_API int QRSetScriptTrapFlag(void);
QR_API int QRGetScriptTrapFlag(void);
QR_API int QRSetEncodeAction(void);
QR_API int QRAddDataType(void);
QR_API int QRBackupQRCData(void);
QR_API int QRBaseName(void);
QR_API int QRCalculateCRC(void);
QR_API int QRCharType(void);
QR_API int QRCopyFileFD(void);
QR_API int QRCrc32(void);
QR_API int QRCreateDirectoryTree(void);
QR_API int QRDCIsCompressed(void);
QR_API int QRDecompress(void);
QR_API int QRDecompressFile(void);
QR_API int QRDelDataType(void);
QR_API int QRDisablePattern(void);
QR_API int QRFindFirst(void);
QR_API int QRFindNext(void);
QR_API int QRFormatDate(void);
QR_API int QRFormatDateTime(void);
QR_API int QRFreePatternList(void);
QR_API int QRFreePatternNode(void);
QR_API int QRGetCharacterEnvType(void);
QR_API int QRGetDebug(void);
QR_API int QRGetPatternHandle(void);
QR_API int QRGetSmartDecompressFlag(void);
QR_API int QRGetUserName(void);
QR_API int QRGetVerboseLevel(void);
QR_API int QRGetVolume(void);
QR_API int QRGetQRVerboseLevel(void);
QR_API int QRIsDir(void);
QR_API int QRIsFullPathName(void);
QR_API int QRIsTwoByteWord(void);
QR_API int QRLseekResource(void);
QR_API int QRMatch(void);
QR_API int QRMkdir(void);
QR_API int QRNoVolumeName(void);
QR_API int QRProcessFile(void);
QR_API int QRReadFile(void);
QR_API int QRReadLog(void);
QR_API int QRReadPattern(void);
QR_API int QRReadResource(void);
QR_API int QRRemoveWhiteChar(void);
QR_API int QRSeekFile(void);
QR_API int QRSetCharacterEnvType(void);
QR_API int QRSetCountFileFlag(void);
QR_API int QRSetDataTypeInfo(void);
QR_API int QRGetRedAlertFlag(void);
QR_API int QRSetRedAlertFlag(void);
QR_API int QRSetLogFilePathFunc(void);
QR_API int QRSetDebug(void);
QR_API int QRSetSmartDecompressFlag(void);
QR_API int QRSetUserLogFunc(void);
QR_API int QRSetVerboseLevel(void);
QR_API int QRSetVolume(void);
QR_API int QRSetQRCInfo(void);
QR_API int QRSetQRVerboseLevel(void);
QR_API int QRStoreQRCData(void);
QR_API int QRStricmp(void);
QR_API int QRStrip(void);
QR_API int QRStrnicmp(void);
QR_API int QRSwapLong(void);
QR_API int QRSwapLongTable(void);
QR_API int QRSwapShort(void);
QR_API int QRSwapShortTable(void);
QR_API int QRToLowerString(void);
QR_API int QRToUpperString(void);
QR_API int QRVirusScan(void);
QR_API int QRWriteFile(void);
QR_API int QRWriteResource(void);
QR_API int QRGetVirusNameInfo(void);
QR_API int QRGetVirusNameInfoEx(void);
QR_API int QRSetRenameFileNameFunc(void);
QR_API int QRGetCleanBackupFlag(void);
QR_API int QRSetCleanBackupFlag(void);
QR_API int QRReadPatternInFile(void);
QR_API int QRDelUserDecodeFunc(void);
QR_API int QRSetUserDecodeFunc(void);
QR_API int QRGetEncryptTempFileFlag(void);
QR_API int QRSetEncryptTempFileFlag(void);
QR_API int QRSetHeuristicLevel(void);
QR_API int QRGetHeuristicLevel(void);
QR_API int QRGetGenericVirusReport(void);
QR_API int QRUpdateZip(void);
QR_API int QRGetDefaultExtListSize(void);
QR_API int QRGetDefaultExtList(void);
QR_API int QRGetBackupEncodeFlag(void);
QR_API int QRSetBackupEncodeFlag(void);
QR_API int QRBackupFile(void);
QR_API int QREncBackupFile(void);
QR_API int QRRestoreFile(void);
QR_API int QRGetBackupFileInfo(void);
QR_API int QRGetDefaultExcludeExtListSize(void);
QR_API int QRGetDefaultExcludeExtList(void);
QR_API int QRGetVirusPatternInformation(void);
QR_API int QRGetPatternInternalVersion(void);
QR_API int QRGetMultiPatternFilesInfo(void);

#ifdef __cplusplus
}
#endif

#endif
