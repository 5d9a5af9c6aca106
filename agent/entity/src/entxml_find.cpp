// Search object, node filter, exceptions and path splitting of the XML layer.
#include <stdio.h>
#include <string.h>

#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "entxml.h"

using namespace xercesc;

#ifndef __FILE_NAME__
#define __FILE_NAME__ "entxml_find.cpp"
#endif

// ---------------------------------------------------------------------------
int iCountPathToken(const char *path) {
  if (!path) return 0;
  int n = 0;
  for (const char *p = path; *p; p++)
    if (*p == '/') n++;
  return n;
}

uint16_t cMakePathToken(const char *path, std::vector<std::string> &tokens) {
  if (!path || path[0] != '/') return 0;
  uint16_t n = 0;
  const char *p = path + 1;
  for (;;) {
    const char *slash = strchr(p, '/');
    if (!slash) {
      if (*p) {
        tokens.emplace_back(p);
        n++;
      }
      break;
    }
    tokens.emplace_back(p, static_cast<size_t>(slash - p));
    n++;
    p = slash + 1;
  }
  return n;
}

// ---------------------------------------------------------------------------
namespace {
std::string location(const char *unit, int line) {
  char buf[128];
  snprintf(buf, sizeof buf, "[%s|%d]", unit ? unit : "", line);
  return buf;
}

std::string narrow(const XMLCh *s) {
  if (!s || !*s) return std::string();
  char *n = XMLString::transcode(s);
  std::string r = n ? n : "";
  if (n) XMLString::release(&n);
  return r;
}
}  // namespace

CXMLObjectException::CXMLObjectException() : type_(None) {}
CXMLObjectException::CXMLObjectException(ExceptionType type) : type_(type) {}

CXMLObjectException::CXMLObjectException(const char *unit, int line, const char *text)
    : type_(DefaultError), message_(std::string(text ? text : "") + location(unit, line)) {}

CXMLObjectException::CXMLObjectException(const char *unit, int line, const xercesc::SAXParseException &e)
    : type_(kBuilt) {
  std::string pub = narrow(e.getPublicId()), sys = narrow(e.getSystemId());
  message_ = "The column number of the end of the text where the exception occurred=" +
             std::to_string(static_cast<long long>(e.getColumnNumber())) +
             "\nThe line number of the end of the text where the exception occurred=" +
             std::to_string(static_cast<long long>(e.getLineNumber())) + "\ne.getPublicId=" +
             (pub.empty() ? std::string("Unknow") : pub) + "\ne.getSystemId=" +
             (sys.empty() ? std::string("Unknow") : sys) + "\n" + location(unit, line);
}

CXMLObjectException::CXMLObjectException(const char *unit, int line, const xercesc::XMLException &e)
    : type_(kBuilt) {
  message_ = std::string("File name is") + (e.getSrcFile() ? e.getSrcFile() : "") +
             "\nThe line number of the end of the text where the exception occurred=" +
             std::to_string(static_cast<long long>(e.getSrcLine())) + "\n" + location(unit, line);
}

CXMLObjectException::CXMLObjectException(const char *unit, int line, const xercesc::DOMException &e,
                                         const char *text)
    : type_(kBuilt) {
  message_ = std::string("DOM Error during parsing: '") + (text ? text : "") + "'\n" + "DOMException code is=" +
             std::to_string(static_cast<int>(e.code)) + "\n" + location(unit, line);
}

std::string CXMLObjectException::getMessage() const {
  switch (type_) {
    case None:
      return "E.None";
    case DefaultError:
      return "E.DefaultError, Extra info => " + message_;
    case AccessVolation:
      return "E.AccessVolation";
    case CanNotInitialize:
      return "E.CanNotInitialize";
    case CanNotCreateInstance:
      return "E.CanNotCreateInstance";
    case NullFileNameOrPath:
      return "E.NullFileNameOrPath";
    case SAXParseException:
      return "E.SAXParseException";
    default:
      return message_;
  }
}

// ---------------------------------------------------------------------------
DOMNodeFilter::FilterAction CXMLObjectFilter::acceptNode(const DOMNode *node) const {
  if (nodeType_ == 0 || node->getNodeType() == nodeType_) return FILTER_ACCEPT;
  return reject_ ? FILTER_REJECT : FILTER_SKIP;
}

// ---------------------------------------------------------------------------
CXMLFindObject::CXMLFindObject(DOMNode *const &root, uint16_t nodeType, uint32_t whatToShow)
    : root_(root), walker_(nullptr), searchWalker_(nullptr), filter_(nullptr), nodeType_(nodeType),
      whatToShow_(whatToShow), current_(nullptr) {
  if (!root_) throw CXMLObjectException(CXMLObjectException::CanNotInitialize);
  filter_ = new CXMLObjectFilter(nodeType_, false);
  DOMDocument *doc = root_->getNodeType() == DOMNode::DOCUMENT_NODE ? static_cast<DOMDocument *>(root_)
                                                                     : root_->getOwnerDocument();
  walker_ = doc->createTreeWalker(root_, whatToShow_, filter_, true);
  current_ = walker_->getCurrentNode();
  searchWalker_ = walker_;
}

CXMLFindObject::~CXMLFindObject() {
  if (walker_) walker_->release();
  delete filter_;
}

namespace {
bool matches(const DOMNode *n, const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue, bool withAttr) {
  if (!name || !XMLString::equals(n->getNodeName(), name)) return false;
  if (!withAttr) return true;
  if (n->getNodeType() != DOMNode::ELEMENT_NODE || !attrName) return false;
  const DOMElement *e = static_cast<const DOMElement *>(n);
  if (!e->hasAttribute(attrName)) return false;
  return XMLString::equals(e->getAttribute(attrName), attrValue ? attrValue : u"");
}
}  // namespace

DOMNode *CXMLFindObject::search(Step step, const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue,
                                bool withAttr) {
  if (!current_) return nullptr;
  DOMNode *cand = step == kSibling ? walker_->nextSibling() : walker_->nextNode();
  while (cand) {
    if (matches(cand, name, attrName, attrValue, withAttr)) {
      current_ = cand;
      return cand;
    }
    cand = step == kNext ? walker_->nextNode() : walker_->nextSibling();
  }
  current_ = nullptr;
  return nullptr;
}

DOMNode *CXMLFindObject::findFirstNode(const XMLCh *name) {
  current_ = walker_->getCurrentNode();
  if (current_ && matches(current_, name, nullptr, nullptr, false)) return current_;
  return findNextNode(name);
}

DOMNode *CXMLFindObject::findFirstNode(const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue) {
  current_ = walker_->getCurrentNode();
  if (current_ && matches(current_, name, attrName, attrValue, true)) return current_;
  return findNextNode(name, attrName, attrValue);
}

DOMNode *CXMLFindObject::findNextChildNode(const XMLCh *name) { return search(kChild, name, nullptr, nullptr, false); }
DOMNode *CXMLFindObject::findNextNode(const XMLCh *name) { return search(kNext, name, nullptr, nullptr, false); }
DOMNode *CXMLFindObject::findNextSiblingNode(const XMLCh *name) {
  return search(kSibling, name, nullptr, nullptr, false);
}
DOMNode *CXMLFindObject::findNextChildNode(const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue) {
  return search(kChild, name, attrName, attrValue, true);
}
DOMNode *CXMLFindObject::findNextNode(const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue) {
  return search(kNext, name, attrName, attrValue, true);
}
DOMNode *CXMLFindObject::findNextSiblingNode(const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue) {
  return search(kSibling, name, attrName, attrValue, true);
}

DOMElement *CXMLFindObject::pathSearch(DOMElement *start, const char *path, const XMLCh *attrName,
                                       const XMLCh *attrValue, bool withAttr) {
  if (!start) throw CXMLObjectException(CXMLObjectException::AccessVolation);
  std::vector<std::string> names;
  if (cMakePathToken(path, names) == 0) return nullptr;
  DOMNode *startNode = start;
  CXMLFindObject sub(startNode, DOMNode::ELEMENT_NODE, 0xFFFF);
  XMLCh *first = XMLString::transcode(names[0].c_str());
  DOMNode *found = (withAttr && names.size() == 1) ? sub.findNextChildNode(first, attrName, attrValue)
                                                   : sub.findNextChildNode(first);
  XMLString::release(&first);
  if (!found) return nullptr;
  DOMElement *result = static_cast<DOMElement *>(found);
  if (names.size() > 1) {
    std::string rest;
    for (size_t i = 1; i < names.size(); i++) rest += "/" + names[i];
    result = pathSearch(result, rest.c_str(), attrName, attrValue, withAttr);
  }
  return result;
}

DOMElement *CXMLFindObject::findPathNode(DOMElement *start, const char *path) {
  DOMElement *r = pathSearch(start, path, nullptr, nullptr, false);
  if (r) searchWalker_->setCurrentNode(r);
  return r;
}

DOMElement *CXMLFindObject::findPathNode(DOMElement *start, const char *path, const XMLCh *attrName,
                                         const XMLCh *attrValue) {
  DOMElement *r = pathSearch(start, path, attrName, attrValue, true);
  if (r) searchWalker_->setCurrentNode(r);
  return r;
}
