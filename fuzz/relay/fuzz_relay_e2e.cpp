// Fuzz target: decryptMsg over arbitrary envelopes. The first byte is the
// security level the envelope arrived with (taken modulo 6); the rings hold
// one key pair made at start, as public and as private key.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>

#include "hxl/hxl_e2e.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

AsymKeyEntry *entry(EVP_PKEY *key, uint32_t kind) {
  auto *e = static_cast<AsymKeyEntry *>(vx_mp_malloc(sizeof(AsymKeyEntry)));
  std::memset(e, 0, sizeof *e);
  e->key = reinterpret_cast<EVP_PKEY_handle *>(key);
  e->kind = kind;
  e->guid = static_cast<unsigned char *>(vx_mp_malloc(16));
  std::memset(e->guid, 0, 16);  // the sender GUID of the seed envelopes
  e->guid_len = 16;
  e->host_id = static_cast<char *>(vx_mp_malloc(8));
  std::strcpy(e->host_id, "fuzz:1");
  e->next = e->prev = e;
  return e;
}

bool setUp() {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) != 1 ||
      EVP_PKEY_keygen(ctx, &key) != 1)
    return false;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_up_ref(key);
  AsymKeyEntry *pub = entry(key, HXL_E2E_KEY_PUBLIC | HXL_E2E_KEY_PRIMARY);
  AsymKeyEntry *pri = entry(key, HXL_E2E_KEY_PRIVATE | HXL_E2E_KEY_PRIMARY);
  switchAsymKeyList(&pub, 0);
  switchAsymKeyList(&pri, 1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setUp();
  if (!ready || size < 2 || size > (1u << 20)) return 0;
  MsgbufDesc *in = nullptr, *out = nullptr;
  if (NBX_allocMsgbuf(&in, static_cast<uint32_t>(size - 1)) != 0) return 0;
  NBX_putBufStringL(data + 1, static_cast<uint32_t>(size - 1), in);
  NBX_resetMsgbufDesc(in);
  if (decryptMsg(in, static_cast<uint16_t>(data[0] % 6), &out) == 0) NBX_freeMsgbuf(out);
  NBX_freeMsgbuf(in);
  clearErrStack();
  return 0;
}
