// TLS contexts and links, against our own peer and the openssl command's.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>

#include "zepl_test_util.h"

using zt::certs;
using zt::Pair;
using zt::Proc;
using zt::ZeplTest;

namespace {

// Owns one TLS context for a scope; h stays null when ZEPL_SSL_Initiate fails, so the destructor
// checks it. The tests that hold both declare it before their Pair: destruction runs in reverse,
// so the connections are closed before the context is freed. Pass it by reference, since a copy
// would free the same handle twice.
struct Ctx {
  ZEPL_SSL_HANDLE* h = nullptr;
  Ctx() { ZEPL_SSL_Initiate(&h); }
  ~Ctx() {
    if (h) ZEPL_SSL_Handle_Free(h);
  }
};

// Loads the certificate and key that share a base name in the test certificate directory. The
// certificate goes first because the key is checked against the one already loaded; if it fails,
// && skips the key.
bool serverCtx(Ctx& c, const char* name = "server") {
  return ZEPL_Use_Certificate_File(certs(std::string(name) + ".pem").c_str(), c.h) == 0 &&
         ZEPL_Use_Private_Key_File(certs(std::string(name) + ".key").c_str(), nullptr, c.h) == 0;
}

// Runs the server side of a handshake in a thread while the client negotiates.
struct Handshake {
  // 99 marks a call that has not returned: the library's results compared here are 0 or negative.
  // kind goes in as the mask of accepted types and comes out as the type the server found.
  int clientRc = 99, serverRc = 99, kind = 0;
};

// Each side waits for the other's messages, so one thread cannot run both calls in turn. The
// server gets its own thread and the client runs on the caller's. The result is read only after
// the join, when both codes are final.
Handshake handshake(Pair& p, ZEPL_SSL_HANDLE* clientCtx, ZEPL_SSL_HANDLE* serverCtx, int sendType, int recvMask) {
  Handshake r;
  // Only the server side is given a limit here; a caller that wants one on the client must set it
  // on p.client itself.
  ZEPL_Conn_Set_Timeout(10, p.server);
  r.kind = recvMask;
  std::thread t([&] { r.serverRc = ZEPL_Nego_Recv(serverCtx, &r.kind, p.server); });
  r.clientRc = ZEPL_Nego_Send(clientCtx, sendType, p.client);
  // A client that gave up may leave the server waiting for bytes that never come, and the join
  // would then last until the 10 second timeout. shutdown wakes the server at once and, unlike
  // close, leaves the descriptor to the Pair that owns it.
  if (r.clientRc != 0) shutdown(p.client->fd, SHUT_RDWR);
  t.join();
  return r;
}

// One context serves all the calls, so this also shows that a refused setting does not spoil it:
// valid files still load after the failed attempts.
TEST_F(ZeplTest, ContextSettersReportTheirFailures) {
  Ctx c;
  ASSERT_NE(c.h, nullptr);
  EXPECT_EQ(ZEPL_SSL_Initiate(nullptr), -1015);
  EXPECT_EQ(ZEPL_SSL_Handle_Free(nullptr), -1015);
  // The result belongs to the exact string, not to how strong the suite sounds: RC4-MD5 is
  // expected to give 0, while AES128-SHA and DHE-RSA-AES128-GCM-SHA256 give -1039.
  struct ListCase {
    const char* list;
    int rc;
  } lists[] = {
      {"NO-SUCH-CIPHER", -1039}, {"RC4-MD5", 0},   {"EXP-RC4-MD5", 0},
      {"AES128-SHA", -1039},     {"DHE-RSA-AES128-GCM-SHA256", -1039},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 0},       {"HIGH", 0},
  };
  for (auto& l : lists) EXPECT_EQ(ZEPL_Set_Cipher_List(l.list, c.h), l.rc) << l.list;
  EXPECT_EQ(ZEPL_Set_Cipher_List(nullptr, c.h), -1038);
  EXPECT_EQ(ZEPL_Set_Cipher_List("HIGH", nullptr), -1015);

  EXPECT_EQ(ZEPL_Use_Certificate_File(nullptr, c.h), -1040);
  EXPECT_EQ(ZEPL_Use_Certificate_File(certs("missing.pem").c_str(), c.h), -1054);
  EXPECT_EQ(ZEPL_Use_Certificate_File(certs("server.pem").c_str(), nullptr), -1015);
  // An ASSERT, because the key cases below are measured against this certificate.
  ASSERT_EQ(ZEPL_Use_Certificate_File(certs("server.pem").c_str(), c.h), 0);
  EXPECT_EQ(ZEPL_Use_Private_Key_File(nullptr, nullptr, c.h), -1040);
  // This key is refused for not matching server.pem (-1057), whereas a wrong passphrase for a
  // matching key gives -1043. The log line looked for at the end comes from this call.
  EXPECT_EQ(ZEPL_Use_Private_Key_File(certs("foreign.key").c_str(), nullptr, c.h), -1057);
  EXPECT_EQ(ZEPL_Use_Private_Key_File(certs("server_enc.key").c_str(), "wrong", c.h), -1043);
  EXPECT_EQ(ZEPL_Use_Private_Key_File(certs("server_enc.key").c_str(), "s3cret", c.h), 0);
  EXPECT_EQ(ZEPL_Set_Trusted_CA(certs("missing-ca.pem").c_str(), c.h), -1044);
  EXPECT_EQ(ZEPL_Set_Trusted_CA(nullptr, c.h), -1040);
  EXPECT_EQ(ZEPL_Set_Trusted_CA(certs("ca.pem").c_str(), c.h), 0);
  EXPECT_EQ(ZEPL_Set_Verify_CN("relay-a", nullptr), -1015);
  // SetUp removes the log before each test, so a match can only come from the calls above.
  EXPECT_NE(log().find("ZEPL_Use_Private_Key_File: Fail to check private key:-1057"), std::string::npos);
}

TEST_F(ZeplTest, SslHeaderLinkCarriesDataAndNamesItsCipher) {
  Ctx cli, srv;
  ASSERT_TRUE(serverCtx(srv));
  ASSERT_EQ(ZEPL_Set_Trusted_CA(certs("ca.pem").c_str(), cli.h), 0);
  Pair p;
  ASSERT_TRUE(zt::makePair(&p));
  char buf[256];
  // Before a handshake there is no cipher to name, which has a code of its own, -1066.
  EXPECT_EQ(ZEPL_Get_Cipher(buf, sizeof buf, p.client), -1066);
  ASSERT_EQ(ZEPL_Set_Peer_Name("127.0.0.1", p.client), 0);
  Handshake r = handshake(p, cli.h, srv.h, 4, 4);
  ASSERT_EQ(r.clientRc, 0);
  ASSERT_EQ(r.serverRc, 0);
  EXPECT_EQ(r.kind, 4);
  EXPECT_EQ(p.client->state, ZEPL_STATE_SSL);
  EXPECT_EQ(p.server->state, ZEPL_STATE_SSL);

  char name[128];
  ASSERT_EQ(ZEPL_Get_Cipher(name, sizeof name, p.client), 0);
  // The buffer size must count the closing NUL. For a name such as TLS_AES_256_GCM_SHA384, 22
  // characters long, a size of 22 gives -1051 and 23 succeeds.
  int n = int(std::strlen(name));
  EXPECT_EQ(ZEPL_Get_Cipher(buf, n, p.client), -1051);
  EXPECT_EQ(ZEPL_Get_Cipher(buf, n + 1, p.client), 0);
  EXPECT_STREQ(buf, name);
  EXPECT_EQ(ZEPL_Get_Cipher(nullptr, 10, p.client), -1050);
  EXPECT_EQ(ZEPL_Get_Cipher(buf, 0, p.client), -1051);
  EXPECT_EQ(ZEPL_Get_Cipher(buf, 10, nullptr), -1014);
  std::string s = name;
  // Either word marks an AEAD suite; which one is chosen depends on the OpenSSL build, so the
  // exact name is not fixed.
  EXPECT_TRUE(s.find("GCM") != std::string::npos || s.find("CHACHA20") != std::string::npos) << s;

  // The server did not ask for trust, so the client is unverified there.
  EXPECT_EQ(ZEPL_Get_Peer_Names(buf, sizeof buf, p.server), 0);
  // 1 stands for a verified peer, with its names joined by a bar.
  EXPECT_EQ(ZEPL_Get_Peer_Names(buf, sizeof buf, p.client), 1);
  // Its common name is left out: the certificate has DNS names.
  EXPECT_STREQ(buf, "127.0.0.1|relay-a.test");
  // The list is 22 characters long, so 5 bytes cannot hold it; the call reports that instead of
  // cutting the list short.
  EXPECT_EQ(ZEPL_Get_Peer_Names(buf, 5, p.client), -1051);

  // A TLS record carries at most 16384 bytes, so this text needs at least seven. Sending from a
  // second thread matters: with nobody reading, the socket buffers could fill and block the sender
  // for good.
  std::string big(100000, 'q');
  std::thread sender([&] {
    size_t off = 0;
    while (off < big.size()) {
      // A send may take less than it was offered, so the offset moves by what was accepted.
      int w = ZEPL_Send(p.client, big.data() + off, int(big.size() - off));
      if (w <= 0) return;
      off += size_t(w);
    }
  });
  std::string got;
  while (got.size() < big.size()) {
    char chunk[16384];
    int rr = ZEPL_Recv(p.server, chunk, sizeof chunk);
    if (rr <= 0) break;
    got.append(chunk, size_t(rr));
  }
  sender.join();
  EXPECT_EQ(got, big);
  ZEPL_Close(p.client);
  // Cleared so that the Pair's destructor does not close the handle a second time. The receive
  // below must then return 0, the end of the stream, and not an error.
  p.client = nullptr;
  EXPECT_EQ(ZEPL_Recv(p.server, buf, sizeof buf), 0);
}

TEST_F(ZeplTest, NoHeaderTypeRunsTheHandshakeAtOnce) {
  Ctx cli, srv;
  ASSERT_TRUE(serverCtx(srv));
  Pair p;
  ASSERT_TRUE(zt::makePair(&p));
  ZEPL_Conn_Set_Timeout(10, p.server);
  int kind = -1;
  std::atomic<int> first{-1};
  int serverRc = 99;
  std::thread t([&] {
    unsigned char b = 0;
    pollfd pf{p.server->fd, POLLIN, 0};
    poll(&pf, 1, 10000);
    // MSG_PEEK leaves the byte in the socket, so ZEPL_Nego_Recv still sees the handshake from its
    // first byte. first keeps -1 if nothing arrives within 10 seconds.
    if (recv(p.server->fd, &b, 1, MSG_PEEK) == 1) first = b;
    serverRc = ZEPL_Nego_Recv(srv.h, &kind, p.server);
  });
  EXPECT_EQ(ZEPL_Nego_Send(cli.h, -1, p.client), 0);
  t.join();
  EXPECT_EQ(first.load(), 0x16);  // a TLS handshake record, no header before it
  EXPECT_EQ(serverRc, 0);
  EXPECT_EQ(p.server->state, ZEPL_STATE_SSL);
  EXPECT_EQ(ZEPL_Send(p.client, "hi", 2), 2);
  char buf[4] = {0};
  EXPECT_EQ(ZEPL_Recv(p.server, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "hi");
}

TEST_F(ZeplTest, PostInsideSslIsRead) {
  Ctx cli, srv;
  ASSERT_TRUE(serverCtx(srv));
  Pair p;
  ASSERT_TRUE(zt::makePair(&p));
  ZEPL_Conn_Set_Timeout(10, p.server);
  // With -2 the server's negotiation goes on past the TLS handshake and reads an HTTP request head
  // inside it, which is why the state ends as ZEPL_STATE_SSL_HTTP.
  int kind = -2, serverRc = 99;
  std::thread t([&] { serverRc = ZEPL_Nego_Recv(srv.h, &kind, p.server); });
  ASSERT_EQ(ZEPL_Nego_Send(cli.h, -1, p.client), 0);
  std::string post = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  ASSERT_EQ(ZEPL_Send(p.client, post.data(), int(post.size())), int(post.size()));
  // Joined only after the POST is sent: the negotiation is waiting for that request, and joining
  // earlier would hold until its timeout.
  t.join();
  EXPECT_EQ(serverRc, 0);
  EXPECT_EQ(p.server->state, ZEPL_STATE_SSL_HTTP);
  EXPECT_EQ(ZEPL_NBX_GetLength(p.server), 5);
  char buf[8] = {0};
  // The head was consumed by the negotiation, so the first byte received here is the body's.
  EXPECT_EQ(ZEPL_Recv(p.server, buf, 5), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(ZEPL_NBX_HTTP_Reply(p.server, 0), 0);
  char reply[128] = {0};
  EXPECT_GT(ZEPL_Recv(p.client, reply, sizeof reply - 1), 0);
  EXPECT_STREQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ZeplTest, CertificateChecksOfTheClient) {
  // peerName is matched against the certificate's names, cn against its common name alone. So
  // relay-a fails as a peer name for the server certificate, which has DNS names, yet passes as
  // cn. The stranger case without either name shows that the CA check does not depend on a name
  // being set.
  struct Case {
    const char* name;
    const char* serverCert;
    const char* peerName;  // null: none set
    const char* cn;        // null: none set
    int rc;
  } cases[] = {
      {"ca and ip name", "server", "127.0.0.1", nullptr, 0},
      {"dns name", "server", "relay-a.test", nullptr, 0},
      // Beside DNS alternative names the common name names nobody.
      {"common name beside dns names", "server", "relay-a", nullptr, -1019},
      {"other name", "server", "127.0.0.9", nullptr, -1019},
      {"ipv6 name", "v6", "::1", nullptr, 0},
      {"ipv6 name written out", "v6", "0:0:0:0:0:0:0:1", nullptr, 0},
      {"other ipv6 name", "v6", "::2", nullptr, -1019},
      {"ipv4 name of an ipv6 certificate", "v6", "127.0.0.1", nullptr, -1019},
      {"dns name of an ipv6 certificate", "v6", "relay-v6.test", nullptr, 0},
      {"wildcard over one label", "wild", "a.relay.test", nullptr, 0},
      {"wildcard over a dot", "wild", "a.b.relay.test", nullptr, -1019},
      {"wildcard domain itself", "wild", "relay.test", nullptr, -1019},
      {"other ca", "stranger", nullptr, nullptr, -1019},
      {"other ca with name", "stranger", "127.0.0.1", nullptr, -1019},
      {"cn exact", "server", nullptr, "relay-a", 0},
      {"cn case differs", "server", nullptr, "Relay-A", -1019},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New contexts for each case, as a common name set for one would otherwise still be checked in
    // the next.
    Ctx cli, srv;
    ASSERT_TRUE(serverCtx(srv, c.serverCert));
    ASSERT_EQ(ZEPL_Set_Trusted_CA(certs("ca.pem").c_str(), cli.h), 0);
    if (c.cn) {
      ASSERT_EQ(ZEPL_Set_Verify_CN(c.cn, cli.h), 0);
    }
    Pair p;
    ASSERT_TRUE(zt::makePair(&p));
    if (c.peerName) ZEPL_Set_Peer_Name(c.peerName, p.client);
    Handshake r = handshake(p, cli.h, srv.h, 4, 4);
    EXPECT_EQ(r.clientRc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.serverRc, 0);
    } else {
      // The server sees only a broken handshake, so any failure code will do; the exact reason is
      // checked on the client.
      EXPECT_NE(r.serverRc, 0);
    }
  }
}

// A leaf of the test CA whose subject is only the common name cn, taken
// byte for byte (so it may hold a NUL), without alternative names.
bool leafWithCommonName(const std::string& cn, const std::string& pem, const std::string& key) {
  FILE* f = std::fopen(certs("ca.pem").c_str(), "r");
  X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  f = std::fopen(certs("ca.key").c_str(), "r");
  EVP_PKEY* caKey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  // A new key for each leaf; the CA key only signs.
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_NAME* name = X509_NAME_new();
  // The chain stops at the first failure, null pointers included. Version 2 means X.509 v3, as the
  // field counts from zero. Validity runs from an hour ago, to allow for clock differences, to a
  // day ahead. The name is added with its explicit length, because -1 would make OpenSSL stop at a
  // NUL. Signing comes last since the signature covers every field set before it.
  bool ok = ca && caKey && k && x && name && X509_set_version(x, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), 4711) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(x), 86400) &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.data()), int(cn.size()), -1, 0) == 1 &&
            X509_set_subject_name(x, name) == 1 && X509_set_issuer_name(x, X509_get_subject_name(ca)) == 1 &&
            X509_set_pubkey(x, k) == 1 && X509_sign(x, caKey, EVP_sha256()) > 0;
  if (ok) {
    FILE* out = std::fopen(pem.c_str(), "w");
    ok = out && PEM_write_X509(out, x) == 1;
    if (out) std::fclose(out);
    out = std::fopen(key.c_str(), "w");
    // Written without a cipher, so the key loads with a null passphrase.
    ok = ok && out && PEM_write_PrivateKey(out, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out) std::fclose(out);
  }
  // The certificate holds its own copy of the name and its own reference to the key, so both are
  // released here too. These calls accept null, which lets every failure path end here.
  X509_NAME_free(name);
  X509_free(x);
  EVP_PKEY_free(k);
  EVP_PKEY_free(caKey);
  X509_free(ca);
  return ok;
}

// A common name is the whole name: one that only begins with the name
// wanted, up to a NUL, names someone else.
TEST_F(ZeplTest, CommonNameWithANulNamesNobody) {
  // The length is spelled out because a string built from the bare literal would end at the NUL: 7
  // characters for relay-a, 1 for the NUL and 10 for the rest make 18.
  const std::string plain = "relay-a", nul("relay-a\0.evil.test", 18), ip = "127.0.0.1";
  struct Case {
    const char* name;
    const std::string& subject;
    const char* peerName;
    const char* cn;
    int rc;
  } cases[] = {
      {"checked common name", plain, nullptr, "relay-a", 0},
      {"peer name by common name", plain, "relay-a", nullptr, 0},
      {"nul in the checked common name", nul, nullptr, "relay-a", -1019},
      {"nul in the common name naming the peer", nul, "relay-a", nullptr, -1019},
      // An address is named only by an address alternative name.
      {"address in the common name", ip, "127.0.0.1", nullptr, -1019},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same two files, so they must be written before that case's server
    // context loads them.
    const std::string pem = dir / "cn.pem", key = dir / "cn.key";
    ASSERT_TRUE(leafWithCommonName(c.subject, pem, key));
    Ctx cli, srv;
    ASSERT_EQ(ZEPL_Use_Certificate_File(pem.c_str(), srv.h), 0);
    ASSERT_EQ(ZEPL_Use_Private_Key_File(key.c_str(), nullptr, srv.h), 0);
    ASSERT_EQ(ZEPL_Set_Trusted_CA(certs("ca.pem").c_str(), cli.h), 0);
    if (c.cn) {
      ASSERT_EQ(ZEPL_Set_Verify_CN(c.cn, cli.h), 0);
    }
    Pair p;
    ASSERT_TRUE(zt::makePair(&p));
    if (c.peerName) ZEPL_Set_Peer_Name(c.peerName, p.client);
    Handshake r = handshake(p, cli.h, srv.h, 4, 4);
    EXPECT_EQ(r.clientRc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.serverRc, 0);
    } else {
      EXPECT_NE(r.serverRc, 0);
    }
  }
}

TEST_F(ZeplTest, ClientHandshakeIsBoundedByTheTimeout) {
  Ctx cli;
  Pair p;
  ASSERT_TRUE(zt::makePair(&p));
  ZEPL_Conn_Set_Timeout(2, p.client);
  auto t0 = std::chrono::steady_clock::now();
  // The server handle is accepted but never negotiates, so the client waits for an answer until
  // its 2 second limit and returns -1063.
  EXPECT_EQ(ZEPL_Nego_Send(cli.h, 4, p.client), -1063);
  double s = zt::secondsSince(t0);
  // The lower bound proves that it really waited; the upper one leaves room for a busy machine.
  EXPECT_GT(s, 1.8);
  EXPECT_LT(s, 4.5);
  // A failed negotiation must leave the handle as a plain connection with no TLS object attached.
  EXPECT_EQ(p.client->state, ZEPL_STATE_PLAIN);
  EXPECT_EQ(p.client->ssl, nullptr);
}

// openssl s_server as the peer of a libzepl client.
struct SServer {
  int port = 0;
  std::unique_ptr<Proc> proc;
  explicit SServer(std::vector<std::string> extra, const char* cert = "server") {
    // The lambda may run several times, once for each port tried, so it builds the arguments
    // afresh. With -naccept 1 the server exits after one connection; a probe that connected to it
    // would use up the test's only one.
    proc = zt::listening(
        [&](int p) {
          std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p),
                                           "-cert", certs(std::string(cert) + ".pem"), "-key",
                                           certs(std::string(cert) + ".key"), "-naccept", "1"};
          argv.insert(argv.end(), extra.begin(), extra.end());
          return std::make_unique<Proc>(argv);
        },
        &port, "", 10);
  }
  // The port is 0 when the program never listened, and then there is nothing to wait for.
  bool ready() { return port != 0 && proc->waitFor("ACCEPT", 10); }
};

// Returns -1 or -2 when no connection was made, so those cannot be mistaken for a negotiation
// result such as -1019. The handle stays in *out even on failure, and the caller closes it.
int connectTo(int port, ZEPL_SSL_HANDLE* ctx, ZEPL_CONN_HANDLE** out, const char* peer = "127.0.0.1") {
  ZEPL_REMOTE_ADDR a = zt::addr("127.0.0.1", port);
  if (ZEPL_Socket_Initiate(1, 0, out) != 0) return -1;
  if (ZEPL_Socket_Connect(&a, nullptr, *out) != 0) return -2;
  if (peer) ZEPL_Set_Peer_Name(peer, *out);
  ZEPL_Conn_Set_Timeout(10, *out);
  // Type -1 sends no header before the handshake, as the peers reached this way speak bare TLS.
  return ZEPL_Nego_Send(ctx, -1, *out);
}

TEST_F(ZeplTest, ClientAgainstOpensslServer) {
  SServer s({});
  ASSERT_TRUE(s.ready()) << s.proc->output();
  Ctx cli;
  ASSERT_EQ(ZEPL_Set_Trusted_CA(certs("ca.pem").c_str(), cli.h), 0);
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(connectTo(s.port, cli.h, &h), 0) << s.proc->output();
  char name[128];
  ASSERT_EQ(ZEPL_Get_Cipher(name, sizeof name, h), 0);
  ASSERT_EQ(ZEPL_Send(h, "hello from zepl\n", 16), 16);
  EXPECT_TRUE(s.proc->waitFor("hello from zepl", 10)) << s.proc->output();
  // s_server prints the suite it agreed on, so the two ends are compared and not just our own
  // report.
  EXPECT_NE(s.proc->output().find(std::string("CIPHER is ") + name), std::string::npos) << s.proc->output();
  std::string cipher = name;
  // rfind at position 0 is a prefix test. TLS_ names belong to TLS 1.3, and ECDHE- ones to TLS 1.2
  // with an ephemeral key exchange.
  EXPECT_TRUE(cipher.rfind("TLS_", 0) == 0 || cipher.rfind("ECDHE-", 0) == 0) << cipher;
  // s_server passes its standard input on to the client, so these 7 bytes come back through
  // ZEPL_Recv.
  s.proc->write("answer\n");
  char buf[64] = {0};
  EXPECT_EQ(ZEPL_Recv(h, buf, sizeof buf - 1), 7);
  EXPECT_STREQ(buf, "answer\n");
  ZEPL_Close(h);
}

// A peer named by an address asks for no certificate by name: an address is
// no host name to send. The server's certificate for the name it is asked
// for does not carry the address; its default one does.
TEST_F(ZeplTest, AnAddressPeerNameIsNotSentAsTheServerName) {
  struct Case {
    const char* cert;
    const char* peer;
  } cases[] = {
      {"server", "127.0.0.1"},
      {"v6", "::1"},
      {"v6", "0:0:0:0:0:0:0:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    zt::Peer origin(dir, {"origin"},
                    {"PEER_TLS_CERT=" + certs(std::string(c.cert) + ".pem"),
                     "PEER_TLS_KEY=" + certs(std::string(c.cert) + ".key"),
                     std::string("PEER_TLS_SNI=") + c.peer + "|" + certs("client.pem") + "|" + certs("client.key")});
    ASSERT_GT(origin.port, 0);
    Ctx cli;
    ASSERT_EQ(ZEPL_Set_Trusted_CA(certs("ca.pem").c_str(), cli.h), 0);
    ZEPL_CONN_HANDLE* h = nullptr;
    EXPECT_EQ(connectTo(origin.port, cli.h, &h, c.peer), 0) << origin.log();
    if (h) ZEPL_Close(h);
  }
}

TEST_F(ZeplTest, ClientRefusesWeakOrForeignOpensslServers) {
  // In the first case TLS 1.3 is switched off because -cipher does not govern its suites, and the
  // handshake would succeed with one of them. SECLEVEL=0 is what lets OpenSSL itself offer TLS
  // 1.1, so that the refusal comes from our side.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* cert;
    const char* peer;
  } cases[] = {
      {"non-aead suite", {"-no_tls1_3", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, "server", "127.0.0.1"},
      {"tls 1.1 only", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "server", "127.0.0.1"},
      {"other ca", {}, "stranger", "127.0.0.1"},
      {"other peer name", {}, "server", "127.0.0.5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SServer s(c.extra, c.cert);
    ASSERT_TRUE(s.ready()) << s.proc->output();
    Ctx cli;
    ASSERT_EQ(ZEPL_Set_Trusted_CA(certs("ca.pem").c_str(), cli.h), 0);
    ZEPL_CONN_HANDLE* h = nullptr;
    EXPECT_EQ(connectTo(s.port, cli.h, &h, c.peer), -1019);
    EXPECT_EQ(h->ssl, nullptr);
    ZEPL_Close(h);
  }
}

// A libzepl server accepting one openssl s_client.
struct Served {
  // The starting values lie outside the real results: names is 0 or 1 after a good handshake, so
  // -9 means it was never asked.
  int rc = 99;
  int names = -9;
  std::string peerNames, data, cipher;
};

// The listener exists before s_client starts, so the client cannot be refused for being early. The
// details are filled in only when the negotiation succeeds; otherwise just rc tells what happened.
Served serveOne(ZEPL_SSL_HANDLE* ctx, const std::vector<std::string>& clientArgs, std::string* clientOut) {
  Served s;
  int port = 0;
  ZEPL_CONN_HANDLE* l = zt::listener(&port);
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-CAfile", certs("ca.pem")};
  argv.insert(argv.end(), clientArgs.begin(), clientArgs.end());
  Proc client(argv);
  ZEPL_CONN_HANDLE* h = nullptr;
  ZEPL_REMOTE_ADDR peer{};
  if (ZEPL_Socket_Accept(l, &peer, &h) == 0) {
    ZEPL_Conn_Set_Timeout(10, h);
    int kind = -1;
    s.rc = ZEPL_Nego_Recv(ctx, &kind, h);
    if (s.rc == 0) {
      char buf[512] = {0};
      s.names = ZEPL_Get_Peer_Names(buf, sizeof buf, h);
      s.peerNames = buf;
      ZEPL_Get_Cipher(buf, sizeof buf, h);
      s.cipher = buf;
      client.write("ping\n");
      int r = ZEPL_Recv(h, buf, sizeof buf - 1);
      if (r > 0) s.data.assign(buf, size_t(r));
      ZEPL_Send(h, "pong\n", 5);
    }
    ZEPL_Close(h);
  }
  ZEPL_Close(l);
  // s_client leaves when its input ends, so this waits until pong has been sent. wait then drains
  // the pipe, which makes the output copied afterwards complete.
  client.closeInput();
  client.wait(10);
  *clientOut = client.output();
  return s;
}

TEST_F(ZeplTest, ServerAgainstOpensslClient) {
  Ctx srv;
  ASSERT_TRUE(serverCtx(srv));
  ASSERT_EQ(ZEPL_Set_Trusted_CA(certs("ca.pem").c_str(), srv.h), 0);
  std::string out;
  // With a trusted CA set the server asks for a client certificate but does not insist: a client
  // without one is accepted and counts as unverified. One signed by another CA is refused, as the
  // third run shows.
  Served plain = serveOne(srv.h, {}, &out);
  ASSERT_EQ(plain.rc, 0) << out;
  EXPECT_EQ(plain.names, 0);
  EXPECT_EQ(plain.data, "ping\n");
  EXPECT_NE(out.find("pong"), std::string::npos) << out;
  EXPECT_NE(out.find("Cipher is " + plain.cipher), std::string::npos) << out;
  // This is s_client's own verdict on our certificate, checked against the CA file it was given.
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;

  Served withCert = serveOne(srv.h, {"-cert", certs("client.pem"), "-key", certs("client.key")}, &out);
  ASSERT_EQ(withCert.rc, 0) << out;
  EXPECT_EQ(withCert.names, 1);
  EXPECT_EQ(withCert.peerNames, "client.test|127.0.0.2");  // no common name beside DNS names

  Served foreign = serveOne(srv.h, {"-cert", certs("stranger.pem"), "-key", certs("stranger.key")}, &out);
  EXPECT_EQ(foreign.rc, -1019);

  Served old = serveOne(srv.h, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, &out);
  EXPECT_EQ(old.rc, -1019);
}

// All threads share the same two contexts while each has its own connection, so state kept per
// handshake must not leak into the context.
TEST_F(ZeplTest, ManyThreadsNegotiateAtOnce) {
  Ctx cli, srv;
  ASSERT_TRUE(serverCtx(srv));
  ASSERT_EQ(ZEPL_Set_Trusted_CA(certs("ca.pem").c_str(), cli.h), 0);
  constexpr int kThreads = 32;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    // i is taken by value because the loop changes it while the threads run. A failed step just
    // returns, so it shows as a count below 32.
    ts.emplace_back([&, i] {
      Pair p;
      if (!zt::makePair(&p)) return;
      ZEPL_Set_Peer_Name("127.0.0.1", p.client);
      Handshake r = handshake(p, cli.h, srv.h, 4, 4);
      if (r.clientRc != 0 || r.serverRc != 0) return;
      std::string msg = "message " + std::to_string(i);
      // The server's 10 second limit set in handshake still holds here, so this thread ends even
      // if no message arrives.
      std::thread echo([&] {
        char buf[64];
        int n = ZEPL_Recv(p.server, buf, sizeof buf);
        if (n > 0) ZEPL_Send(p.server, buf, n);
      });
      ZEPL_Send(p.client, msg.data(), int(msg.size()));
      char back[64] = {0};
      ZEPL_Conn_Set_Timeout(10, p.client);
      int n = ZEPL_Recv(p.client, back, sizeof back);
      echo.join();
      // The length is compared first, so a negative n never reaches the conversion to size_t.
      if (n == int(msg.size()) && msg == std::string(back, size_t(n))) ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kThreads);
}

}  // namespace
