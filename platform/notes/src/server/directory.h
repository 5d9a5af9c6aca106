// Person documents of names.nsf, as the directory calls find them.
#pragma once

#include <string>
#include <vector>

#include "notes_types.h"

namespace notes_srv {

// Note ids of the Person documents that the key names (any FullName entry,
// its abbreviation or common name, a ShortName or InternetAddress; case
// ignored).  An open failure of names.nsf is returned as its status.
STATUS find_people(DBHANDLE names, const std::string& key, std::vector<NOTEID>* out);
// All text entries of an item (a text item gives one entry).
std::vector<std::string> text_entries(NOTEHANDLE note, const char* item);
bool iequals(const std::string& a, const std::string& b);
std::string abbreviate(const std::string& name);
std::string canonicalize(const std::string& name);
std::string ini_value(const char* key);

}  // namespace notes_srv
