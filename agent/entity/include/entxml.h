// XML layer of the entity library: the document object, its search object,
// the node filter and the layer's one exception type, over Xerces-C 3.
//
// Documents are owned pointers: the object releases the document it parsed
// (or created) once, when it is destroyed or parses again. Handles taken from
// it stay valid only as long as the object does.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/StdInInputSource.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/SecurityManager.hpp>

#if defined(__GNUC__)
#define ENT_XML_EXPORT __attribute__((visibility("default")))
#else
#define ENT_XML_EXPORT
#endif

typedef int _vx_bool;

struct TextOut;

// ---------------------------------------------------------------------------
// Paths of element names: "/a/b/c".
ENT_XML_EXPORT int iCountPathToken(const char *path);
ENT_XML_EXPORT uint16_t cMakePathToken(const char *path, std::vector<std::string> &tokens);

// ---------------------------------------------------------------------------
class ENT_XML_EXPORT CXMLObjectException {
 public:
  enum ExceptionType : int32_t {
    None = 0,
    DefaultError = 1000,
    AccessVolation = 1001,
    CanNotInitialize = 1002,
    CanNotCreateInstance = 1003,
    NullFileNameOrPath = 1004,
    SAXParseException = 1005,
  };

  CXMLObjectException();
  explicit CXMLObjectException(ExceptionType type);
  CXMLObjectException(const char *unit, int line, const char *text);
  CXMLObjectException(const char *unit, int line, const xercesc::SAXParseException &e);
  CXMLObjectException(const char *unit, int line, const xercesc::XMLException &e);
  CXMLObjectException(const char *unit, int line, const xercesc::DOMException &e, const char *text);

  ExceptionType getMessageType() const { return type_; }
  // A new text in the form of the exception's type.
  std::string getMessage() const;

 private:
  // Types outside the table (the exceptions built from the library's own).
  static constexpr ExceptionType kBuilt = static_cast<ExceptionType>(-1);
  ExceptionType type_;
  std::string message_;
};

// ---------------------------------------------------------------------------
class ENT_XML_EXPORT CXMLObjectFilter : public xercesc::DOMNodeFilter {
 public:
  CXMLObjectFilter(uint16_t nodeType, bool reject) : nodeType_(nodeType), reject_(reject) {}
  ~CXMLObjectFilter() override = default;
  FilterAction acceptNode(const xercesc::DOMNode *node) const override;

 private:
  uint16_t nodeType_;
  bool reject_;
};

// ---------------------------------------------------------------------------
class ENT_XML_EXPORT CXMLFindObject {
 public:
  // root is held by reference: the caller's handle outlives the object.
  CXMLFindObject(xercesc::DOMNode *const &root, uint16_t nodeType, uint32_t whatToShow);
  ~CXMLFindObject();
  CXMLFindObject(const CXMLFindObject &) = delete;
  CXMLFindObject &operator=(const CXMLFindObject &) = delete;

  xercesc::DOMNode *findFirstNode(const XMLCh *name);
  xercesc::DOMNode *findNextChildNode(const XMLCh *name);
  xercesc::DOMNode *findNextNode(const XMLCh *name);
  xercesc::DOMNode *findNextSiblingNode(const XMLCh *name);

  xercesc::DOMNode *findFirstNode(const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue);
  xercesc::DOMNode *findNextChildNode(const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue);
  xercesc::DOMNode *findNextNode(const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue);
  xercesc::DOMNode *findNextSiblingNode(const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue);

  xercesc::DOMElement *findPathNode(xercesc::DOMElement *start, const char *path);
  xercesc::DOMElement *findPathNode(xercesc::DOMElement *start, const char *path, const XMLCh *attrName,
                                    const XMLCh *attrValue);

 private:
  enum Step { kChild, kNext, kSibling };
  xercesc::DOMNode *search(Step step, const XMLCh *name, const XMLCh *attrName, const XMLCh *attrValue,
                           bool withAttr);
  xercesc::DOMElement *pathSearch(xercesc::DOMElement *start, const char *path, const XMLCh *attrName,
                                  const XMLCh *attrValue, bool withAttr);

  xercesc::DOMNode *const &root_;
  xercesc::DOMTreeWalker *walker_;
  xercesc::DOMTreeWalker *searchWalker_;  // the same walker: one shared position
  CXMLObjectFilter *filter_;
  uint16_t nodeType_;
  uint32_t whatToShow_;
  xercesc::DOMNode *current_;
};

// ---------------------------------------------------------------------------
class CXMLObject;

class ENT_XML_EXPORT CXMLPlatformManager {
 public:
  CXMLPlatformManager();
  ~CXMLPlatformManager();
  // Initialises the library once; false when its initialisation failed (the
  // failure is kept and reported at first use, never thrown out of the load).
  bool InitLibrary();

 private:
  bool m_bInitialised;
  bool m_bFailed;
};

class ENT_XML_EXPORT CXMLAPIDOMParser : public xercesc::XercesDOMParser {
 public:
  CXMLAPIDOMParser();
  ~CXMLAPIDOMParser() override;
  // The library keeps no declaration node: its values are kept here.
  void XMLDecl(const XMLCh *versionStr, const XMLCh *encodingStr, const XMLCh *standaloneStr,
               const XMLCh *actualEncodingStr) override;
  void startElement(const xercesc::XMLElementDecl &elemDecl, const unsigned int urlId, const XMLCh *const elemPrefix,
                    const xercesc::RefVectorOf<xercesc::XMLAttr> &attrList, const XMLSize_t attrCount,
                    const bool isEmpty, const bool isRoot) override;
  void setOwner(CXMLObject *owner) { owner_ = owner; }
  bool sawDecl() const { return sawDecl_; }
  const std::u16string &declVersion() const { return version_; }
  const std::u16string &declStandalone() const { return standalone_; }

 private:
  CXMLObject *owner_ = nullptr;
  bool sawDecl_ = false;
  std::u16string version_;
  std::u16string standalone_;
};

class ENT_XML_EXPORT DOMPrintFormatTarget : public xercesc::XMLFormatTarget {
 public:
  explicit DOMPrintFormatTarget(CXMLObject *owner) : m_pOwner(owner) {}
  ~DOMPrintFormatTarget() override = default;
  void writeChars(const XMLByte *const toWrite, const XMLSize_t count, xercesc::XMLFormatter *const formatter) override;

 private:
  CXMLObject *m_pOwner;
};

typedef void (*XMLNameFilter)(const XMLCh *name, void *marker);
typedef void (*XMLContentFilter)(const char *bytes, void *marker);

class ENT_XML_EXPORT CXMLObject : public xercesc::DefaultHandler, public xercesc::XMLFormatTarget {
 public:
  enum InputType { MemBufInput = 1, LocalFileInput = 2, StdInInput = 3 };

  CXMLObject(const char *source, int inputType, _vx_bool keepGoing, _vx_bool indent, const char *encoding,
             int unrepPolicy, _vx_bool qualifiedNames, _vx_bool validate);
  CXMLObject(const char *source, int inputType, xercesc::DOMDocument *document, _vx_bool indent,
             const char *encoding, int unrepPolicy, _vx_bool qualifiedNames, _vx_bool validate);
  CXMLObject(const XMLCh *source, int inputType, _vx_bool keepGoing, _vx_bool indent, const char *encoding,
             int unrepPolicy, _vx_bool qualifiedNames, _vx_bool validate);
  CXMLObject(const XMLCh *source, int inputType, xercesc::DOMDocument *document, _vx_bool indent,
             const char *encoding, int unrepPolicy, _vx_bool qualifiedNames, _vx_bool validate);
  ~CXMLObject() override;
  CXMLObject(const CXMLObject &) = delete;
  CXMLObject &operator=(const CXMLObject &) = delete;

  // Document and tree.
  xercesc::DOMDocument *&getDocument() { return m_document; }
  xercesc::DOMElement *getRoot() const { return m_root; }
  void makeDocument(_vx_bool keepGoing, _vx_bool validate);
  void makeDocument(xercesc::DOMDocument *document, _vx_bool validate);
  void freeDocument();
  void freeInitObj();
  bool removeAllChildes(xercesc::DOMElement *element);
  bool removeNode(xercesc::DOMNode *node);
  int getTotalNodes() const;
  std::u16string getTextValue(const xercesc::DOMNode *node) const;
  xercesc::DOMElement *setTextValue(xercesc::DOMElement *element, const XMLCh *text);
  xercesc::DOMElement *setTextValue(xercesc::DOMElement *element, const char *text);
  xercesc::DOMElement *insertElement(xercesc::DOMElement *parent, const XMLCh *name, const XMLCh *text);
  xercesc::DOMElement *setAttribute(xercesc::DOMElement *element, const XMLCh *name, const XMLCh *value);
  static void XChFilter(const XMLCh *src, XMLCh *dst, XMLSize_t count);

  // The XML declaration the document carries (parsed, or set by a builder).
  bool hasXMLDecl() const { return m_hasDecl; }
  void setXMLDecl(const XMLCh *version, const XMLCh *standalone);
  void clearXMLDecl() { m_hasDecl = false; }

  // Output.
  std::string getString(const xercesc::DOMNode *node);
  bool printXMLTree(const xercesc::DOMNode *node, std::ostream *out);
  bool toXMLFile(const char *path);
  void outStream(std::ostream &out, const xercesc::DOMNode *node);
  void outStream(std::ostream &out, const XMLCh *text);
  void outStream(xercesc::XMLFormatter &formatter, const XMLCh *text);
  void appendOutput(const XMLByte *bytes, XMLSize_t count) { m_outText->append(reinterpret_cast<const char *>(bytes), count); }

  // SAX pass and its filters.
  void setElementFilter(XMLNameFilter f) { m_elementFilter = f; }
  void setElementContentFilter(XMLContentFilter f) { m_elementContentFilter = f; }
  void setAttributeFilter(XMLNameFilter f) { m_attributeFilter = f; }
  void cleanElementFilter() { m_elementFilter = nullptr; }
  void cleanElementContentFilter() { m_elementContentFilter = nullptr; }
  void cleanAttributeFilter() { m_attributeFilter = nullptr; }
  void cleanAllFilter();
  void turnOnDumpFlag() { m_dump = 1; }
  void turnOffDumpFlag() { m_dump = 0; }
  bool XMLDumpFromSource();
  bool startFilter();

  // Path values and subtree copies.
  bool getValue(xercesc::DOMElement *start, const char *path, const char *attrName, XMLCh *buffer, int bufferSize,
                const char *matchAttrName, const XMLCh *matchAttrValue);
  xercesc::DOMElement *addValue(xercesc::DOMElement *parent, const char *attrName, const XMLCh *value,
                                const char *path, int depth);
  bool deleteValue(xercesc::DOMElement *start, const char *path, const char *attrName, const XMLCh *value);
  void cloneFrom(xercesc::DOMDocument *target, xercesc::DOMDocument *source, xercesc::DOMNode *targetParent,
                 xercesc::DOMNode *sourceNode, _vx_bool includeRoot);
  void copyNode(xercesc::DOMDocument *target, const xercesc::DOMNode *source, xercesc::DOMNode *&copy);

  // XMLFormatTarget: the SAX pass's output.
  void writeChars(const XMLByte *const toWrite, const XMLSize_t count, xercesc::XMLFormatter *const formatter) override;
  void writeChars(const XMLByte *const toWrite);

  // SAX2 handler.
  void endDocument() override {}
  void endElement(const XMLCh *const uri, const XMLCh *const localname, const XMLCh *const qname) override;
  void characters(const XMLCh *const chars, const XMLSize_t length) override;
  void ignorableWhitespace(const XMLCh *const chars, const XMLSize_t length) override;
  void processingInstruction(const XMLCh *const target, const XMLCh *const data) override;
  void startDocument() override {}
  void startElement(const XMLCh *const uri, const XMLCh *const localname, const XMLCh *const qname,
                    const xercesc::Attributes &attrs) override;
  void warning(const xercesc::SAXParseException &e) override;
  void error(const xercesc::SAXParseException &e) override;
  void fatalError(const xercesc::SAXParseException &e) override;

  static CXMLPlatformManager g_sManager;

  // Attribute order of the document (see noteAttribute).
  void noteParsedOrder(const xercesc::DOMElement *element, std::vector<std::u16string> &&order);

 private:
  void init(int inputType, _vx_bool indent, const char *encoding, int unrepPolicy, _vx_bool qualifiedNames);
  void construct(_vx_bool keepGoing, xercesc::DOMDocument *document, _vx_bool validate, bool withDocument);
  void prepareInputSource();
  void prepareInputSource(const XMLCh *wide);
  void configureReader();
  void releaseDocument();
  void newParser(_vx_bool validate);
  void noteAttribute(const xercesc::DOMElement *element, const XMLCh *name);
  template <typename F>
  void forEachAttribute(const xercesc::DOMElement *element, F &&fn) const;
  void destroyOwned();
  void writeNode(TextOut &f, const xercesc::DOMNode *node);
  void writeName(xercesc::XMLFormatter &f, const XMLCh *uri, const XMLCh *localname, const XMLCh *qname);
  bool runSax();
  xercesc::DOMElement *firstChildNamed(xercesc::DOMElement *parent, const XMLCh *name, const XMLCh *attrName,
                                       const XMLCh *attrValue, bool withAttr);
  std::u16string parentText(const xercesc::DOMNode *node) const;

  xercesc::XMLFormatter *m_saxFormatter;
  _vx_bool m_qualified;
  _vx_bool m_dump;
  _vx_bool m_indent;
  XMLNameFilter m_elementFilter;
  XMLContentFilter m_elementContentFilter;
  XMLNameFilter m_attributeFilter;
  xercesc::XMLFormatter *m_stringFormatter;
  DOMPrintFormatTarget *m_stringTarget;
  const char *m_source;
  const XMLCh *m_wideSource;
  std::u16string m_encoding;
  CXMLAPIDOMParser *m_parser;
  std::string *m_outText;
  XMLCh *m_attrBuffer;
  int m_unrepPolicy;
  xercesc::SAX2XMLReader *m_saxReader;
  int m_inputType;
  xercesc::InputSource *m_currentInput;
  xercesc::LocalFileInputSource *m_fileInput;
  xercesc::MemBufInputSource *m_memInput;
  xercesc::StdInInputSource *m_stdinInput;
  xercesc::DOMImplementation *m_impl;
  xercesc::DOMDocument *m_document;
  xercesc::DOMElement *m_root;

  bool m_ownsDocument;
  bool m_hasDecl;
  std::u16string m_declVersion;
  std::u16string m_declStandalone;
  xercesc::SecurityManager m_security;
  xercesc::EntityResolver *m_resolver;
  std::unordered_map<const xercesc::DOMNode *, std::vector<std::u16string>> m_attrOrder;
};
