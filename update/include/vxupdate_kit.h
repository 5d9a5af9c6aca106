// The update library's kit: string and double-byte helpers, version, path and
// list utilities, path rules, the directory lister and the file operations.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

// Sets which of the update library's functions and classes other modules can link against, and
// declares them all. Text helpers depend on a code page held for the whole process, while versions
// pass either as a packed uint32_t or as the tag_Version struct from renewlink.h. The file
// operations are static and keep no object state, so what a callback needs travels in the
// CallbackEntry handed through the call.
#define VXU_EXPORT __attribute__((visibility("default")))
// A hidden symbol links within the library itself; a program outside that calls one compiles
// against this header but fails at link time.
#define VXU_PRIVATE __attribute__((visibility("hidden")))

// ---------------------------------------------------------------------------
// Double-byte helpers: lead bytes of the process's current code page.
VXU_EXPORT unsigned GetCurrentCharType();
VXU_EXPORT void SetCurrentCharType(unsigned codePage);
// The parameter is unsigned because lead bytes lie above 0x7F: a plain char holding 0x81 may be
// -127, and arrives here as 129.
VXU_PRIVATE bool IsLeadingByteOfDBC(unsigned char c);
// Needs the start of the text as well as the position, since a byte's value alone does not settle
// it: in code page 932 a trailing byte can be 0x5C, the same value as a backslash.
VXU_EXPORT bool IsTrailingByteOfDBC(const char *text, const char *position);

// String helpers.
VXU_EXPORT int Str_Comp(const char *a, const char *b, bool caseSensitive);
VXU_EXPORT bool Str_Equal(const char *a, const char *b, bool caseSensitive);
VXU_EXPORT void Str_TrimAll(std::string &s);
VXU_EXPORT void Str_TrimAll(char *s);
VXU_EXPORT void Str_ToUpper(char *s);
extern "C" {
VXU_EXPORT char *Strncpy(char *dst, const char *src, unsigned n);
VXU_EXPORT char *Strncat(char *dst, const char *src, unsigned n);
// The attribute counts from 1: the format is argument 3 and the values start at 4, so the compiler
// checks them against it.
VXU_EXPORT int Snprintf(char *buf, unsigned n, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The caller must treat ap as used up afterwards and take a va_copy beforehand if it needs the
// arguments again.
VXU_EXPORT int Vsnprintf(char *buf, unsigned n, const char *format, va_list ap);
}

// ---------------------------------------------------------------------------
// Versions, paths and lists.
#include "renewlink.h"  // tag_Version, shared with the update client
// Has no default values, so a local one must have both fields set before its address goes to
// MakeItemPath.
struct tag_ItemInfo {
  uint32_t itemClass;
  uint32_t id;
};

// These compare the struct only; two packed uint32_t versions are compared as plain integers.
VXU_EXPORT bool operator<(const tag_Version &a, const tag_Version &b);
VXU_EXPORT bool operator>(const tag_Version &a, const tag_Version &b);
VXU_EXPORT bool operator<=(const tag_Version &a, const tag_Version &b);
VXU_EXPORT bool operator>=(const tag_Version &a, const tag_Version &b);
VXU_EXPORT bool operator==(const tag_Version &a, const tag_Version &b);
VXU_EXPORT bool operator!=(const tag_Version &a, const tag_Version &b);

VXU_EXPORT uint32_t MakeVersion(const char *text);
VXU_EXPORT void MakeVersionString(uint32_t version, char *buf, unsigned size);
VXU_EXPORT tag_Version MakeVersionBuild(const char *text);
VXU_EXPORT void MakeVersionBuildString(const tag_Version &v, char *buf, unsigned size);
VXU_EXPORT tag_Version MakeVersionByClass(const char *text, uint32_t itemClass);
VXU_EXPORT void MakeVersionStringByClass(uint32_t itemClass, const tag_Version &v, char *buf, unsigned size);
VXU_EXPORT int PatternVersionToString(uint32_t number, char *buf, unsigned size);
VXU_EXPORT uint32_t StringToPatternVersion(const char *text);
// Old and new numbers share one type, so the compiler cannot catch a mix: convert to one numbering
// before comparing.
VXU_EXPORT uint32_t OldPatternVersionToNew(uint32_t number);
VXU_EXPORT uint32_t NewPatternVersionToOld(uint32_t number);
VXU_EXPORT const char *EngineIdToString(uint32_t platformBit);
VXU_EXPORT bool isOnlyOnePatternType(uint32_t bits);
VXU_EXPORT const char *GetClassDescription(uint32_t itemClass);
VXU_EXPORT uint32_t xa2ui(const char *text);
VXU_EXPORT const char *FindLastSplash(const char *path);
VXU_EXPORT bool GetFullPath(const char *path, char *buf, unsigned size);
VXU_EXPORT int strrepchr(char *text, char from, char to);
VXU_EXPORT int CatPathWithPath(char *buf, unsigned size, const char *base, const char *relative);
VXU_EXPORT int CatURIWithPath(char *buf, unsigned size, const char *base, const char *relative);
VXU_EXPORT int MakeItemPath(char *buf, unsigned size, const char *base, const tag_ItemInfo *item, bool create);

class VXU_EXPORT CSV {
 public:
  CSV(const char *text, char separator);
  // Assigning this on a finished object comes too late to affect what the constructor did with the
  // text.
  uint32_t limit = 256;
  std::vector<std::string> fields;
};

// ---------------------------------------------------------------------------
// Path rules, the directory lister and the file operations.
VXU_PRIVATE bool isPathSeparator(char c);
VXU_PRIVATE bool isWildcardName(const char *name);
VXU_PRIVATE void normalizeSeptor(std::string &path);
VXU_PRIVATE std::string getLastDirName(const char *path);
VXU_PRIVATE bool _charequal(char a, char b);
VXU_PRIVATE bool _fnmatch(const char *pattern, const char *name);

class VXU_EXPORT VxDirList {
 public:
  explicit VxDirList(const char *pattern);
  ~VxDirList();
  void _init();
  // Being const, it cannot move the cursor, so asking repeatedly skips no name.
  bool hasNext() const;
  std::string getNext();
  std::string getFilter() const;
  unsigned getFileCount() const;

 private:
  std::string dir;
  std::string filter;
  std::vector<std::string> names;
  unsigned cursor = 0;
};

class VXU_EXPORT VxFileOpUtil {
 public:
  // With 8-byte pointers, 4 bytes of padding follow size and the struct takes 48 bytes. Library
  // and callbacks must agree on this layout. The paths are bare pointers, so a callback that keeps
  // one must copy its text.
  struct CallbackEntry {
    uint32_t size;
    void *context;
    const char *source;
    const char *target;
    uint32_t modifyTime;
    uint32_t fileSize;
    uint32_t action;
    uint32_t finished;
  };
  enum Action {
    copyNew = 0,
    copyOverwrite = 1,
    deleteFile = 2,
    createDirectory = 3,
    removeDirectory = 4,
    visitDirectory = 5,
    visitFile = 6,
  };

  static bool isDirName(const char *path);
  static std::string getDirName(const char *path);
  static std::string getFileName(const char *path);
  static bool isDir(const char *path);

  // The callback is a plain function pointer, which a capturing lambda cannot become; per-call
  // state goes through the entry's context.
  static int createDir(const char *path, int (*callback)(CallbackEntry *), CallbackEntry *entry);
  static int copy(const char *source, const char *destination, bool overwrite, int (*callback)(CallbackEntry *),
                  CallbackEntry *entry);
  static int xcopy(const char *source, const char *destination, bool overwrite, int (*callback)(CallbackEntry *),
                   CallbackEntry *entry);
  static int unlink(const char *path, int (*callback)(CallbackEntry *), CallbackEntry *entry);
  static int xunlink(const char *path, int (*callback)(CallbackEntry *), CallbackEntry *entry);
  static int move(const char *source, const char *destination, bool overwrite, int (*callback)(CallbackEntry *),
                  CallbackEntry *entry);
  static int xmove(const char *source, const char *destination, bool overwrite, int (*callback)(CallbackEntry *),
                   CallbackEntry *entry);
  static bool xaccess(const char *path, int (*callback)(CallbackEntry *), CallbackEntry *entry);
  static int getDirSize(const char *path);
  static bool comp(const char *first, const char *second);
  static bool filesizeEqualTo(const char *path, unsigned size);
  static bool isEmptyDir(const char *path);
  // Inside this class the name hides the C library's rename, which returns 0 on success where this
  // returns a bool; a member that wants the system call must write ::rename, or it calls this one.
  static bool rename(const char *from, const char *to);
};

typedef int (*FileOpCallback)(VxFileOpUtil::CallbackEntry *);
