// Builder of the protocol's documents: a Document root naming source and
// destination, MSG elements with P parameters, directly or in Group elements.
#include "entlogdoc.h"

#include <string.h>

#include <new>
#include <string>

#include "entconf.h"
#include "entlogger.h"
#include "entthread.h"
#include "entxml.h"
#include "keywords.h"

using namespace xercesc;

pthread_mutex_t g_token_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

const XMLCh XCH_MSG[] = u"MSG";
const XMLCh XCH_TYPE[] = u"Type";
const XMLCh XCH_XML_GROUP[] = u"Group";
const XMLCh XCH_XML_PARAMETER[] = u"P";
const XMLCh XCH_XML_PARAMETER_NAME[] = u"Name";
const XMLCh XCH_XML_PARAMETER_VALUE[] = u"Value";

const char g_KORVA_GUID[37] = "000000000000-00000000-0000-0000-0000";
// A copy of the configured GUID: the store's own text may be replaced.
std::string *g_ENTITY_GUID = nullptr;

// Wide text to the XML model's characters; throws std::bad_alloc.
std::u16string toXml(const wchar_t *s) {
  if (!s) return std::u16string();
  size_t n = wcslen(s);
  std::u16string out(n * 2, u'\0');
  wchar2XMLCh(s, &out[0], static_cast<int>(n * 2));
  out.resize(std::char_traits<char16_t>::length(out.c_str()));
  return out;
}

std::u16string toXml(const char *s) {
  std::u16string out;
  if (s)
    for (; *s; s++) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

int checkDoc(__plgl_handle *h, DOMElement **root) {
  if (!h) return -1000;
  if (!h->m_pXMLObject || !h->m_pXMLObject->getDocument()) return -1002;
  *root = h->m_pXMLObject->getDocument()->getDocumentElement();
  if (!*root) return -1003;
  return 0;
}

bool isElementNamed(const DOMElement *e, const XMLCh *name) {
  return e && XMLString::equals(e->getTagName(), name);
}

// A new P with Name and Value (in that order); null when it cannot be made.
DOMElement *makeParameter(__plgl_handle *h, const std::u16string &name, const std::u16string &value) {
  DOMElement *p = nullptr;
  try {
    p = h->m_pXMLObject->getDocument()->createElement(XCH_XML_PARAMETER);
  } catch (const DOMException &) {
    return nullptr;
  }
  h->m_pXMLObject->setAttribute(p, XCH_XML_PARAMETER_NAME, name.c_str());
  h->m_pXMLObject->setAttribute(p, XCH_XML_PARAMETER_VALUE, value.c_str());
  return p;
}

int appendMessage(__plgl_handle *h, const std::u16string &type, const std::u16string *id) {
  DOMElement *root;
  if (int r = checkDoc(h, &root)) return r;
  CXMLObject *x = h->m_pXMLObject;
  DOMElement *msg = x->getDocument()->createElement(XCH_MSG);
  x->setAttribute(msg, XCH_TYPE, type.c_str());
  if (id) x->setAttribute(msg, u"ID", id->c_str());
  root->appendChild(msg);
  h->m_pCurrMsg = msg;
  // A group of an earlier message is not this message's: parameters must not
  // land in another message.
  h->m_pCurrGroup = nullptr;
  return 0;
}

// Makes the Group of type t in the current MSG current (creating it when
// needed).
int chooseGroup(__plgl_handle *h, const std::u16string &t) {
  DOMElement *root;
  if (int r = checkDoc(h, &root)) return r;
  if (!isElementNamed(h->m_pCurrMsg, XCH_MSG)) return -1004;
  CXMLObject *x = h->m_pXMLObject;
  DOMNode *msgNode = h->m_pCurrMsg;
  CXMLFindObject f(msgNode, DOMNode::ELEMENT_NODE, 0xFFFF);
  DOMNode *found = f.findNextNode(XCH_XML_GROUP, XCH_TYPE, t.c_str());
  if (found) {
    h->m_pCurrGroup = static_cast<DOMElement *>(found);
  } else if (!isElementNamed(h->m_pCurrGroup, XCH_XML_GROUP)) {
    DOMElement *g = x->getDocument()->createElement(XCH_XML_GROUP);
    h->m_pCurrMsg->appendChild(g);
    h->m_pCurrGroup = g;
  }
  DOMElement *g = h->m_pCurrGroup;
  if (!g->hasAttribute(XCH_TYPE)) {
    x->setAttribute(g, XCH_TYPE, t.c_str());
  } else if (!XMLString::equals(g->getAttribute(XCH_TYPE), t.c_str())) {
    DOMElement *n = x->getDocument()->createElement(XCH_XML_GROUP);
    x->setAttribute(n, XCH_TYPE, t.c_str());
    h->m_pCurrMsg->appendChild(n);
    h->m_pCurrGroup = n;
  }
  return 0;
}

int groupParameter(__plgl_handle *h, const wchar_t *type, const wchar_t *name, const wchar_t *value,
                   const wchar_t *lastUpdate, bool engine) {
  try {
    if (!h) return -1000;
    if (int r = chooseGroup(h, toXml(type))) return r;
    std::u16string n = toXml(name), v = toXml(value);
    DOMElement *p = makeParameter(h, n, v);
    if (!p) return -1006;
    h->m_pCurrGroup->appendChild(p);
    if (engine) {
      try {
        std::u16string t = toXml(lastUpdate);
        h->m_pXMLObject->setAttribute(p, u"LastUpdateTime", t.c_str());
      } catch (const std::bad_alloc &) {
        return -1011;
      }
    }
    return 0;
  } catch (const std::bad_alloc &) {
    return -1011;
  }
}

void freeParts(__plgl_handle *h) {
  delete h->m_pMsgText;
  delete h->m_pXMLObject;
  delete h;
}

}  // namespace

// ---------------------------------------------------------------------------
extern "C" int wchar2XMLCh(const wchar_t *src, XMLCh *dst, int n) {
  if (!dst) return -1;
  if (!src) {
    dst[0] = 0;
    return -1;
  }
  int o = 0;
  for (const wchar_t *p = src; *p; p++) {
    uint32_t c = static_cast<uint32_t>(*p);
    if (c > 0xFFFF && c <= 0x10FFFF) {
      if (o + 2 > n) break;  // never half a character
      c -= 0x10000;
      dst[o++] = static_cast<XMLCh>(0xD800 + (c >> 10));
      dst[o++] = static_cast<XMLCh>(0xDC00 + (c & 0x3FF));
      continue;
    }
    if (o + 1 > n) break;
    dst[o++] = static_cast<XMLCh>(c > 0x10FFFF ? 0xFFFD : c);
  }
  dst[o] = 0;
  return 0;
}

extern "C" int XMLCh2wchar(const XMLCh *src, wchar_t *dst, int n) {
  if (!dst) return -1;
  if (!src) {
    dst[0] = 0;
    return -1;
  }
  int o = 0;
  for (const XMLCh *p = src; *p && o < n; p++) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      p++;
    }
    dst[o++] = static_cast<wchar_t>(c);
  }
  dst[o] = 0;
  return 0;
}

// ---------------------------------------------------------------------------
extern "C" __plgl_handle *EN_CreateHandlerWithGuid(int productCode, const char *guid) {
  const char *product = getIDString_ProductType(productCode);
  __plgl_handle *h = nullptr;
  try {
    if (!product || !guid) throw 0;
    h = new __plgl_handle();
    h->m_iProductCode = productCode;
    h->m_iLogCount = 0;
    h->m_bHasXMLDecl = 0;
    h->m_pCurrMsg = nullptr;
    h->m_pCurrGroup = nullptr;
    h->m_pMsgText = new std::string();
    h->m_pXMLObject = new CXMLObject(static_cast<const char *>(nullptr), CXMLObject::MemBufInput, 1, 1, "UTF-8", 1,
                                     1, 0);
    CXMLObject *x = h->m_pXMLObject;
    DOMDocument *doc = x->getDocument();
    if (!doc) throw 0;
    if (!h->m_bHasXMLDecl) {
      h->m_bHasXMLDecl = 1;
      x->setXMLDecl(u"1.0", u"yes");
    }
    if (DOMElement *old = doc->getDocumentElement()) x->removeAllChildes(old);
    DOMElement *root = doc->createElement(u"Document");
    x->setAttribute(root, u"DstID", toXml(g_KORVA_GUID).c_str());
    x->setAttribute(root, u"SrcID", toXml(guid).c_str());
    x->setAttribute(root, u"DstType", toXml(getIDString_ProductType(20)).c_str());
    x->setAttribute(root, u"SrcType", toXml(product).c_str());
    x->setAttribute(root, u"Version", u"2.0");
    doc->appendChild(root);
    return h;
  } catch (...) {
    if (h) freeParts(h);
    EN_Logger(EN_LOG_FATAL, __FILE__, __LINE__, __func__, "[Cann't create the log handle]pHandler=0", 0);
    return nullptr;
  }
}

extern "C" __plgl_handle *EN_CreateHandler(int productCode) {
  // Read and set under the lock only: a thread must not see the pointer before the string.
  std::string guid;
  bool haveGuid = false;
  {
    EN_mutex_lock(&g_token_lock);
    if (!g_ENTITY_GUID) {
      char *v = nullptr;
      int r = EN_getConfigData("ENTITY_guid", &v);
      if (r == 0 && v) {
        try {
          g_ENTITY_GUID = new std::string(v);
        } catch (const std::bad_alloc &) {
        }
        std::string line = "[Read the entity guid from config file.]iRet" + std::to_string(r) +
                           " = g_ENTITY_GUID=" + (g_ENTITY_GUID ? *g_ENTITY_GUID : std::string());
        EN_Logger(EN_LOG_DEBUG, __FILE__, __LINE__, __func__, line.c_str(), r);
      }
    }
    if (g_ENTITY_GUID) {
      try {
        guid = *g_ENTITY_GUID;
        haveGuid = true;
      } catch (const std::bad_alloc &) {
      }
    }
    EN_mutex_unlock(&g_token_lock);
  }
  return EN_CreateHandlerWithGuid(productCode, haveGuid ? guid.c_str() : nullptr);
}

extern "C" int EN_FreeHandler(__plgl_handle *h) {
  if (!h) return -1000;
  freeParts(h);
  return 0;
}

extern "C" int EN_CleanHandlerData(__plgl_handle *h) {
  if (!h) return -1000;
  h->m_iProductCode = 0;
  h->m_iLogCount = 0;
  h->m_bHasXMLDecl = 0;
  h->m_pCurrMsg = nullptr;
  h->m_pCurrGroup = nullptr;
  if (h->m_pMsgText) h->m_pMsgText->clear();
  if (CXMLObject *x = h->m_pXMLObject) {
    // Root and declaration go: the handle builds nothing more until remade.
    if (DOMDocument *doc = x->getDocument())
      if (DOMElement *root = doc->getDocumentElement()) x->removeAllChildes(root);
    x->clearXMLDecl();
  }
  return 0;
}

extern "C" int EN_GetMessageSize(__plgl_handle *h) {
  if (!h) return -1000;
  if (!h->m_pMsgText) return -1001;
  try {
    if (!h->m_pXMLObject || !h->m_pXMLObject->getDocument()) return -1010;
    *h->m_pMsgText = h->m_pXMLObject->getString(h->m_pXMLObject->getDocument());
  } catch (const CXMLObjectException &) {
    return -1010;
  } catch (const std::bad_alloc &) {
    return -1010;
  }
  return static_cast<int>(h->m_pMsgText->size());
}

extern "C" int EN_RetrieveMessage(__plgl_handle *h, char *dst, int size) {
  if (!h) return -1000;
  if (!h->m_pMsgText) return -1001;
  if (h->m_pMsgText->empty()) {
    int r = EN_GetMessageSize(h);
    if (r < 0) return r;
  }
  const std::string &t = *h->m_pMsgText;
  if (size < 0 || t.size() > static_cast<size_t>(size)) return -1009;
  if (t.empty()) return -1010;
  if (!dst) return -1009;
  memcpy(dst, t.c_str(), t.size() + 1);
  int len = static_cast<int>(t.size());
  h->m_pMsgText->clear();
  return len;
}

extern "C" int EN_AddLogType(__plgl_handle *h, const wchar_t *type) {
  try {
    return appendMessage(h, toXml(type), nullptr);
  } catch (const std::bad_alloc &) {
    return -1011;
  }
}

extern "C" int EN_AddCmdID(__plgl_handle *h, const wchar_t *id) {
  try {
    std::u16string i = toXml(id);
    return appendMessage(h, u"EN_CMD_GENERIC_COMMAND_REQUEST", &i);
  } catch (const std::bad_alloc &) {
    return -1011;
  }
}

extern "C" int EN_AddLogParameter(__plgl_handle *h, const wchar_t *name, const wchar_t *value) {
  if (!h) return -1000;
  if (!name) return -1018;
  DOMElement *root;
  if (int r = checkDoc(h, &root)) return r;
  if (!isElementNamed(h->m_pCurrMsg, XCH_MSG)) return -1004;
  try {
    DOMElement *p = makeParameter(h, toXml(name), toXml(value));
    if (!p) return -1006;
    h->m_pCurrMsg->appendChild(p);
    return 0;
  } catch (const std::bad_alloc &) {
    return -1011;
  }
}

extern "C" int EN_AddLogGroupParameter(__plgl_handle *h, const wchar_t *groupType, const wchar_t *name,
                                       const wchar_t *value) {
  return groupParameter(h, groupType, name, value, nullptr, false);
}

extern "C" int EN_AddEngineInfo(__plgl_handle *h, const wchar_t *name, const wchar_t *version,
                                const wchar_t *lastUpdate) {
  return groupParameter(h, L"ScanEngineInfo", name, version, lastUpdate, true);
}

extern "C" int EN_AddRegistrationInfo(__plgl_handle *h, const wchar_t *name, const wchar_t *value) {
  return groupParameter(h, L"RegistrationInfo", name, value, nullptr, false);
}

extern "C" int EN_AddPrivateAttribute(__plgl_handle *h, const wchar_t *name, const wchar_t *value) {
  return groupParameter(h, L"PrivateAttribute", name, value, nullptr, false);
}

extern "C" int EN_AddCmdGroupType(__plgl_handle *h, const wchar_t *groupType) {
  try {
    if (!h) return -1000;
    return chooseGroup(h, toXml(groupType));
  } catch (const std::bad_alloc &) {
    return -1011;
  }
}

extern "C" int EN_AddCmdParameter(__plgl_handle *h, const wchar_t *name, const wchar_t *value) {
  if (!h) return -1000;
  DOMElement *root;
  if (int r = checkDoc(h, &root)) return r;
  if (!isElementNamed(h->m_pCurrMsg, XCH_MSG)) return -1004;
  if (!isElementNamed(h->m_pCurrGroup, XCH_XML_GROUP)) return -1005;
  try {
    DOMElement *p = makeParameter(h, toXml(name), toXml(value));
    if (!p) return -1006;
    h->m_pCurrGroup->appendChild(p);
    return 0;
  } catch (const std::bad_alloc &) {
    return -1011;
  }
}
