// Documents of the stand-in server's databases as the adapter's tests set
// them up, and the server name the adapter publishes.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "../../../scan/tasks/tests/rt_util.h"
#include "entproduct.h"

namespace notesdocs {

using TextItems = std::vector<std::pair<std::string, std::string>>;

// Creates a document (or, with a note class, a design note) with text items.
inline void makeNote(const std::string &db, const TextItems &items, WORD cls = 0) {
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen(db.c_str(), &h));
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
  if (cls) NSFNoteSetInfo(n, _NOTE_CLASS, &cls);
  for (auto &kv : items) NSFItemSetText(n, kv.first.c_str(), kv.second.c_str(), static_cast<WORD>(kv.second.size()));
  ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
  NSFNoteClose(n);
  NSFDbClose(h);
}

// Sets text items of, and deletes the dropped ones from, the one document of
// a form (items: pairs of name and text, in any container).
template <class Items>
void setItems(const std::string &db, const std::string &form, const Items &items,
              const std::vector<std::string> &drop = {}) {
  auto ids = rt::search(db, "Form='" + form + "'");
  ASSERT_EQ(1u, ids.size()) << form;
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen(db.c_str(), &h));
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(h, ids[0], 0, &n));
  for (auto &kv : items) NSFItemSetText(n, kv.first.c_str(), kv.second.c_str(), static_cast<WORD>(kv.second.size()));
  for (auto &d : drop) NSFItemDelete(n, d.c_str(), static_cast<WORD>(d.size()));
  ASSERT_EQ(NOERROR, NSFNoteUpdate(n, UPDATE_FORCE));
  NSFNoteClose(n);
  NSFDbClose(h);
}

// The server name in the published product record.
inline void setServer(const char *name) {
  ProductInfo info;
  ProductInfoRead(&info);
  snprintf(info.serverName, sizeof info.serverName, "%s", name);
  ProductInfoPublish(&info);
}

}  // namespace notesdocs
