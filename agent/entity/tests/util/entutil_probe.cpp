// Drives the entity services from a test script. Steps, in order:
//   cfg PATH | log PATH | mkkey PATH | key PATH | seal TEXT (prints the sealed text) |
//   guid | register URL ID PASSWORD MENU TYPE VERSION LANGUAGE SERIAL SETUP |
//   unregister | status GUID STATUS | logonacct GUID | maxsec N | sendlog KIND CODE FILE |
//   logstorm THREADS QUERIES CODE FILE | sl_dmhost HOST | sl_query | sl_status COMPUTER |
//   sl_filter | sl_generic CODE FILE |
//   initial (prints the login) | connect PORT | attach NAME | dmhost HOST |
//   query | copy | sleep S | hammer THREADS COUNT
// Each step prints "STEP rc=N" and what it shows.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "entconf.h"
#include "entlogger.h"
#include "entlogdoc.h"
#include "entsendlog.h"
#include "entutil.h"
#include "fx/dm_crypt.h"
#include "hxlclient/hxl_client.h"
#include "nbx/vx_mem.h"

static std::string readAll(const char *path) {
  std::string out;
  if (FILE *f = fopen(path, "rb")) {
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    fclose(f);
  }
  return out;
}

static int sendKind(const char *kind, int code, const char *doc) {
  if (!strcmp(kind, "status")) return EN_sendStatusLogEX(code, doc);
  if (!strcmp(kind, "event")) return EN_sendEventLogEX(code, doc);
  if (!strcmp(kind, "tracking")) return EN_sendEventTrackingLogEX(code, doc);
  if (!strcmp(kind, "virus")) return EN_sendVirusLogEX(code, doc);
  if (!strcmp(kind, "security")) return EN_sendSecurityLogEX(code, doc);
  return EN_sendWebSecurityLogEX(code, doc);
}

static int attach(const char *name) {
  _token_in *dm = nullptr;
  int rc = MR_getDMToken(g_DM_host, &dm);
  if (rc != 0) return rc;
  MsgbufDesc *req = nullptr, *reply = nullptr;
  NBX_allocMsgbuf(&req, 256);
  NBX_putBufString(name, req);
  NBX_putBufInt2(1, req);
  NBX_putBufString("probe", req);
  rc = HXL_SDK_exchange(dm, 228, req, 10, 229, 1, &reply);
  NBX_freeMsgbuf(req);
  MR_freeToken(dm);
  if (rc == 0 && reply != nullptr) {
    int32_t result = 0;
    NBX_getBufInt4(&result, reply);
    rc = result;
  }
  if (reply) NBX_freeMsgbuf(reply);
  return rc;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *s = argv[i];
    const char *a = i + 1 < argc ? argv[i + 1] : "";
    if (!strcmp(s, "cfg")) {
      printf("cfg rc=%d\n", EN_openConfigFile(a));
      ++i;
    } else if (!strcmp(s, "log")) {
      EN_Logger_setLogPath(a);
      EN_Logger_setLogLevel(EN_LOG_DEBUG);
      ++i;
    } else if (!strcmp(s, "key")) {
      printf("key rc=%d\n", dm_loadCryptKey(a));
      ++i;
    } else if (!strcmp(s, "mkkey")) {
      printf("mkkey rc=%d\n", dm_createCryptKeyFile(a));
      ++i;
    } else if (!strcmp(s, "guid")) {
      char g[37];
      int len = sizeof g;
      int r = EN_createGUID(g, &len);
      printf("guid rc=%d text=%s\n", r, r == 0 ? g : "");
    } else if (!strcmp(s, "register")) {
      // URL ID PASSWORD MENU TYPE VERSION LANGUAGE SERIAL SETUP
      if (i + 9 >= argc) return 2;
      char **v = argv + i + 1;
      int r = EN_registerEntity(v[0], v[1], v[2], v[3], atoi(v[4]), v[5], static_cast<int>(strtol(v[6], nullptr, 0)),
                                v[7], v[8]);
      printf("register rc=%d\n", r);
      i += 9;
    } else if (!strcmp(s, "regacct")) {
      // PARENT GUID: an account entity with a generic document
      __plgl_handle *h = EN_CreateHandlerWithGuid(2, argv[i + 2]);
      EN_AddLogType(h, L"SC_ENTITY_REG_VXS_REQUEST");
      char *cert = nullptr;
      int r = EN_registerAccountEntity(a, argv[i + 2], &cert, "acct-1", nullptr, h);
      printf("regacct rc=%d cert=%s\n", r, cert ? "yes" : "no");
      EN_NBX_Free(cert);
      printf("unregacct rc=%d\n", EN_unregisterAccountEntity(argv[i + 2], nullptr));
      EN_FreeHandler(h);
      i += 2;
    } else if (!strcmp(s, "unregister")) {
      printf("unregister rc=%d\n", EN_unregisterEntity());
    } else if (!strcmp(s, "status")) {
      printf("status rc=%d\n", EN_EntityStatusUpdate(a, i + 2 < argc ? atoi(argv[i + 2]) : 0));
      i += 2;
    } else if (!strcmp(s, "logonacct")) {
      printf("logonacct rc=%d\n", EN_logonAccountEntity(a));
      ++i;
    } else if (!strcmp(s, "maxsec")) {
      EN_utility_setMaxSecurity(atoi(a));
      ++i;
    } else if (!strcmp(s, "sendlog")) {
      // KIND CODE FILE
      if (i + 3 >= argc) return 2;
      std::string doc = readAll(argv[i + 3]);
      printf("sendlog rc=%d\n", sendKind(argv[i + 1], atoi(argv[i + 2]), doc.c_str()));
      i += 3;
    } else if (!strcmp(s, "request")) {
      // TYPE: one request with the token refresh to the server token
      _token_in *t = nullptr;
      if (EN_utility_copyServerToken(&t) != 0 && (EN_utility_queryKORVA() != 0 || EN_utility_copyServerToken(&t) != 0)) {
        printf("request rc=notoken\n");
      } else {
        MsgbufDesc *req = nullptr, *reply = nullptr;
        NBX_allocMsgbuf(&req, 64);
        NBX_putBufUint4(0, req);
        NBXMsgOption opt{static_cast<uint16_t>(atoi(a)), 1, 1, 3};
        uint16_t fields[4] = {0, 0, 0, 0};
        int r = EN_request(&t, &opt, req, 10, &reply, fields);
        printf("request rc=%d type=%u\n", r, fields[0]);
        if (reply) NBX_freeMsgbuf(reply);
        NBX_freeMsgbuf(req);
        MR_freeToken(t);
      }
      ++i;
    } else if (!strcmp(s, "sl_dmhost")) {
      EN_SENDLOG_setDMhost(a);
      ++i;
    } else if (!strcmp(s, "sl_query")) {
      printf("sl_query rc=%d\n", EN_SENDLOG_queryKORVA());
    } else if (!strcmp(s, "sl_status")) {
      // COMPUTER: three engines, the second without a version
      EN_EngineEntry e[3] = {{0x1, "9.1"}, {0x2, nullptr}, {0x4, "9.3"}};
      printf("sl_status rc=%d\n", EN_sendStatusLog(2, a, "3.0", 1, 0x656e0000, "2026-01-01 10:00:00", 0, 0, 1, "1.400.00",
                                                    5, 1, "2025-01-01", "SN-1", "2025-01-01 09:00:00", 3, e));
      ++i;
    } else if (!strcmp(s, "sl_filter")) {
      printf("sl_filter rc=%d\n", EN_sendFilterLog(2, "host-a", "3.0", 1, 0x656e0000, 1, 2, "2026-01-01 10:00:00", 0, 0,
                                                    "BadWords", "body contains x", 0, 1, 0, "a.txt", "/tmp", "",
                                                    "src", "dst"));
    } else if (!strcmp(s, "sl_mail")) {
      printf("sl_mail rc=%d\n", EN_sendMailVirusLog(2, "host-a", "3.0", 1, 0x656e0000, 1, 2, "2026-01-01 10:00:00", 0, 0,
                                                     "", 0, 1, 2, "EICAR", 0, 1, 0, 0, 0, "a.com", "/tmp", "", "s",
                                                     "d", 0x1, "9.1", "1.400.00", "SMTP", "Hello", "10:00", "SG",
                                                     "mail.nsf", "Inbox", "MID-7"));
    } else if (!strcmp(s, "sl_generic")) {
      // CODE FILE: a ready status document
      std::string doc = readAll(argv[i + 2]);
      static char reply[40960];
      printf("sl_generic rc=%d\n", EN_sendGenericLog(atoi(a), 1701, 1702, 3, 3, doc.c_str(), reply));
      i += 2;
    } else if (!strcmp(s, "logstorm")) {
      // THREADS QUERIES CODE FILE: status logs sent by every thread while the
      // token is queried again QUERIES times.
      if (i + 4 >= argc) return 2;
      int threads = atoi(argv[i + 1]), count = atoi(argv[i + 2]), code = atoi(argv[i + 3]);
      std::string doc = readAll(argv[i + 4]);
      i += 4;
      std::atomic<bool> done{false};
      std::atomic<long> sent{0}, failed{0};
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
          while (!done) {
            if (EN_sendStatusLogEX(code, doc.c_str()) == 0) ++sent;
            else ++failed;
          }
        });
      int qfailed = 0;
      for (int n = 0; n < count; ++n)
        if (EN_utility_queryKORVA() != 0) ++qfailed;
      done = true;
      for (auto &t : ts) t.join();
      printf("logstorm rc=%d sent=%ld failed=%ld\n", qfailed, sent.load(), failed.load());
    } else if (!strcmp(s, "seal")) {
      char out[2048];
      int n = dm_encryptString(a, out, sizeof out);
      printf("seal rc=%d text=%s\n", n, n > 0 ? out : "");
      ++i;
    } else if (!strcmp(s, "initial")) {
      int r = EN_Internal_Initial();
      printf("initial rc=%d login=[%s]\n", r, g_DM_login);
    } else if (!strcmp(s, "connect")) {
      printf("connect rc=%d\n", MR_connect("127.0.0.1", static_cast<uint16_t>(atoi(a))));
      ++i;
    } else if (!strcmp(s, "sleep")) {
      sleep(static_cast<unsigned>(atoi(a)));
      ++i;
    } else if (!strcmp(s, "dmhost")) {
      EN_utility_setDMhost(a);
      ++i;
    } else if (!strcmp(s, "attach")) {
      printf("attach rc=%d\n", attach(a));
      ++i;
    } else if (!strcmp(s, "query")) {
      int r = EN_utility_queryKORVA();
      printf("query rc=%d host=%s\n", r, g_DM_host);
    } else if (!strcmp(s, "copy")) {
      _token_in *t = nullptr;
      int r = EN_utility_copyServerToken(&t);
      char *text = nullptr;
      if (t) MR_Token2Str(t, &text);
      printf("copy rc=%d token=%s\n", r, text ? text : "-");
      if (text) vx_mp_free(text);
      if (t) MR_freeToken(t);
    } else if (!strcmp(s, "hammer")) {
      // Copies of the cached token taken and used while another thread
      // re-queries it.
      int threads = atoi(a), count = i + 2 < argc ? atoi(argv[i + 2]) : 0;
      i += 2;
      std::atomic<bool> done{false};
      std::atomic<long> used{0}, bad{0};
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
          while (!done) {
            _token_in *tk = nullptr;
            if (EN_utility_copyServerToken(&tk) == 0) {
              char *text = nullptr;
              if (MR_Token2Str(tk, &text) == 0 && text && *text) ++used;
              else ++bad;
              if (text) vx_mp_free(text);
              MR_freeToken(tk);
            }
          }
        });
      int failed = 0;
      for (int n = 0; n < count; ++n)
        if (EN_utility_queryKORVA() != 0) ++failed;
      done = true;
      for (auto &t : ts) t.join();
      printf("hammer rc=%d used=%ld bad=%ld\n", failed, used.load(), bad.load());
    } else {
      fprintf(stderr, "unknown step %s\n", s);
      return 2;
    }
    fflush(stdout);
  }
  int32_t res = 0;
  MR_disconnect(&res);
  EN_closeConfigFile();
  return 0;
}
