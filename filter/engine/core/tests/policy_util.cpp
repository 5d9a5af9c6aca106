#include "policy_util.h"

#include <cstdio>

namespace fxtest {

std::vector<LockCall> g_lockCalls;

int recordLock(FxESync c, uint16_t i, FxELockAct a, const char*, int) {
  g_lockCalls.push_back({int(c), int(i), int(a)});
  return 0;
}

std::string takeLockCalls() {
  std::string s;
  for (const LockCall& c : g_lockCalls)
    s += "(" + std::to_string(c.cls) + "," + std::to_string(c.index) + "," + std::to_string(c.action) + ")";
  g_lockCalls.clear();
  return s;
}

}  // namespace fxtest

namespace fxtest {

namespace {

void folderToIni(const tagFxSFolder* folder, const std::string& path, std::string& out) {
  std::string items;
  std::vector<const tagFxSFolder*> subs;
  char buf[64];
  for (const tagFxSFolder* f = folder; f; f = f->next)
    for (int i = 0; i < FX_FOLDER_SLOTS && f->child[i]; ++i) {
      const tagFxUReg* n = f->child[i];
      switch (n->kind) {
        case FX_NODE_FOLDER: subs.push_back(reinterpret_cast<const tagFxSFolder*>(n)); break;
        case FX_NODE_DWORD: {
          auto d = reinterpret_cast<const tagFxSDword*>(n);
          std::snprintf(buf, sizeof buf, "dword:%x", d->value);
          items += std::string("\"") + d->name + "\"=" + buf + "\n";
          break;
        }
        case FX_NODE_STRING: {
          auto s = reinterpret_cast<const tagFxSString*>(n);
          items += std::string("\"") + s->name + "\"=\"" + s->text + "\"\n";
          break;
        }
        case FX_NODE_UUID: {
          auto u = reinterpret_cast<const tagFxSUuid*>(n);
          items += "\"eUUID\"=hex:";
          for (int b = 0; b < 16; ++b) {
            std::snprintf(buf, sizeof buf, b ? ",%02x" : "%02x", u->bytes[b]);
            items += buf;
          }
          items += "\n";
          break;
        }
      }
    }
  out += "[" + path + "]\n" + items;
  for (const tagFxSFolder* s : subs) folderToIni(s, path + "\\" + s->name, out);
}

}  // namespace

std::string treeToIni(const tagFxSRoot* root, bool header) {
  std::string out = header ? "; Written by Filtrix Configuration Standard v5.0\n" : "";
  if (root && root->top) folderToIni(root->top, root->top->name, out);
  return out;
}

}  // namespace fxtest
