// Entity.cfg: key=value lines kept in memory in file order. A new key is
// appended; a changed key rewrites the file through a private temporary file
// beside it, synced and renamed into place, so a failure leaves the old file.
#include "entconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entthread.h"

extern "C" {
int (*EN_conf_rename_hook)(const char *, const char *) = ::rename;
}

namespace {

constexpr size_t kLineRoom = 5121;   // characters a line read holds, terminator included
constexpr size_t kValueField = 4099;  // the entry's value field; longer values get room of their own

struct cfg_kv_pair {
  char key[EN_CFG_KEY_MAX + 1];
  char *value;  // at least kValueField bytes, so a set changes it in place
  cfg_kv_pair *next;
};

FILE *en_cfg_fd = nullptr;
char *en_cfg_file = nullptr;
// Guards the store and whether it is open; lives as long as the process.
pthread_mutex_t en_cfg_mutex = PTHREAD_MUTEX_INITIALIZER;
struct {
  cfg_kv_pair *first = nullptr;
  cfg_kv_pair *last = nullptr;
} en_config_info;

void EN_freeConfigInfo() {
  for (cfg_kv_pair *p = en_config_info.first; p;) {
    cfg_kv_pair *n = p->next;
    std::free(p->value);
    std::free(p);
    p = n;
  }
  en_config_info.first = en_config_info.last = nullptr;
}

// Reads one line; false at the end of the file (or on a read error).
bool readLine(FILE *f, char *buf, bool *error) {
  *error = false;
  if (!std::fgets(buf, static_cast<int>(kLineRoom), f)) {
    *error = std::ferror(f) != 0;
    return false;
  }
  return true;
}

// Line-end removal: a CR or LF next to last ends the text there, then a last CR or LF goes.
void trimLine(char *buf) {
  size_t n = std::strlen(buf);
  if (n >= 2 && (buf[n - 2] == '\r' || buf[n - 2] == '\n')) {
    buf[n - 2] = 0;
    n -= 2;
  }
  if (n >= 1 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) buf[n - 1] = 0;
}

// Splits a trimmed line; false for comments, empty lines and lines without "=".
bool splitLine(char *line, const char **key, size_t *keyLen, const char **value) {
  char *p = line;
  while (*p == ' ') ++p;
  if (*p == '#' || *p == 0) return false;
  char *eq = std::strchr(p, '=');
  if (!eq) return false;
  *key = p;
  *keyLen = static_cast<size_t>(eq - p);
  *value = eq + 1;
  return true;
}

cfg_kv_pair *findEntry(const char *key) {
  for (cfg_kv_pair *p = en_config_info.first; p; p = p->next)
    if (std::strcmp(p->key, key) == 0) return p;
  return nullptr;
}

cfg_kv_pair *newEntry(const char *key, size_t keyLen, const char *value) {
  auto *e = static_cast<cfg_kv_pair *>(std::calloc(1, sizeof(cfg_kv_pair)));
  if (!e) return nullptr;
  const size_t vlen = std::strlen(value);
  e->value = static_cast<char *>(std::calloc(vlen + 1 > kValueField ? vlen + 1 : kValueField, 1));
  if (!e->value) {
    std::free(e);
    return nullptr;
  }
  std::memcpy(e->key, key, keyLen);
  e->key[keyLen] = 0;
  std::memcpy(e->value, value, vlen + 1);
  return e;
}

void appendEntry(cfg_kv_pair *e) {
  if (en_config_info.last)
    en_config_info.last->next = e;
  else
    en_config_info.first = e;
  en_config_info.last = e;
}

std::string dirOf(const char *path) {
  const char *slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// Writes the rewritten file: the lines before the key's line with plain line
// feeds, the new key line, then the rest byte for byte. 1 done, 0 key's line
// not found, -1 failure.
int writeRewrite(FILE *src, FILE *tmp, const char *key, const char *value) {
  char *buf = static_cast<char *>(std::malloc(kLineRoom));
  if (!buf) return -1;
  bool err = false;
  int result = 0;
  while (readLine(src, buf, &err)) {
    const bool hadEnd = std::strchr(buf, '\n') != nullptr;
    trimLine(buf);
    const char *k, *v;
    size_t kl;
    char copy[kLineRoom];
    std::memcpy(copy, buf, std::strlen(buf) + 1);
    if (splitLine(copy, &k, &kl, &v)) {
      if (kl > EN_CFG_KEY_MAX) {
        result = -1;
        break;
      }
      if (kl == std::strlen(key) && std::memcmp(k, key, kl) == 0) {
        const bool atEnd = !hadEnd && std::feof(src);
        if (std::fprintf(tmp, "%s=%s%s", key, value, atEnd ? "" : "\n") < 0 || std::fflush(tmp) != 0) {
          result = -1;
          break;
        }
        result = EN_Conf_filecopy(src, tmp) == 0 ? 1 : -1;
        break;
      }
    }
    std::fprintf(tmp, "%s\n", buf);
  }
  if (err) result = -1;
  std::free(buf);
  return result;
}

int rewrite(cfg_kv_pair *e, const char *key, const char *value) {
  const std::string dir = dirOf(en_cfg_file);
  std::string tmpl = dir + "/.Entity.cfg.XXXXXX";
  const int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);  // 0600, O_EXCL
  if (fd < 0) return -1;
  FILE *tmp = ::fdopen(fd, "w+");
  if (!tmp) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return -1;
  }
  struct stat st;
  if (::fstat(fileno(en_cfg_fd), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  std::rewind(en_cfg_fd);
  int r = writeRewrite(en_cfg_fd, tmp, key, value);
  if (r == 1 && (std::fflush(tmp) != 0 || ::fsync(fd) != 0)) r = -1;
  if (r == 1 && EN_conf_rename_hook(tmpl.c_str(), en_cfg_file) != 0) r = -1;
  std::fclose(tmp);
  if (r != 1) {
    ::unlink(tmpl.c_str());
    if (r == 0) std::snprintf(e->value, kValueField, "%s", value);  // the file no longer holds the key
    return r == 0 ? 0 : -1;
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  FILE *nf = std::freopen(en_cfg_file, "r+", en_cfg_fd);
  en_cfg_fd = nf;  // null when the new file cannot be opened: the store reads no more
  std::snprintf(e->value, kValueField, "%s", value);
  return nf ? 0 : -1;
}

}  // namespace

extern "C" int32_t EN_Conf_filecopy(FILE *src, FILE *dst) {
  char buf[kLineRoom];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, src);
    if (n > 0 && (std::fwrite(buf, 1, n, dst) != n || std::fflush(dst) != 0)) return -1;
    if (n < sizeof buf) return std::feof(src) ? 0 : -1;
  }
}

extern "C" int32_t EN_openConfigFile(const char *path) {
  mtx_sentry lock(&en_cfg_mutex);
  if (en_cfg_fd || !path) return -1;
  en_config_info.first = en_config_info.last = nullptr;
  FILE *f = std::fopen(path, "r+");
  if (!f) return -1;
  en_cfg_file = ::strdup(path);
  char *buf = static_cast<char *>(std::malloc(kLineRoom));
  bool ok = en_cfg_file && buf;
  bool err = false;
  while (ok && readLine(f, buf, &err)) {
    trimLine(buf);
    const char *k, *v;
    size_t kl;
    if (!splitLine(buf, &k, &kl, &v)) continue;
    if (kl > EN_CFG_KEY_MAX) {
      ok = false;
      break;
    }
    char key[EN_CFG_KEY_MAX + 1];
    std::memcpy(key, k, kl);
    key[kl] = 0;
    if (findEntry(key)) {
      ok = false;
      break;
    }
    cfg_kv_pair *e = newEntry(k, kl, v);
    if (!e) {
      ok = false;
      break;
    }
    appendEntry(e);
  }
  std::free(buf);
  if (!ok || err) {
    std::fclose(f);
    std::free(en_cfg_file);
    en_cfg_file = nullptr;
    EN_freeConfigInfo();
    return -1;
  }
  en_cfg_fd = f;
  return 0;
}

extern "C" int32_t EN_closeConfigFile(void) {
  mtx_sentry lock(&en_cfg_mutex);
  std::free(en_cfg_file);
  en_cfg_file = nullptr;
  if (en_cfg_fd) std::fclose(en_cfg_fd);
  en_cfg_fd = nullptr;
  EN_freeConfigInfo();
  return 0;
}

extern "C" int32_t EN_getConfigData(const char *key, char **value) {
  if (!key || !value) return -1;
  mtx_sentry lock(&en_cfg_mutex);
  if (!en_cfg_fd) return -1;
  *value = nullptr;
  cfg_kv_pair *e = findEntry(key);
  if (!e) return -1;
  *value = e->value;
  return 0;
}

extern "C" int32_t EN_setConfigData(const char *key, const char *value) {
  if (!key || !value || std::strlen(key) > EN_CFG_KEY_MAX || std::strlen(value) > EN_CFG_VALUE_SET_MAX)
    return -1;
  // A line break would make further lines of the file, an "=" in the key another key.
  if (std::strpbrk(key, "=\r\n") || std::strpbrk(value, "\r\n")) return -1;
  mtx_sentry lock(&en_cfg_mutex);
  if (!en_cfg_fd) return -1;
  cfg_kv_pair *e = findEntry(key);
  if (!e) {
    e = newEntry(key, std::strlen(key), value);
    if (!e) return -1;
    bool ok = std::fseek(en_cfg_fd, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(en_cfg_fd) : -1;
    if (ok && size > 0) {
      ok = std::fseek(en_cfg_fd, -1, SEEK_END) == 0;
      const int last = ok ? std::fgetc(en_cfg_fd) : EOF;
      ok = ok && std::fseek(en_cfg_fd, 0, SEEK_END) == 0;
      if (ok && last != '\n' && last != '\r') ok = std::fputc('\n', en_cfg_fd) != EOF;
    }
    ok = ok && std::fprintf(en_cfg_fd, "%s=%s", key, value) >= 0 && std::fflush(en_cfg_fd) == 0;
    if (!ok) {
      std::free(e->value);
      std::free(e);
      return -1;
    }
    appendEntry(e);
    return 0;
  }
  if (std::strcmp(e->value, value) == 0) return 0;
  return rewrite(e, key, value);
}
