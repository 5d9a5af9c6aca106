// The XML document object: parsing (DOM and SAX), editing, serialisation.
#include "entxml.h"

#include <string.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>

#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLChar.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUniDefs.hpp>
#include <xercesc/util/XMLUni.hpp>

using namespace xercesc;

#ifndef __FILE_NAME__
#define __FILE_NAME__ "entxml_object.cpp"
#endif

namespace {

// Markup written by the serialiser.
const XMLCh gXMLDecl1[] = u"<?xml version=\"";
const XMLCh gXMLDecl2[] = u"\" encoding=\"";
const XMLCh gXMLDecl3[] = u"\" standalone=\"";
const XMLCh gXMLDecl4[] = u"\"?>\r\n";
const XMLCh gEndElement[] = u"</";
const XMLCh gStartPI[] = u"<?";
const XMLCh gEndPI[] = u"?>";
const XMLCh gStartCDATA[] = u"<![CDATA[";
const XMLCh gEndCDATA[] = u"]]>";
const XMLCh gStartComment[] = u"<!--";
const XMLCh gEndComment[] = u"-->";
const XMLCh gStartDoctype[] = u"<!DOCTYPE ";
const XMLCh gPublic[] = u"PUBLIC \"";
const XMLCh gSystem[] = u"SYSTEM \"";
const XMLCh gStartEntity[] = u"<!ENTITY ";
const XMLCh gNotation[] = u"NDATA \"";

// Entity expansions a document may need; command documents need none, and a
// bound keeps a nested-entity document from growing without end.
constexpr XMLSize_t kEntityExpansionLimit = 10000;

// Documents come from the network: nothing outside them is ever read.
class RefusingResolver : public EntityResolver {
 public:
  InputSource *resolveEntity(const XMLCh *const, const XMLCh *const) override {
    throw CXMLObjectException(__FILE_NAME__, __LINE__, "external entity refused");
  }
};

struct Narrow {
  char *p;
  explicit Narrow(const XMLCh *s) : p(s ? XMLString::transcode(s) : nullptr) {}
  ~Narrow() {
    if (p) XMLString::release(&p);
  }
  const char *c_str() const { return p ? p : ""; }
};

struct Wide {
  XMLCh *p;
  explicit Wide(const char *s) : p(s ? XMLString::transcode(s) : nullptr) {}
  ~Wide() {
    if (p) XMLString::release(&p);
  }
};

std::u16string toU16(const XMLCh *s) { return s ? std::u16string(s) : std::u16string(); }

}  // namespace

// ---------------------------------------------------------------------------
// Library initialisation, once per process; counted by the library itself,
// so a program's own initialisation and ours do not undo each other.
CXMLPlatformManager CXMLObject::g_sManager;

CXMLPlatformManager::CXMLPlatformManager() : m_bInitialised(false), m_bFailed(false) { InitLibrary(); }

CXMLPlatformManager::~CXMLPlatformManager() {
  if (m_bInitialised && !m_bFailed) XMLPlatformUtils::Terminate();
}

bool CXMLPlatformManager::InitLibrary() {
  if (!m_bInitialised) {
    m_bInitialised = true;
    try {
      XMLPlatformUtils::Initialize();
    } catch (...) {
      fputs("Error during XMLPlatformUtils::Initialize(). \n", stderr);
      m_bFailed = true;
    }
  }
  return !m_bFailed;
}

// ---------------------------------------------------------------------------
CXMLAPIDOMParser::CXMLAPIDOMParser() : XercesDOMParser() {}
CXMLAPIDOMParser::~CXMLAPIDOMParser() {}

void CXMLAPIDOMParser::startElement(const XMLElementDecl &elemDecl, const unsigned int urlId,
                                    const XMLCh *const elemPrefix, const RefVectorOf<XMLAttr> &attrList,
                                    const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) {
  XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
  if (attrCount < 2 || !owner_) return;
  bool sorted = true;
  for (XMLSize_t i = 1; i < attrCount && sorted; i++)
    sorted = XMLString::compareString(attrList.elementAt(i - 1)->getQName(), attrList.elementAt(i)->getQName()) < 0;
  if (sorted) return;  // the library's own order is the document's
  DOMNode *n = getCurrentNode();  // the new element, empty or not
  if (!n || n->getNodeType() != DOMNode::ELEMENT_NODE) return;
  std::vector<std::u16string> order;
  order.reserve(attrCount);
  for (XMLSize_t i = 0; i < attrCount; i++) order.emplace_back(attrList.elementAt(i)->getQName());
  owner_->noteParsedOrder(static_cast<DOMElement *>(n), std::move(order));
}

void CXMLAPIDOMParser::XMLDecl(const XMLCh *versionStr, const XMLCh *encodingStr, const XMLCh *standaloneStr,
                               const XMLCh *actualEncodingStr) {
  sawDecl_ = true;
  version_ = toU16(versionStr);
  standalone_ = toU16(standaloneStr);
  XercesDOMParser::XMLDecl(versionStr, encodingStr, standaloneStr, actualEncodingStr);
}

void DOMPrintFormatTarget::writeChars(const XMLByte *const toWrite, const XMLSize_t count, XMLFormatter *const) {
  // The whole count: output encodings with zero bytes (UTF-16) stay intact.
  m_pOwner->appendOutput(toWrite, count);
}

// ---------------------------------------------------------------------------
void CXMLObject::init(int inputType, _vx_bool indent, const char *encoding, int unrepPolicy,
                      _vx_bool qualifiedNames) {
  m_saxFormatter = nullptr;
  m_qualified = qualifiedNames == 1;
  m_dump = 0;
  m_indent = indent == 1;
  m_elementFilter = nullptr;
  m_elementContentFilter = nullptr;
  m_attributeFilter = nullptr;
  m_stringFormatter = nullptr;
  m_stringTarget = nullptr;
  m_source = nullptr;
  m_wideSource = nullptr;
  m_encoding.clear();
  if (encoding) {
    Wide w(encoding);
    m_encoding = toU16(w.p);
  }
  m_parser = nullptr;
  m_outText = new std::string();
  m_attrBuffer = nullptr;
  m_unrepPolicy = unrepPolicy;
  m_saxReader = nullptr;
  m_inputType = inputType;
  m_currentInput = nullptr;
  m_fileInput = nullptr;
  m_memInput = nullptr;
  m_stdinInput = nullptr;
  m_impl = nullptr;
  m_document = nullptr;
  m_root = nullptr;
  m_ownsDocument = false;
  m_hasDecl = false;
  m_security.setEntityExpansionLimit(kEntityExpansionLimit);
  m_resolver = new RefusingResolver();
}

CXMLObject::CXMLObject(const char *source, int inputType, _vx_bool keepGoing, _vx_bool indent, const char *encoding,
                       int unrepPolicy, _vx_bool qualifiedNames, _vx_bool validate) {
  init(inputType, indent, encoding, unrepPolicy, qualifiedNames);
  m_source = source;
  construct(keepGoing, nullptr, validate, false);
}

CXMLObject::CXMLObject(const char *source, int inputType, DOMDocument *document, _vx_bool indent,
                       const char *encoding, int unrepPolicy, _vx_bool qualifiedNames, _vx_bool validate) {
  init(inputType, indent, encoding, unrepPolicy, qualifiedNames);
  m_source = source;
  construct(0, document, validate, true);
}

CXMLObject::CXMLObject(const XMLCh *source, int inputType, _vx_bool keepGoing, _vx_bool indent, const char *encoding,
                       int unrepPolicy, _vx_bool qualifiedNames, _vx_bool validate) {
  init(inputType, indent, encoding, unrepPolicy, qualifiedNames);
  m_wideSource = source;
  construct(keepGoing, nullptr, validate, false);
}

CXMLObject::CXMLObject(const XMLCh *source, int inputType, DOMDocument *document, _vx_bool indent,
                       const char *encoding, int unrepPolicy, _vx_bool qualifiedNames, _vx_bool validate) {
  init(inputType, indent, encoding, unrepPolicy, qualifiedNames);
  m_wideSource = source;
  construct(0, document, validate, true);
}

void CXMLObject::construct(_vx_bool keepGoing, DOMDocument *document, _vx_bool validate, bool withDocument) {
  auto destroy = [this]() {
    freeInitObj();
    destroyOwned();
  };
  // A constructor that throws runs no destructor: the owned parts are
  // released here before the exception leaves.
  try {
    if (!g_sManager.InitLibrary()) throw CXMLObjectException(CXMLObjectException::CanNotInitialize);
    m_impl = DOMImplementationRegistry::getDOMImplementation(u"LS");
    m_saxFormatter = new XMLFormatter(m_encoding.empty() ? u"UTF-8" : m_encoding.c_str(), this,
                                      XMLFormatter::NoEscapes, static_cast<XMLFormatter::UnRepFlags>(m_unrepPolicy));
    if (m_wideSource || (!m_source && m_inputType != 1))
      prepareInputSource(m_wideSource);
    else
      prepareInputSource();
    m_saxReader = XMLReaderFactory::createXMLReader();
    configureReader();
    if (withDocument)
      makeDocument(document, validate);
    else
      makeDocument(keepGoing, validate);
  } catch (const CXMLObjectException &) {
    destroy();
    throw;
  } catch (const XMLException &e) {
    CXMLObjectException x(__FILE_NAME__, __LINE__, e);
    destroy();
    throw x;
  } catch (const DOMException &e) {
    CXMLObjectException x(__FILE_NAME__, __LINE__, e, nullptr);
    destroy();
    throw x;
  } catch (...) {
    destroy();
    throw;
  }
}

void CXMLObject::configureReader() {
  m_saxReader->setContentHandler(this);
  m_saxReader->setErrorHandler(this);
  m_saxReader->setEntityResolver(m_resolver);
  m_saxReader->setFeature(XMLUni::fgSAX2CoreValidation, false);
  m_saxReader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
  m_saxReader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
  m_saxReader->setProperty(XMLUni::fgXercesSecurityManager, &m_security);
}

void CXMLObject::prepareInputSource() {
  static const char kEmpty[] = "";
  const char *src = m_source;
  XMLSize_t len = 0;
  if (!src) {
    m_inputType = MemBufInput;
    src = kEmpty;
  } else {
    len = strlen(src);
  }
  switch (m_inputType) {
    case MemBufInput:
      delete m_memInput;
      m_memInput = new MemBufInputSource(reinterpret_cast<const XMLByte *>(src), len, "", false);
      m_currentInput = m_memInput;
      break;
    case LocalFileInput: {
      Wide w(src);
      delete m_fileInput;
      m_fileInput = nullptr;
      m_fileInput = new LocalFileInputSource(w.p);
      m_currentInput = m_fileInput;
      break;
    }
    case StdInInput:
      delete m_stdinInput;
      m_stdinInput = new StdInInputSource();
      m_currentInput = m_stdinInput;
      break;
    default:
      break;
  }
}

void CXMLObject::prepareInputSource(const XMLCh *wide) {
  static const XMLCh kEmpty[] = u"";
  const XMLCh *src = wide;
  XMLSize_t len = 0;
  if (!src) {
    m_inputType = MemBufInput;
    src = kEmpty;
  } else {
    len = XMLString::stringLen(src);
  }
  switch (m_inputType) {
    case MemBufInput:
      delete m_memInput;
      m_memInput = new MemBufInputSource(reinterpret_cast<const XMLByte *>(src), len * sizeof(XMLCh), "", false);
      // Wide text is in the host's byte order, with or without a declaration.
      m_memInput->setEncoding(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? u"UTF-16LE" : u"UTF-16BE");
      m_currentInput = m_memInput;
      break;
    case LocalFileInput:
      delete m_fileInput;
      m_fileInput = nullptr;
      m_fileInput = new LocalFileInputSource(src);
      m_currentInput = m_fileInput;
      break;
    case StdInInput:
      delete m_stdinInput;
      m_stdinInput = new StdInInputSource();
      m_currentInput = m_stdinInput;
      break;
    default:
      break;
  }
}

CXMLObject::~CXMLObject() {
  freeInitObj();
  destroyOwned();
}

void CXMLObject::destroyOwned() {
  delete m_fileInput;
  m_fileInput = nullptr;
  delete m_memInput;
  m_memInput = nullptr;
  delete m_stdinInput;
  m_stdinInput = nullptr;
  m_currentInput = nullptr;
  delete m_saxReader;
  m_saxReader = nullptr;
  delete[] m_attrBuffer;
  m_attrBuffer = nullptr;
  delete m_outText;
  m_outText = nullptr;
  delete m_parser;
  m_parser = nullptr;
  delete m_stringFormatter;
  m_stringFormatter = nullptr;
  delete m_stringTarget;
  m_stringTarget = nullptr;
  delete m_saxFormatter;
  m_saxFormatter = nullptr;
  releaseDocument();
  delete m_resolver;
  m_resolver = nullptr;
}

void CXMLObject::releaseDocument() {
  m_attrOrder.clear();
  if (m_document && m_ownsDocument) m_document->release();
  m_document = nullptr;
  m_root = nullptr;
  m_ownsDocument = false;
}

// ---------------------------------------------------------------------------
// A fresh parser for each parse, secured: nothing outside the document is read.
void CXMLObject::newParser(_vx_bool validate) {
  delete m_parser;
  m_parser = nullptr;
  m_parser = new CXMLAPIDOMParser();
  m_parser->setOwner(this);
  m_parser->setErrorHandler(this);
  m_parser->setCreateEntityReferenceNodes(true);
  m_parser->setValidationScheme(validate == 1 ? XercesDOMParser::Val_Always : XercesDOMParser::Val_Never);
  m_parser->setLoadExternalDTD(false);
  m_parser->setDisableDefaultEntityResolution(true);
  m_parser->setEntityResolver(m_resolver);
  m_parser->setSecurityManager(&m_security);
}

void CXMLObject::makeDocument(_vx_bool keepGoing, _vx_bool validate) {
  if (m_root) freeDocument();
  newParser(validate);
  releaseDocument();
  if (m_currentInput) {
    try {
      m_parser->parse(*m_currentInput);
    } catch (const CXMLObjectException &) {
      freeInitObj();
      if (keepGoing != 1) {
        // The partial document stays the parser's and goes with it.
        throw;
      }
    }
  }
  m_document = m_parser->adoptDocument();
  if (m_document) {
    m_ownsDocument = true;
  } else if (m_impl) {
    // Nothing was parsed: an empty document for the callers to build on.
    m_document = m_impl->createDocument();
    m_ownsDocument = true;
  }
  m_hasDecl = m_parser->sawDecl();
  m_declVersion = m_parser->declVersion();
  m_declStandalone = m_parser->declStandalone();
  m_root = m_document ? m_document->getDocumentElement() : nullptr;
}

void CXMLObject::makeDocument(DOMDocument *document, _vx_bool validate) {
  if (!document) throw CXMLObjectException(CXMLObjectException::AccessVolation);
  if (m_root) freeDocument();
  newParser(validate);
  releaseDocument();
  if (m_currentInput) {
    try {
      m_parser->parse(*m_currentInput);
    } catch (const CXMLObjectException &) {
      freeInitObj();
    }
  }
  DOMDocument *parsed = m_parser->adoptDocument();
  if (parsed && parsed->getDocumentElement()) {
    m_document = parsed;
    m_ownsDocument = true;
    m_hasDecl = m_parser->sawDecl();
    m_declVersion = m_parser->declVersion();
    m_declStandalone = m_parser->declStandalone();
  } else {
    // The source gave no document: the caller's one is used (and stays theirs).
    if (parsed) parsed->release();
    m_attrOrder.clear();
    m_document = document;
    m_ownsDocument = false;
    m_hasDecl = false;
  }
  m_root = m_document->getDocumentElement();
}

void CXMLObject::freeDocument() {
  removeAllChildes(m_root);
  m_root = nullptr;
}

void CXMLObject::freeInitObj() {
  removeAllChildes(m_root);
  m_root = nullptr;
}

bool CXMLObject::removeAllChildes(DOMElement *element) {
  if (!element) return false;
  DOMNode *parent = element->getParentNode();
  if (!parent) return false;
  parent->removeChild(element);
  return true;
}

bool CXMLObject::removeNode(DOMNode *node) {
  if (!node || !m_document) return false;
  m_document->removeChild(node);
  if (node == m_root) m_root = nullptr;
  return true;
}

int CXMLObject::getTotalNodes() const {
  if (!m_document) return 0;
  return static_cast<int>(m_document->getElementsByTagName(u"*")->getLength());
}

std::u16string CXMLObject::getTextValue(const DOMNode *node) const {
  if (!node) return std::u16string();
  const DOMNode *first = node->getFirstChild();
  if (first && first->getNodeType() == DOMNode::TEXT_NODE) return toU16(first->getNodeValue());
  return std::u16string();
}

DOMElement *CXMLObject::setTextValue(DOMElement *element, const XMLCh *text) {
  if (!element || !m_document) return element;
  element->appendChild(m_document->createTextNode(text ? text : u""));
  return element;
}

DOMElement *CXMLObject::setTextValue(DOMElement *element, const char *text) {
  Wide w(text ? text : "");
  return setTextValue(element, w.p);
}

DOMElement *CXMLObject::insertElement(DOMElement *parent, const XMLCh *name, const XMLCh *text) {
  if (!name || !parent || !m_document) return parent;
  DOMElement *e = m_document->createElement(name);
  parent->appendChild(e);
  if (text) e->appendChild(m_document->createTextNode(text));
  return parent;
}

void CXMLObject::XChFilter(const XMLCh *src, XMLCh *dst, XMLSize_t count) {
  for (XMLSize_t i = 0; i < count; i++) {
    XMLCh c = src[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      dst[i] = c;
      dst[i + 1] = src[i + 1];
      i++;
      continue;
    }
    bool legal = !(c >= 0xD800 && c <= 0xDFFF) && XMLChar1_0::isXMLChar(c);
    dst[i] = legal ? c : 0x20;
  }
  dst[count] = 0;
}

DOMElement *CXMLObject::setAttribute(DOMElement *element, const XMLCh *name, const XMLCh *value) {
  const XMLCh *v = value ? value : u"";
  XMLSize_t n = XMLString::stringLen(v);
  delete[] m_attrBuffer;
  m_attrBuffer = nullptr;
  m_attrBuffer = new XMLCh[n + 1];
  XChFilter(v, m_attrBuffer, n);
  if (!name || !element) return element;
  bool isNew = !element->hasAttribute(name);
  element->setAttribute(name, m_attrBuffer);
  if (isNew) noteAttribute(element, name);
  return element;
}

// The library keeps an element's attributes sorted by name; the documents of
// the protocol list them in the order they were set (or written).
void CXMLObject::noteAttribute(const DOMElement *element, const XMLCh *name) {
  auto it = m_attrOrder.find(element);
  if (it == m_attrOrder.end()) {
    const DOMNamedNodeMap *attrs = element->getAttributes();
    XMLSize_t n = attrs ? attrs->getLength() : 0;
    if (n <= 1) return;  // the first attribute: nothing to order yet
    std::vector<std::u16string> order;
    for (XMLSize_t i = 0; i < n; i++) {
      const XMLCh *an = attrs->item(i)->getNodeName();
      if (!XMLString::equals(an, name)) order.emplace_back(an);
    }
    order.emplace_back(name);
    m_attrOrder.emplace(element, std::move(order));
    return;
  }
  it->second.emplace_back(name);
}

void CXMLObject::noteParsedOrder(const DOMElement *element, std::vector<std::u16string> &&order) {
  m_attrOrder[element] = std::move(order);
}

template <typename F>
void CXMLObject::forEachAttribute(const DOMElement *element, F &&fn) const {
  const DOMNamedNodeMap *attrs = element->getAttributes();
  XMLSize_t n = attrs ? attrs->getLength() : 0;
  if (n == 0) return;
  auto it = n > 1 ? m_attrOrder.find(element) : m_attrOrder.end();
  if (it == m_attrOrder.end()) {
    for (XMLSize_t i = 0; i < n; i++) fn(attrs->item(i));
    return;
  }
  // Those in the recorded order first (removed ones are passed over), then
  // any set around this object, in the library's order.
  std::vector<const DOMNode *> done;
  for (const std::u16string &an : it->second) {
    const DOMNode *a = attrs->getNamedItem(an.c_str());
    if (!a || std::find(done.begin(), done.end(), a) != done.end()) continue;
    done.push_back(a);
    fn(a);
  }
  if (done.size() == n) return;
  for (XMLSize_t i = 0; i < n; i++) {
    const DOMNode *a = attrs->item(i);
    if (std::find(done.begin(), done.end(), a) == done.end()) fn(a);
  }
}

void CXMLObject::setXMLDecl(const XMLCh *version, const XMLCh *standalone) {
  m_hasDecl = true;
  m_declVersion = toU16(version ? version : u"1.0");
  m_declStandalone = toU16(standalone);
}

// Only &, < (and " in attributes) become references; everything else goes
// to the formatter as it is, which still turns characters the output
// encoding cannot hold into numeric references.
static void writeEscaped(XMLFormatter &f, const XMLCh *text, bool attr) {
  if (!text) return;
  const XMLCh *run = text;
  const XMLCh *p = text;
  for (; *p; p++) {
    const XMLCh *ref = nullptr;
    if (*p == chAmpersand)
      ref = u"&amp;";
    else if (*p == chOpenAngle)
      ref = u"&lt;";
    else if (attr && *p == chDoubleQuote)
      ref = u"&quot;";
    if (!ref) continue;
    if (p > run) f.formatBuf(run, static_cast<XMLSize_t>(p - run), XMLFormatter::NoEscapes);
    f.formatBuf(ref, XMLString::stringLen(ref), XMLFormatter::NoEscapes);
    run = p + 1;
  }
  if (p > run) f.formatBuf(run, static_cast<XMLSize_t>(p - run), XMLFormatter::NoEscapes);
}

static void writeEscaped(XMLFormatter &f, const XMLCh *text, XMLSize_t len, bool attr) {
  std::u16string s(text, len);
  writeEscaped(f, s.c_str(), attr);
}

// The serialised text is gathered in 16-bit characters and handed to the
// formatter once: the formatter's cost is per call, not per character.
struct TextOut {
  std::u16string buf;
  TextOut &operator<<(const XMLCh *s) {
    if (s) buf += s;
    return *this;
  }
  TextOut &operator<<(XMLCh c) {
    buf.push_back(c);
    return *this;
  }
  TextOut &operator<<(XMLFormatter::EscapeFlags) { return *this; }
};

static void writeEscaped(TextOut &o, const XMLCh *text, bool attr) {
  if (!text) return;
  for (const XMLCh *p = text; *p; p++) {
    switch (*p) {
      case chAmpersand:
        o.buf += u"&amp;";
        break;
      case chOpenAngle:
        o.buf += u"&lt;";
        break;
      case chDoubleQuote:
        if (attr) {
          o.buf += u"&quot;";
          break;
        }
        o.buf.push_back(*p);
        break;
      default:
        o.buf.push_back(*p);
    }
  }
}

// ---------------------------------------------------------------------------
// Serialisation. Iterative, so a deeply nested document from outside cannot
// exhaust the stack.
void CXMLObject::writeNode(TextOut &f, const DOMNode *top) {
  struct Frame {
    const DOMNode *node;
    bool closing;
  };
  std::vector<Frame> stack;
  stack.push_back({top, false});
  while (!stack.empty()) {
    Frame fr = stack.back();
    stack.pop_back();
    const DOMNode *node = fr.node;
    if (fr.closing) {
      f << XMLFormatter::NoEscapes << gEndElement << node->getNodeName() << chCloseAngle;
      continue;
    }
    auto pushChildren = [&stack](const DOMNode *n) {
      std::vector<const DOMNode *> kids;
      for (const DOMNode *c = n->getFirstChild(); c; c = c->getNextSibling()) kids.push_back(c);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, false});
    };
    switch (node->getNodeType()) {
      case DOMNode::DOCUMENT_NODE:
        if (node == m_document && m_hasDecl) {
          f << XMLFormatter::NoEscapes << gXMLDecl1 << m_declVersion.c_str() << gXMLDecl2
            << (m_encoding.empty() ? u"UTF-8" : m_encoding.c_str());
          if (!m_declStandalone.empty()) f << gXMLDecl3 << m_declStandalone.c_str();
          f << gXMLDecl4;
        }
        pushChildren(node);
        break;
      case DOMNode::ELEMENT_NODE: {
        f << XMLFormatter::NoEscapes << chOpenAngle << node->getNodeName();
        forEachAttribute(static_cast<const DOMElement *>(node), [&f](const DOMNode *a) {
          f << XMLFormatter::NoEscapes << chSpace << a->getNodeName() << chEqual << chDoubleQuote;
          writeEscaped(f, a->getNodeValue(), true);
          f << XMLFormatter::NoEscapes << chDoubleQuote;
        });
        if (node->getFirstChild()) {
          f << chCloseAngle;
          stack.push_back({node, true});
          pushChildren(node);
        } else {
          f << chForwardSlash << chCloseAngle;
        }
        break;
      }
      case DOMNode::TEXT_NODE:
        writeEscaped(f, node->getNodeValue(), false);
        break;
      case DOMNode::CDATA_SECTION_NODE:
        f << XMLFormatter::NoEscapes << gStartCDATA << node->getNodeValue() << gEndCDATA;
        break;
      case DOMNode::COMMENT_NODE:
        f << XMLFormatter::NoEscapes << gStartComment << node->getNodeValue() << gEndComment;
        break;
      case DOMNode::PROCESSING_INSTRUCTION_NODE: {
        f << XMLFormatter::NoEscapes << gStartPI << node->getNodeName();
        const XMLCh *data = node->getNodeValue();
        if (data && *data) f << chSpace << data;
        f << gEndPI;
        break;
      }
      case DOMNode::ENTITY_REFERENCE_NODE:
        f << XMLFormatter::NoEscapes << chAmpersand << node->getNodeName() << chSemiColon;
        break;
      case DOMNode::DOCUMENT_TYPE_NODE: {
        const DOMDocumentType *dt = static_cast<const DOMDocumentType *>(node);
        f << XMLFormatter::NoEscapes << gStartDoctype << dt->getName();
        const XMLCh *pub = dt->getPublicId(), *sys = dt->getSystemId(), *sub = dt->getInternalSubset();
        if (pub && *pub) {
          f << chSpace << gPublic << pub << chDoubleQuote;
          if (sys && *sys) f << chSpace << chDoubleQuote << sys << chDoubleQuote;
        } else if (sys && *sys) {
          f << chSpace << gSystem << sys << chDoubleQuote;
        }
        if (sub && *sub) f << chOpenSquare << sub << chCloseSquare;
        f << chCloseAngle;
        break;
      }
      case DOMNode::ENTITY_NODE: {
        const DOMEntity *en = static_cast<const DOMEntity *>(node);
        f << XMLFormatter::NoEscapes << gStartEntity << en->getNodeName();
        const XMLCh *pub = en->getPublicId(), *sys = en->getSystemId(), *nn = en->getNotationName();
        if (pub && *pub) f << gPublic << pub << chDoubleQuote;
        if (sys && *sys) f << gSystem << sys << chDoubleQuote;
        if (nn && *nn) f << gNotation << nn << chDoubleQuote;
        f << chCloseAngle << chCR << chLF;
        break;
      }
      default:
        fprintf(stderr, "Unrecognized node type = %d\n", static_cast<int>(node->getNodeType()));
        break;
    }
  }
}

std::string CXMLObject::getString(const DOMNode *node) {
  delete m_outText;
  m_outText = nullptr;
  m_outText = new std::string();
  try {
    delete m_stringFormatter;
    m_stringFormatter = nullptr;
    delete m_stringTarget;
    m_stringTarget = new DOMPrintFormatTarget(this);
    m_stringFormatter = new XMLFormatter(m_encoding.empty() ? u"UTF-8" : m_encoding.c_str(), m_stringTarget,
                                         XMLFormatter::NoEscapes, XMLFormatter::UnRep_CharRef);
    if (node) {
      TextOut out;
      writeNode(out, node);
      m_stringFormatter->formatBuf(out.buf.data(), out.buf.size(), XMLFormatter::NoEscapes);
    }
  } catch (const XMLException &e) {
    CXMLObjectException x(__FILE_NAME__, __LINE__, e);
    freeInitObj();
    throw x;
  }
  return *m_outText;
}

bool CXMLObject::printXMLTree(const DOMNode *node, std::ostream *out) {
  if (!node) return false;
  std::string s = getString(node);
  std::ostream &o = out ? *out : std::cout;
  o.write(s.data(), static_cast<std::streamsize>(s.size()));
  o.flush();
  return true;
}

bool CXMLObject::toXMLFile(const char *path) {
  if (!path) throw CXMLObjectException(CXMLObjectException::NullFileNameOrPath);
  if (!m_document) return false;
  std::ofstream f(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!f.is_open()) return false;
  printXMLTree(m_document, &f);
  f.close();
  // A short write (full disk) is a failure, not a written file.
  return !f.fail();
}

void CXMLObject::outStream(std::ostream &, const DOMNode *node) { getString(node); }

void CXMLObject::outStream(std::ostream &out, const XMLCh *text) {
  Narrow n(text);
  out << n.c_str();
}

void CXMLObject::outStream(XMLFormatter &formatter, const XMLCh *text) {
  if (text) formatter << text;
}

// ---------------------------------------------------------------------------
// SAX pass.
void CXMLObject::writeChars(const XMLByte *const toWrite, const XMLSize_t count, XMLFormatter *const) {
  if (m_dump) fwrite(toWrite, 1, count, stdout);
}

void CXMLObject::writeChars(const XMLByte *const toWrite) {
  if (m_dump && toWrite) {
    fputs(reinterpret_cast<const char *>(toWrite), stdout);
    fflush(stdout);
  }
}

void CXMLObject::cleanAllFilter() {
  m_elementFilter = nullptr;
  m_elementContentFilter = nullptr;
  m_attributeFilter = nullptr;
}

void CXMLObject::writeName(XMLFormatter &f, const XMLCh *uri, const XMLCh *localname, const XMLCh *qname) {
  if (m_qualified) {
    if (uri && *uri) f << uri << chColon;
    f << localname;
  } else {
    f << qname;
  }
}

void CXMLObject::startElement(const XMLCh *const uri, const XMLCh *const localname, const XMLCh *const qname,
                              const Attributes &attrs) {
  XMLSize_t n = attrs.getLength();
  if (m_dump) {
    XMLFormatter &f = *m_saxFormatter;
    f << XMLFormatter::NoEscapes << chOpenAngle;
    writeName(f, uri, localname, qname);
    for (XMLSize_t i = 0; i < n; i++) {
      f << XMLFormatter::NoEscapes << chSpace;
      writeName(f, attrs.getURI(i), attrs.getLocalName(i), attrs.getQName(i));
      f << chEqual << chDoubleQuote;
      writeEscaped(f, attrs.getValue(i), true);
      f << XMLFormatter::NoEscapes << chDoubleQuote;
    }
    f << chCloseAngle;
  }
  if (m_elementFilter) {
    if (m_qualified)
      m_elementFilter(localname, reinterpret_cast<void *>(0));
    else
      m_elementFilter(qname, reinterpret_cast<void *>(1));
  }
  if (m_attributeFilter) {
    for (XMLSize_t i = 0; i < n; i++) {
      if (m_qualified)
        m_attributeFilter(attrs.getLocalName(i), reinterpret_cast<void *>(2));
      else
        m_attributeFilter(attrs.getQName(i), reinterpret_cast<void *>(3));
      m_attributeFilter(attrs.getValue(i), reinterpret_cast<void *>(9));
    }
  }
}

void CXMLObject::endElement(const XMLCh *const uri, const XMLCh *const localname, const XMLCh *const qname) {
  if (m_dump) {
    XMLFormatter &f = *m_saxFormatter;
    f << XMLFormatter::NoEscapes << gEndElement;
    writeName(f, uri, localname, qname);
    f << chCloseAngle;
  }
  if (m_elementFilter) {
    if (m_qualified)
      m_elementFilter(localname, reinterpret_cast<void *>(4));
    else
      m_elementFilter(qname, reinterpret_cast<void *>(5));
  }
}

void CXMLObject::characters(const XMLCh *const chars, const XMLSize_t length) {
  if (m_dump) writeEscaped(*m_saxFormatter, chars, length, false);
}

void CXMLObject::ignorableWhitespace(const XMLCh *const chars, const XMLSize_t length) {
  if (m_dump) m_saxFormatter->formatBuf(chars, length, XMLFormatter::NoEscapes);
}

void CXMLObject::processingInstruction(const XMLCh *const target, const XMLCh *const data) {
  if (!m_dump) return;
  XMLFormatter &f = *m_saxFormatter;
  f << XMLFormatter::NoEscapes << gStartPI << target;
  if (data && *data) f << chSpace << data;
  f << gEndPI;
}

void CXMLObject::warning(const SAXParseException &e) { throw CXMLObjectException(__FILE_NAME__, __LINE__, e); }
void CXMLObject::error(const SAXParseException &e) { throw CXMLObjectException(__FILE_NAME__, __LINE__, e); }
void CXMLObject::fatalError(const SAXParseException &e) { throw CXMLObjectException(__FILE_NAME__, __LINE__, e); }

bool CXMLObject::runSax() {
  if (m_currentInput) m_saxReader->parse(*m_currentInput);
  if (m_dump) fflush(stdout);
  return true;
}

bool CXMLObject::XMLDumpFromSource() {
  cleanAllFilter();
  try {
    return runSax();
  } catch (const XMLException &e) {
    CXMLObjectException x(__FILE_NAME__, __LINE__, e);
    freeInitObj();
    throw x;
  } catch (...) {
    freeInitObj();
    throw CXMLObjectException(CXMLObjectException::CanNotInitialize);
  }
}

bool CXMLObject::startFilter() {
  // Only a pass with somebody to call is worth parsing for.
  if (!m_elementFilter && !m_elementContentFilter && !m_attributeFilter) return false;
  try {
    return runSax();
  } catch (const XMLException &e) {
    CXMLObjectException x(__FILE_NAME__, __LINE__, e);
    freeInitObj();
    throw x;
  }
}
