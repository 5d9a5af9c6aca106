// The header fields of a part, built with the pair-list functions as the
// helper library builds them, and what the engine reads from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fx_mime.h"
#include "policy_util.h"

namespace {

struct Field {
  const char* name;
  const char* value;
  std::vector<std::pair<const char*, const char*>> params;
};

tagFxSStr2PairLink* build(const std::vector<Field>& fields) {
  tagFxSStr2PairLink* list = fxCreateStr2Pair();
  for (const Field& f : fields) {
    int i = fxAddFirst(f.name, list);
    EXPECT_GE(i, 0);
    fxtest::setFieldValue(list, i, f.value);
    for (const auto& p : f.params) EXPECT_EQ(fxAddNameValue(p.first, p.second, i, list), 1);
  }
  return list;
}

std::string flat(const FxMimeInfo& info) {
  FxFieldValueVect v;
  CMimeJobWorker::GetFieldValueVect(info, v);
  std::string s;
  for (const auto& p : v) s += std::string(p.first.c_str()) + "=" + p.second.c_str() + ";";
  return s;
}

}  // namespace

TEST(MimeInfo, Cases) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    const char* flat;
    const char* charset;
    const char* attach;
    const char* subject;
  } cases[] = {
      {"two Received fields join",
       {{"Received", "from a", {}}, {"Subject", "Hi", {}}, {"RECEIVED", "from b", {{"x", "dropped"}}}},
       "received=from a\r\nfrom b;subject=Hi;", "", "", "Hi"},
      {"same name and filename",
       {{"Content-Type", "application/msword", {{"name", "a.doc"}}},
        {"Content-Disposition", "attachment", {{"filename", "a.doc"}, {"size", "9"}}}},
       "content-disposition=attachment;content-disposition/size=9;content-type=application/msword;"
       "content-type/name=a.doc;",
       "", "a.doc", ""},
      {"names differ in case: both kept",
       {{"Content-Type", "application/msword", {{"name", "A.doc"}}},
        {"Content-Disposition", "attachment", {{"filename", "a.doc"}}}},
       "content-disposition=attachment;content-disposition/filename=a.doc;content-type=application/msword;"
       "content-type/name=A.doc;",
       "", "A.doc", ""},
      {"no name but a filename",
       {{"Content-Type", "text/plain", {{"charset", "utf-8"}}},
        {"Content-Disposition", "attachment", {{"filename", "b.txt"}}}},
       "content-disposition=attachment;content-disposition/filename=b.txt;content-type=text/plain;"
       "content-type/charset=utf-8;",
       "utf-8", "", ""},
      {"no content-type at all",
       {{"Content-Disposition", "attachment", {{"FileName", "c.pdf"}}}},
       "content-disposition=attachment;content-disposition/filename=c.pdf;", "", "c.pdf", ""},
      {"empty value skipped, kept with a parameter",
       {{"X-Empty", "", {}}, {"X-Param", "", {{"k", "v"}}}},
       "x-param=;x-param/k=v;", "", "", ""},
      {"parameter written CHARSET, first of a name kept",
       {{"content-TYPE", "text/html", {{"CHARSET", "iso-2022-jp"}, {"charset", "utf-8"}}}},
       "content-type=text/html;content-type/charset=iso-2022-jp;", "iso-2022-jp", "", ""},
      {"empty parameter name not listed",
       {{"Content-Type", "text/plain", {{"", "x"}}}},
       "content-type=text/plain;", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagFxSStr2PairLink* list = build(c.fields);
    FxMimeInfo info;
    info[cString("stale")].value = "left from before";
    CMimeJobWorker::ExtractMIMEInfo(list, info);
    EXPECT_EQ(flat(info), c.flat);
    cString out("stale");
    CMimeJobWorker::GetCharsetInMIMEInfo(out, info);
    EXPECT_STREQ(out.c_str(), c.charset);
    CMimeJobWorker::GetAttachNameInMIMEInfo(out, info);
    EXPECT_STREQ(out.c_str(), c.attach);
    CMimeJobWorker::GetMailSubjectInMIMEInfo(out, info);
    EXPECT_STREQ(out.c_str(), c.subject);
    fxDeleteStr2Pair(list);
  }
}

TEST(MimeInfo, NullListAndManyChunks) {
  FxMimeInfo info;
  info[cString("x")].value = "y";
  CMimeJobWorker::ExtractMIMEInfo(nullptr, info);
  EXPECT_TRUE(info.empty());
  EXPECT_EQ(flat(info), "");
  cString out("stale");
  CMimeJobWorker::GetCharsetInMIMEInfo(out, info);
  EXPECT_STREQ(out.c_str(), "");
  CMimeJobWorker::GetAttachNameInMIMEInfo(out, info);
  EXPECT_STREQ(out.c_str(), "");
  CMimeJobWorker::GetMailSubjectInMIMEInfo(out, info);
  EXPECT_STREQ(out.c_str(), "");

  // Fields and parameters past the first chunk of ten are read.
  std::vector<Field> fields;
  std::vector<std::string> names;
  for (int i = 0; i < 23; ++i) names.push_back("X-F" + std::to_string(100 + i));
  for (int i = 0; i < 23; ++i) fields.push_back({names[i].c_str(), "v", {}});
  Field ct{"Content-Type", "text/plain", {}};
  std::vector<std::string> pn;
  for (int i = 0; i < 14; ++i) pn.push_back("p" + std::to_string(10 + i));
  for (int i = 0; i < 14; ++i) ct.params.push_back({pn[i].c_str(), "w"});
  ct.params.push_back({"name", "late.bin"});
  fields.push_back(ct);
  tagFxSStr2PairLink* list = build(fields);
  CMimeJobWorker::ExtractMIMEInfo(list, info);
  EXPECT_EQ(info.size(), 24u);
  EXPECT_EQ(info[cString("content-type")].params.size(), 15u);
  CMimeJobWorker::GetAttachNameInMIMEInfo(out, info);
  EXPECT_STREQ(out.c_str(), "late.bin");
  fxDeleteStr2Pair(list);
}
