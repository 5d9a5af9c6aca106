// Version texts and numbers, path and address joining, field splitting.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "vxupdate_kit.h"

namespace {
const char *const s_class_desc[] = {"", "Product", "Engine", "Pattern"};

struct EngineSection {
  const char *name;
  uint32_t bit;
};
// Section names of the client's server description, one per engine build
// platform of the engine-type codes.
const EngineSection sectionTableEngine[] = {
    {"Path_Engine_Win95", 0x1},         {"Path_Engine_WinVxD", 0x2},       {"Path_Engine_WinNT_I386", 0x4},
    {"Path_Engine_WinNT_Alpha", 0x8},   {"Path_Engine_WinNT_KD", 0x10},    {"Path_Engine_NLM", 0x20},
    {"Path_Engine_OS2", 0x40},          {"Path_Engine_DOS4G", 0x80},       {"Path_Engine_Solaris_X86", 0x100},
    {"Path_Engine_HPUX", 0x200},        {"Path_Engine_AIX", 0x400},        {"Path_Engine_16", 0x800},
    {"Path_Engine_Pre_Win95", 0x1000},  {"Path_Engine_Pre_WinNT", 0x2000}, {"Path_Engine_Pre_16", 0x4000},
    {"Path_Engine_Solaris_Sparc", 0x10000}, {"Path_Engine_Linux_X86", 0x20000}, {"Path_Engine_GL_MIPS", 0x40000},
    {"Path_Engine_S390", 0x80000},      {"Path_Engine_AS400", 0x100000},   {"Path_Engine_Linux_IA64", 0x8000},
    {nullptr, 0},
};

bool endsWithSep(const char *base) {
  size_t n = strlen(base);
  if (n == 0) return false;
  char c = base[n - 1];
  if (c != '/' && c != '\\') return false;
  return n < 2 || !IsTrailingByteOfDBC(base, base + n - 1);
}
}  // namespace

bool operator<(const tag_Version &a, const tag_Version &b) {
  return a.version < b.version || (a.version == b.version && a.build < b.build);
}
bool operator>(const tag_Version &a, const tag_Version &b) { return b < a; }
bool operator<=(const tag_Version &a, const tag_Version &b) { return !(a > b); }
bool operator>=(const tag_Version &a, const tag_Version &b) { return !(a < b); }
bool operator==(const tag_Version &a, const tag_Version &b) { return a.version == b.version && a.build == b.build; }
bool operator!=(const tag_Version &a, const tag_Version &b) { return !(a == b); }

uint32_t MakeVersion(const char *text) {
  if (!text) return 0;
  uint32_t major = static_cast<uint32_t>(atoi(text)) & 0xFFFF;
  const char *dot = strchr(text, '.');
  if (!dot) return major << 16;
  char minor[5] = "0000";
  for (int i = 0; i < 4 && dot[1 + i] >= '0' && dot[1 + i] <= '9'; i++) minor[i] = dot[1 + i];
  return (major << 16) | (static_cast<uint32_t>(strtoul(minor, nullptr, 16)) & 0xFFFF);
}

void MakeVersionString(uint32_t version, char *buf, unsigned size) {
  if (!buf || size == 0) return;
  char t[32];
  snprintf(t, sizeof t, "%d.%04x", static_cast<int>(version >> 16), version & 0xFFFF);
  size_t n = strlen(t);
  for (int i = 0; i < 3 && n > 0 && t[n - 1] == '0'; i++) t[--n] = 0;
  snprintf(buf, size, "%s", t);
}

tag_Version MakeVersionBuild(const char *text) {
  tag_Version v{0, 0, 0};
  if (!text) return v;
  v.version = MakeVersion(text);
  CSV dots(text, '.');
  if (dots.fields.size() >= 3) {
    std::string f = dots.fields[2];
    Str_TrimAll(f);
    v.build = static_cast<uint32_t>(atoi(f.c_str()));
    return v;
  }
  CSV dashes(text, '-');
  if (dashes.fields.size() >= 2) {
    std::string f = dashes.fields[1];
    Str_TrimAll(f);
    v.build = static_cast<uint32_t>(atoi(f.c_str()));
  }
  return v;
}

void MakeVersionBuildString(const tag_Version &v, char *buf, unsigned size) {
  if (!buf || size == 0) return;
  char t[32];
  MakeVersionString(v.version, t, sizeof t);
  if (v.build == 0) {
    snprintf(buf, size, "%s", t);
    return;
  }
  Str_TrimAll(t);
  snprintf(buf, size, "%s.%u", t, v.build);
}

tag_Version MakeVersionByClass(const char *text, uint32_t itemClass) {
  if (itemClass == 3) return tag_Version{static_cast<uint32_t>(text ? atoi(text) : 0), 0, 0};
  return MakeVersionBuild(text);
}

void MakeVersionStringByClass(uint32_t itemClass, const tag_Version &v, char *buf, unsigned size) {
  if (itemClass == 3)
    PatternVersionToString(v.version, buf, size);
  else
    MakeVersionBuildString(v, buf, size);
}

int PatternVersionToString(uint32_t number, char *buf, unsigned size) {
  if (!buf || size == 0) return 0;
  return snprintf(buf, size, "%d", static_cast<int>(number));
}

uint32_t StringToPatternVersion(const char *text) { return text ? static_cast<uint32_t>(atoi(text)) : 0; }
uint32_t OldPatternVersionToNew(uint32_t n) { return n >= 1000 ? n : n * 100 + 100000; }
uint32_t NewPatternVersionToOld(uint32_t n) { return n < 1000 ? n : (n / 100) % 1000; }

const char *EngineIdToString(uint32_t bit) {
  for (const EngineSection *e = sectionTableEngine; e->name; e++)
    if (e->bit == bit) return e->name;
  return nullptr;
}

bool isOnlyOnePatternType(uint32_t bits) { return (bits & (bits - 1)) == 0; }
const char *GetClassDescription(uint32_t c) { return c >= 1 && c <= 3 ? s_class_desc[c] : s_class_desc[0]; }

uint32_t xa2ui(const char *text) {
  uint32_t v = 0;
  for (const char *p = text; p && *p; p++) {
    int d;
    if (*p >= '0' && *p <= '9')
      d = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      d = *p - 'A' + 10;
    else
      break;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

const char *FindLastSplash(const char *path) {
  if (!path) return nullptr;
  const char *s = strrchr(path, '/'), *b = strrchr(path, '\\');
  const char *last = s > b ? s : b;
  return last ? last + 1 : nullptr;
}

bool GetFullPath(const char *path, char *buf, unsigned size) {
  if (!path || !buf || size == 0) return false;
  char *full = realpath(path, nullptr);
  if (!full) return false;
  bool fits = strlen(full) < size;
  if (fits) strcpy(buf, full);
  free(full);
  return fits;
}

int strrepchr(char *text, char from, char to) {
  if (!text) return 0;
  int count = 0;
  for (char *p = text; *p; p++)
    if (*p == from && !IsTrailingByteOfDBC(text, p)) {
      *p = to;
      count++;
    }
  return count;
}

int CatPathWithPath(char *buf, unsigned size, const char *base, const char *relative) {
  if (!buf || !base || !relative) return -1;
  if (*relative == '/' || *relative == '\\') relative++;
  size_t b = strlen(base), r = strlen(relative);
  bool sep = b > 0 && (base[b - 1] == '/' || base[b - 1] == '\\');
  if (!sep) {
    if (size <= b + r + 1) return static_cast<int>(b + r + 2);
    snprintf(buf, size, "%s/%s", base, relative);
    return 0;
  }
  if (size <= b + r) return static_cast<int>(b + r + 1);
  snprintf(buf, size, "%s%s", base, relative);
  buf[b - 1] = '/';
  return 0;
}

int CatURIWithPath(char *buf, unsigned size, const char *base, const char *relative) {
  if (!buf || !base || !relative) return -1;
  if (*relative == '/' || *relative == '\\') relative++;
  char rel[1025];
  snprintf(rel, sizeof rel, "%s", relative);
  bool share = base[0] == '\\' && base[1] == '\\';
  char sepChar = share ? '\\' : '/', other = share ? '/' : '\\';
  size_t b = strlen(base), r = strlen(rel);
  if (endsWithSep(base)) {
    if (size <= b + r) return static_cast<int>(b + r + 1);
    snprintf(buf, size, "%s%s", base, rel);
  } else {
    if (size <= b + r + 1) return static_cast<int>(b + r + 2);
    snprintf(buf, size, "%s%c%s", base, sepChar, rel);
  }
  strrepchr(buf, other, sepChar);
  return 0;
}

int MakeItemPath(char *buf, unsigned size, const char *base, const tag_ItemInfo *item, bool create) {
  if (!buf || !base || !item) return -1;
  char first[16], second[16];
  snprintf(first, sizeof first, "%u", item->itemClass);
  snprintf(second, sizeof second, "%u", item->id);
  std::string tmp(size + 1, '\0');
  int r = CatURIWithPath(&tmp[0], size, base, first);
  if (r != 0) return r;
  r = CatURIWithPath(buf, size, tmp.c_str(), second);
  if (r != 0) return r;
  if (create) return VxFileOpUtil::createDir(buf, nullptr, nullptr);
  return 0;
}

CSV::CSV(const char *text, char separator) {
  if (!text) return;
  const char *start = text;
  for (const char *p = text;; p++) {
    if (*p == separator) {
      fields.emplace_back(start, static_cast<size_t>(p - start));
      start = p + 1;
    } else if (*p == 0) {
      if (p > start) fields.emplace_back(start, static_cast<size_t>(p - start));
      break;
    }
  }
}
