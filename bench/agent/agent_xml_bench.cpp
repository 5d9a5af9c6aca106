// Parse and serialise a 40 KB command document: ours against libxml2's parse
// and dump of the same bytes, one thread, in the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "entxml.h"

namespace {

// Whole MSG elements are added until the text reaches 40,960 bytes, so it ends slightly above that
// and stays well formed. Each value holds an &amp; entity, which makes both sides decode it when
// parsing and escape it again when writing. For i = 2 and p = 3 the value reads "value & 17".
std::string commandDocument() {
  std::string d =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Document DstID=\"{5B4A0C2E-1F3D-4E7A-9B21-0C8D7E6F5A4B}\" SrcID=\"{00000000-0000-0000-0000-000000000001}\" "
      "DstType=\"SLF_PRODUCT_KIVO\" SrcType=\"SLF_PRODUCT_QUAV\" Version=\"1.0\">";
  int i = 0;
  while (d.size() < 40 * 1024) {
    d += "<MSG Type=\"EN_CMD_GENERIC_COMMAND_REQUEST\" ID=\"" + std::to_string(i) + "\">";
    d += "<Group Type=\"ScanConfiguration\">";
    for (int p = 0; p < 6; p++)
      d += "<P Name=\"Option" + std::to_string(p) + "\" Value=\"value &amp; " + std::to_string(i * 7 + p) + "\"/>";
    d += "</Group><P Name=\"ELF_TrackingID\" Value=\"" + std::to_string(100000 + i) + "\"/></MSG>";
    i++;
  }
  d += "</Document>";
  return d;
}

template <typename F>
double perSecond(F &&fn, int rounds) {
  // One call outside the clock, so first-use costs do not count. 3,000 rounds in 0.5 s give 6,000
  // per second.
  fn();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) fn();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return rounds / s;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
  std::string doc = commandDocument();
  size_t outBytes = 0;
  double ours = perSecond(
      [&] {
        // Built and destroyed within the round, so the timing includes setup and release, as it
        // does for the peer.
        CXMLObject x(doc.c_str(), CXMLObject::MemBufInput, 1, 1, "UTF-8", 1, 1, 0);
        outBytes = x.getString(x.getDocument()).size();
      },
      rounds);
  size_t peerBytes = 0;
  double peer = perSecond(
      [&] {
        // With no encoding passed, libxml2 takes it from the XML declaration; XML_PARSE_NONET
        // keeps it off the network.
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, XML_PARSE_NONET);
        xmlChar *mem = nullptr;
        int len = 0;
        xmlDocDumpMemory(d, &mem, &len);
        peerBytes = static_cast<size_t>(len);
        // The dump buffer and the tree belong to the caller; unless both are freed here, memory
        // would grow with every round.
        xmlFree(mem);
        xmlFreeDoc(d);
      },
      rounds);
  printf("document %zu bytes; output ours %zu bytes, peer %zu bytes; %d rounds\n", doc.size(), outBytes, peerBytes,
         rounds);
  printf("result: parse+serialise 40 KB | ours %.0f/s | peer %.0f/s | ratio %.2f\n", ours, peer, ours / peer);
  // The goal is only reported; the exit status is 0 either way.
  printf("goal: ours >= 5000/s: %s\n", ours >= 5000 ? "met" : "not met");
  return 0;
}
