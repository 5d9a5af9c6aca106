// Attribute values addressed by paths of element names, and subtree copies.
#include <xercesc/dom/impl/DOMDocumentImpl.hpp>
#include <xercesc/util/XMLString.hpp>

#include "entxml.h"

using namespace xercesc;

namespace {
struct WideName {
  XMLCh *p;
  explicit WideName(const char *s) : p(s ? XMLString::transcode(s) : nullptr) {}
  ~WideName() {
    if (p) XMLString::release(&p);
  }
  WideName(const WideName &) = delete;
  WideName &operator=(const WideName &) = delete;
};

// Through the local code page and back, as the values the callers read are.
std::u16string viaLocal(const std::u16string &s) {
  if (s.empty()) return s;
  char *n = XMLString::transcode(s.c_str());
  if (!n) return std::u16string();
  XMLCh *w = XMLString::transcode(n);
  XMLString::release(&n);
  std::u16string r = w ? std::u16string(w) : std::u16string();
  if (w) XMLString::release(&w);
  return r;
}

std::string restOf(const std::vector<std::string> &names) {
  std::string r;
  for (size_t i = 1; i < names.size(); i++) r += "/" + names[i];
  return r;
}
}  // namespace

DOMElement *CXMLObject::firstChildNamed(DOMElement *parent, const XMLCh *name, const XMLCh *attrName,
                                        const XMLCh *attrValue, bool withAttr) {
  DOMNode *root = parent;
  CXMLFindObject f(root, DOMNode::ELEMENT_NODE, 0xFFFF);
  DOMNode *n = withAttr ? f.findNextChildNode(name, attrName, attrValue) : f.findNextChildNode(name);
  return static_cast<DOMElement *>(n);
}

std::u16string CXMLObject::parentText(const DOMNode *node) const {
  const DOMNode *parent = node ? node->getParentNode() : nullptr;
  if (!parent) return std::u16string();
  return viaLocal(getTextValue(parent));
}

bool CXMLObject::getValue(DOMElement *start, const char *path, const char *attrName, XMLCh *buffer, int bufferSize,
                          const char *matchAttrName, const XMLCh *matchAttrValue) {
  if (!start) throw CXMLObjectException(CXMLObjectException::AccessVolation);
  std::vector<std::string> names;
  cMakePathToken(path, names);
  DOMElement *el = start;
  bool convert = false;
  if (!names.empty()) {
    WideName first(names[0].c_str());
    if (names.size() == 1) {
      if (matchAttrName || matchAttrValue) {
        WideName m(matchAttrName);
        el = m.p ? firstChildNamed(start, first.p, m.p, matchAttrValue ? matchAttrValue : u"", true) : nullptr;
      } else {
        el = firstChildNamed(start, first.p, nullptr, nullptr, false);
      }
      convert = true;
    } else {
      el = firstChildNamed(start, first.p, nullptr, nullptr, false);
      if (!el) return false;
      return getValue(el, restOf(names).c_str(), attrName, buffer, bufferSize, matchAttrName, matchAttrValue);
    }
  }
  if (!el || !attrName || !buffer || bufferSize < 0) return false;
  WideName an(attrName);
  if (!el->hasAttribute(an.p)) return false;
  std::u16string v = el->getAttribute(an.p);
  if (convert) v = viaLocal(v);
  if (v.size() > static_cast<size_t>(bufferSize)) return false;
  // The buffer holds bufferSize characters and the terminator.
  v.copy(buffer, v.size());
  buffer[v.size()] = 0;
  return true;
}

DOMElement *CXMLObject::addValue(DOMElement *parent, const char *attrName, const XMLCh *value, const char *path,
                                 int depth) {
  if (!parent) throw CXMLObjectException(CXMLObjectException::AccessVolation);
  WideName an(attrName);
  bool both = attrName && value;
  std::vector<std::string> names;
  cMakePathToken(path, names);
  if (names.empty()) {
    if (!both) return nullptr;
    return setAttribute(parent, an.p, value);
  }
  WideName first(names[0].c_str());
  DOMElement *found = firstChildNamed(parent, first.p, nullptr, nullptr, false);
  if (!found) {
    const XMLCh *sep = m_indent ? u"\n" : u"";
    DOMElement *cur = parent;
    for (const std::string &name : names) {
      WideName wn(name.c_str());
      DOMElement *e = m_document->createElement(wn.p);
      cur->appendChild(e);
      e->appendChild(m_document->createTextNode(sep));
      cur->appendChild(m_document->createTextNode(parentText(cur).c_str()));
      cur = e;
    }
    if (both) setAttribute(cur, an.p, value);
    return cur;
  }
  if (names.size() > 1) return addValue(found, attrName, value, restOf(names).c_str(), depth + 1);

  auto addSibling = [&]() -> DOMElement * {
    std::u16string text = viaLocal(getTextValue(parent));
    DOMElement *e = m_document->createElement(first.p);
    parent->appendChild(e);
    e->appendChild(m_document->createTextNode(text.c_str()));
    parent->appendChild(m_document->createTextNode(text.c_str()));
    if (both) setAttribute(e, an.p, value);
    return e;
  };
  if (!attrName && !value) return addSibling();
  if (!attrName) return found;
  bool has = found->hasAttribute(an.p);
  if (!has || (value && XMLString::equals(found->getAttribute(an.p), value))) {
    if (both) setAttribute(found, an.p, value);
    return found;
  }
  return addSibling();
}

bool CXMLObject::deleteValue(DOMElement *start, const char *path, const char *attrName, const XMLCh *value) {
  if (!start) throw CXMLObjectException(CXMLObjectException::AccessVolation);
  std::vector<std::string> names;
  if (cMakePathToken(path, names) == 0) return false;
  WideName first(names[0].c_str());
  WideName an(attrName);
  DOMElement *found;
  if (names.size() == 1 && (attrName || value))
    found = an.p ? firstChildNamed(start, first.p, an.p, value ? value : u"", true) : nullptr;
  else
    found = firstChildNamed(start, first.p, nullptr, nullptr, false);
  if (!found) return false;
  if (names.size() > 1) return deleteValue(found, restOf(names).c_str(), attrName, value);
  bool remove = false;
  if (attrName && value)
    remove = true;
  else if (an.p && value && found->hasAttribute(an.p) && XMLString::equals(found->getAttribute(an.p), value))
    remove = true;
  if (!remove) return false;
  DOMNode *parent = found->getParentNode();
  DOMNode *next = found->getNextSibling();
  // The separator addValue wrote goes with the element.
  if (next && next->getNodeType() == DOMNode::TEXT_NODE) parent->removeChild(next);
  parent->removeChild(found);
  return true;
}

void CXMLObject::copyNode(DOMDocument *target, const DOMNode *source, DOMNode *&copy) {
  copy = nullptr;
  if (!target || !source) return;
  switch (source->getNodeType()) {
    case DOMNode::ELEMENT_NODE: {
      DOMElement *e = target->createElement(static_cast<const DOMElement *>(source)->getTagName());
      DOMNamedNodeMap *attrs = source->getAttributes();
      for (XMLSize_t i = 0; attrs && i < attrs->getLength(); i++) {
        DOMNode *a = attrs->item(i);
        setAttribute(e, a->getNodeName(), a->getNodeValue());
      }
      copy = e;
      break;
    }
    case DOMNode::TEXT_NODE:
      copy = target->createTextNode(source->getNodeValue());
      break;
    case DOMNode::CDATA_SECTION_NODE:
      copy = target->createCDATASection(source->getNodeValue());
      break;
    case DOMNode::ENTITY_REFERENCE_NODE:
      copy = target->createEntityReference(source->getNodeName());
      break;
    case DOMNode::ENTITY_NODE:
      if (DOMDocumentImpl *impl = dynamic_cast<DOMDocumentImpl *>(target))
        copy = impl->createEntity(source->getNodeName());
      break;
    case DOMNode::COMMENT_NODE:
      copy = target->createComment(source->getNodeValue());
      break;
    case DOMNode::DOCUMENT_NODE:
      if (m_impl) copy = m_impl->createDocument();
      break;
    case DOMNode::DOCUMENT_TYPE_NODE:
      copy = target->createDocumentType(source->getNodeName());
      break;
    default:
      break;
  }
}

void CXMLObject::cloneFrom(DOMDocument *target, DOMDocument *source, DOMNode *targetParent, DOMNode *sourceNode,
                           _vx_bool includeRoot) {
  if (!target || !source || !targetParent || !sourceNode) return;
  DOMTreeWalker *w = source->createTreeWalker(sourceNode, DOMNodeFilter::SHOW_ALL, nullptr, true);
  DOMNode *under = targetParent;
  if (includeRoot == 1) {
    DOMNode *rootCopy = nullptr;
    copyNode(target, sourceNode, rootCopy);
    if (rootCopy) {
      targetParent->appendChild(rootCopy);
      under = rootCopy;
    }
  }
  for (DOMNode *child = w->firstChild(); child; child = w->nextSibling()) {
    DOMNode *c = nullptr;
    copyNode(target, child, c);
    if (!c) continue;
    under->appendChild(c);
    cloneFrom(target, source, c, child, 0);
  }
  w->release();
}
