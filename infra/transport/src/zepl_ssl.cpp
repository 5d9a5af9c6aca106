// TLS contexts, the certificate checks and the cipher a link agreed on.
#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zepl_internal.h"

namespace {

// ECDHE key exchange with AEAD ciphers only, TLS 1.2 and later.
constexpr char kDefaultSuites[] = "ECDHE+AESGCM:ECDHE+CHACHA20";

bool suiteAllowed(const SSL_CIPHER* c) {
  return SSL_CIPHER_get_kx_nid(c) == NID_kx_ecdhe && SSL_CIPHER_is_aead(c);
}

// The list's TLS 1.2 suites that are allowed, ':'-joined; empty when the
// list is unknown to the library or leaves none.
std::string restrictList(const char* list) {
  SSL_CTX* scratch = SSL_CTX_new(TLS_method());
  if (!scratch) return "";
  std::string out;
  if (SSL_CTX_set_cipher_list(scratch, list) > 0) {
    STACK_OF(SSL_CIPHER)* sk = SSL_CTX_get_ciphers(scratch);
    for (int i = 0; sk && i < sk_SSL_CIPHER_num(sk); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(sk, i);
      if (!suiteAllowed(c)) continue;
      if (!out.empty()) out += ':';
      out += SSL_CIPHER_get_name(c);
    }
  }
  SSL_CTX_free(scratch);
  ERR_clear_error();
  return out;
}

// The subject's first common name, whole. One that holds a NUL would read
// as the shorter name before it, so it counts as none.
bool commonName(X509* cert, std::string* cn) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at < 0) return false;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  if (!data || ASN1_STRING_length(data) < 0) return false;
  cn->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), size_t(ASN1_STRING_length(data)));
  return cn->find('\0') == std::string::npos;
}

// The names the certificate proves; the common name only when it has no DNS
// alternative name, as the peer-name check has it. A name holding the list's
// separator would read as two, so it is left out.
bool certNames(X509* cert, std::vector<std::string>* names) {
  GENERAL_NAMES* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool dns = false;
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i)
    dns = dns || sk_GENERAL_NAME_value(gens, i)->type == GEN_DNS;
  std::string cn;
  if (!dns && commonName(cert, &cn) && cn.find('|') == std::string::npos) names->push_back(cn);
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    std::string v;
    if (g->type == GEN_DNS) {
      v.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
               size_t(ASN1_STRING_length(g->d.dNSName)));
      if (v.find('\0') != std::string::npos || v.find('|') != std::string::npos) continue;
    } else if (g->type == GEN_IPADD && ASN1_STRING_length(g->d.iPAddress) == 4) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, ASN1_STRING_get0_data(g->d.iPAddress), ip, sizeof ip);
      v = ip;
    } else {
      continue;
    }
    bool dup = false;
    for (auto& n : *names) dup = dup || n == v;
    if (!dup) names->push_back(v);
  }
  GENERAL_NAMES_free(gens);
  return true;
}

// The server's certificate names the peer: an address only by an address
// alternative name, a host by a DNS one, by the common name only when the
// certificate has no DNS names.
bool certNamesPeer(X509* cert, const char* name) {
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, name, &a4) == 1 || inet_pton(AF_INET6, name, &a6) == 1)
    return X509_check_ip_asc(cert, name, 0) == 1;
  return X509_check_host(cert, name, std::strlen(name), 0, nullptr) == 1;
}

}  // namespace

extern "C" {

int ZEPL_SSL_Initiate(ZEPL_SSL_HANDLE** ssl_handle) {
  if (!ssl_handle) {
    ZLOG("ZEPL_SSL_Initiate: Invalid SSL_handle", -1015);
    return -1015;
  }
  auto* h = static_cast<ZEPL_SSL_HANDLE*>(std::calloc(1, sizeof(ZEPL_SSL_HANDLE)));
  *ssl_handle = h;
  if (!h) {
    ZLOG("ZEPL_SSL_Initiate: Fail to new SSL_CTX", -1006);
    return -1006;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kDefaultSuites) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    ZLOG("ZEPL_SSL_Initiate: Fail to new SSL_CTX", -1006);
    return -1006;
  }
  // Links end without a close alert; a peer's plain close reads as the end.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // No resumption is used: tickets would only sit unread at the client and
  // turn its close into a reset.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  h->ctx = ctx;
  return 0;
}

int ZEPL_SSL_Handle_Free(ZEPL_SSL_HANDLE* ssl_handle) {
  if (!ssl_handle) {
    ZLOG("ZEPL_Handle_Free: Input SSL_handle can't be NULL", -1015);
    return -1015;
  }
  if (ssl_handle->ctx) SSL_CTX_free(ssl_handle->ctx);
  std::free(ssl_handle);
  return 0;
}

int ZEPL_Set_Cipher_List(const char* cipher_list, ZEPL_SSL_HANDLE* ssl_handle) {
  if (!ssl_handle || !ssl_handle->ctx) {
    ZLOG("ZEPL_Set_Cipher_List: Invalid SSL_handle", -1015);
    return -1015;
  }
  if (!cipher_list) {
    ZLOG("ZEPL_Set_Cipher_List: Invalid cipher_list", -1038);
    return -1038;
  }
  std::string list;
  // The relay's two link levels name these; both get the allowed suite set.
  if (std::strcmp(cipher_list, "EXP-RC4-MD5") == 0 || std::strcmp(cipher_list, "RC4-MD5") == 0)
    list = kDefaultSuites;
  else
    list = restrictList(cipher_list);
  if (list.empty() || SSL_CTX_set_cipher_list(ssl_handle->ctx, list.c_str()) <= 0) {
    ERR_clear_error();
    ZLOG("ZEPL_Set_Cipher_List: Fail to set cipher list", -1039);
    return -1039;
  }
  return 0;
}

int ZEPL_Use_Certificate_File(const char* file_name, ZEPL_SSL_HANDLE* ssl_handle) {
  if (!ssl_handle || !ssl_handle->ctx) {
    ZLOG("ZEPL_Use_Certificate_File: Invalid SSL_handle", -1015);
    return -1015;
  }
  if (!file_name) {
    ZLOG("ZEPL_Use_Certificate_File: Invalid file_name", -1040);
    return -1040;
  }
  if (SSL_CTX_use_certificate_file(ssl_handle->ctx, file_name, SSL_FILETYPE_PEM) <= 0) {
    ERR_clear_error();
    ZLOG("ZEPL_Use_Certificate_File: Fail to set certificate file", -1054);
    return -1054;
  }
  return 0;
}

int ZEPL_Use_Private_Key_File(const char* file_name, const char* pass_phrase, ZEPL_SSL_HANDLE* ssl_handle) {
  if (!ssl_handle || !ssl_handle->ctx) {
    ZLOG("ZEPL_Use_Private_Key_File: Invalid SSL_handle", -1015);
    return -1015;
  }
  if (!file_name) {
    ZLOG("ZEPL_Use_Private_Key_File: Invalid file_name", -1040);
    return -1040;
  }
  SSL_CTX_set_default_passwd_cb_userdata(ssl_handle->ctx, const_cast<char*>(pass_phrase));
  if (SSL_CTX_use_PrivateKey_file(ssl_handle->ctx, file_name, SSL_FILETYPE_PEM) < 1) {
    // The library checks the pair while loading: a key that loads but
    // belongs to another certificate is the mismatch.
    bool mismatch = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;)
      mismatch = mismatch || (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH);
    if (mismatch) {
      ZLOG("ZEPL_Use_Private_Key_File: Fail to check private key", -1057);
      return -1057;
    }
    ZLOG("ZEPL_Use_Private_Key_File: Fail to set private key file", -1043);
    return -1043;
  }
  if (SSL_CTX_check_private_key(ssl_handle->ctx) == 0) {
    ERR_clear_error();
    ZLOG("ZEPL_Use_Private_Key_File: Fail to check private key", -1057);
    return -1057;
  }
  return 0;
}

int ZEPL_Set_Trusted_CA(const char* file_name, ZEPL_SSL_HANDLE* ssl_handle) {
  if (!ssl_handle || !ssl_handle->ctx) {
    ZLOG("ZEPL_Set_Trusted_CA: Invalid SSL_handle", -1015);
    return -1015;
  }
  if (!file_name) {
    ZLOG("ZEPL_Set_Trusted_CA: Invalid file_name", -1040);
    return -1040;
  }
  if (SSL_CTX_load_verify_locations(ssl_handle->ctx, file_name, nullptr) <= 0) {
    ERR_clear_error();
    ZLOG("ZEPL_Set_Trusted_CA: Fail to load verify location", -1044);
    return -1044;
  }
  // Only this file's authorities are trusted, and the chain is checked.
  SSL_CTX_set_verify(ssl_handle->ctx, SSL_CTX_get_verify_mode(ssl_handle->ctx) | SSL_VERIFY_PEER, verify_callback);
  return 0;
}

int ZEPL_Set_Verify_CN(const char* common_name, ZEPL_SSL_HANDLE* ssl_handle) {
  if (!ssl_handle || !ssl_handle->ctx) {
    ZLOG("ZEPL_Set_Verify_CN: Invalid SSL_handle", -1015);
    return -1015;
  }
  SSL_CTX_set_app_data(ssl_handle->ctx, const_cast<char*>(common_name));
  SSL_CTX_set_verify(ssl_handle->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  return 0;
}

int verify_callback(int ok, X509_STORE_CTX* store) {
  int depth = X509_STORE_CTX_get_error_depth(store);
  if (!ok || depth != 0) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  std::string cn;
  if (!cert || !commonName(cert, &cn)) {
    ZLOG("Fail to get common name!\n", 0);
    return 0;
  }
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return ok;
  const char* expected = static_cast<const char*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (expected && cn != expected) {
    ZLOG("Common name verification failed!", 0);
    return 0;
  }
  auto* h = static_cast<ZEPL_CONN_HANDLE*>(SSL_get_app_data(ssl));
  if (h && !SSL_is_server(ssl) && h->peer_name[0] && !certNamesPeer(cert, h->peer_name)) {
    ZLOG("Peer name verification failed!", 0);
    return 0;
  }
  return ok;
}

int ZEPL_Get_Cipher(char* buf, int buf_len, ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Get_Cipher: Invalid conn_handle", -1014);
    return -1014;
  }
  if (!conn_handle->ssl) {
    ZLOG("ZEPL_Get_Cipher: Invalid SSL connection", -1066);
    return -1066;
  }
  if (!buf) {
    ZLOG("ZEPL_Get_Cipher: Invalid buffer", -1050);
    return -1050;
  }
  if (buf_len <= 0) {
    ZLOG("ZEPL_Get_Cipher: Invalid buffer length", -1051);
    return -1051;
  }
  const char* name = SSL_CIPHER_get_name(SSL_get_current_cipher(conn_handle->ssl));
  if (!name || std::strcmp(name, "(NONE)") == 0 || std::strcmp(name, "NONE") == 0) return -1065;
  size_t n = std::strlen(name);
  if (n >= size_t(buf_len)) {
    ZLOG("ZEPL_Get_Cipher: Insufficient input buffer for storing cipher", -1051);
    return -1051;
  }
  std::memcpy(buf, name, n + 1);
  return 0;
}

int ZEPL_Set_Peer_Name(const char* name, ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Set_Peer_Name: Invalid conn_handle", -1014);
    return -1014;
  }
  if (name && std::strlen(name) >= sizeof conn_handle->peer_name) {
    ZLOG("ZEPL_Set_Peer_Name: Invalid name", -1040);
    return -1040;
  }
  std::strcpy(conn_handle->peer_name, name ? name : "");
  return 0;
}

int ZEPL_Get_Peer_Names(char* buf, int buf_len, ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Get_Peer_Names: Invalid conn_handle", -1014);
    return -1014;
  }
  if (!conn_handle->ssl) {
    ZLOG("ZEPL_Get_Peer_Names: Invalid SSL connection", -1066);
    return -1066;
  }
  if (!buf) {
    ZLOG("ZEPL_Get_Peer_Names: Invalid buffer", -1050);
    return -1050;
  }
  if (buf_len <= 0) {
    ZLOG("ZEPL_Get_Peer_Names: Invalid buffer length", -1051);
    return -1051;
  }
  SSL* ssl = conn_handle->ssl;
  buf[0] = 0;
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return 0;
  bool verified = (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) && SSL_get_verify_result(ssl) == X509_V_OK;
  if (!verified) {
    X509_free(cert);
    return 0;
  }
  std::vector<std::string> names;
  certNames(cert, &names);
  X509_free(cert);
  std::string joined;
  for (auto& n : names) {
    if (!joined.empty()) joined += '|';
    joined += n;
  }
  if (joined.size() >= size_t(buf_len)) {
    ZLOG("ZEPL_Get_Peer_Names: Insufficient input buffer", -1051);
    return -1051;
  }
  std::memcpy(buf, joined.c_str(), joined.size() + 1);
  return 1;
}

}  // extern "C"
