// The agent information file AgentVer.ini: version, build and the entities
// one installation serves; entity and registration names.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "entproduct.h"
#include "kit_replace.h"

namespace {

const char *packageFile() {
  // secure_getenv returns null in a process with raised privileges, such as a set-user-ID one, so
  // the variable has no effect there. An empty value also selects the default path.
  const char *p = secure_getenv("KIVO_PLAGENTPKG");
  return p && *p ? p : "/etc/kivo/plagentpkg";
}

int numberOf(const char *regName) {
  if (!regName || strlen(regName) < 5) return 0;
  // Skips the five characters of "KIVO-": "KIVO-12" gives 12, and a name without digits there
  // gives 0.
  return atoi(regName + 5);
}

// One heap block: the entry and copies of its three texts.
_EntityInfo *newEntry(const char *name, const char *reg, const char *path) {
  size_t a = strlen(name) + 1, b = strlen(reg) + 1, c = strlen(path) + 1;
  // The texts lie directly behind the structure, so one free of the entry releases everything and
  // no text may be freed or reallocated alone. With texts of 2, 7 and 3 bytes including their
  // NULs, the path starts at t + 9.
  char *block = static_cast<char *>(malloc(sizeof(_EntityInfo) + a + b + c));
  if (!block) return nullptr;
  _EntityInfo *e = reinterpret_cast<_EntityInfo *>(block);
  char *t = block + sizeof(_EntityInfo);
  e->entityName = static_cast<char *>(memcpy(t, name, a));
  e->regName = static_cast<char *>(memcpy(t + a, reg, b));
  e->cfgPath = static_cast<char *>(memcpy(t + a + b, path, c));
  e->number = numberOf(reg);
  e->newer = e->older = nullptr;
  return e;
}

void pushNewest(_ProgramInfo *info, _EntityInfo *e) {
  e->older = info->newest;
  e->newer = nullptr;
  if (info->newest) info->newest->newer = e;
  info->newest = e;
  info->count++;
}

// qsort and bsearch pass the address of an array element, and the elements are themselves
// pointers, hence the double indirection.
const _EntityInfo *entryOf(const void *p) { return *static_cast<const _EntityInfo *const *>(p); }

}  // namespace

extern "C" int getProgramPath(char *out, int size) {
  return getConfigValue(packageFile(), "plagentdir", out, size) == 0 ? 0 : -1;
}

// Adds to whatever the list already holds, so it needs an initialized structure and, before a
// second read, freeProgramInfo. The path is stored even if the file cannot be opened, and
// saveProgramInfoFile writes to that path.
extern "C" int readProgramInfoFile(_ProgramInfo *info) {
  if (!info) return -1;
  char dir[1024] = "";
  if (getProgramPath(dir, sizeof dir) != 0) dir[0] = 0;
  int n = snprintf(info->path, sizeof info->path, "%s/AgentVer.ini", dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof info->path) return -1;
  FILE *f = fopen(info->path, "r");
  if (!f) return errno;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, static_cast<size_t>(len));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.compare(0, 4, "KIVO") == 0) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // A line "KIVO-1=host_KIVO_1;/opt/a" splits at the first '=' and the first ';' after it, so
      // the path may contain a ';' but the name may not. Lines lacking either sign are skipped.
      size_t semi = line.find(';', eq + 1);
      if (semi == std::string::npos) continue;
      std::string reg = line.substr(0, eq), name = line.substr(eq + 1, semi - eq - 1), path = line.substr(semi + 1);
      if (_EntityInfo *e = newEntry(name.c_str(), reg.c_str(), path.c_str())) pushNewest(info, e);
    } else if (line.compare(0, 12, "ENTITY_build") == 0) {
      // "ENTITY_build=" has 13 characters, so the value starts at index 13; the size test keeps
      // that index inside a shorter line.
      info->build = line.size() > 13 ? atoi(line.c_str() + 13) : 0;
    } else if (line.compare(0, 14, "ENTITY_version") == 0) {
      info->version = line.size() > 15 ? atof(line.c_str() + 15) : 0.0;
    }
  }
  // getline returns -1 at the end of the file and on an error alike; ferror tells them apart.
  // errno is taken before free and fclose can change it.
  int err = ferror(f) ? (errno ? errno : EIO) : 0;
  free(buf);
  fclose(f);
  return err;
}

extern "C" int saveProgramInfoFile(_ProgramInfo *info) {
  if (!info) return -1;
  char line[64];
  snprintf(line, sizeof line, "ENTITY_version=%g\nENTITY_build=%d\n", info->version, info->build);
  std::string text = line;
  // Reading puts each line at the head of the list, so writing from the oldest entry keeps the
  // order of the file. Starting at the newest would reverse it with each read and save.
  _EntityInfo *oldest = info->newest;
  while (oldest && oldest->older) oldest = oldest->older;
  for (_EntityInfo *e = oldest; e; e = e->newer)
    text += std::string(e->regName) + "=" + e->entityName + ";" + e->cfgPath + "\n";
  // A failed save leaves the old file whole.
  struct stat old;
  return kit::replaceFile(info->path, stat(info->path, &old) == 0 ? &old : nullptr, text);
}

extern "C" int freeProgramInfo(_ProgramInfo *info) {
  if (!info) return -101;
  for (_EntityInfo *e = info->newest; e;) {
    // The link is fetched first because it lies in the block about to be freed.
    _EntityInfo *older = e->older;
    free(e);
    e = older;
  }
  info->newest = nullptr;
  info->count = 0;
  return 0;
}

extern "C" int addEntityInfo(_ProgramInfo *info, const _EntityInfo *entity) {
  if (!info || !entity) return -101;
  // The texts are copied, so the caller keeps its own entry; a null text is stored as an empty
  // one.
  _EntityInfo *e = newEntry(entity->entityName ? entity->entityName : "", entity->regName ? entity->regName : "",
                            entity->cfgPath ? entity->cfgPath : "");
  if (!e) return 0x70020001;
  pushNewest(info, e);
  return 0;
}

extern "C" int removeEntityInfo(_ProgramInfo *info, const char *regName) {
  if (!info || !info->newest || !regName) return -1;
  for (_EntityInfo *e = info->newest; e; e = e->older) {
    // The match is exact, while findEntityInfoByRegName ignores case: "kivo-1" finds "KIVO-1" but
    // does not remove it.
    if (strcmp(e->regName, regName) != 0) continue;
    // An entry without a newer neighbour is the head of the list, so the head must move on
    // instead.
    if (e->newer)
      e->newer->older = e->older;
    else
      info->newest = e->older;
    if (e->older) e->older->newer = e->newer;
    info->count--;
    free(e);
    return 0;
  }
  return -1;
}

extern "C" int nameCompare(const void *a, const void *b) {
  return strcasecmp(entryOf(a)->entityName, entryOf(b)->entityName);
}
extern "C" int regNameCompare(const void *a, const void *b) {
  return strcasecmp(entryOf(a)->regName, entryOf(b)->regName);
}
extern "C" int pathCompare(const void *a, const void *b) { return strcasecmp(entryOf(a)->cfgPath, entryOf(b)->cfgPath); }
extern "C" int numberCompare(const void *a, const void *b) {
  int x = entryOf(a)->number, y = entryOf(b)->number;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Sorts a temporary array of pointers and searches it, leaving the list in its own order. The
// result still belongs to the list. If several entries compare equal, which of them is returned is
// unspecified.
extern "C" _EntityInfo *findEntityInfo(const _EntityInfo *key, _ProgramInfo *info,
                                       int (*cmp)(const void *, const void *)) {
  if (!key || !info || !cmp || info->count <= 0) return nullptr;
  std::vector<_EntityInfo *> all;
  try {
    all.reserve(static_cast<size_t>(info->count));
  } catch (...) {
    return nullptr;
  }
  _EntityInfo *e = info->newest;
  for (int i = 0; i < info->count && e; i++, e = e->older) all.push_back(e);
  qsort(all.data(), all.size(), sizeof(_EntityInfo *), cmp);
  // The key is passed as a pointer to a pointer, the same shape as the elements, because cmp
  // treats both sides alike.
  const _EntityInfo *k = key;
  void *hit = bsearch(&k, all.data(), all.size(), sizeof(_EntityInfo *), cmp);
  return hit ? *static_cast<_EntityInfo **>(hit) : nullptr;
}

namespace {
int findBy(_ProgramInfo *info, const char *text, _EntityInfo **found, char *_EntityInfo::*field,
           int (*cmp)(const void *, const void *)) {
  if (!info || !text || !found) return -101;
  _EntityInfo key{};
  // The other texts are set to empty strings so that no comparison function meets a null pointer.
  // *found is written only on success.
  key.entityName = key.regName = key.cfgPath = const_cast<char *>("");
  key.*field = const_cast<char *>(text);
  _EntityInfo *e = findEntityInfo(&key, info, cmp);
  if (!e) return 0x70010006;
  *found = e;
  return 0;
}
}  // namespace

extern "C" int findEntityInfoByName(_ProgramInfo *info, const char *name, _EntityInfo **found) {
  return findBy(info, name, found, &_EntityInfo::entityName, nameCompare);
}
extern "C" int findEntityInfoByRegName(_ProgramInfo *info, const char *regName, _EntityInfo **found) {
  return findBy(info, regName, found, &_EntityInfo::regName, regNameCompare);
}
extern "C" int findEntityInfoByPath(_ProgramInfo *info, const char *path, _EntityInfo **found) {
  return findBy(info, path, found, &_EntityInfo::cfgPath, pathCompare);
}

extern "C" int generateEntityName(_ProgramInfo *info, char *entityName, unsigned entityNameSize, char *regName,
                                  unsigned regNameSize) {
  char host[256];
  if (gethostname(host, sizeof host - 1) != 0) return errno;
  // gethostname need not terminate a name it had to cut, so the last byte is set here.
  host[sizeof host - 1] = 0;
  if (char *dot = strchr(host, '.')) *dot = 0;
  int number = 1;
  if (info && info->count > 0) {
    std::vector<_EntityInfo *> all;
    try {
      for (_EntityInfo *e = info->newest; e && static_cast<int>(all.size()) < info->count; e = e->older)
        all.push_back(e);
    } catch (...) {
      return 0x70020001;
    }
    qsort(all.data(), all.size(), sizeof(_EntityInfo *), numberCompare);
    number = info->count + 1;
    // The first number above its place marks a gap: 1, 2, 4 gives 3, while 1, 2, 3 has no gap and
    // gives 4. Entries before the gap are all smaller than the number chosen, so it is not in use
    // even when numbers repeat.
    for (size_t i = 0; i < all.size(); i++)
      if (all[i]->number > static_cast<int>(i) + 1) {
        number = static_cast<int>(i) + 1;
        break;
      }
  }
  if (entityName && entityNameSize > 0) {
    std::string name = std::string(host) + "_KIVO_" + std::to_string(number);
    if (name.size() > 62) name.resize(62);
    snprintf(entityName, entityNameSize, "%s", name.c_str());
  }
  // Either output may be left out by passing null or a size of 0.
  if (regName && regNameSize > 0) {
    std::string reg = "KIVO-" + std::to_string(number);
    if (reg.size() > 14) reg.resize(14);
    snprintf(regName, regNameSize, "%s", reg.c_str());
  }
  return 0;
}
