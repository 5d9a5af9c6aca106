// The source server's index renewlink.lst: one offered file a line,
//   pattern|engine|client <version> <file> <sha256>
// A line that does not have this form is ignored. The file name becomes part
// of a local path and of a URL, so only a plain name is taken.
#ifndef RENEWLINK_LIST_H
#define RENEWLINK_LIST_H

#include <sstream>
#include <string>
#include <vector>

namespace renewlink {

struct Offer {
  std::string kind, version, file, sha;
};

inline bool plainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

inline std::vector<Offer> parseOffers(const std::string &list) {
  std::vector<Offer> out;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    Offer o;
    if (!(l >> o.kind >> o.version >> o.file >> o.sha)) continue;
    if ((o.kind != "pattern" && o.kind != "engine" && o.kind != "client") || !plainName(o.file)) continue;
    out.push_back(o);
  }
  return out;
}

}  // namespace renewlink

#endif
