// Agent entity set-up and removal: Entity.cfg, the product registration with
// the infrastructure service (which starts the agent through its plug-in),
// the agent information file, and the agent's registration result.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "entsetup.h"
#include "fx/dm_crypt.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_maint.h"

// Longest wait for the service and for the agent, in milliseconds.
#ifndef EN_SETUP_WAIT_MS
#define EN_SETUP_WAIT_MS 120000
#endif

namespace {

constexpr int kTurnMs = 500;
const char kCfgName[] = "Entity.cfg";

int report(LogRoutine log, void *user, int code, int result = 0, const char *a = nullptr, const char *b = nullptr) {
  if (!log) return 0;
  LogInfo i{code, user, result, const_cast<char *>(a), const_cast<char *>(b)};
  return log(i);
}

// The directory before "/Entity.cfg", or false when the path has none.
bool entityDir(const char *cfgPath, std::string &dir) {
  const char *p = cfgPath ? std::strstr(cfgPath, kCfgName) : nullptr;
  if (!p) return false;
  dir.assign(cfgPath, static_cast<size_t>(p - cfgPath));
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return true;
}

void copyCut(char *dst, size_t cap, const char *src) {
  size_t n = strnlen(src ? src : "", cap - 1);
  std::memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

// The store names the key of the string encryption; without it the built default.
void loadKey() {
  static bool done = false;
  if (done) return;
  done = true;
  char v[1024];
  unsigned short len = sizeof v;
  if (NBX_getCfgData("CryptKeyFile", v, &len) == 0 && v[0]) dm_loadCryptKey(v);
}

bool listed(const char *list, const char *name) {
  std::string l = list, n = name;
  size_t pos = 0, semi;
  while ((semi = l.find(';', pos)) != std::string::npos) {
    if (l.compare(pos, semi - pos, n) == 0 && semi - pos == n.size()) return true;
    pos = semi + 1;
  }
  return false;
}

bool productKnown(const char *regName) {
  char list[4096], param[4096], lib[4096];
  unsigned short len = sizeof list;
  if (NBX_getCfgData("ProductInfo", list, &len) == 0 &&
      PL_findProduct(regName, param, sizeof param, lib, sizeof lib, list) == 0)
    return true;
  len = sizeof list;
  return NBX_getCfgData("ProductRegistered", list, &len) == 0 && listed(list, regName);
}

// What a worker needs and leaves behind. Shared with the waiting caller, so
// that a worker ending after the caller gave up writes into live memory.
struct WorkerContext {
  std::string entityName, regName, entityDir, programDir;
  en_event_t done;
  int result = -1;
  bool eventMade = false;
  ~WorkerContext() {
    if (eventMade) EN_event_destroy(&done);
  }
};

struct WorkerStart {
  std::shared_ptr<WorkerContext> ctx;
};

// Runs the worker on its own thread and waits for it, reporting code every
// turn; -100 when the time runs out.
int runWorker(const std::shared_ptr<WorkerContext> &ctx, void *(*worker)(void *), int code, LogRoutine log,
              void *user) {
  int rc = EN_event_init(&ctx->done, 0);
  if (rc != 0) return rc;
  ctx->eventMade = true;
  auto *start = new WorkerStart{ctx};
  rc = EN_thread_create_X(worker, start, nullptr);
  if (rc != 0) {
    delete start;
    return rc;
  }
  int left = EN_SETUP_WAIT_MS;
  while (left > 0) {
    while (report(log, user, code, left, ctx->entityName.c_str()) != 0) {
    }
    int w = EN_event_wait(&ctx->done, kTurnMs);
    if (w == 0) return ctx->result;
    if (w != EN_ERR_TIMEOUT) return w;
    left -= kTurnMs;
  }
  return EN_ERR_TIMEOUT;
}

_EntityInfo describe(_EntityConfigInfo *c) {
  _EntityInfo e{};
  e.entityName = c->entityName;
  e.regName = c->regName;
  e.cfgPath = c->cfgPath;
  e.number = std::strlen(c->regName) > 5 ? std::atoi(c->regName + 5) : 0;
  return e;
}

}  // namespace

extern "C" {

void *addProduct(void *arg) {
  std::unique_ptr<WorkerStart> s(static_cast<WorkerStart *>(arg));
  WorkerContext &c = *s->ctx;
  std::string lib = c.programDir + "/libEN_PL.so";
  std::string param = c.programDir + "|" + c.entityDir;
  int rc = NBX_CfgRegister(c.regName.c_str());
  if (rc == 0) rc = NBX_startProduct(c.regName.c_str(), lib.c_str(), param.c_str());
  c.result = rc;
  EN_event_set(&c.done);
  return nullptr;
}

void *removeProduct(void *arg) {
  std::unique_ptr<WorkerStart> s(static_cast<WorkerStart *>(arg));
  WorkerContext &c = *s->ctx;
  char list[4096], param[4096], lib[4096];
  unsigned short len = sizeof list;
  if (NBX_getCfgData("ProductInfo", list, &len) == 0 &&
      PL_findProduct(c.regName.c_str(), param, sizeof param, lib, sizeof lib, list) == 0)
    NBX_stopProduct(c.regName.c_str());
  len = sizeof list;
  if (NBX_getCfgData("ProductRegistered", list, &len) == 0 && listed(list, c.regName.c_str()))
    NBX_CfgUnregister(c.regName.c_str());
  c.result = 0;
  EN_event_set(&c.done);
  return nullptr;
}

int addEntityToNBXService(_EntityInfo *entity, char *programDir, LogRoutine log, void *user) {
  if (!entity || !programDir) return -101;
  auto ctx = std::make_shared<WorkerContext>();
  if (!entityDir(entity->cfgPath, ctx->entityDir)) return EN_ERR_NO_ENTITY_CFG_IN_PATH;
  ctx->entityName = entity->entityName ? entity->entityName : "";
  ctx->regName = entity->regName ? entity->regName : "";
  ctx->programDir = programDir;
  return runWorker(ctx, addProduct, 18, log, user);
}

int removeEntityFromNBXService(_EntityInfo *entity, LogRoutine log, void *user) {
  if (!entity) return -101;
  auto ctx = std::make_shared<WorkerContext>();
  ctx->entityName = entity->entityName ? entity->entityName : "";
  ctx->regName = entity->regName ? entity->regName : "";
  return runWorker(ctx, removeProduct, 19, log, user);
}

int isEntityAddedToNBXService(_EntityInfo *entity) {
  return entity && entity->regName && productKnown(entity->regName) ? 1 : 0;
}

int isAgentRegisteredToPLServer(_EntityInfo *entity) {
  if (!entity || !entity->cfgPath) return 0;
  char v[80];
  return getConfigValue(entity->cfgPath, "ENTITY_certificate", v, sizeof v) == 0 && v[0] ? 1 : 0;
}

int unregisterAgentFromPLServer(_EntityInfo *entity, LogRoutine log, void *user) {
  std::string dir;
  if (!entity || !entityDir(entity->cfgPath, dir)) return EN_ERR_NO_ENTITY_CFG_IN_PATH;
  std::string cmd = dir + "/UNREG_Entity.cmd";
  int fd = open(cmd.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  close(fd);
  for (int left = EN_SETUP_WAIT_MS; left > 0; left -= kTurnMs) {
    while (report(log, user, 20, left, entity->entityName) != 0) {
    }
    EN_thread_sleep(kTurnMs);
    if (access(cmd.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
  }
  return EN_ERR_TIMEOUT;
}

int checkRegistrationResult(_EntityInfo *entity, char *message, int size, LogRoutine log, void *user) {
  if (!entity || !message || size <= 0) return -1;
  for (int left = EN_SETUP_WAIT_MS; left > 0; left -= kTurnMs) {
    while (report(log, user, 31, left, entity->entityName) != 0) {
    }
    message[0] = '\0';
    if (getConfigValue(entity->cfgPath, "EN_reg_result", message, size) == 0) return message[0] ? -1 : 0;
    EN_thread_sleep(kTurnMs);
  }
  copyCut(message, static_cast<size_t>(size), "Agent failed to start");
  return -1;
}

void removeEntityFiles(char *dir, int withConfig) {
  if (!dir) return;
  static const char *const files[] = {"STOP_Entity.cmd", "UNREG_Entity.cmd", "LOG_DEBUG_Entity.cmd",
                                      "LOG_INFO_Entity.cmd", "LOG_FATAL_Entity.cmd", "EN_Status.run"};
  for (const char *f : files) unlink((std::string(dir) + "/" + f).c_str());
  if (withConfig) unlink((std::string(dir) + "/" + kCfgName).c_str());
}

int readEntityConfig(_EntityConfigInfo *c) {
  if (!c) return -1;
  struct stat st;
  if (stat(c->cfgPath, &st) != 0) return EN_ERR_NO_ENTITY_CFG;
  if (getConfigValue(c->cfgPath, "ENTITY_name", c->entityName, sizeof c->entityName) != 0) return -1;
  if (getConfigValue(c->cfgPath, "ENTITY_product_reg_name", c->regName, sizeof c->regName) != 0) return -1;
  if (getConfigValue(c->cfgPath, "DM_Activate", c->account, sizeof c->account) != 0) return -1;
  loadKey();
  if (dm_decryptString(c->account) != 0) c->account[0] = '\0';
  if (getConfigValue(c->cfgPath, "UserKeyFileName", c->keyFile, sizeof c->keyFile) != 0) c->keyFile[0] = '\0';
  if (getConfigValue(c->cfgPath, "UserKeyFilePsw", c->keyFilePsw, sizeof c->keyFilePsw) == 0) {
    if (dm_decryptString(c->keyFilePsw) != 0) c->keyFilePsw[0] = '\0';
  } else {
    c->keyFilePsw[0] = '\0';
  }
  char v[32];
  c->logLevel = getConfigValue(c->cfgPath, "LOG_level", v, sizeof v) == 0 ? std::atoi(v) : 2;
  return 0;
}

int saveEntityConfig(_EntityConfigInfo *c) {
  if (!c) return -1;
  std::string dir;
  if (!entityDir(c->cfgPath, dir)) return EN_ERR_NO_ENTITY_CFG_IN_PATH;
  struct stat ini;
  if (stat((dir + "/notes.ini").c_str(), &ini) != 0) return errno;
  loadKey();
  char sealed[1024];
  int rc;
  if (dm_encryptString(c->account, sealed, sizeof sealed) <= 0) return EN_ERR_ENCRYPT;
  if ((rc = setConfigValue(c->cfgPath, "DM_Activate", sealed)) != 0) return rc;
  if ((rc = setConfigValue(c->cfgPath, "ENTITY_name", c->entityName)) != 0) return rc;
  if ((rc = setConfigValue(c->cfgPath, "ENTITY_product_reg_name", c->regName)) != 0) return rc;
  if ((rc = setConfigValue(c->cfgPath, "LOG_filename", (std::string(c->entityName) + ".log").c_str())) != 0)
    return rc;
  char level[16];
  std::snprintf(level, sizeof level, "%d", c->logLevel);
  if ((rc = setConfigValue(c->cfgPath, "LOG_level", level)) != 0) return rc;
  if ((rc = setConfigValue(c->cfgPath, "UserKeyFileName", c->keyFile[0] ? c->keyFile : nullptr)) != 0) return rc;
  if (c->keyFilePsw[0]) {
    if (dm_encryptString(c->keyFilePsw, sealed, sizeof sealed) <= 0) return EN_ERR_ENCRYPT;
    rc = setConfigValue(c->cfgPath, "UserKeyFilePsw", sealed);
  } else {
    rc = setConfigValue(c->cfgPath, "UserKeyFilePsw", nullptr);
  }
  if (rc != 0) return rc;
  if (chown(c->cfgPath, ini.st_uid, ini.st_gid) != 0) {
    // The owner stays as it was; the agent may still read the file.
  }
  return 0;
}

int removePLAgentEntity(_ProgramInfo *program, _EntityConfigInfo *c, int unregister, LogRoutine log, void *user) {
  if (!program || !c) return -101;
  if (!c->entityName[0]) {
    report(log, user, 21, 0, c->cfgPath);
    int rc = readEntityConfig(c);
    report(log, user, 22, rc);
    if (rc != 0) return rc;
  }
  _EntityInfo e = describe(c);
  if (unregister) {
    report(log, user, 8, 0, c->entityName);
    int reg = isAgentRegisteredToPLServer(&e);
    report(log, user, 9, reg, c->entityName);
    if (reg) {
      report(log, user, 10, 0, c->entityName);
      int rc = unregisterAgentFromPLServer(&e, log, user);
      report(log, user, 11, rc, c->entityName);
    }
  }
  report(log, user, 12, 0, c->entityName, c->regName);
  int added = isEntityAddedToNBXService(&e);
  report(log, user, 13, added, c->entityName);
  if (added) {
    report(log, user, 14, 0, c->entityName, c->regName);
    int rc = removeEntityFromNBXService(&e, log, user);
    report(log, user, 15, rc, c->entityName);
  }
  report(log, user, 16, 0, c->entityName, c->regName);
  int gone = removeEntityInfo(program, c->regName);
  report(log, user, 17, gone, c->entityName);
  int result = 0;
  if (gone == 0) {
    report(log, user, 6);
    result = saveProgramInfoFile(program);
    report(log, user, 7, result);
    if (result != 0) return result;
  }
  std::string dir;
  if (entityDir(c->cfgPath, dir)) removeEntityFiles(const_cast<char *>(dir.c_str()), unregister);
  return result;
}

int configurePLAgentEntity(_ProgramInfo *program, _EntityConfigInfo *c, int flags, LogRoutine log, void *user) {
  if (!program || !c) return -101;
  _EntityConfigInfo old;
  std::memset(&old, 0, sizeof old);
  copyCut(old.cfgPath, sizeof old.cfgPath, c->cfgPath);
  report(log, user, 21, 0, c->cfgPath);
  int rc = readEntityConfig(&old);
  report(log, user, 22, rc);
  if (rc == static_cast<int>(EN_ERR_NO_ENTITY_CFG)) {
    if (!(flags & EN_SET_ACCOUNT)) return EN_ERR_NEED_ACCOUNT;
    report(log, user, 23);
    int g = (flags & EN_SET_NAME) ? generateEntityName(program, nullptr, 0, c->regName, sizeof c->regName)
                                  : generateEntityName(program, c->entityName, sizeof c->entityName, c->regName,
                                                       sizeof c->regName);
    report(log, user, 24, g, c->entityName, c->regName);
    if (g != 0) return g;
  } else if (rc == 0) {
    copyCut(c->regName, sizeof c->regName, old.regName);
    bool reregister = false, changed = false;
    auto text = [&](int flag, char *now, const char *was, size_t cap, bool names) {
      if (flags & flag) {
        if (std::strcmp(now, was) != 0) {
          changed = true;
          if (names) reregister = true;
        }
      } else {
        copyCut(now, cap, was);
      }
    };
    text(EN_SET_ACCOUNT, c->account, old.account, sizeof c->account, true);
    text(EN_SET_NAME, c->entityName, old.entityName, sizeof c->entityName, true);
    text(EN_SET_KEYFILE, c->keyFile, old.keyFile, sizeof c->keyFile, false);
    text(EN_SET_KEYPSW, c->keyFilePsw, old.keyFilePsw, sizeof c->keyFilePsw, false);
    if (flags & EN_SET_LOGLEVEL) {
      if (c->logLevel != old.logLevel) changed = true;
    } else {
      c->logLevel = old.logLevel;
    }
    if (!changed) return EN_ERR_NOTHING_TO_DO;
    report(log, user, 25, 0, old.entityName, old.regName);
    int r = removePLAgentEntity(program, &old, reregister ? 1 : 0, log, user);
    report(log, user, 26, r);
  } else {
    return rc;
  }
  report(log, user, 27, 0, c->entityName, c->regName);
  rc = saveEntityConfig(c);
  report(log, user, 28, rc, c->entityName, c->regName);
  if (rc != 0) return rc;
  _EntityInfo e = describe(c);
  char dir[1024];
  if ((rc = getProgramPath(dir, sizeof dir)) != 0) return rc;
  report(log, user, 2, 0, c->entityName, c->regName);
  rc = addEntityToNBXService(&e, dir, log, user);
  report(log, user, 3, rc, c->entityName);
  if (!isEntityAddedToNBXService(&e)) return rc;
  report(log, user, 4, 0, c->entityName);
  if ((rc = addEntityInfo(program, &e)) != 0) {
    report(log, user, 5, rc, c->entityName);
    return rc;
  }
  report(log, user, 5, 0, c->entityName);
  report(log, user, 6);
  rc = saveProgramInfoFile(program);
  report(log, user, 7, rc);
  if (rc != 0) return rc;
  report(log, user, 29, 0, c->entityName);
  char message[1024];
  rc = checkRegistrationResult(&e, message, sizeof message, log, user);
  report(log, user, 30, rc, c->entityName, message);
  return rc;
}

}  // extern "C"
