// Fuzz target: the update kit's parsers of outside text: version texts, field
// splitting, wildcard matching, path joining; and the update client's index
// of offered files.
#include <cstdint>
#include <string>

#include "renewlink_list.h"
#include "vxupdate_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *t = text.c_str();
  char buf[64];
  MakeVersion(t);
  tag_Version v = MakeVersionBuild(t);
  MakeVersionBuildString(v, buf, sizeof buf);
  MakeVersionByClass(t, 3);
  xa2ui(t);
  CSV a(t, '.'), b(t, '|');
  size_t cut = text.find('\n');
  std::string pattern = cut == std::string::npos ? text : text.substr(0, cut);
  std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  _fnmatch(pattern.c_str(), name.c_str());
  CatURIWithPath(buf, sizeof buf, pattern.c_str(), name.c_str());
  CatPathWithPath(buf, sizeof buf, pattern.c_str(), name.c_str());
  SetCurrentCharType(932);
  std::string n = text;
  normalizeSeptor(n);
  strrepchr(&n[0], '\\', '/');
  SetCurrentCharType(0);
  for (const renewlink::Offer &o : renewlink::parseOffers(text))
    if (!renewlink::plainName(o.file) || o.sha.empty()) __builtin_trap();
  return 0;
}
