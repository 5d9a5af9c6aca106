// Readers of single values of the protocol's documents.
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <xercesc/util/XMLString.hpp>

#include "entlogdoc.h"
#include "entlogger.h"
#include "entxml.h"

using namespace xercesc;

namespace {

const XMLCh XCH_MSG[] = u"MSG";
const XMLCh XCH_TYPE[] = u"Type";
const XMLCh XCH_XML_GROUP[] = u"Group";
const XMLCh XCH_XML_PARAMETER[] = u"P";
const XMLCh XCH_XML_DOCUMENT_DST_TYPE[] = u"DstType";

// Failures inside a reader travel as a code text to its boundary.
struct new_excep_guard {
  const char *code;
};

int mapCode(const new_excep_guard &g) {
  if (!strcmp(g.code, "-1")) return -1016;
  if (!strcmp(g.code, "-2")) return -1013;
  if (!strcmp(g.code, "-3")) return -1000;
  if (!strcmp(g.code, "-4")) return -1010;
  if (!strcmp(g.code, "-5")) return -1009;
  return -1014;
}

void logLine(const char *func, const char *what, int code) {
  EN_Logger(EN_LOG_INFO, __FILE__, __LINE__, func, what, code);
}

std::u16string toXml(const wchar_t *s) {
  if (!s) return std::u16string();
  size_t n = wcslen(s);
  std::u16string out(n * 2, u'\0');
  wchar2XMLCh(s, &out[0], static_cast<int>(n * 2));
  out.resize(std::char_traits<char16_t>::length(out.c_str()));
  return out;
}

size_t wideLength(const XMLCh *v) {
  size_t n = 0;
  for (const XMLCh *p = v; *p; p++, n++)
    if (*p >= 0xD800 && *p <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) p++;
  return n;
}

// Capacity check and copy of a found value.
void copyOut(const XMLCh *value, wchar_t *buf, unsigned int *cap) {
  size_t need = wideLength(value) + 1;
  if (*cap < need) {
    *cap = static_cast<unsigned int>(need);
    throw new_excep_guard{"-5"};
  }
  XMLCh2wchar(value, buf, static_cast<int>(need - 1));
}

bool hasAttrValue(const DOMElement *e, const XMLCh *attr, const XMLCh *value) {
  return e->hasAttribute(attr) && XMLString::equals(e->getAttribute(attr), value);
}

CXMLObject *makeObject(const char *text) {
  try {
    return new CXMLObject(text, CXMLObject::MemBufInput, 1, 1, "UTF-8", 1, 1, 0);
  } catch (const CXMLObjectException &) {
    throw new_excep_guard{"-9"};  // the XML library itself failed
  }
}

template <typename F>
int guarded(const char *func, F &&fn) {
  int r;
  try {
    r = fn();
  } catch (const new_excep_guard &g) {
    r = mapCode(g);
  } catch (const std::bad_alloc &) {
    r = -1011;
  } catch (const CXMLObjectException &) {
    r = -1014;
  } catch (const DOMException &) {
    r = -1014;
  }
  logLine(func, "call-out", r);
  return r;
}

int lookUpDirect(CXMLObject *obj, const wchar_t *keyAttr, const wchar_t *keyValue, const wchar_t *valueAttr,
                 wchar_t *buf, unsigned int *cap) {
  if (!obj) throw new_excep_guard{"-2"};
  DOMDocument *doc = obj->getDocument();
  if (!doc) throw new_excep_guard{"-3"};
  if (!buf || !cap) throw new_excep_guard{"-1"};
  DOMNode *docNode = doc;
  CXMLFindObject f(docNode, DOMNode::ELEMENT_NODE, 0xFFFF);
  DOMNode *msg = f.findFirstNode(XCH_MSG);
  if (!msg) throw new_excep_guard{"-4"};
  std::u16string ka = toXml(keyAttr), kv = toXml(keyValue), va = toXml(valueAttr);
  const DOMElement *p = nullptr;
  for (DOMNode *c = msg->getFirstChild(); c; c = c->getNextSibling()) {
    if (c->getNodeType() != DOMNode::ELEMENT_NODE || !XMLString::equals(c->getNodeName(), XCH_XML_PARAMETER))
      continue;
    if (hasAttrValue(static_cast<DOMElement *>(c), ka.c_str(), kv.c_str())) {
      p = static_cast<DOMElement *>(c);
      break;
    }
  }
  if (!p || !p->hasAttribute(va.c_str())) throw new_excep_guard{"-4"};
  copyOut(p->getAttribute(va.c_str()), buf, cap);
  return 0;
}

int lookUpGroup(CXMLObject *obj, const wchar_t *keyAttr, const wchar_t *keyValue, const wchar_t *valueAttr,
                wchar_t *buf, unsigned int *cap) {
  if (!obj) throw new_excep_guard{"-2"};
  DOMDocument *doc = obj->getDocument();
  if (!doc || !doc->getDocumentElement()) throw new_excep_guard{"-3"};
  if (!buf || !cap) throw new_excep_guard{"-1"};
  DOMElement *root = doc->getDocumentElement();
  DOMNode *docNode = doc;
  DOMNode *group = nullptr;
  if (root->hasAttribute(XCH_XML_DOCUMENT_DST_TYPE)) {
    CXMLFindObject f(docNode, DOMNode::ELEMENT_NODE, 0xFFFF);
    group = f.findFirstNode(XCH_XML_GROUP, XCH_TYPE, root->getAttribute(XCH_XML_DOCUMENT_DST_TYPE));
  }
  if (!group) {
    CXMLFindObject f(docNode, DOMNode::ELEMENT_NODE, 0xFFFF);
    group = f.findFirstNode(XCH_XML_GROUP);
  }
  if (!group) throw new_excep_guard{"-4"};
  std::u16string ka = toXml(keyAttr), kv = toXml(keyValue), va = toXml(valueAttr);
  CXMLFindObject g(group, DOMNode::ELEMENT_NODE, 0xFFFF);
  DOMNode *p = g.findNextNode(XCH_XML_PARAMETER, ka.c_str(), kv.c_str());
  if (!p) throw new_excep_guard{"-4"};
  const DOMElement *pe = static_cast<DOMElement *>(p);
  if (!pe->hasAttribute(va.c_str())) throw new_excep_guard{"-4"};
  copyOut(pe->getAttribute(va.c_str()), buf, cap);
  return 0;
}

int rootAttribute(CXMLObject *obj, const wchar_t *attr, wchar_t *buf, unsigned int *cap) {
  if (!buf || !cap) throw new_excep_guard{"-1"};
  if (!obj) throw new_excep_guard{"-2"};
  DOMDocument *doc = obj->getDocument();
  if (!doc || !doc->getDocumentElement()) throw new_excep_guard{"-3"};
  std::u16string a = toXml(attr);
  DOMElement *root = doc->getDocumentElement();
  if (!root->hasAttribute(a.c_str())) throw new_excep_guard{"-3"};
  copyOut(root->getAttribute(a.c_str()), buf, cap);
  return 0;
}

// A text form: its own object, released on every path.
template <typename F>
int withText(const char *func, const char *text, const void *buf, F &&fn) {
  logLine(func, "call-in", 0);
  return guarded(func, [&]() {
    if (!text || !buf) throw new_excep_guard{"-1"};
    CXMLObject *obj = makeObject(text);
    if (!obj) throw new_excep_guard{"-2"};
    struct Release {
      CXMLObject *o;
      ~Release() { delete o; }
    } release{obj};
    return fn(obj);
  });
}

// The narrow forms: the value read wide (at most 127 characters), then into
// the local code page, cut to the caller's bytes.
template <typename F>
int narrowForm(char *buf, unsigned int *cap, F &&wideRead) {
  if (!cap || *cap == 0) return 0;
  wchar_t wide[128];
  unsigned int wcap = 128;
  int r = wideRead(wide, &wcap);
  if (r == -1009) {
    *cap = wcap;
    return -1009;
  }
  if (r != 0) return r;
  if (!buf) return -1016;
  try {
    std::u16string x = toXml(wide);
    char *local = XMLString::transcode(x.c_str());
    if (!local) return -1011;
    size_t n = strlen(local);
    if (n >= *cap) n = *cap - 1;
    memcpy(buf, local, n);
    buf[n] = 0;
    XMLString::release(&local);
    return 0;
  } catch (const std::bad_alloc &) {
    return -1011;
  }
}

}  // namespace

extern "C" CXMLObject *EN_CreateXMLObject(const char *text) {
  if (!text) return nullptr;
  try {
    return new CXMLObject(text, CXMLObject::MemBufInput, 1, 1, "UTF-8", 1, 1, 0);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void EN_FreeXMLObject(CXMLObject *obj) { delete obj; }

extern "C" int EN_LookUpParameterWithAttEx(CXMLObject *obj, const wchar_t *keyAttr, const wchar_t *keyValue,
                                           const wchar_t *valueAttr, wchar_t *buf, unsigned int *cap) {
  logLine(__func__, "call-in", 0);
  return guarded(__func__, [&]() { return lookUpDirect(obj, keyAttr, keyValue, valueAttr, buf, cap); });
}

extern "C" int EN_LookUpParameterEx(CXMLObject *obj, const wchar_t *name, wchar_t *buf, unsigned int *cap) {
  logLine(__func__, "call-in", 0);
  int r = EN_LookUpParameterWithAttEx(obj, L"Name", name, L"Value", buf, cap);
  logLine(__func__, "call-out", r);
  return r;
}

extern "C" int EN_LookUpParameterWithAtt(const char *text, const wchar_t *keyAttr, const wchar_t *keyValue,
                                         const wchar_t *valueAttr, wchar_t *buf, unsigned int *cap) {
  return withText(__func__, text, buf, [&](CXMLObject *obj) {
    return EN_LookUpParameterWithAttEx(obj, keyAttr, keyValue, valueAttr, buf, cap);
  });
}

extern "C" int EN_LookUpParameter(const char *text, const wchar_t *name, wchar_t *buf, unsigned int *cap) {
  logLine(__func__, "call-in", 0);
  int r = EN_LookUpParameterWithAtt(text, L"Name", name, L"Value", buf, cap);
  logLine(__func__, "call-out", r);
  return r;
}

extern "C" int EN_LookUpGroupParameterWithAttEx(CXMLObject *obj, const wchar_t *keyAttr, const wchar_t *keyValue,
                                                const wchar_t *valueAttr, wchar_t *buf, unsigned int *cap) {
  logLine(__func__, "call-in", 0);
  return guarded(__func__, [&]() { return lookUpGroup(obj, keyAttr, keyValue, valueAttr, buf, cap); });
}

extern "C" int EN_LookUpGroupParameterEx(CXMLObject *obj, const wchar_t *name, wchar_t *buf, unsigned int *cap) {
  logLine(__func__, "call-in", 0);
  int r = EN_LookUpGroupParameterWithAttEx(obj, L"Name", name, L"Value", buf, cap);
  logLine(__func__, "call-out", r);
  return r;
}

extern "C" int EN_LookUpGroupParameterWithAtt(const char *text, const wchar_t *keyAttr, const wchar_t *keyValue,
                                              const wchar_t *valueAttr, wchar_t *buf, unsigned int *cap) {
  return withText(__func__, text, buf, [&](CXMLObject *obj) {
    return EN_LookUpGroupParameterWithAttEx(obj, keyAttr, keyValue, valueAttr, buf, cap);
  });
}

extern "C" int EN_LookUpGroupParameter(const char *text, const wchar_t *name, wchar_t *buf, unsigned int *cap) {
  logLine(__func__, "call-in", 0);
  int r = EN_LookUpGroupParameterWithAtt(text, L"Name", name, L"Value", buf, cap);
  logLine(__func__, "call-out", r);
  return r;
}

extern "C" int EN_Get_ELF_TrackingIDW(const char *text, wchar_t *buf, unsigned int *cap) {
  return EN_LookUpParameter(text, L"ELF_TrackingID", buf, cap);
}
extern "C" int EN_Get_ELF_TrackingIDWEx(CXMLObject *obj, wchar_t *buf, unsigned int *cap) {
  return EN_LookUpParameterEx(obj, L"ELF_TrackingID", buf, cap);
}
extern "C" int EN_Get_CommandIDW(const char *text, wchar_t *buf, unsigned int *cap) {
  return EN_LookUpParameter(text, L"ID", buf, cap);
}
extern "C" int EN_Get_CommandIDWEx(CXMLObject *obj, wchar_t *buf, unsigned int *cap) {
  return EN_LookUpParameterEx(obj, L"ID", buf, cap);
}

// The identifiers' narrow forms never cut: a cut tracking or command id
// would name another operation. A value of any length is read; one the
// buffer cannot hold gives -1009 with the bytes needed in the capacity.
template <typename F>
int idNarrowForm(char *buf, unsigned int *cap, F &&wideRead) {
  if (!cap || *cap == 0) return 0;
  try {
    std::vector<wchar_t> wide(128);
    unsigned int wcap = static_cast<unsigned int>(wide.size());
    int r = wideRead(wide.data(), &wcap);
    if (r == -1009 && wcap > wide.size()) {
      wide.resize(wcap);
      r = wideRead(wide.data(), &wcap);
    }
    if (r != 0) return r;
    if (!buf) return -1016;
    std::u16string x = toXml(wide.data());
    char *local = XMLString::transcode(x.c_str());
    if (!local) return -1011;
    const size_t n = strlen(local);
    if (n >= *cap) {
      XMLString::release(&local);
      *cap = static_cast<unsigned int>(n + 1);
      return -1009;
    }
    memcpy(buf, local, n + 1);
    XMLString::release(&local);
    return 0;
  } catch (const std::bad_alloc &) {
    return -1011;
  }
}

extern "C" int EN_Get_ELF_TrackingID(const char *text, char *buf, unsigned int *cap) {
  return idNarrowForm(buf, cap, [&](wchar_t *w, unsigned int *c) { return EN_Get_ELF_TrackingIDW(text, w, c); });
}
extern "C" int EN_Get_ELF_TrackingIDEx(CXMLObject *obj, char *buf, unsigned int *cap) {
  return idNarrowForm(buf, cap, [&](wchar_t *w, unsigned int *c) { return EN_Get_ELF_TrackingIDWEx(obj, w, c); });
}
extern "C" int EN_Get_CommandID(const char *text, char *buf, unsigned int *cap) {
  return idNarrowForm(buf, cap, [&](wchar_t *w, unsigned int *c) { return EN_Get_CommandIDW(text, w, c); });
}
extern "C" int EN_Get_CommandIDEx(CXMLObject *obj, char *buf, unsigned int *cap) {
  return idNarrowForm(buf, cap, [&](wchar_t *w, unsigned int *c) { return EN_Get_CommandIDWEx(obj, w, c); });
}

extern "C" int EN_Get_Msg_AttW(const char *text, const wchar_t *attr, wchar_t *buf, unsigned int *cap) {
  return withText(__func__, text, buf, [&](CXMLObject *obj) { return rootAttribute(obj, attr, buf, cap); });
}

extern "C" int EN_Get_Msg_AttWEx(CXMLObject *obj, const wchar_t *attr, wchar_t *buf, unsigned int *cap) {
  logLine(__func__, "call-in", 0);
  return guarded(__func__, [&]() { return rootAttribute(obj, attr, buf, cap); });
}

extern "C" int EN_Get_Msg_Att(const char *text, const wchar_t *attr, char *buf, unsigned int *cap) {
  return narrowForm(buf, cap, [&](wchar_t *w, unsigned int *c) { return EN_Get_Msg_AttW(text, attr, w, c); });
}

extern "C" int EN_Get_Msg_AttEx(CXMLObject *obj, const wchar_t *attr, char *buf, unsigned int *cap) {
  return narrowForm(buf, cap, [&](wchar_t *w, unsigned int *c) { return EN_Get_Msg_AttWEx(obj, attr, w, c); });
}
