// Synchronisation handle stamps, the token check and the error-stack switch.
#include <cstring>

#include "fx/dm_md5.h"
#include "hxl/hxl_parser.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"

namespace hxlc {
int keep_errstack_flag = 0;

void reportErrors() {
  printErrStack();
  HXL_clearErrStack();
}
}  // namespace hxlc

static_assert(sizeof(MD5_CTX) == sizeof(DM_MD5_CTX), "MD5 context layout");

extern "C" void MD5Init(MD5_CTX *ctx) { dm_MD5_Init(reinterpret_cast<DM_MD5_CTX *>(ctx)); }

extern "C" void MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned int len) {
  dm_MD5_Update(reinterpret_cast<DM_MD5_CTX *>(ctx), input, len);
}

extern "C" void MD5Final(unsigned char digest[16], MD5_CTX *ctx) {
  dm_MD5_Final(digest, reinterpret_cast<DM_MD5_CTX *>(ctx));
}

namespace {

void put16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void digestOf(const _vx_handle_in *h, unsigned char out[16]) {
  unsigned char in[26] = {0};
  put16(in, h->handle_ver);
  put32(in + 2, static_cast<uint32_t>(h->expire_time));
  put32(in + 6, static_cast<uint32_t>(h->thread_id));
  put32(in + 10, h->send_time);
  put16(in + 14, h->handle_ver);
  // A token text is longer than 10 characters; a shorter one is zero-padded.
  if (h->src_token_str) std::memcpy(in + 16, h->src_token_str, strnlen(h->src_token_str, 10));
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, in, sizeof in);
  MD5Final(out, &ctx);
}

}  // namespace

extern "C" int HXL_packHandleMd5(_vx_handle_in *handle) {
  if (!handle) return 0;
  std::memset(handle->digest, 0, sizeof handle->digest);
  digestOf(handle, handle->digest);
  return 1;
}

extern "C" int HXL_chkHandleMd5(const _vx_handle_in *handle) {
  if (!handle || !handle->src_token_str) return 0;
  unsigned char d[16];
  digestOf(handle, d);
  return std::memcmp(d, handle->digest, sizeof d) == 0 ? 1 : 0;
}

extern "C" int HXL_chkToken(const _token_in *token) {
  if (!token || token->magic != HXL_TOKEN_MAGIC) return 0;
  return HXL_isHostID(token->host_id) == 1 ? 1 : 0;
}

extern "C" void HXL_clearErrStack(void) {
  if (!hxlc::keep_errstack_flag) clearErrStack();
}

extern "C" void HXL_set_keep_errstack_flag(int flag) { hxlc::keep_errstack_flag = flag ? 1 : 0; }
