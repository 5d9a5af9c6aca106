// A server's NTLM challenge message into the authenticate-message builder,
// as bytes and as the Base64 text of a challenge line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zepl/zepl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  unsigned char* msg = nullptr;
  int len = 0;
  if (Create_NTLM_Auth(data, int(size), "DOMAIN", "user", "password", &msg, &len)) std::free(msg);
  std::string text(reinterpret_cast<const char*>(data), size);
  ZEPL_BUFFER out;
  BufferInit(&out);
  AuthConverse(text.c_str(), &out, "DOM\\user", "password");
  BufferTerminate(&out);
  ZEPL_BUFFER enc;
  BufferInit(&enc);
  if (uuencode(data, int(size), &enc)) AuthConverse(enc.ptr, &out, "user", "password");
  BufferTerminate(&enc);
  BufferTerminate(&out);
  return 0;
}
