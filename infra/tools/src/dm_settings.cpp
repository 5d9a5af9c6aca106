/*
 * Keeps the process-wide settings in plain globals and writes the debug log. read_NBX_Config_File
 * fills the globals from the NBX configuration and stores several effective values back, so a
 * default or a clamped number shows up under its key. It takes no lock around the settings, and
 * main runs it before the threads are created. debugMsg formats a line into one shared buffer
 * under debugLock and sends it to stdout, the log file or both, as the two debug switches say.
 */
#include "dmlite/dm_settings.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dmlite/dm_os.h"
#include "dmlite/dm_util.h"
#include "fx/dm_crypt.h"
#include "fx/dm_guid.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"

int __bDebugMsg = 0;
int __bDebugLog = 0;
char __szDMDir[256] = "";
char __szDebugLogDir[256] = "";
char __szDebugLogFile[256] = "";
uint16_t __u2HXL_Inner_Port = 10198;
char __szHXL_Host[513] = "localhost";
int __bCGI_Query_Authen_Off = 0;
int __bSC_Attach_Authen_Off = 0;
char __szQuery_Attach_Authen_ID[33] = "";
char __szQuery_Attach_Authen_PWD[101] = "";
uint16_t __u2MaxSL = 5;
int __i4Max_SC_No = 256;
int __i4Fast_Queue_Thread_No = 1;
int __i4Fast_Queue_Size = 20;

namespace {

// Made before main and kept to process end, so that threads still logging
// while statics are torn down find it.
OS::CCriticalSection& debugLock() {
  static OS::CCriticalSection* cs = new OS::CCriticalSection;
  return *cs;
}
struct DebugLockInit {
  DebugLockInit() { debugLock(); }
} gDebugLockInit;

// Shared by the callers of debugMsg, so it may be touched only with debugLock held. A message
// longer than 65535 characters is cut by vsnprintf.
char gLine[64 * 1024];

// Decimal value as the configuration's readers take it: leading number, else 0.
int decimal(const char* v) { return std::atoi(v); }

// The capacity travels as an unsigned short, so cap must lie between 1 and 65535. Forcing the last
// byte to zero keeps a value that fills the buffer a terminated string.
bool getKey(const char* key, char* buf, size_t cap) {
  unsigned short len = static_cast<unsigned short>(cap);
  buf[0] = '\0';
  if (NBX_getCfgData(key, buf, &len) != 0) return false;
  buf[cap - 1] = '\0';
  return true;
}

void putInt(const char* key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%i", value);
  NBX_setCfgData(key, text);
}

// An absent key leaves the flag as it was. A present one forces it to 0 or 1: "1" and "1x" switch
// it on, while "2" and "yes" switch it off.
void readFlag(const char* key, int* flag) {
  char v[1024];
  if (getKey(key, v, sizeof v)) *flag = decimal(v) == 1 ? 1 : 0;
}

// Copies at most cap - 1 characters; longer values are cut.
void copyCut(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}
void setPath(char* dst, size_t cap, const std::string& text) {
  size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  text.copy(dst, n);
  dst[n] = '\0';
}

// 32 characters over A-Z, a-z, 0-9 from the strong random source.
bool makePassword(char* out, size_t cap) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const size_t n = 32;
  // Needs room for 32 characters and the terminator, so at least 33 bytes. After a false return
  // the output may be partly filled and unterminated, and must not be used.
  if (cap <= n) return false;
  size_t i = 0;
  // Bytes 248 to 255 are thrown away, so a batch of 64 can in principle give fewer than 32
  // characters; the loop then draws another. A byte of 63 gives index 63 % 62 = 1, the letter B.
  while (i < n) {
    unsigned char b[64];
    if (RAND_bytes(b, sizeof b) != 1) return false;
    for (size_t k = 0; k < sizeof b && i < n; ++k)
      if (b[k] < 248) out[i++] = alphabet[b[k] % 62];  // 248 = 4 * 62: no bias
    OPENSSL_cleanse(b, sizeof b);
  }
  out[n] = '\0';
  return true;
}

}  // namespace

void enableDebugMsg(int on) {
  // Taking the lock makes the switch wait until a line being written is complete. The store is
  // atomic because debugMsg first looks at the switch without the lock.
  OS::CCriticalSectionSentry s(debugLock());
  __atomic_store_n(&__bDebugMsg, on, __ATOMIC_RELAXED);
}

void enableDebugFile(int on) {
  OS::CCriticalSectionSentry s(debugLock());
  __atomic_store_n(&__bDebugLog, on, __ATOMIC_RELAXED);
}

// Folds the configured maximum into three steps: 0 and 1 give 1, 2 and 3 give 2, and higher
// values, such as the default 5, give 3.
int getSecurityLevel() {
  switch (__u2MaxSL) {
    case 0: case 1: return 1;
    case 2: case 3: return 2;
    default: return 3;
  }
}

void debugMsg(int level, const char* file, int line, const char* format, ...) {
  // With both switches off a call costs two atomic loads and no formatting. The switches are read
  // again under the lock, since they may change in between.
  if (!__atomic_load_n(&__bDebugMsg, __ATOMIC_RELAXED) && !__atomic_load_n(&__bDebugLog, __ATOMIC_RELAXED))
    return;
  pid_t pid = getpid();
  unsigned tid = static_cast<unsigned>(static_cast<unsigned long>(my_thread_id()) & 0xffffffffu);
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  static const char* letters[] = {"I", "W", "E"};
  static const char* words[] = {"Info", "Warn", "Erro"};
  // A level outside 0 to 2 is shown as an error: -1 and 7 both become index 2.
  int li = level < 0 || level > 2 ? 2 : level;
  const char* src = file ? file : "";
  if (const char* slash = std::strrchr(src, '/')) src = slash + 1;
  if (const char* bslash = std::strrchr(src, '\\')) src = bslash + 1;

  // The time was taken before this wait, so lines from several threads may stand slightly out of
  // time order in the log.
  OS::CCriticalSectionSentry s(debugLock());
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(gLine, sizeof gLine, format, ap);
  va_end(ap);
  if (__bDebugMsg) {
    std::printf("%02i:%02i:%02i-%4u [%s] %s\n", lt.tm_hour, lt.tm_min, lt.tm_sec, tid, letters[li], gLine);
    std::fflush(stdout);
  }
  if (__bDebugLog) {
    // Opening and closing for each line gets it out of the stdio buffer at once. If the open
    // fails, the line is missing from the file and nothing reports it.
    if (FILE* f = std::fopen(__szDebugLogFile, "a")) {
      std::fprintf(f, "%02i-%02i %02i:%02i:%02i,%5i:%5u,[%s],%s,(%s-%i)\n", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                   lt.tm_min, lt.tm_sec, static_cast<int>(pid), tid, words[li], gLine, src, line);
      std::fclose(f);
    }
  }
}

// False means that NBXInfo is missing or cannot be split. The debug switches read before that stay
// in force, while the later settings keep their present values.
bool read_NBX_Config_File() {
  char v[1024];
  readFlag("CFG_DM_DEBUG_MSG_ON", &__bDebugMsg);
  putInt("CFG_DM_DEBUG_MSG_ON", __bDebugMsg);
  readFlag("CFG_DM_DEBUG_LOG_ON", &__bDebugLog);
  putInt("CFG_DM_DEBUG_LOG_ON", __bDebugLog);

  if (!getKey("NBXInfo", v, sizeof v)) {
    DM_DEBUG(2, "Can't get NBX_Info data");
    return false;
  }
  char first[256], second[256];
  if (PL_decomposeNBXInfo(first, sizeof first, second, sizeof second, v) != 0) {
    DM_DEBUG(2, " Call PL_decomposeNBXInfo() failed");
    return false;
  }
  char sep[2] = {0, 0};
  dm_getPathChar(sep);
  setPath(__szDMDir, sizeof __szDMDir, std::string(first) + sep);

  if (!getKey("DebugLogPath", v, sizeof v)) {
    DM_DEBUG(1, "Can't get DebugLogPath data");
    setPath(__szDebugLogDir, sizeof __szDebugLogDir, std::string(__szDMDir) + "dm_log" + sep);
  } else {
    // One trailing separator is dropped before sep is added, so "/var/log/" and "/var/log" lead to
    // the same directory.
    size_t n = std::strlen(v);
    if (n > 0 && (v[n - 1] == '\\' || v[n - 1] == '/')) v[n - 1] = '\0';
    setPath(__szDebugLogDir, sizeof __szDebugLogDir, std::string(v) + sep);
  }
  // The result is ignored because mkdir also fails when the directory is already there, which is
  // the normal case after the first run.
  dm_mkDir(__szDebugLogDir);
  setPath(__szDebugLogFile, sizeof __szDebugLogFile, std::string(__szDebugLogDir) + "dm_main.log");

  if (getKey("InnerPort", v, sizeof v)) __u2HXL_Inner_Port = static_cast<uint16_t>(decimal(v));

  // Stricter than readFlag: just the exact text "1" sets this flag, "01" does not, and no value
  // sets it back to 0.
  if (getKey("CFG_DM_CGI_QUERY_AUTHEN_OFF", v, sizeof v) && !std::strcmp(v, "1")) __bCGI_Query_Authen_Off = 1;
  putInt("CFG_DM_CGI_QUERY_AUTHEN_OFF", __bCGI_Query_Authen_Off);
  if (getKey("CFG_DM_SC_ATTACH_AUTHEN_OFF", v, sizeof v) && !std::strcmp(v, "1")) __bSC_Attach_Authen_Off = 1;
  putInt("CFG_DM_SC_ATTACH_AUTHEN_OFF", __bSC_Attach_Authen_Off);

  // An ID longer than 32 characters is cut. A key that is present but empty gets a generated ID
  // such as LOCAL_USER_1700000000, which is stored so that later starts use the same one.
  if (getKey("CFG_DM_LOCAL_AUTHEN_ID", v, sizeof v)) {
    copyCut(__szQuery_Attach_Authen_ID, sizeof __szQuery_Attach_Authen_ID, v);
    if (!__szQuery_Attach_Authen_ID[0]) {
      std::snprintf(__szQuery_Attach_Authen_ID, sizeof __szQuery_Attach_Authen_ID, "LOCAL_USER_%lld",
                    static_cast<long long>(time(nullptr)));
      NBX_setCfgData("CFG_DM_LOCAL_AUTHEN_ID", __szQuery_Attach_Authen_ID);
    }
  }

  // The string encryption's key file; without the key the built default.
  if (getKey("CryptKeyFile", v, sizeof v) && v[0]) dm_loadCryptKey(v);
  if (getKey("CFG_DM_LOCAL_AUTHEN_PWD", v, sizeof v)) {
    copyCut(__szQuery_Attach_Authen_PWD, sizeof __szQuery_Attach_Authen_PWD, v);
    // A value that cannot be deciphered counts as empty, so the block below replaces it with a new
    // password. The key file has to be loaded before this point.
    if (dm_decryptString(__szQuery_Attach_Authen_PWD) != 0) __szQuery_Attach_Authen_PWD[0] = '\0';
    if (!__szQuery_Attach_Authen_PWD[0]) {
      // Only the enciphered form is ever stored; the plain one stays in memory.
      char plain[40];
      if (makePassword(plain, sizeof plain) &&
          dm_encryptString(plain, __szQuery_Attach_Authen_PWD, sizeof __szQuery_Attach_Authen_PWD) > 0) {
        NBX_setCfgData("CFG_DM_LOCAL_AUTHEN_PWD", __szQuery_Attach_Authen_PWD);
        // The buffer held the enciphered text for the store. It is deciphered in place because
        // Check_Local_Authen compares plain text.
        if (dm_decryptString(__szQuery_Attach_Authen_PWD) != 0) __szQuery_Attach_Authen_PWD[0] = '\0';
      } else {
        __szQuery_Attach_Authen_PWD[0] = '\0';
        DM_DEBUG(2, "Can't make a new local password");
      }
      OPENSSL_cleanse(plain, sizeof plain);
    }
  }
  OPENSSL_cleanse(v, sizeof v);

  if (getKey("MaxSecurity", v, sizeof v)) __u2MaxSL = static_cast<uint16_t>(decimal(v));

  if (getKey("CFG_DM_MAX_SC_NO", v, sizeof v) && decimal(v) >= 1) __i4Max_SC_No = decimal(v);
  putInt("CFG_DM_MAX_SC_NO", __i4Max_SC_No);
  // The limit of 200 equals the length of the __pResponseRequest_T array in dmlited.cpp, which is
  // indexed by this number. Raise both together.
  if (getKey("CFG_DM_FAST_QUEUE_THREAD_NO", v, sizeof v) && decimal(v) >= 1)
    __i4Fast_Queue_Thread_No = decimal(v) > 200 ? 200 : decimal(v);
  putInt("CFG_DM_FAST_QUEUE_THREAD_NO", __i4Fast_Queue_Thread_No);
  // A configured size is held between 100 and 10000: 50 becomes 100 and 20000 becomes 10000. Zero,
  // negative or non-numeric text leaves the present size alone.
  if (getKey("CFG_DM_FAST_QUEUE_SIZE", v, sizeof v) && decimal(v) >= 1) {
    int q = decimal(v);
    __i4Fast_Queue_Size = q < 100 ? 100 : (q > 10000 ? 10000 : q);
  }
  putInt("CFG_DM_FAST_QUEUE_SIZE", __i4Fast_Queue_Size);
  return true;
}
