// Internal builders and the walk of canonical CD records.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "notesapi.h"

namespace notes {

// Calls fn for each record (type as EnumCompositeBuffer gives it);
// ERR_CD_TRUNCATED when a record does not fit.
// The canonical length of the fixed part of a record type (0 when unknown).
WORD cd_struct_length(WORD type);
STATUS cd_walk(const char* data, size_t len, const std::function<STATUS(const char*, WORD, DWORD)>& fn);
void cd_pad(std::string& s);
std::string cd_paragraph();
std::string cd_pabref(WORD id);
std::string cd_pabdef(WORD id, const COMPOUNDSTYLE& st);
std::string cd_text(FONTID font, std::string_view text);
std::string cd_hotspot_file(std::string_view internal, std::string_view display);
std::string cd_doclink(const DBID& replica, const UNID& view, const UNID& note, std::string_view comment);

}  // namespace notes
