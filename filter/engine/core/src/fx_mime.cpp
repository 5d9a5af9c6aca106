#include "fx_mime.h"

namespace {

cString lowered(const char* text) {
  cString s(text ? text : "");
  s.make_lower();
  return s;
}

const cString* param(const FxMimeInfo& info, const char* field, const char* name) {
  auto f = info.find(cString(field));
  if (f == info.end()) return nullptr;
  auto p = f->second.params.find(cString(name));
  return p == f->second.params.end() ? nullptr : &p->second;
}

}  // namespace

void CMimeJobWorker::ExtractMIMEInfo(const tagFxSStr2PairLink* fields, FxMimeInfo& info) {
  info.clear();
  for (const tagFxSStr2PairLink* chunk = fields; chunk; chunk = chunk->next) {
    for (int i = 0; i < FX_PAIR_SLOTS && chunk->name[i]; ++i) {
      tagSTRUCT_MIME_ITEM item;
      item.value = chunk->value[i] ? chunk->value[i] : "";
      for (const tagFxSPairLink* p = chunk->param[i]; p; p = p->next)
        for (int j = 0; j < FX_PAIR_SLOTS && p->name[j]; ++j)
          item.params.emplace(lowered(p->name[j]), cString(p->value[j] ? p->value[j] : ""));
      if (item.params.empty() && item.value.size() == 0) continue;
      cString key = lowered(chunk->name[i]);
      auto it = info.find(key);
      if (it == info.end()) {
        info.emplace(key, item);
      } else {
        cString joined(it->second.value);
        joined += "\r\n";
        joined += item.value;
        it->second.value = joined;
      }
    }
  }
  const cString* name = param(info, "content-type", "name");
  const cString* filename = param(info, "content-disposition", "filename");
  if (name && filename && *name == *filename) info[cString("content-disposition")].params.erase(cString("filename"));
}

void CMimeJobWorker::GetCharsetInMIMEInfo(cString& out, const FxMimeInfo& info) {
  const cString* p = param(info, "content-type", "charset");
  out = p ? *p : cString();
}

void CMimeJobWorker::GetAttachNameInMIMEInfo(cString& out, const FxMimeInfo& info) {
  const cString* p = info.count(cString("content-type")) ? param(info, "content-type", "name")
                                                         : param(info, "content-disposition", "filename");
  out = p ? *p : cString();
}

void CMimeJobWorker::GetMailSubjectInMIMEInfo(cString& out, const FxMimeInfo& info) {
  auto f = info.find(cString("subject"));
  out = f == info.end() ? cString() : f->second.value;
}

void CMimeJobWorker::GetFieldValueVect(const FxMimeInfo& info, FxFieldValueVect& out) {
  out.clear();
  for (const auto& f : info) {
    if (f.first.size() == 0) continue;
    out.emplace_back(f.first, f.second.value);
    for (const auto& p : f.second.params) {
      if (p.first.size() == 0) continue;
      cString name(f.first);
      name += "/";
      name += p.first;
      out.emplace_back(name, p.second);
    }
  }
}
