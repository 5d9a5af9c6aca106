// Internal helpers shared by the attachment, MIME and memo code.
#pragma once

#include <string>
#include <string_view>

#include "internal.h"

namespace notes {

std::string huffman_compress(std::string_view in);
bool huffman_expand(std::string_view in, std::string* out);
STATUS object_create(Db* db, std::string_view data, DWORD* id);
STATUS object_read(Db* db, DWORD id, std::string* out);
// The FILEOBJECT of an object item and its name; false when it is no file object.
bool file_object(const Item& it, FILEOBJECT* fo, std::string* name);
// The decompressed content of an attachment item.
STATUS attachment_content(Note* n, const Item& it, std::string* out);
// Copies the objects of a note's items from src into dst and points the items at the copies.
STATUS note_rehome_objects(NOTEHANDLE hNote, DBHANDLE src, DBHANDLE dst);
std::string unique_internal_name(Note* n, const std::string& want);

}  // namespace notes
