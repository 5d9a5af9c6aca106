// End-to-end layer and routing rates, each beside its peer or target:
//   encryptMsg + decryptMsg of 4 KB at level 0 >= 30,000/s (beside the MD5
//   rate of `openssl speed -evp md5` over 4 KB blocks); at level 4 with
//   1024-bit keys >= 80% of one public plus one private RSA operation as
//   `openssl speed rsa1024` measures them; a next hop from a warm name cache
//   >= 1,000,000/s.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_routing.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  pclose(p);
  return out;
}

AsymKeyEntry *entry(EVP_PKEY *key, uint32_t kind, const char *host) {
  auto *e = static_cast<AsymKeyEntry *>(vx_mp_malloc(sizeof(AsymKeyEntry)));
  std::memset(e, 0, sizeof *e);
  e->key = reinterpret_cast<EVP_PKEY_handle *>(key);
  e->kind = kind;
  e->guid = static_cast<unsigned char *>(vx_mp_malloc(16));
  std::memcpy(e->guid, self_guid, 16);
  e->guid_len = 16;
  e->host_id = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(std::strlen(host) + 1)));
  std::strcpy(e->host_id, host);
  e->next = e->prev = e;
  return e;
}

// Rate of seal + open of one message at a level.
double roundTrips(uint16_t level, int n) {
  std::string msg(4096, 'm');
  MsgbufDesc *in = nullptr;
  NBX_allocMsgbuf(&in, 4096);
  NBX_putBufStringL(msg.data(), 4096, in);
  NBX_resetMsgbufDesc(in);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    MsgbufDesc *env = nullptr, *out = nullptr;
    if (encryptMsg("peer:1", level, in, &env) != 0 || decryptMsg(env, level, &out) != 0) {
      std::printf("round trip failed at level %d\n", level);
      std::exit(1);
    }
    NBX_freeMsgbuf(env);
    NBX_freeMsgbuf(out);
  }
  const double rate = n / secondsSince(t0);
  NBX_freeMsgbuf(in);
  return rate;
}

int resolver(const char *, uint32_t *out, int, int *count) {
  out[0] = htonl(0x0A000001);
  *count = 1;
  return 0;
}

}  // namespace

// With an argument (level0, level4 or hop) only that part runs, for profiling.
int main(int argc, char **argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  std::memset(self_guid, 0x5A, 16);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) != 1 ||
      EVP_PKEY_keygen(ctx, &key) != 1)
    return 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_up_ref(key);
  AsymKeyEntry *pub = entry(key, HXL_E2E_KEY_PUBLIC | HXL_E2E_KEY_PRIMARY, "peer:1");
  AsymKeyEntry *pri = entry(key, HXL_E2E_KEY_PRIVATE | HXL_E2E_KEY_PRIMARY, "me:1");
  switchAsymKeyList(&pub, 0);
  switchAsymKeyList(&pri, 1);

  // level 0 beside the MD5 rate over 4 KB blocks
  if (only.empty() || only == "level0") {
  const double l0 = roundTrips(0, 60000);
  const std::string md5 = run("openssl speed -seconds 1 -bytes 4096 -evp md5 2>/dev/null | grep '^md5'");
  double md5kb = 0;  // thousands of bytes per second
  {
    // the last column ends in 'k'
    const size_t k = md5.rfind('k');
    const size_t sp = md5.rfind(' ', k);
    if (k != std::string::npos && sp != std::string::npos) md5kb = std::atof(md5.c_str() + sp + 1);
  }
  const double md5ops = md5kb * 1000 / 4096;
  std::printf("level 0, 4 KB seal+open: ours %.0f/s, target 30000/s, ratio %.2f (peer openssl md5 over 4 KB: %.0f/s)\n",
              l0, l0 / 30000, md5ops);
  }

  // level 4 beside one public and one private RSA operation
  if (only.empty() || only == "level4") {
  const double l4 = roundTrips(4, 3000);
  const std::string rsa = run("openssl speed -seconds 1 rsa1024 2>/dev/null | grep '^rsa 1024'");
  // "rsa 1024 bits 0.000051s 0.000003s  19607.8 333333.3": sign/s, verify/s last
  double sign = 0, verify = 0;
  {
    const size_t last = rsa.find_last_not_of(" \n");
    const size_t s2 = rsa.rfind(' ', last);
    const size_t s1 = rsa.find_last_not_of(' ', s2);
    const size_t s0 = rsa.rfind(' ', s1);
    if (s2 != std::string::npos && s0 != std::string::npos) {
      verify = std::atof(rsa.c_str() + s2 + 1);
      sign = std::atof(rsa.c_str() + s0 + 1);
    }
  }
  const double pair = sign > 0 && verify > 0 ? 1.0 / (1.0 / sign + 1.0 / verify) : 0;
  std::printf("level 4, 4 KB seal+open, 1024-bit keys: ours %.0f/s, peer openssl rsa1024 public+private %.0f/s, "
              "ratio %.2f (target 0.80)\n",
              l4, pair, pair > 0 ? l4 / pair : 0);
  }
  if (!only.empty() && only != "hop") return 0;

  // a next hop whose name is in the cache
  hxl_route_resolve = resolver;
  self_hostID = const_cast<char *>("me:1");
  HXL_initRouting();
  const int n = 2000000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    int local = 0;
    char *hop = nullptr;
    getNextHop("me:1", "gateway:5001>behind:1", nullptr, nullptr, &local, &hop);
    vx_mp_free(hop);
  }
  const double hops = n / secondsSince(t0);
  std::printf("next hop, warm cache: ours %.2f M/s, target 1.00 M/s, ratio %.2f\n", hops / 1e6, hops / 1e6);
  clearErrStack();
  return 0;
}
