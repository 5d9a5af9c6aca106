// Fuzz target: arbitrary bytes as a command or log document, read by every
// value reader; each answer must be one of the readers' own codes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "entlogdoc.h"

namespace {
// A code outside this list aborts, which the fuzzer records as a crash; a reader that gains a new
// code needs it added here.
void check(int r) {
  switch (r) {
    case 0:
    case -1000:
    case -1009:
    case -1010:
    case -1011:
    case -1013:
    case -1014:
    case -1016:
      return;
    default:
      abort();
  }
}
}  // namespace

// The readers get text.c_str(), so input behind the first zero byte is not seen by them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  wchar_t wbuf[64];
  char nbuf[64];
  unsigned cap;
  CXMLObject *obj = EN_CreateXMLObject(text.c_str());
  const wchar_t *names[] = {L"ELF_TrackingID", L"ID", L"Name", L""};
  for (const wchar_t *n : names) {
    // The capacity is passed by address and may come back changed, so it is set again before every
    // call. It counts elements: 64 matches both wbuf and nbuf.
    cap = 64;
    check(EN_LookUpParameterEx(obj, n, wbuf, &cap));
    cap = 64;
    check(EN_LookUpGroupParameterEx(obj, n, wbuf, &cap));
    // Far below the real 64, so longer values meet the does-not-fit path.
    cap = 3;
    check(EN_LookUpParameterWithAttEx(obj, L"Name", n, L"Value", wbuf, &cap));
    cap = 64;
    check(EN_Get_Msg_AttWEx(obj, n, wbuf, &cap));
    cap = 5;
    check(EN_Get_Msg_AttEx(obj, n, nbuf, &cap));
  }
  cap = 64;
  check(EN_Get_ELF_TrackingIDWEx(obj, wbuf, &cap));
  cap = 64;
  check(EN_Get_CommandIDEx(obj, nbuf, &cap));
  EN_FreeXMLObject(obj);
  cap = 64;
  check(EN_Get_ELF_TrackingIDW(text.c_str(), wbuf, &cap));
  cap = 7;
  check(EN_Get_CommandID(text.c_str(), nbuf, &cap));
  cap = 64;
  check(EN_LookUpGroupParameter(text.c_str(), L"Name", wbuf, &cap));
  cap = 64;
  check(EN_Get_Msg_AttW(text.c_str(), L"SrcID", wbuf, &cap));
  return 0;
}
