// The HTTP client against a scripted origin (plain and TLS) and through squid,
// and its parsers on their own.
#include <malloc.h>

#include "send_probe.h"
#include "zepl_test_util.h"

using zt::Peer;
using zt::Proc;
using zt::ZeplTest;

namespace {

ZEPL_HTTP_SERVER server(int port, const char* user = nullptr, const char* pass = nullptr) {
  ZEPL_HTTP_SERVER s{};
  s.addr = zt::addr("127.0.0.1", port);
  s.user = const_cast<char*>(user);
  s.password = const_cast<char*>(pass);
  return s;
}

std::string dyn(int method, const std::string& url, int options, ZEPL_HTTP_SERVER* srv, ZEPL_PROXY_INFO* proxy,
                int* rc, const std::string& body = "", size_t* blockSize = nullptr, int step = 4096) {
  char* block = nullptr;
  int len = 0;
  *rc = ZEPL_HTTP_CallUrl_To_DynMem(method, url.c_str(), options, srv, proxy, body.empty() ? nullptr : body.data(),
                                    int(body.size()), nullptr, &block, step, &len, 10);
  std::string out = block ? std::string(block, size_t(len)) : "";
  if (blockSize && block) *blockSize = malloc_usable_size(block);
  ZEPL_HTTP_MemFree(block);
  return out;
}

TEST_F(ZeplTest, HttpClientBasicsAgainstAScriptedOrigin) {
  Peer origin(dir, {"origin"}, {"ORIGIN_DIR=" + dir.path});
  ASSERT_GT(origin.port, 0);
  ZEPL_HTTP_SERVER srv = server(origin.port);
  int rc = 0;
  size_t block = 0;
  EXPECT_EQ(dyn(0, "http://127.0.0.1/len/2500", 0, &srv, nullptr, &rc, "", &block, 1000), std::string(2500, 'x'));
  EXPECT_EQ(rc, 0);
  EXPECT_GE(block, 3000u);
  EXPECT_LT(block, 3100u);

  EXPECT_EQ(dyn(0, "/chunked/10,300,4000", 0, &srv, nullptr, &rc),
            std::string(10, 'A') + std::string(300, 'B') + std::string(4000, 'C'));
  EXPECT_EQ(rc, 0);
  // A size line begun with the header and ended later on the connection.
  EXPECT_EQ(dyn(0, "/chunksplit", 0, &srv, nullptr, &rc), std::string(26, 'z'));
  EXPECT_EQ(rc, 0);
  dyn(0, "/chunkext", 0, &srv, nullptr, &rc);
  EXPECT_EQ(rc, -1106);
  EXPECT_EQ(dyn(1, "/echo/form.asp", 0, &srv, nullptr, &rc, "a=1&b=2"), "POST|application/x-www-form-urlencoded|7|7");
  EXPECT_EQ(dyn(2, "/echo", 0, &srv, nullptr, &rc, "raw"), "POST|application/octet-stream|3|3");
  dyn(0, "/missing", 0, &srv, nullptr, &rc);
  EXPECT_EQ(rc, -2404);
  // A server that answers 412 to everything ends the tries.
  dyn(0, "/always412", 0, &srv, nullptr, &rc);
  EXPECT_EQ(rc, -2412);
  EXPECT_LE(zt::countOf(origin.log(), "request GET /always412"), 5);

  ZEPL_HTTP_SERVER who = server(origin.port, "web", "pw");
  EXPECT_EQ(dyn(0, "/auth401", 0, &who, nullptr, &rc), "secret");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(log().find("d2ViOnB3"), std::string::npos);  // Base64 of web:pw

  // The header of a chunked body gives no length; a counted one does.
  ZEPL_HTTP_HANDLE* h = nullptr;
  ASSERT_EQ(ZEPL_HTTP_Initiate(&h, 10), 0);
  ASSERT_EQ(ZEPL_HTTP_SendRequest(0, 0, nullptr, "/chunked/5", &srv, nullptr, nullptr, 0, nullptr, h), 0);
  EXPECT_EQ(ZEPL_HTTP_GetLength(h), -1115);
  EXPECT_EQ(ZEPL_HTTP_GetStatus(h), -2200);
  char buf[64];
  EXPECT_EQ(ZEPL_HTTP_Recv(h, buf, sizeof buf), 5);
  EXPECT_EQ(ZEPL_HTTP_Recv(h, buf, sizeof buf), 0);
  ASSERT_EQ(ZEPL_HTTP_SendRequest(0, 0, nullptr, "/len/7", &srv, nullptr, nullptr, 0, nullptr, h), 0);
  EXPECT_EQ(ZEPL_HTTP_GetLength(h), 7);
  EXPECT_EQ(ZEPL_HTTP_Recv(h, buf, sizeof buf), 7);
  EXPECT_NE(std::string(h->response_header).find("Content-Length: 7"), std::string::npos);
  // A request that would not fit its buffer is refused, not cut.
  std::string extra = "X-Big: " + std::string(5000, 'b');
  EXPECT_EQ(ZEPL_HTTP_SendRequest(0, 0, nullptr, "/len/1", &srv, nullptr, nullptr, 0, extra.c_str(), h), -1104);
  ZEPL_HTTP_Close(h);
}

TEST_F(ZeplTest, DynamicMemoryWithHeader) {
  Peer origin(dir, {"origin"});
  ZEPL_HTTP_SERVER srv = server(origin.port);
  struct Case {
    const char* url;
    const char* body;
    const char* headerHas;
    const char* headerLacks;
  } cases[] = {
      // A refused request is no failure here: the bodies of its tries come back.
      {"/auth401", "denied", "HTTP/1.1 401 Who", nullptr},
      {"/chunked/5", "AAAAA", "Content-Length:5\r\n", "Transfer-Encoding"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    char *block = nullptr, *header = nullptr;
    int len = 0, hlen = 0;
    EXPECT_EQ(ZEPL_HTTP_CallUrl_To_DynMem_Ex(0, c.url, 0, &srv, nullptr, nullptr, 0, nullptr, &block, 64, &len, 10,
                                             &header, &hlen),
              0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, size_t(len)), c.body);
    ASSERT_NE(header, nullptr);
    std::string h(header, size_t(hlen));
    EXPECT_NE(h.find(c.headerHas), std::string::npos) << h;
    if (c.headerLacks) {
      EXPECT_EQ(h.find(c.headerLacks), std::string::npos) << h;
    }
    ZEPL_HTTP_MemFree_Ex(block, header);
  }
}

TEST_F(ZeplTest, HttpClientArgumentChecks) {
  ZEPL_HTTP_SERVER srv = server(9);
  ZEPL_HTTP_HANDLE* h = nullptr;
  EXPECT_EQ(ZEPL_HTTP_Initiate(nullptr, 1), -1101);
  ASSERT_EQ(ZEPL_HTTP_Initiate(&h, 1), 0);
  struct Case {
    int method, options;
    const char* url;
    const char* body;
    int rc;
  } cases[] = {
      {0, -1, "/x", nullptr, -1116}, {0, 0, "http://host", nullptr, -1117}, {0, 0, nullptr, nullptr, -1117},
      {1, 0, nullptr, nullptr, -1110}, {0, 2, "/x", nullptr, -1015},        {0, 0, "https://h/x", nullptr, -1015},
  };
  for (auto& c : cases)
    EXPECT_EQ(ZEPL_HTTP_SendRequest(c.method, c.options, nullptr, c.url, &srv, nullptr, c.body, 0, nullptr, h), c.rc)
        << (c.url ? c.url : "(null)");
  EXPECT_EQ(ZEPL_HTTP_SendRequest(1, 0, nullptr, "/x", &srv, nullptr, "b", 0, nullptr, h), -1105);
  EXPECT_EQ(ZEPL_HTTP_SendRequest(0, 0, nullptr, "/x", &srv, nullptr, nullptr, 0, nullptr, nullptr), -1101);
  EXPECT_EQ(ZEPL_HTTP_SetResumeFileInfo(h, nullptr), -1107);
  EXPECT_EQ(ZEPL_HTTP_Close(h), 0);
  EXPECT_EQ(ZEPL_HTTP_Close(nullptr), -1101);
  char out[4];
  EXPECT_EQ(ZEPL_HTTP_CallUrl(0, nullptr, 0, &srv, nullptr, nullptr, 0, nullptr, out, 4, nullptr, 1), -1110);
  EXPECT_EQ(ZEPL_HTTP_CallUrl(0, "/x", 0, nullptr, nullptr, nullptr, 0, nullptr, out, 4, nullptr, 1), -1109);
  EXPECT_EQ(ZEPL_HTTP_CallUrl(0, "/x", 0, &srv, nullptr, nullptr, 0, nullptr, out, 0, nullptr, 1), -1051);
  char* block = nullptr;
  EXPECT_EQ(ZEPL_HTTP_CallUrl_To_DynMem(0, "/x", 0, &srv, nullptr, nullptr, 0, nullptr, &block, 0, nullptr, 1), -1051);
  EXPECT_EQ(ZEPL_HTTP_CallUrl_To_DynMem(0, "/x", 0, &srv, nullptr, nullptr, 0, nullptr, nullptr, 10, nullptr, 1),
            -1050);
}

TEST_F(ZeplTest, DownloadsResumeThroughTheTagFile) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += char('a' + i % 26);
  zt::writeFile(dir / "data.bin", data);
  Peer origin(dir, {"origin"}, {"ORIGIN_DIR=" + dir.path});
  ZEPL_HTTP_SERVER srv = server(origin.port);
  std::string file = dir / "download.bin";
  char small[16];
  auto get = [&](int options) {
    return ZEPL_HTTP_CallUrl(0, "/file/data.bin", options, &srv, nullptr, nullptr, 0, nullptr, nullptr, 0,
                             file.c_str(), 10);
  };
  ASSERT_EQ(get(0), 0);
  EXPECT_EQ(zt::readFile(file), data);
  std::string tag = zt::readFile(file + ".tag");
  EXPECT_EQ(tag, "Modify_Time=Sun, 06 Nov 1994 08:49:37 GMT\nETag=\"v1\"\nLength=20000\n");

  // Complete: a conditional request, answered 304.
  EXPECT_EQ(get(1), -2304);
  std::string pl = origin.log();
  EXPECT_NE(pl.find("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT|If-Match: \"v1\""), std::string::npos) << pl;

  // Partial: a range from its size, appended.
  zt::writeFile(file, data.substr(0, 7000));
  EXPECT_EQ(get(8), 0);
  EXPECT_EQ(zt::readFile(file), data);
  EXPECT_NE(origin.log().find("Range: bytes=7000-|If-Range: \"v1\""), std::string::npos) << origin.log();

  // A tag the server no longer knows: 412, then the whole file again without resume headers.
  zt::writeFile(file, data.substr(0, 100));
  zt::writeFile(file + ".tag", "ETag = \"v0\" \nLength=20000\n");
  size_t before = origin.log().size();
  EXPECT_EQ(get(8), 0);
  EXPECT_EQ(zt::readFile(file), data);
  std::string added = origin.log().substr(before);
  EXPECT_EQ(zt::countOf(added, "request GET"), 2) << added;
  EXPECT_EQ(zt::countOf(added, "|Range:"), 1) << added;

  // A server that closes before the length it announced: the download failed.
  for (const char* url : {"/cut/30000", "/cut/9"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ZEPL_HTTP_CallUrl(0, url, 0, &srv, nullptr, nullptr, 0, nullptr, nullptr, 0, file.c_str(), 10), -1106);
    int rc = 0;
    dyn(0, url, 0, &srv, nullptr, &rc);
    EXPECT_EQ(rc, -1106);
  }

  // Into a caller's buffer that is too small: its beginning and -1102.
  EXPECT_EQ(ZEPL_HTTP_CallUrl(0, "/file/data.bin", 0, &srv, nullptr, nullptr, 0, nullptr, small, sizeof small, nullptr,
                              10),
            -1102);
  EXPECT_EQ(std::string(small, sizeof small), data.substr(0, sizeof small));
}

TEST_F(ZeplTest, ServerEtagCannotAddHeaderLines) {
  Peer origin(dir, {"origin"});
  ZEPL_HTTP_SERVER srv = server(origin.port);
  std::string file = dir / "e.bin";
  ASSERT_EQ(ZEPL_HTTP_CallUrl(0, "/etagcrlf", 0, &srv, nullptr, nullptr, 0, nullptr, nullptr, 0, file.c_str(), 10), 0);
  std::string tag = zt::readFile(file + ".tag");
  EXPECT_EQ(tag.find('\r'), std::string::npos);
  EXPECT_NE(tag.find("ETag=\"aX-Injected: 1\"\n"), std::string::npos) << tag;
  ASSERT_EQ(ZEPL_HTTP_CallUrl(0, "/etagcrlf", 1, &srv, nullptr, nullptr, 0, nullptr, nullptr, 0, file.c_str(), 10), 0);
  std::string pl = origin.log();
  EXPECT_NE(pl.find("If-Match: \"aX-Injected: 1\""), std::string::npos) << pl;
  EXPECT_EQ(pl.find("|X-Injected"), std::string::npos) << pl;
}

TEST_F(ZeplTest, BodiesGoInConfiguredPieces) {
  Peer origin(dir, {"origin"});
  ZEPL_HTTP_SERVER srv = server(origin.port);
  zt::TempDir cwd;
  std::string saved = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path);
  zt::writeFile(cwd / "zepl_http.cfg", " HTTP_SEND_BUF = 4 \nHTTPS_SEND_BUF=8\n");
  int rc = 0;
  std::string body(10000, 'p');
  sendProbeStart();
  std::string echo = dyn(1, "/echo", 0, &srv, nullptr, &rc, body);
  std::vector<size_t> sizes = sendProbeStop();
  std::filesystem::current_path(saved);
  // The request header, then the body in 4,096-byte pieces.
  ASSERT_GE(sizes.size(), 4u);
  EXPECT_EQ(std::vector<size_t>(sizes.end() - 3, sizes.end()), (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(echo.substr(0, echo.rfind('|')), "POST|application/octet-stream|10000");
  EXPECT_NE(log().find("nSendSize:4096"), std::string::npos) << log();
}

// The system's trust store for this process: the test CA's file.
struct TrustStore {
  explicit TrustStore(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustStore() { unsetenv("SSL_CERT_FILE"); }
};

TEST_F(ZeplTest, HttpsWithTheTestCa) {
  TrustStore trust(zt::certs("ca.pem"));
  Peer origin(dir, {"origin"},
              {"PEER_TLS_CERT=" + zt::certs("server.pem"), "PEER_TLS_KEY=" + zt::certs("server.key")});
  ASSERT_GT(origin.port, 0);
  ZEPL_HTTP_SERVER srv = server(origin.port);
  ZEPL_SSL_HANDLE* ssl = nullptr;
  ASSERT_EQ(ZEPL_SSL_Initiate(&ssl), 0);
  ASSERT_EQ(ZEPL_Set_Trusted_CA(zt::certs("ca.pem").c_str(), ssl), 0);
  ZEPL_HTTP_HANDLE* h = nullptr;
  ASSERT_EQ(ZEPL_HTTP_Initiate(&h, 10), 0);
  ASSERT_EQ(ZEPL_Set_Peer_Name("127.0.0.1", h->conn), 0);
  ASSERT_EQ(ZEPL_HTTP_SendRequest(0, 0, ssl, "https://127.0.0.1/len/300", &srv, nullptr, nullptr, 0, nullptr, h), 0);
  EXPECT_EQ(h->conn->state, ZEPL_STATE_SSL);
  std::string got;
  char buf[128];
  int n;
  while ((n = ZEPL_HTTP_Recv(h, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, std::string(300, 'x'));
  ZEPL_HTTP_Close(h);
  ZEPL_SSL_Handle_Free(ssl);
  // The convenience call makes its own context.
  int rc = 0;
  EXPECT_EQ(dyn(0, "https://127.0.0.1/chunked/3", 0, &srv, nullptr, &rc), "AAA");
  EXPECT_EQ(rc, 0);
}

// The name the caller gave the connection is checked again on the
// connections a request makes anew (a 412 forces one each time).
TEST_F(ZeplTest, HttpsPeerNameHoldsOnReconnects) {
  struct Case {
    const char* later;
    int rc;
    int requests;
  } cases[] = {{"server", -2412, 5}, {"client", -1019, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later);
    std::string later = c.later;
    Peer origin(dir, {"origin"},
                {"PEER_TLS_CERT=" + zt::certs("server.pem"), "PEER_TLS_KEY=" + zt::certs("server.key"),
                 "PEER_TLS_CERT_LATER=" + zt::certs(later + ".pem"), "PEER_TLS_KEY_LATER=" + zt::certs(later + ".key")});
    ASSERT_GT(origin.port, 0);
    ZEPL_HTTP_SERVER srv = server(origin.port);
    ZEPL_SSL_HANDLE* ssl = nullptr;
    ASSERT_EQ(ZEPL_SSL_Initiate(&ssl), 0);
    ASSERT_EQ(ZEPL_Set_Trusted_CA(zt::certs("ca.pem").c_str(), ssl), 0);
    ZEPL_HTTP_HANDLE* h = nullptr;
    ASSERT_EQ(ZEPL_HTTP_Initiate(&h, 10), 0);
    ASSERT_EQ(ZEPL_Set_Peer_Name("127.0.0.1", h->conn), 0);
    EXPECT_EQ(ZEPL_HTTP_SendRequest(0, 0, ssl, "https://127.0.0.1/always412", &srv, nullptr, nullptr, 0, nullptr, h),
              c.rc);
    EXPECT_EQ(zt::countOf(origin.log(), "request GET /always412"), c.requests) << origin.log();
    ZEPL_HTTP_Close(h);
    ZEPL_SSL_Handle_Free(ssl);
  }
}

// The calls that make their own context accept only a server whose chain
// leads to a trusted authority and whose certificate names the URL's host
// (else the server record's), directly and through a CONNECT tunnel.
TEST_F(ZeplTest, HttpsCallsCheckTheServerCertificate) {
  TrustStore trust(zt::certs("ca.pem"));
  Peer tunnel(dir, {"http", "split"});
  ASSERT_GT(tunnel.port, 0);
  ZEPL_PROXY_INFO p{};
  p.type = 1;
  std::snprintf(p.host, sizeof p.host, "127.0.0.1");
  p.port = uint32_t(tunnel.port);
  struct Case {
    const char* cert;
    const char* url;
    int options;
    int rc;
  } cases[] = {
      {"server", "https://127.0.0.1/len/5", 0, 0},
      {"server", "https://relay-a.test:443/len/5", 0, 0},  // its DNS name; the record says 127.0.0.1
      {"server", "/len/5", ZEPL_HTTP_OPT_SSL2, 0},            // no host in the URL: the record's
      {"server", "https://other.test/len/5", 0, -1019},
      {"client", "https://127.0.0.1/len/5", 0, -1019},   // the test CA's, for 127.0.0.2 and client.test
      {"stranger", "https://127.0.0.1/len/5", 0, -1019}, // the right name from an untrusted CA
      {"stranger", "/len/5", ZEPL_HTTP_OPT_SSL, -1019},
      {"expired", "https://127.0.0.1/len/5", 0, -1019},
  };
  for (const Case& c : cases) {
    std::string cert = c.cert;
    Peer origin(dir, {"origin"},
                {"PEER_TLS_CERT=" + zt::certs(cert + ".pem"), "PEER_TLS_KEY=" + zt::certs(cert + ".key")});
    ASSERT_GT(origin.port, 0);
    ZEPL_HTTP_SERVER srv = server(origin.port);
    for (ZEPL_PROXY_INFO* via : {static_cast<ZEPL_PROXY_INFO*>(nullptr), &p}) {
      SCOPED_TRACE(cert + " " + c.url + (via ? " through the tunnel" : " direct"));
      std::string want = c.rc == 0 ? "xxxxx" : "";
      char out[16] = {};
      EXPECT_EQ(ZEPL_HTTP_CallUrl(0, c.url, c.options, &srv, via, nullptr, 0, nullptr, out, sizeof out, nullptr, 10),
                c.rc);
      EXPECT_EQ(std::string(out), want);
      int rc = 0;
      EXPECT_EQ(dyn(0, c.url, c.options, &srv, via, &rc), want);
      EXPECT_EQ(rc, c.rc);
      char *block = nullptr, *header = nullptr;
      int len = 0, headerLen = 0;
      EXPECT_EQ(ZEPL_HTTP_CallUrl_To_DynMem_Ex(0, c.url, c.options, &srv, via, nullptr, 0, nullptr, &block, 64, &len,
                                               10, &header, &headerLen),
                c.rc);
      EXPECT_EQ(std::string(block ? block : "", size_t(len)), want);
      ZEPL_HTTP_MemFree_Ex(block, header);
    }
  }
}

// A server of several names picks its certificate by the name the client
// asks for; its default one is for another host.
TEST_F(ZeplTest, HttpsCallsAskForTheirHostsCertificate) {
  TrustStore trust(zt::certs("ca.pem"));
  Peer origin(dir, {"origin"},
              {"PEER_TLS_CERT=" + zt::certs("client.pem"), "PEER_TLS_KEY=" + zt::certs("client.key"),
               "PEER_TLS_SNI=relay-a.test|" + zt::certs("server.pem") + "|" + zt::certs("server.key")});
  ASSERT_GT(origin.port, 0);
  ZEPL_HTTP_SERVER srv = server(origin.port);
  struct Case {
    const char* url;
    int rc;
  } cases[] = {
      {"https://relay-a.test:443/len/5", 0},
      {"https://127.0.0.1/len/5", -1019},  // an address names no certificate: the default one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    char out[16] = {};
    EXPECT_EQ(ZEPL_HTTP_CallUrl(0, c.url, 0, &srv, nullptr, nullptr, 0, nullptr, out, sizeof out, nullptr, 10), c.rc);
    EXPECT_EQ(std::string(out), c.rc == 0 ? "xxxxx" : "");
  }
}

TEST_F(ZeplTest, HttpClientThroughSquid) {
  if (!zt::have("squid") || !zt::have("htpasswd")) GTEST_SKIP() << "squid or apache2-utils is not installed";
  Peer origin(dir, {"origin"});
  chmod(dir.path.c_str(), 0777);
  Proc htpasswd({"htpasswd", "-b", "-c", dir / "basic.pw", "erin", "op3n"});
  ASSERT_EQ(htpasswd.wait(30), 0) << htpasswd.output();
  chmod((dir / "basic.pw").c_str(), 0644);
  int port = 0;
  std::string conf = dir / "squid.conf";
  auto squid = zt::listening(
      [&](int p) {
        zt::writeFile(conf, "configuration_includes_quoted_values on\nhttp_port 127.0.0.1:" + std::to_string(p) +
                                "\nauth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                                zt::squidQuoted(dir / "basic.pw") +
                                "\nacl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n"
                                "cache deny all\ncache_mem 8 MB\nworkers 1\naccess_log " +
                                zt::squidQuoted(dir / "access.log") + "\ncache_log " + zt::squidQuoted(dir / "cache.log") +
                                "\npid_filename " + zt::squidQuoted(dir / "squid.pid") + "\ncoredump_dir " +
                                zt::squidQuoted(dir.path) +
                                "\nshutdown_lifetime 0 seconds\nnetdb_filename none\ndns_nameservers 127.0.0.1\n");
        return std::make_unique<Proc>(std::vector<std::string>{"squid", "-n", zt::squidService(), "-N", "-f", conf});
      },
      &port, dir / "cache.log", 30);
  ASSERT_NE(port, 0) << squid->output();
  ZEPL_HTTP_SERVER srv = server(origin.port);
  ZEPL_PROXY_INFO p{};
  p.type = 1;
  std::snprintf(p.host, sizeof p.host, "127.0.0.1");
  p.port = uint32_t(port);
  p.user = const_cast<char*>("erin");
  p.password = const_cast<char*>("op3n");
  int rc = 0;
  EXPECT_EQ(dyn(0, "/len/100", 0, &srv, &p, &rc), std::string(100, 'x'));
  EXPECT_EQ(rc, 0) << log();
  EXPECT_NE(log().find("GET http://127.0.0.1:" + std::to_string(origin.port) + "/len/100 HTTP/1.1"),
            std::string::npos);
  EXPECT_EQ(log().find("op3n"), std::string::npos);
  p.password = const_cast<char*>("closed");
  dyn(0, "/len/100", 0, &srv, &p, &rc);
  EXPECT_EQ(rc, -2407);
}

TEST(ZeplHttpParse, ResponseHeaders) {
  struct Case {
    std::string text;
    int rc, status, length, keepAlive, chunked;
    const char* etag;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"x\"\r\n\r\nhello", 5, -2200, 5, 1, 0, "\"x\""},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n", 0, -2200, -1, 0, 1, ""},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", 0, -2200, -1, 1, 0, ""},
      {"HTTP/1.0 200 OK\r\n\r\n", 0, -2200, -1, 0, 0, ""},
      {"HTTP/1.1 304 Not Modified\r\nETag: \"y\"\r\n\r\n", 0, -2304, 0, 1, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", -1106, -2200, -1, 1, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", -1106, -2200, -1, 1, 0, ""},
      {"HTTP/1.1 abc\r\n\r\n", -1108, 0, -1, 1, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0, -2200, 5, 1, 0, ""},
      {"HTTP/1.1 200 OK\r\nETag: \"a\rb\"\r\n\r\n", 0, -2200, -1, 1, 0, "\"ab\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    ZEPL_HTTP_STATE st;
    HTTP_Init(&st);
    std::string buf = c.text;
    EXPECT_EQ(Check_HTTP_Response(buf.data(), int(buf.size()), &st), c.rc);
    EXPECT_EQ(st.status, c.status);
    if (c.rc >= 0) {
      EXPECT_EQ(st.content_length, c.length);
      EXPECT_EQ(st.keep_alive, c.keepAlive);
      EXPECT_EQ(st.chunked, c.chunked);
      EXPECT_STREQ(st.etag, c.etag);
    }
  }
  ZEPL_HTTP_STATE st;
  HTTP_Init(&st);
  std::string first = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
                      "Proxy-Authenticate: Digest realm=\"d\"\r\n\r\n";
  Check_HTTP_Response(first.data(), int(first.size()), &st);
  EXPECT_STREQ(st.challenges, "Basic realm=\"r\"");
  EXPECT_EQ(st.challenge_origin, 2);
  st.scheme = 1;
  std::string second = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM TlRMTVNTUAAC\r\n\r\n";
  Check_HTTP_Response(second.data(), int(second.size()), &st);
  EXPECT_STREQ(st.ntlm_challenge, "TlRMTVNTUAAC");
}

TEST(ZeplHttpParse, HeaderCompletenessChunkSizesAndDates) {
  struct H {
    const char* text;
    int rc;
  } hs[] = {{"", 0},
            {"HTTP/1.1 200 OK\r\n", 0},
            {"http/1.0 200 OK\r\nA: b\r\n\r\n", 1},
            {"HTTP/1.1 200 OK\r\nA: b\r\n", 0},
            {"HTT", 0},
            {"HTTP/1.1 200 OK\r\nX\nY: z\r\n", 0},
            {"HTTP/1.1 200 OK\nA: b\n\n", 1},
            {"SSH-2.0\r\n\r\n", -1}};
  for (auto& h : hs) EXPECT_EQ(CheckHeader(h.text, int(std::strlen(h.text))), h.rc) << h.text;
  struct C {
    const char* line;
    int size;
  } cs[] = {{"1A", 26}, {"1a", 26}, {"  FF ", 255}, {"", 0}, {"5;ext=1", -1}, {"zz", -1}, {"100000000", -1}};
  for (auto& c : cs) EXPECT_EQ(GetChunkedSize(c.line), c.size) << c.line;
  EXPECT_EQ(FromHttpTime("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(FromHttpTime("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(FromHttpTime("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(FromHttpTime("yesterday"), -1);
  EXPECT_EQ(MonthFromStr("DEC"), 11);
  EXPECT_EQ(MonthFromStr("xyz"), 12);
  int opts = 0;
  EXPECT_STREQ(CheckURL("HTTPS://h:1/a/b", &opts), "/a/b");
  EXPECT_EQ(opts, ZEPL_HTTP_OPT_SSL);
  EXPECT_EQ(CheckURL("http://host", &opts), nullptr);
  char hdr[256] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n";
  ChangeResponseHeader(hdr, sizeof hdr, 42);
  EXPECT_STREQ(hdr, "HTTP/1.1 200 OK\r\nContent-Length:42\r\nX: y\r\n\r\n");
}

}  // namespace
