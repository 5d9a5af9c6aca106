// The end-to-end layer: envelopes checked against the openssl command line
// and an independent checksum, refusals, key rings, the receive threads and
// a loop-back of the transport. Keys are made by the openssl command line.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_routing.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"
#include "relay_test_util.h"

using namespace relaytest;

// Dispatch double: records what the layer delivers.
namespace {
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::tuple<std::string, uint16_t, int>> g_delivered;
}  // namespace

extern "C" int HXL_dispatch(MsgbufDesc *msg, uint16_t security, int local) {
  std::string bytes(reinterpret_cast<char *>(msg->cursor), static_cast<size_t>(msg->end - msg->cursor));
  std::lock_guard<std::mutex> lk(g_mu);
  g_delivered.emplace_back(bytes, security, local);
  g_cv.notify_all();
  return 0;
}

namespace {

// encryptDigest of 00..0f with IV 5e000001a1b2c3d4 under the default keys.
#define PINNED_DIGEST "e6841527054da70420327c6384716173"
const char *kOwn = "127.0.0.1:45001";
const char *kPeer = "10.1.1.1:7";
const char *kPeerGuid = "11111111-2222-3333-4444-555555555555";

std::string sh(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = st;
  return out;
}

bool waitDelivered(size_t n, int ms = 5000) {
  std::unique_lock<std::mutex> lk(g_mu);
  return g_cv.wait_for(lk, std::chrono::milliseconds(ms), [n] { return g_delivered.size() >= n; });
}

// A private key and its public key in PEM files.
void makeKey(const CfgDir &d, const std::string &name, int bits, const std::string &pass = "") {
  const std::string enc = pass.empty() ? "" : " -aes-128-cbc -pass pass:" + pass;
  sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + enc + " -out " +
     shq(d / (name + ".pem")) + " 2>/dev/null");
  sh("openssl pkey -in " + shq(d / (name + ".pem")) + (pass.empty() ? "" : " -passin pass:" + pass) + " -pubout -out " +
     shq(d / (name + ".pub")) + " 2>/dev/null");
}

std::string pubRecords(const std::vector<std::tuple<std::string, std::string, std::string>> &recs) {
  char list[4096] = {0};
  for (const auto &r : recs)
    MR_addE2EPublicKey(std::get<0>(r).c_str(), std::get<1>(r).c_str(), std::get<2>(r).c_str(), list, sizeof list);
  return list;
}

std::string priValue(const std::string &file, const std::string &pass) {
  char out[2048] = {0};
  MR_composeE2EPrivateKey(file.c_str(), pass.c_str(), out, sizeof out);
  return out;
}

// The daemon's configuration with this daemon's key "own" and the peer's
// key "peer" (public key as the peer's, both private keys as ours, so one
// process can be either end).
struct Layer {
  CfgDir d;
  std::string extra;
  explicit Layer(const std::string &more = "", bool start = true, uint16_t threads = 0) : extra(more) {
    makeKey(d, "own", 1024);
    makeKey(d, "peer", 1024);
    d.set(baseCfg("DebugLogPath=" + d.path + "\n" + extra));
    if (!start) return;
    setE2EThreadCount(threads);
    EXPECT_EQ(HXL_initE2E(), 0);
  }
  // Keys into the store and the rings, through the configuration reader.
  void loadKeys(bool peerPublic = true, bool ownPublic = true) {
    std::vector<std::tuple<std::string, std::string, std::string>> recs;
    if (peerPublic) recs.emplace_back(kPeer, kPeerGuid, d / "peer.pub");
    if (ownPublic) recs.emplace_back(kOwn, "00112233-4455-6677-8899-AABBCCDDEEFF", d / "own.pub");
    d.set(baseCfg(extra + "DebugLogPath=" + d.path + "\nE2EPublicKey=" + pubRecords(recs) +
                  "\nE2EPrivateKey=" + priValue(d / "own.pem", "x") +
                  "\nE2ESlavePrivateKey=" + priValue(d / "peer.pem", "x") + "\n"));
    ASSERT_EQ(HXL_initGlobal(), 0);
  }
};

MsgbufDesc *bufferOf(const std::string &s) {
  MsgbufDesc *d = nullptr;
  NBX_allocMsgbuf(&d, static_cast<uint32_t>(s.size()));
  NBX_putBufStringL(s.data(), static_cast<uint32_t>(s.size()), d);
  NBX_resetMsgbufDesc(d);
  return d;
}

std::string seal(const std::string &msg, uint16_t level, const char *dest = kPeer, int *rc = nullptr) {
  MsgbufDesc *in = bufferOf(msg), *env = nullptr;
  const int r = encryptMsg(dest, level, in, &env);
  NBX_freeMsgbuf(in);
  if (rc) *rc = r;
  if (r != 0) return "";
  std::string out(reinterpret_cast<char *>(env->cursor), static_cast<size_t>(env->end - env->cursor));
  NBX_freeMsgbuf(env);
  return out;
}

int open(const std::string &env, uint16_t level, std::string *out) {
  MsgbufDesc *in = bufferOf(env), *msg = nullptr;
  const int r = decryptMsg(in, level, &msg);
  NBX_freeMsgbuf(in);
  if (r == 0) {
    out->assign(reinterpret_cast<char *>(msg->cursor), static_cast<size_t>(msg->end - msg->cursor));
    NBX_freeMsgbuf(msg);
  }
  clearErrStack();
  return r;
}

uint16_t be16(const std::string &s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
}

TEST(E2EEnvelope, LayoutAtEveryKindOfSeal) {
  Layer l;
  makeKey(l.d, "odd", 1032);
  l.loadKeys();
  const std::string msg = "0123456789";
  std::string got;

  const std::string e0 = seal(msg, 0);
  ASSERT_EQ(e0.size(), 64u);
  EXPECT_EQ(be16(e0, 0), 54);
  EXPECT_EQ(be16(e0, 2), 1);
  EXPECT_EQ(e0.substr(4, 4), std::string("\0\0\0\x0a", 4));
  EXPECT_EQ(be16(e0, 24), 4);
  EXPECT_EQ(be16(e0, 26), 24);
  EXPECT_EQ(e0.substr(54), msg);
  ASSERT_EQ(open(e0, 0, &got), 0);
  EXPECT_EQ(got, msg);

  const std::string e4 = seal(msg, 4);
  EXPECT_EQ(be16(e4, 0), 158);
  EXPECT_EQ(be16(e4, 24), 1);
  EXPECT_EQ(be16(e4, 26), 128);
  EXPECT_EQ(e4.size(), 158u + 16);
  ASSERT_EQ(open(e4, 4, &got), 0);
  EXPECT_EQ(got, msg);

  // no public key for the destination: our own private key seals
  const std::string e2 = seal(msg, 3, "9.9.9.9:1");
  EXPECT_EQ(be16(e2, 24), 2);
  ASSERT_EQ(open(e2, 3, &got), 0);
  EXPECT_EQ(got, msg);

  // a modulus of odd byte length: one pad byte, bit 8
  AsymKeyEntry *ring = nullptr;
  const unsigned char g[16] = {1};
  ASSERT_EQ(addAsymKey(&ring, 0, (l.d / "odd.pub").c_str(), nullptr, "odd:1", g, 16, 1), 0);
  switchAsymKeyList(&ring, 0);
  const std::string eo = seal(msg, 5, "odd:1");
  EXPECT_EQ(be16(eo, 26), 129);
  EXPECT_EQ(be16(eo, 24), 1 | 8);
  EXPECT_EQ(be16(eo, 0), 160);
  EXPECT_EQ(eo[28 + 129], 0);
  switchAsymKeyList(&ring, 0);  // back; "odd" has no private key here
  freeAsymKeyList(&ring);

  // short and long messages at both kinds
  for (uint16_t lvl : {0, 5})
    for (size_t n : {1u, 7u, 8u, 4096u, 70001u}) {
      const std::string m(n, static_cast<char>('a' + n % 26));
      const std::string e = seal(m, lvl);
      ASSERT_FALSE(e.empty()) << n;
      ASSERT_EQ(open(e, lvl, &got), 0) << lvl << " " << n;
      EXPECT_EQ(got, m);
    }
}

TEST(E2EEnvelope, OpenedByTheCommandLineAndAnIndependentChecksum) {
  Layer l;
  l.loadKeys();
  const std::string msg = "a message for the peer, 42 bytes long.....";
  const std::string e1 = seal(msg, 4);  // flags 1: the peer's public key
  const std::string e2 = seal(msg, 4, "9.9.9.9:1");  // flags 2: our private key
  ASSERT_EQ(be16(e1, 24), 1);
  ASSERT_EQ(be16(e2, 24), 2);
  writeFile(l.d / "e1", e1);
  writeFile(l.d / "e2", e2);
  writeFile(l.d / "seal1", e1.substr(28, 128));
  writeFile(l.d / "seal2", e2.substr(28, 128));
  writeFile(l.d / "body1", e1.substr(158));
  int st = 0;
  const std::string b1 = sh("openssl pkeyutl -decrypt -inkey " + shq(l.d / "peer.pem") +
                                " -pkeyopt rsa_padding_mode:pkcs1 -in " + shq(l.d / "seal1") + " 2>&1",
                            &st);
  ASSERT_EQ(st, 0) << b1;
  ASSERT_EQ(b1.size(), 48u);
  EXPECT_EQ(b1.substr(8, 16), e1.substr(8, 16));  // the sender's GUID
  const std::string b2 = sh("openssl pkeyutl -verifyrecover -pubin -inkey " + shq(l.d / "own.pub") +
                                " -pkeyopt rsa_padding_mode:pkcs1 -in " + shq(l.d / "seal2") + " 2>&1",
                            &st);
  ASSERT_EQ(st, 0) << b2;
  ASSERT_EQ(b2.size(), 48u);
  EXPECT_EQ(b2.substr(8, 16), e2.substr(8, 16));

  // the body with the key from the seal and the fixed IV
  auto hex = [](const std::string &s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  const std::string plain = sh("openssl enc -d -des-cbc -nopad -provider legacy -provider default -K " +
                                   hex(b1.substr(0, 8)) + " -iv 5a3c9e17b2d4f806 -in " + shq(l.d / "body1") + " 2>&1",
                               &st);
  ASSERT_EQ(st, 0) << plain;
  EXPECT_EQ(plain, msg + std::string(6, '\0'));
  // md5sum of the body against the digest our CBCM recovers from the seal
  const std::string md5 = sh("md5sum " + shq(l.d / "body1"));
  unsigned char digest[16];
  ASSERT_EQ(decryptDigest(reinterpret_cast<const unsigned char *>(b1.data() + 24), 16,
                          reinterpret_cast<const unsigned char *>(b1.data() + 40), digest, 16),
            0);
  EXPECT_EQ(md5.substr(0, 32), hex(std::string(reinterpret_cast<char *>(digest), 16)));

  // RFC 1071 written again in Python over the header of both envelopes
  writeFile(l.d / "ck.py", R"PY(
import sys
for f in sys.argv[1:]:
    b = open(f, "rb").read()
    h = int.from_bytes(b[0:2], "big")
    s = 0
    for i in range(0, h - 2, 2):
        s += (b[i] << 8) | b[i + 1]
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    print("ok" if (~s & 0xFFFF) == int.from_bytes(b[h - 2:h], "big") else "bad")
)PY");
  EXPECT_EQ(sh("python3 " + shq(l.d / "ck.py") + " " + shq(l.d / "e1") + " " + shq(l.d / "e2") + " 2>&1"), "ok\nok\n");
}

TEST(E2EEnvelope, Refusals) {
  Layer l;
  l.loadKeys();
  ASSERT_EQ(HXL_openWarningLog("HXL_warning.log"), 0);
  const std::string msg(100, 'm');
  std::string got;
  struct Case {
    uint16_t level;
    size_t at;  // byte to flip; 0 = none
    int want;
  } cases[] = {
      {0, 10, NBX_ERR_E2E_HDR_CKSUM},  {0, 30, NBX_ERR_E2E_HDR_CKSUM}, {0, 60, NBX_ERR_E2E_MSG_DIGEST},
      {2, 60, NBX_ERR_E2E_MSG_DIGEST}, {4, 10, NBX_ERR_E2E_HDR_CKSUM}, {4, 100, NBX_ERR_E2E_HDR_CKSUM},
      {4, 200, NBX_ERR_E2E_NO_ASYM_KEY}, {5, 170, NBX_ERR_E2E_NO_ASYM_KEY},
  };
  for (const Case &c : cases) {
    std::string e = seal(msg, c.level);
    e[c.at] ^= 0x10;
    EXPECT_EQ(open(e, c.level, &got), c.want) << c.level << " " << c.at;
  }
  // lengths that do not fit
  std::string e = seal(msg, 4);
  EXPECT_EQ(open(e.substr(0, e.size() - 8), 4, &got), NBX_ERR_E2E_HDR_MISMATCH);
  EXPECT_EQ(open(e.substr(0, 20), 4, &got), NBX_ERR_BUF_LIMIT_VIOLATION);
  // an unauthenticated envelope at level 5
  e = seal(msg, 0);
  EXPECT_EQ(open(e, 5, &got), NBX_ERROR);
  EXPECT_NE(readFile(l.d / "HXL_warning.log").find("E2E receive: security level mismatch"), std::string::npos);
  // no key at all: nothing to seal with
  AsymKeyEntry *none = nullptr, *pub = nullptr, *pri = nullptr;
  switchAsymKeyList(&none, 0);
  pub = none;
  none = nullptr;
  switchAsymKeyList(&none, 1);
  pri = none;
  int rc = 0;
  EXPECT_EQ(seal(msg, 4, kPeer, &rc), "");
  EXPECT_EQ(rc, NBX_ERR_E2E_NO_ASYM_KEY);
  EXPECT_NE(seal(msg, 2, kPeer, &rc), "");  // levels 0-2 need no key
  clearErrStack();
  freeAsymKeyList(&pub);
  freeAsymKeyList(&pri);
}

TEST(E2EEnvelope, MinimumSecurityAuthenticatesAndRefusesPlainOnes) {
  Layer l("MinSecurity=3\n");
  l.loadKeys();
  ASSERT_EQ(hxl_min_security, 3);
  const std::string e = seal("low", 1);
  EXPECT_EQ(be16(e, 24), 1);
  std::string got;
  EXPECT_EQ(open(e, 1, &got), 0);
  EXPECT_EQ(got, "low");
  hxl_min_security = 0;
  const std::string plain = seal("plain", 1);
  hxl_min_security = 3;
  EXPECT_EQ(open(plain, 1, &got), NBX_ERROR);
}

TEST(E2EKeys, RingsFromTheConfiguration) {
  Layer l;
  makeKey(l.d, "a", 1024);
  makeKey(l.d, "b", 1024);
  makeKey(l.d, "c", 1024);
  l.d.set(baseCfg("E2EPublicKey=" +
                  pubRecords({{"a:1", kPeerGuid, l.d / "a.pub"}, {"b:1", kPeerGuid, l.d / "b.pub"}}) +
                  "\nE2ESlavePublicKey=" + pubRecords({{"c:1", kPeerGuid, l.d / "c.pub"}}) + "\n"));
  ASSERT_EQ(HXL_initGlobal(), 0);
  std::vector<std::string> order;
  const AsymKeyEntry *e = hxl_pubkey_ring;
  do {
    order.push_back(e->host_id);
    e = e->next;
  } while (e != hxl_pubkey_ring);
  EXPECT_EQ(order, (std::vector<std::string>{"b:1", "a:1", "c:1"}));
  EXPECT_EQ(hxl_pubkey_ring->kind, unsigned(HXL_E2E_KEY_PUBLIC | HXL_E2E_KEY_PRIMARY));
  EXPECT_EQ(hxl_pubkey_ring->prev->kind, unsigned(HXL_E2E_KEY_PUBLIC | HXL_E2E_KEY_SECONDARY));

  // a host-id change: an envelope for the new id finds the old id's key
  HostIDNode *replaced = nullptr;
  ASSERT_EQ(switchAsymKeyHostID("a:1", "renamed:1", 0, &replaced), 0);
  ASSERT_NE(replaced, nullptr);
  EXPECT_STREQ(replaced->host_id, "a:1");
  int rc = 0;
  const std::string env = seal("x", 4, "renamed:1", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(be16(env, 24), 1);
  writeFile(l.d / "s", env.substr(28, 128));
  int st = 0;
  const std::string b = sh("openssl pkeyutl -decrypt -inkey " + shq(l.d / "a.pem") +
                               " -pkeyopt rsa_padding_mode:pkcs1 -in " + shq(l.d / "s") + " 2>&1",
                           &st);
  EXPECT_EQ(st, 0) << b;
  EXPECT_EQ(b.size(), 48u);
  freeAsymKeyHostIDList(&replaced);
  EXPECT_EQ(replaced, nullptr);
}

// A 384-bit key: the command line refuses to make one, the library does not.
void write384(const std::string &path) {
  BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *e = BN_new(), *d = BN_new(), *phi = BN_new(),
         *p1 = BN_new(), *q1 = BN_new();
  BN_CTX *ctx = BN_CTX_new();
  BN_set_word(e, 65537);
  BN_generate_prime_ex(p, 192, 0, nullptr, nullptr, nullptr);
  BN_generate_prime_ex(q, 192, 0, nullptr, nullptr, nullptr);
  BN_mul(n, p, q, ctx);
  BN_sub(p1, p, BN_value_one());
  BN_sub(q1, q, BN_value_one());
  BN_mul(phi, p1, q1, ctx);
  BN_mod_inverse(d, e, phi, ctx);
  RSA *rsa = RSA_new();
  RSA_set0_key(rsa, n, e, d);
  RSA_set0_factors(rsa, p, q);
  FILE *f = std::fopen(path.c_str(), "w");
  PEM_write_RSA_PUBKEY(f, rsa);
  std::fclose(f);
  RSA_free(rsa);
  BN_free(phi);
  BN_free(p1);
  BN_free(q1);
  BN_CTX_free(ctx);
}

TEST(E2EKeys, BadKeysAreRefusedAndStopTheDaemon) {
  Layer l("", true);
  write384(l.d / "short.pub");
  makeKey(l.d, "locked", 1024, "right");
  AsymKeyEntry *ring = nullptr;
  const unsigned char g[16] = {};
  EXPECT_EQ(addAsymKey(&ring, 0, (l.d / "short.pub").c_str(), nullptr, "s:1", g, 16, 1),
            NBX_ERR_E2E_IMPORT_ASYM_KEY);
  EXPECT_EQ(addAsymKey(&ring, 1, (l.d / "locked.pem").c_str(), "wrong", "s:1", g, 16, 1),
            NBX_ERR_E2E_IMPORT_ASYM_KEY);
  EXPECT_EQ(addAsymKey(&ring, 1, (l.d / "locked.pem").c_str(), nullptr, "s:1", g, 16, 1), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(addAsymKey(&ring, 0, (l.d / "missing.pub").c_str(), nullptr, "s:1", g, 16, 1), NBX_ERR_E2E_OPENSSL);
  EXPECT_EQ(ring, nullptr);
  ASSERT_EQ(addAsymKey(&ring, 1, (l.d / "locked.pem").c_str(), "right", "s:1", g, 16, 1), 0);
  freeAsymKeyList(&ring);
  clearErrStack();

  struct Case {
    std::string cfg, line;
  } cases[] = {
      {"E2EPublicKey=" + pubRecords({{"s:1", kPeerGuid, l.d / "short.pub"}}) + "\n",
       "HXL_initGlobal: E2E PUBKEY (primary or slave) error\n"},
      {"E2EPrivateKey=" + priValue(l.d / "locked.pem", "wrong") + "\n",
       "HXL_initGlobal: E2E PRIKEY (primary or slave) error\n"},
  };
  for (const Case &c : cases) {
    CfgDir d(baseCfg(c.cfg));
    const RunResult r = runDaemon(d);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}

TEST(E2EKeys, ASealForTheSlavePrivateKeyOpens) {
  Layer l;
  l.loadKeys();
  // the peer's public key seals; our ring holds it as the slave private key
  // behind our primary one
  ASSERT_NE(hxl_prikey_ring->next, hxl_prikey_ring);
  std::string got;
  for (int i = 0; i < 20; ++i) {
    const std::string e = seal("for the slave " + std::to_string(i), 5);
    ASSERT_EQ(open(e, 5, &got), 0) << i;
    EXPECT_EQ(got, "for the slave " + std::to_string(i));
  }
}

int threadCount() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST(E2ELayer, ReceiveThreadCount) {
  CfgDir d(baseCfg());
  for (uint16_t want : {0, 2}) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int before = threadCount();
      setE2EThreadCount(want);
      if (HXL_initE2E() != 0) _exit(100);
      // a thread sanitizer may add one helper thread of its own
      const int extra = threadCount() - before - hxl_e2e_threads_started;
      _exit(extra == 0 || extra == 1 ? hxl_e2e_threads_started : 200);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), want ? want : 5);
  }
}

TEST(E2ELayer, OneThreadOpensInOrderAndDropsABadOne) {
  Layer l("", true, 1);
  l.loadKeys();
  const std::string first = seal("first", 4), second = seal("second", 1);
  std::string bad = seal("bad", 1);
  bad[9] ^= 1;
  EXPECT_EQ(HXL_E2Ereceive(bufferOf(first), 4), 0);
  EXPECT_EQ(HXL_E2Ereceive(bufferOf(bad), 1), 0);
  EXPECT_EQ(HXL_E2Ereceive(bufferOf(second), 1), 0);
  EXPECT_EQ(HXL_E2Ereceive(bufferOf(second), 6), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(HXL_E2Ereceive(nullptr, 1), NBX_ERR_ILLEGAL_PARAM);
  clearErrStack();
  ASSERT_TRUE(waitDelivered(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lk(g_mu);
  ASSERT_EQ(g_delivered.size(), 2u);
  EXPECT_EQ(g_delivered[0], std::make_tuple(std::string("first"), uint16_t(4), 0));
  EXPECT_EQ(g_delivered[1], std::make_tuple(std::string("second"), uint16_t(1), 0));
}

// Loop-back of the transport: what routing queues for the next hop is taken
// off the priority queue and handed to reassembly, as a peer's reader would.
TEST(E2ELayer, LoopBackThroughRoutingAndReassembly) {
  Layer l;
  l.loadKeys();
  ASSERT_EQ(HXL_initRouting(), 0);
  ASSERT_EQ(HXL_initPriQueue(), 0);
  // own id: dispatch at once, marked local, nothing queued
  MsgbufDesc *m = bufferOf("to myself");
  ASSERT_EQ(HXL_E2Esend(kOwn, 2, 1, 1, 1, 1, 0, -1, m), 0);
  NBX_freeMsgbuf(m);  // the caller keeps its buffer
  {
    std::lock_guard<std::mutex> lk(g_mu);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0], std::make_tuple(std::string("to myself"), uint16_t(2), 1));
  }
  EXPECT_EQ(pqueueCounter.cur_size, 0);
  for (uint16_t lvl = 0; lvl <= 5; ++lvl) {
    const std::string text = "level " + std::to_string(lvl) + std::string(lvl * 300, '.');
    m = bufferOf(text);
    ASSERT_EQ(HXL_E2Esend(kPeer, lvl, 0, 1, 1, 1, 0, -1, m), 0) << lvl;
    NBX_freeMsgbuf(m);
    {
      std::lock_guard<std::mutex> lk(g_mu);
      EXPECT_EQ(g_delivered.size(), 1u + lvl);  // not opened on the way down
    }
    QNode *n = nullptr;
    ASSERT_EQ(HXL_dequeue(&n), 0);
    EXPECT_STREQ(n->nextHop, kPeer);
    EXPECT_STREQ(n->dest, kPeer);
    MsgbufDesc *seg = nullptr;
    ASSERT_EQ(NBX_attachMsgbufDesc(&seg, n->buf, n->len), 0);
    n->buf = nullptr;
    HXL_freeQNode(n);
    ASSERT_EQ(HXL_assemble(seg, lvl), 0);
    ASSERT_TRUE(waitDelivered(2u + lvl)) << lvl;
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_delivered.back(), std::make_tuple(text, lvl, 0));
  }
  // routing errors: the envelope is not lost in a leak, the caller's buffer kept
  m = bufferOf("nowhere");
  hxl_outbound_path = const_cast<char *>("p:8080&");
  EXPECT_EQ(HXL_E2Esend("q:3128&10.0.0.1:1", 4, 0, 1, 1, 1, 0, -1, m), NBX_ERROR);
  hxl_outbound_path = nullptr;
  NBX_freeMsgbuf(m);
  clearErrStack();
}


// Two daemons, each with only its own private key and the other's public
// key, in separate processes: hxlprobe seals in one and opens in the other.
TEST(E2EProbe, TwoDaemonsWithTheirOwnKeys) {
  CfgDir a, b;
  makeKey(a, "a", 1024);
  makeKey(b, "b", 1024);
  const std::string ga = "0A0A0A0A-0000-0000-0000-00000000000A", gb = "0B0B0B0B-0000-0000-0000-00000000000B";
  const std::string ida = "10.0.0.1:1", idb = "10.0.0.2:2";
  auto cfg = [](const std::string &id, const std::string &guid, const std::string &pubs, const std::string &pri) {
    return "InnerPort=1\nHostID=" + id + "\nGUID=" + guid + "\nOuterPort=1\nE2EPublicKey=" + pubs +
           "\nE2EPrivateKey=" + pri + "\n";
  };
  a.set(cfg(ida, ga, pubRecords({{idb, gb, b / "b.pub"}}), priValue(a / "a.pem", "x")));
  b.set(cfg(idb, gb, pubRecords({{ida, ga, a / "a.pub"}}), priValue(b / "b.pem", "x")));
  auto probe = [](const CfgDir &d, const std::string &args, const std::string &in, int *st) {
    writeFile(d / "in", in);
    return sh("env NBX_CFG_PATH=" + shq(d.path) + " NBX_CFG_HINT_FILE=" + shq(d.path + "/hint") + " " +
                  shq(std::string(std::getenv("KIVO_BIN")) + "/hxlprobe") + " " + args + " < " + shq(d / "in") +
                  " 2>/dev/null",
              st);
  };
  int st = 0;
  for (int lvl = 0; lvl <= 5; ++lvl) {
    const std::string msg = "from a to b at level " + std::to_string(lvl);
    const std::string env = probe(a, "seal " + std::to_string(lvl) + " " + idb, msg, &st);
    ASSERT_EQ(st, 0) << lvl << env;
    EXPECT_EQ(be16(env, 24), lvl <= 2 ? 4 : 1) << lvl;
    EXPECT_EQ(probe(b, "open " + std::to_string(lvl), env, &st), msg) << lvl;
    EXPECT_EQ(st, 0);
    // a sender without a key for the destination seals with its own
    // private key; the other end knows it by the sender's GUID
    const std::string signedEnv = probe(a, "seal " + std::to_string(lvl) + " 10.9.9.9:9", msg, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(be16(signedEnv, 24), lvl <= 2 ? 4 : 2) << lvl;
    EXPECT_EQ(probe(b, "open " + std::to_string(lvl), signedEnv, &st), msg) << lvl;
  }
  // a's own envelope for b cannot be opened by a: the key is b's
  std::string env = probe(a, "seal 4 " + idb, "secret", &st);
  EXPECT_EQ(probe(a, "open 4", env, &st), std::to_string(NBX_ERR_E2E_DECRYPT) + "\n");
  EXPECT_EQ(WEXITSTATUS(st), 1);
  env[12] ^= 4;
  EXPECT_EQ(probe(b, "open 4", env, &st), std::to_string(NBX_ERR_E2E_HDR_CKSUM) + "\n");
  EXPECT_EQ(WEXITSTATUS(st), 1);
  // next hops through the real resolver
  EXPECT_EQ(probe(a, "hop 10.0.0.1:1 '10.0.0.1:1>10.0.0.2:2>c:3'", "", &st), "10.0.0.2:2\n");
  EXPECT_EQ(probe(a, "hop 10.0.0.1:1 localhost:5", "", &st), "127.0.0.1:5\n");
  EXPECT_EQ(probe(a, "hop '10.5.5.5:5>me:6' '10.5.5.5:5>10.0.0.7:7' - '10.5.5.5:5>'", "", &st), "10.0.0.7:7+10.5.5.5:5\n");
  EXPECT_EQ(probe(a, "hop 10.0.0.1:1 10.0.0.1:1", "", &st), "local\n");
}


// The digest keys: the site's from the seal key file, else fixed defaults
// that every daemon shares (pinned: changing them splits daemons apart).
TEST(E2EDigest, SiteKeysFromTheSealKeyFileElseThePinnedDefaults) {
  CfgDir d(baseCfg());
  ASSERT_EQ(HXL_loadE2EDigestKeys(), 0);
  const unsigned char digest[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const unsigned char iv[8] = {0x5e, 0x00, 0x00, 0x01, 0xa1, 0xb2, 0xc3, 0xd4};
  unsigned char enc[16], back[16];
  ASSERT_EQ(encryptDigest(digest, 16, iv, enc, 16), 0);
  auto hex = [](const unsigned char *p, size_t n) {
    std::string h;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, "%02x", p[i]);
      h += b;
    }
    return h;
  };
  const std::string pinned = hex(enc, 16);
  EXPECT_EQ(pinned, PINNED_DIGEST) << pinned;
  ASSERT_EQ(decryptDigest(enc, 16, iv, back, 16), 0);
  EXPECT_EQ(std::memcmp(back, digest, 16), 0);
  EXPECT_EQ(encryptDigest(digest, 15, iv, enc, 16), NBX_ERR_ILLEGAL_PARAM);
  clearErrStack();

  // an envelope sealed under site keys opens only under the same keys
  const std::string sealed = seal("site message", 1);
  writeFile(d / "seal.key", "E2EDigestK1=0123456789abcdef\nE2EDigestK2=fedcba9876543210\nE2EDigestK3=00112233445566ff\n");
  d.set(baseCfg("SealKeyFile=" + (d / "seal.key") + "\n"));
  ASSERT_EQ(HXL_loadE2EDigestKeys(), 0);
  ASSERT_EQ(encryptDigest(digest, 16, iv, enc, 16), 0);
  EXPECT_NE(hex(enc, 16), pinned);
  std::string got;
  EXPECT_EQ(open(sealed, 1, &got), NBX_ERR_E2E_MSG_DIGEST);
  const std::string siteSealed = seal("site message", 1);
  EXPECT_EQ(open(siteSealed, 1, &got), 0);
  EXPECT_EQ(got, "site message");
  // a malformed key: the defaults stay, so the daemon still agrees with others
  writeFile(d / "seal.key", "E2EDigestK1=0123\n");
  EXPECT_NE(HXL_loadE2EDigestKeys(), 0);
  EXPECT_EQ(open(sealed, 1, &got), 0);
}

}  // namespace
