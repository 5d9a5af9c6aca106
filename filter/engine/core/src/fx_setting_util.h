// Reading and writing the nodes of a settings folder, shared by the records.
#ifndef FX_SETTING_UTIL_H
#define FX_SETTING_UTIL_H

#include "fx_setting.h"

namespace fxset {

// Each node of the folder and its continuation folders, in slot order.
template <typename Fn>
void forEachNode(tagFxSFolder& folder, Fn&& fn) {
  for (tagFxSFolder* f = &folder; f; f = f->next)
    for (int i = 0; i < FX_FOLDER_SLOTS && f->child[i]; ++i) fn(f->child[i]);
}

bool dword(const tagFxUReg* n, const char* key, uint32_t& field);
bool text(const tagFxUReg* n, const char* key, cString& field);
bool sub(const tagFxUReg* n, const char* key, CSettingBase& record);
void addDword(tagFxSFolder* f, const char* key, const char* fmt, uint32_t v);
void addText(tagFxSFolder* f, const char* key, const cString& v);
void addSub(tagFxSFolder* f, const char* key, const CSettingBase& record);
// Each traces at level 40 when the check fails.
bool present(uint32_t v, const char* key);
bool present(const cString& v, const char* key);
bool wellFormed(const CSettingBase& r, const char* key, const char* msg);

}  // namespace fxset

#endif
