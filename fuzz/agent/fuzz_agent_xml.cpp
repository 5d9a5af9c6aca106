// Fuzz target: arbitrary bytes as an XML document of the agent, parsed with
// keep-going, serialised, the output parsed again, and a SAX pass over it.
#include <cstdint>
#include <string>

#include "entxml.h"

namespace {
void ignore(const XMLCh *, void *) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  try {
    CXMLObject x(text.c_str(), CXMLObject::MemBufInput, 1, 1, "UTF-8", 1, 1, 0);
    std::string out = x.getString(x.getDocument());
    x.getTotalNodes();
    CXMLObject again(out.c_str(), CXMLObject::MemBufInput, 1, 1, "UTF-8", 1, 1, 0);
    again.getString(again.getDocument());
    again.setElementFilter(ignore);
    again.setAttributeFilter(ignore);
    try {
      again.startFilter();
    } catch (const CXMLObjectException &) {
    }
  } catch (const CXMLObjectException &) {
  }
  return 0;
}
