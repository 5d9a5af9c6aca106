// Loader of the update client librenewlink and the 31 forwarding wrappers,
// with the client's self-update. Code is loaded only from the client
// directory given (or the library's own), never from the working directory,
// never from a place others may write, and a delivered new client only once
// its signature verifies against the pinned key beside this library.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vxupdate_kit.h"
#include "vxupdate_loader.h"

namespace {

// Opens the client library, resolves its functions into one pointer each and forwards the public
// calls to them. A wrapper called with nothing loaded loads the client for that one call and
// unloads it afterwards. VxuUpdateEx also swaps in a delivered client: it sets flags that steer
// the next VxuLoaderInit, repeats the update and then rotates the files. The handle, paths, flags
// and pointers are shared statics without a lock, so calls must come one at a time.
const char VX_RL_CURRENT_RL[] = "librenewlink.so";
const char VX_RL_OLD_RL[] = "librenewlink.old.so";
const char VX_RL_NEW_RL[] = "librenewlink.new.so";

void *s_dll_instance = nullptr;
// Directory of the current load; VxuLoaderFinal empties it.
char s_rlpath[1024];
// Last directory accepted by length. It survives VxuLoaderFinal, so that a later load without a
// directory finds the same place.
char s_savepath[1024];
// While set, VxuLoaderInit takes s_savepath even over a given directory and leaves it unchanged.
bool s_usesavepath = false;
bool s_saveRefused = false;
// Asks the next VxuLoaderInit for the new client; used up by that one load.
bool s_loadNewRL = false;
// True when the running call loaded the client itself and so has to unload it.
bool s_load_from_api = false;

// The one list behind declaring, resolving and clearing the pointers. A name added here needs a
// global prototype and must be exported by the client under the same name, or loading fails.
#define VX_RL_FUNCTIONS(X)                                                                                        \
  X(VxuGetVersion) X(VxuUpdate) X(VxuDuplicate) X(VxuRollback) X(VxuIsRollbackable) X(VxuGetErrorString)         \
  X(VxuSetProperty) X(VxuGetConfig) X(VxuSetConfig) X(VxuGetRollbackInfo) X(VxuGetServer)                        \
  X(VxuMakeVersionString) X(VxuMakeVersion) X(VxuClearCache) X(VxuGetPatternVer) X(VxuGetEngineVer)             \
  X(VxuGetPatternVerEx) X(VxuGetEngineVerEx) X(CreateServerIni) X(VxuGetPatchInfo) X(SetImpersonateHandle)       \
  X(VxuCreateContext) X(VxuReleaseContext) X(VxuMakeVersionBuildString) X(VxuMakeVersionBuild) X(VxuUpdateEx)    \
  X(VxuGetRollbackInfoEx) X(VxuRollbackEx) X(VxuGetPatchInfoEx) X(VxuSetPropertyEx) X(VxuGetPropertyEx)

// Takes the pointer type from the public prototype, so a wrapper and its pointer cannot differ in
// signature.
#define VX_DECLARE(name) decltype(&::name) VxAct_##name = nullptr;
VX_RL_FUNCTIONS(VX_DECLARE)

std::string libraryDir() {
  // dladdr on a function of this library tells which file it was loaded from. The local variable
  // hides the global request record of the same name.
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&VxuLoaderInit), &info) && info.dli_fname) {
    std::string p = info.dli_fname;
    size_t s = p.rfind('/');
    if (s != std::string::npos) return p.substr(0, s);
  }
  return std::string();
}

bool othersMayWrite(const std::string &path) {
  struct stat st;
  // A path that cannot be examined counts as writable, so a missing client is refused as well.
  // Mode 0755 passes, 0775 does not.
  return stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// An unreadable file gives an empty string; signatureVerifies turns an empty signature into a
// refusal.
std::string readAll(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The delivered client against its .sig and the pinned key renewlink.pub.
bool signatureVerifies(const std::string &file) {
  std::string keyPath = libraryDir() + "/renewlink.pub";
  struct stat st;
  if (stat(keyPath.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  FILE *kf = fopen(keyPath.c_str(), "r");
  if (!kf) return false;
  EVP_PKEY *key = PEM_read_PUBKEY(kf, nullptr, nullptr, nullptr);
  fclose(kf);
  if (!key) return false;
  std::string data = readAll(file), sig = readAll(file + ".sig");
  bool ok = false;
  if (!sig.empty()) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // The null digest is the form that Ed25519 keys require. Both calls can also return negative
    // values on error, so only exactly 1 counts as success.
    ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return ok;
}

// A client file is written whole under a temporary name and renamed over its
// name: a full disk or a crash never leaves a cut client to be loaded.
void copyWhole(const char *from, const char *to) {
  // The temporary name lies in the same directory, which keeps the rename within one file system.
  // On failure the old file under the final name remains.
  std::string tmp = std::string(to) + ".part";
  if (VxFileOpUtil::copy(from, tmp.c_str(), true, nullptr, nullptr) != 0 || !VxFileOpUtil::rename(tmp.c_str(), to))
    ::unlink(tmp.c_str());
}

void *openClient(const std::string &path) {
  if (othersMayWrite(path)) return nullptr;
  // RTLD_LOCAL keeps the client's functions, which share their names with the wrappers here, out
  // of the global symbol scope.
  return dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

}  // namespace

extern "C" int VxuLoaderInit(const char *directory) {
  // Unloads an earlier client first, so repeated calls do not pile up handles.
  if (s_dll_instance) VxuLoaderFinal(0);
  const bool given = directory && *directory;
  // No directory: the last one given, else this library's own; never "./".
  // A last one that was too long to keep stays refused.
  if (!given && !s_usesavepath && s_saveRefused) return 0;
  std::string dir = given ? directory : (*s_savepath ? s_savepath : libraryDir());
  if (s_usesavepath) dir = s_savepath;
  // A name cut to fit would be another directory.
  if (dir.size() >= sizeof s_rlpath) {
    if (!s_usesavepath) {
      // Forgets the earlier directory too, so a later call without one does not fall back to it.
      s_savepath[0] = 0;
      s_saveRefused = true;
    }
    return 0;
  }
  snprintf(s_rlpath, sizeof s_rlpath, "%s", dir.c_str());
  if (!s_usesavepath) {
    snprintf(s_savepath, sizeof s_savepath, "%s", s_rlpath);
    s_saveRefused = false;
  }
  char full[1024];
  if (!GetFullPath(s_rlpath, full, sizeof full)) return 0;
  // Whoever may write the directory can replace the files in it, whatever mode the files
  // themselves have.
  if (othersMayWrite(full)) return 0;
  char cur[1024], old[1024], neu[1024];
  if (CatURIWithPath(cur, sizeof cur, full, VX_RL_CURRENT_RL) != 0 ||
      CatURIWithPath(old, sizeof old, full, VX_RL_OLD_RL) != 0 ||
      CatURIWithPath(neu, sizeof neu, full, VX_RL_NEW_RL) != 0) {
    s_loadNewRL = false;
    return 0;
  }
  if (s_loadNewRL) {
    // Cleared before the checks, so a refused new client is not tried again by the next load.
    s_loadNewRL = false;
    // Must precede dlopen, which already runs the library's initialisers.
    if (!signatureVerifies(neu)) return 0;
    s_dll_instance = openClient(neu);
    if (!s_dll_instance) return 0;
  } else {
    s_dll_instance = openClient(cur);
    if (!s_dll_instance) {
      // When the current client cannot be opened, the previous one is used and copied back under
      // the current name for the next load.
      s_dll_instance = openClient(old);
      if (!s_dll_instance) return 0;
      copyWhole(old, cur);
    }
  }
  // One missing function unloads the client again, so the wrappers do not meet a partly filled set
  // of pointers.
  bool all = true;
#define VX_RESOLVE(name) \
  VxAct_##name = reinterpret_cast<decltype(VxAct_##name)>(dlsym(s_dll_instance, #name)); \
  all = all && VxAct_##name;
  VX_RL_FUNCTIONS(VX_RESOLVE)
  if (!all) {
    VxuLoaderFinal(0);
    return 0;
  }
  if (!GetFullPath(s_rlpath, full, sizeof full)) return 0;
  VxAct_VxuSetProperty("RenewlinkPath", full);
  return 1;
}

// May be called with nothing loaded. The pointers are cleared because dlclose can unmap the code
// they lead to, and null is what makes a wrapper load on demand.
extern "C" int VxuLoaderFinal(int word) {
  if (s_dll_instance) dlclose(s_dll_instance);
  s_dll_instance = nullptr;
  s_rlpath[0] = 0;
#define VX_CLEAR(name) VxAct_##name = nullptr;
  VX_RL_FUNCTIONS(VX_CLEAR)
  return word;
}

// A wrapper: load on demand (and unload again), forward, return the result.
#define VX_WRAP(ret, name, failure, params, args)        \
  extern "C" ret name params {                          \
    s_load_from_api = false;                            \
    if (!VxAct_##name) {                                \
      if (!VxuLoaderInit(nullptr)) return failure;      \
      s_load_from_api = true;                           \
    }                                                   \
    ret r = VxAct_##name args;                          \
    if (s_load_from_api) VxuLoaderFinal(0);             \
    return r;                                           \
  }

// When loading fails there is no result to report it: the call returns and the caller's buffer
// stays as it was.
#define VX_WRAP_VOID(name, params, args)                \
  extern "C" void name params {                         \
    s_load_from_api = false;                            \
    if (!VxAct_##name) {                                \
      if (!VxuLoaderInit(nullptr)) return;              \
      s_load_from_api = true;                           \
    }                                                   \
    VxAct_##name args;                                  \
    if (s_load_from_api) VxuLoaderFinal(0);             \
  }

// Four untyped arguments that are passed on unchanged.
#define P4 (void *a, void *b, void *c, void *d)
#define A4 (a, b, c, d)

// 53 is what these wrappers return when the client cannot be loaded; the ones below with 0 or
// nullptr report it that way.
VX_WRAP(int, VxuUpdate, 53,
        (VxuProductInfo * info, VxuSourceInfo *src, VxuDestInfo *dest, uint32_t flags, char *work, int x, int y),
        (info, src, dest, flags, work, x, y))
VX_WRAP(int, VxuDuplicate, 53, P4, A4)
VX_WRAP(int, VxuIsRollbackable, 53, P4, A4)
VX_WRAP(int, VxuRollback, 53, P4, A4)
VX_WRAP(int, VxuGetRollbackInfo, 53, P4, A4)
VX_WRAP(int, VxuGetRollbackInfoEx, 53, P4, A4)
VX_WRAP(int, VxuRollbackEx, 53, P4, A4)
VX_WRAP(int, VxuGetPatchInfo, 53, P4, A4)
VX_WRAP(int, VxuGetPatchInfoEx, 53, P4, A4)
VX_WRAP(int, VxuClearCache, 53, P4, A4)
VX_WRAP(int, VxuGetPatternVer, 53, P4, A4)
VX_WRAP(int, VxuGetPatternVerEx, 53, P4, A4)
VX_WRAP(int, VxuGetEngineVer, 53, P4, A4)
VX_WRAP(int, VxuGetEngineVerEx, 53, P4, A4)
VX_WRAP(uint32_t, VxuGetVersion, 0, (void), ())
VX_WRAP(int, VxuGetErrorString, 0, (int result, char *buf, int size), (result, buf, size))
VX_WRAP(void *, VxuCreateContext, nullptr, (int flags), (flags))
VX_WRAP(uint32_t, VxuMakeVersion, 0, (const char *text), (text))
VX_WRAP(int, SetImpersonateHandle, 0, P4, A4)
VX_WRAP(int, VxuSetConfig, 0, P4, A4)
VX_WRAP(int, VxuGetConfig, 0, P4, A4)
VX_WRAP(int, CreateServerIni, 0, P4, A4)
VX_WRAP(tag_Version, VxuMakeVersionBuild, (tag_Version{0, 0, 0}), (const char *text), (text))
VX_WRAP_VOID(VxuReleaseContext, (void *context), (context))
VX_WRAP_VOID(VxuGetServer, P4, A4)
VX_WRAP_VOID(VxuMakeVersionString, (uint32_t version, char *buf, int size), (version, buf, size))
VX_WRAP_VOID(VxuMakeVersionBuildString, (const tag_Version *v, char *buf, int size), (v, buf, size))

// The property wrappers never load the client.
extern "C" int VxuSetProperty(const char *name, const char *value) {
  // With no client loaded nothing is set and 0 comes back, so a property needs a VxuLoaderInit
  // before it.
  return VxAct_VxuSetProperty ? VxAct_VxuSetProperty(name, value) : 0;
}
extern "C" int VxuSetPropertyEx(void *context, const char *name, const char *value) {
  return VxAct_VxuSetPropertyEx ? VxAct_VxuSetPropertyEx(context, name, value) : 0;
}
extern "C" int VxuGetPropertyEx(void *context, const char *name, char *value, int size) {
  // Without a client the value buffer is left untouched.
  return VxAct_VxuGetPropertyEx ? VxAct_VxuGetPropertyEx(context, name, value, size) : 0;
}

// Runs the update and, on result 49, runs it once more: with the new client if that loads, else
// with the current one. A second 49 is returned as it is.
extern "C" int VxuUpdateEx(VxuItem *items, int count, VxuSourceInfo *src, uint32_t flags, int a, int b,
                           void *context) {
  s_load_from_api = false;
  if (!VxAct_VxuUpdateEx) {
    if (!VxuLoaderInit(nullptr)) return 53;
    s_load_from_api = true;
  }
  int r = VxAct_VxuUpdateEx(items, count, src, flags, a, b, context);
  if (r == 49) {
    // The client delivered a new copy of itself.
    bool fromApi = s_load_from_api;
    VxuLoaderFinal(0);
    // Together these make the next load take the new client from the directory already in use.
    s_loadNewRL = true;
    s_usesavepath = true;
    // A path of up to 1023 characters plus ".sig" and the terminator fits into 1100.
    char cur[1024], old[1024], neu[1024], sig[1100];
    if (VxuLoaderInit(nullptr)) {
      r = VxAct_VxuUpdateEx(items, count, src, flags, a, b, context);
      // Copied now because VxuLoaderFinal empties s_rlpath.
      std::string dir = s_rlpath;
      VxuLoaderFinal(0);
      // Files are rotated only under names that fit whole.
      if (CatURIWithPath(cur, sizeof cur, dir.c_str(), VX_RL_CURRENT_RL) == 0 &&
          CatURIWithPath(old, sizeof old, dir.c_str(), VX_RL_OLD_RL) == 0 &&
          CatURIWithPath(neu, sizeof neu, dir.c_str(), VX_RL_NEW_RL) == 0) {
        snprintf(sig, sizeof sig, "%s.sig", neu);
        // The new client takes the current one's name by a rename, which
        // writes nothing.
        copyWhole(cur, old);
        // Follows the copy to the old name, so the previous client is already kept as the
        // fallback. If the rename fails, the current client stays and the new file is dropped.
        if (!VxFileOpUtil::rename(neu, cur)) VxFileOpUtil::unlink(neu, nullptr, nullptr);
        VxFileOpUtil::unlink(sig, nullptr, nullptr);
      }
      // The client is already unloaded, so the unload at the end is not due; the next wrapper call
      // loads the new current one.
      s_load_from_api = false;
    } else {
      // The failed load may have left s_rlpath empty, while s_savepath still holds the directory.
      std::string dir = s_savepath;
      VxuLoaderFinal(0);
      // The load can fail before it reaches the point that clears this flag; left set, the retry
      // would ask for the new client again.
      s_loadNewRL = false;
      // If this load fails too, the result remains 49.
      if (VxuLoaderInit(nullptr)) r = VxAct_VxuUpdateEx(items, count, src, flags, a, b, context);
      if (CatURIWithPath(neu, sizeof neu, dir.c_str(), VX_RL_NEW_RL) == 0) {
        snprintf(sig, sizeof sig, "%s.sig", neu);
        // The refused client and its signature are both removed.
        VxFileOpUtil::unlink(neu, nullptr, nullptr);
        VxFileOpUtil::unlink(sig, nullptr, nullptr);
      }
      // A client that the caller had loaded stays loaded; one loaded for this call is unloaded
      // below.
      s_load_from_api = fromApi;
    }
    // From here on a directory given to VxuLoaderInit counts again.
    s_usesavepath = false;
  }
  if (s_load_from_api) VxuLoaderFinal(0);
  return r;
}
