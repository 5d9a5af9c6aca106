// The XML layer: construction, editing, serialisation, search, SAX pass,
// path values, exceptions.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "entxml.h"

using namespace xercesc;

namespace {

std::unique_ptr<CXMLObject> parse(const char *text, int indent = 1) {
  return std::make_unique<CXMLObject>(text, CXMLObject::MemBufInput, 0, indent, "UTF-8", 1, 1, 0);
}

std::string str(CXMLObject &x) { return x.getString(x.getDocument()); }

std::string tmpPath(const char *name) {
  const char *t = getenv("TMPDIR");
  return std::string(t ? t : "/tmp") + "/entxml-" + std::to_string(getpid()) + "-" + name;
}

}  // namespace

TEST(XmlObject, ConstructionAndFailures) {
  // Null source with keep-going: an empty document to build on.
  CXMLObject empty(static_cast<const char *>(nullptr), 1, 1, 1, "UTF-8", 1, 1, 0);
  EXPECT_EQ(empty.getTotalNodes(), 0);
  ASSERT_NE(empty.getDocument(), nullptr);
  EXPECT_EQ(empty.getRoot(), nullptr);

  // Invalid text without keep-going throws; with it, the object keeps what was built.
  EXPECT_THROW(parse("<a><b></a>"), CXMLObjectException);
  CXMLObject kept("<a><b></a>", 1, 1, 1, "UTF-8", 1, 1, 0);
  EXPECT_NE(kept.getDocument(), nullptr);

  // A warning counts as an error: a duplicate attribute-list declaration warns
  // only under validation; an undeclared element fails it.
  EXPECT_THROW(CXMLObject("<!DOCTYPE a [<!ELEMENT a EMPTY>]><a><b/></a>", 1, 0, 1, "UTF-8", 1, 1, 1),
               CXMLObjectException);
  EXPECT_NO_THROW(CXMLObject("<!DOCTYPE a [<!ELEMENT a EMPTY>]><a><b/></a>", 1, 0, 1, "UTF-8", 1, 1, 0));

  // A file that is not there: a parse error, and an unknown encoding too.
  EXPECT_THROW(CXMLObject("/nonexistent/x.xml", 2, 0, 1, "UTF-8", 1, 1, 0), CXMLObjectException);
  EXPECT_THROW(CXMLObject("<a/>", 1, 0, 1, "NO-SUCH-ENCODING", 1, 1, 0), CXMLObjectException);

  // A document handle variant: null is refused; a source without document uses the given one.
  EXPECT_THROW(CXMLObject("<a/>", 1, static_cast<DOMDocument *>(nullptr), 1, "UTF-8", 1, 1, 0),
               CXMLObjectException);
  CXMLObject other("<given/>", 1, 0, 1, "UTF-8", 1, 1, 0);
  CXMLObject withDoc(static_cast<const char *>(nullptr), 1, other.getDocument(), 1, "UTF-8", 1, 1, 0);
  EXPECT_EQ(withDoc.getDocument(), other.getDocument());
  CXMLObject parsedDoc("<mine/>", 1, other.getDocument(), 1, "UTF-8", 1, 1, 0);
  EXPECT_EQ(str(parsedDoc), "<mine/>");

  try {
    parse("<a>");
    FAIL();
  } catch (const CXMLObjectException &e) {
    EXPECT_NE(e.getMessage().find("The line number of the end of the text where the exception occurred=1"),
              std::string::npos)
        << e.getMessage();
  }
}

TEST(XmlObject, WideSource) {
  std::u16string text = u"<r a=\"\u00e9\"><c>t</c></r>";
  CXMLObject x(text.c_str(), 1, 0, 1, "UTF-8", 1, 1, 0);
  EXPECT_EQ(str(x), "<r a=\"\xc3\xa9\"><c>t</c></r>");
  EXPECT_EQ(x.getTotalNodes(), 2);
}

TEST(XmlObject, Serialisation) {
  struct Case {
    const char *in;
    const char *encoding;
    const char *out;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", "UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r/>"},
      {"<?xml version=\"1.0\" standalone=\"yes\"?><r/>", "UTF-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<r/>"},
      {"<r a='x&amp;&lt;&quot;&gt;'>t&amp;&lt;&gt;\"</r>", "UTF-8", "<r a=\"x&amp;&lt;&quot;>\">t&amp;&lt;>\"</r>"},
      {"<r><!--c--><![CDATA[<x>]]><?pi data?><?pi2?></r>", "UTF-8", "<r><!--c--><![CDATA[<x>]]><?pi data?><?pi2?></r>"},
      {"<!DOCTYPE r [<!ENTITY e \"v\">]><r>&e;</r>", "UTF-8", "<!DOCTYPE r[<!ENTITY e \"v\">]><r>&e;</r>"},
      {"<r>\xe2\x82\xac</r>", "ISO-8859-1", "<r>&#x20AC;</r>"},
      // Attributes keep the document's order, also after a change.
      {"<r zb=\"1\" a=\"2\" m=\"3\"><c b=\"1\" a=\"2\"/></r>", "UTF-8", "<r zb=\"1\" a=\"2\" m=\"3\"><c b=\"1\" a=\"2\"/></r>"},
  };
  for (const Case &c : cases) {
    auto x = std::make_unique<CXMLObject>(c.in, 1, 0, 1, c.encoding, 1, 1, 0);
    EXPECT_EQ(str(*x), c.out) << c.in;
  }
  // Attribute order is the order of setting.
  auto x = parse("<r/>");
  x->setAttribute(x->getRoot(), u"z", u"1");
  x->setAttribute(x->getRoot(), u"a", u"2");
  EXPECT_EQ(str(*x), "<r z=\"1\" a=\"2\"/>");
  x->setAttribute(x->getRoot(), u"z", u"3");
  x->setAttribute(x->getRoot(), u"b", u"4");
  EXPECT_EQ(str(*x), "<r z=\"3\" a=\"2\" b=\"4\"/>");
  auto p = parse("<r y=\"1\" x=\"2\"/>");
  p->getRoot()->removeAttribute(u"y");
  p->setAttribute(p->getRoot(), u"w", u"3");
  EXPECT_EQ(str(*p), "<r x=\"2\" w=\"3\"/>");

  // A deeply nested document serialises without running out of stack.
  std::string deep, expect;
  for (int i = 0; i < 100000; i++) deep += "<a>";
  for (int i = 0; i < 100000; i++) deep += "</a>";
  for (int i = 0; i < 99999; i++) expect += "<a>";
  expect += "<a/>";
  for (int i = 0; i < 99999; i++) expect += "</a>";
  auto d = parse(deep.c_str());
  EXPECT_TRUE(str(*d) == expect);
}

TEST(XmlObject, Editing) {
  auto x = parse("<r/>");
  DOMElement *r = x->getRoot();
  // A control character other than tab, LF, CR is stored as a blank.
  x->setAttribute(r, u"v", u"a\x01" u"b\tc\x1f");
  EXPECT_EQ(std::u16string(r->getAttribute(u"v")), u"a b\tc ");
  // Null name: nothing appended, the parent returned.
  EXPECT_EQ(x->insertElement(r, nullptr, u"t"), r);
  EXPECT_EQ(r->getFirstChild(), nullptr);
  EXPECT_EQ(x->insertElement(r, u"c", u"t"), r);
  EXPECT_EQ(str(*x), "<r v=\"a b\tc \"><c>t</c></r>");
  // Two text nodes.
  DOMElement *c = static_cast<DOMElement *>(r->getFirstChild());
  x->setTextValue(c, u"u");
  EXPECT_EQ(c->getChildNodes()->getLength(), 2u);
  EXPECT_EQ(x->getTextValue(c), u"t");
  EXPECT_EQ(x->getTextValue(nullptr), u"");
  EXPECT_EQ(x->getTotalNodes(), 2);
  // A name that is not an XML name: the DOM exception passes on.
  EXPECT_THROW(x->insertElement(r, u"1bad", nullptr), DOMException);
  // removeNode of a node that is not a child of the document node.
  EXPECT_THROW(x->removeNode(c), DOMException);
  EXPECT_FALSE(x->removeNode(nullptr));
  // Detaching the root: the document serialises without it.
  EXPECT_TRUE(x->removeAllChildes(r));
  EXPECT_FALSE(x->removeAllChildes(r));
  EXPECT_FALSE(x->removeAllChildes(nullptr));
  EXPECT_EQ(str(*x), "");
}

TEST(XmlObject, Files) {
  auto x = parse("<r><c/></r>");
  EXPECT_THROW(x->toXMLFile(nullptr), CXMLObjectException);
  try {
    x->toXMLFile(nullptr);
  } catch (const CXMLObjectException &e) {
    EXPECT_EQ(e.getMessage(), "E.NullFileNameOrPath");
  }
  std::string p = tmpPath("out.xml");
  ASSERT_TRUE(x->toXMLFile(p.c_str()));
  FILE *f = fopen(p.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "<r><c/></r>");
  unlink(p.c_str());
  EXPECT_FALSE(x->toXMLFile("/nonexistent-dir/out.xml"));
  // Writing to a full device is a failure, not a written file.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(x->toXMLFile("/dev/full"));
  }
  EXPECT_FALSE(x->printXMLTree(nullptr, nullptr));
}

TEST(XmlFind, Search) {
  auto x = parse("<r><c1>text<g/></c1>text<c2 k=\"v\"/><c2 k=\"w\"/></r>");
  DOMNode *root = x->getRoot();
  CXMLFindObject f(root, 1, 0xFFFF);
  EXPECT_EQ(f.findFirstNode(u"r"), root);
  // Walking down: root, child, grandchild.
  DOMNode *c1 = f.findNextChildNode(u"c1");
  ASSERT_NE(c1, nullptr);
  DOMNode *g = f.findNextChildNode(u"g");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->getParentNode(), c1);
  // Failed search: every search is null until findFirstNode.
  EXPECT_EQ(f.findNextChildNode(u"none"), nullptr);
  EXPECT_EQ(f.findNextNode(u"c2"), nullptr);
  EXPECT_EQ(f.findNextSiblingNode(u"c2"), nullptr);
  EXPECT_NE(f.findFirstNode(u"c2"), nullptr);

  // Siblings skip the text node between elements; attribute matches are exact.
  CXMLFindObject f2(root, 1, 0xFFFF);
  DOMNode *c2 = f2.findNextChildNode(u"c2", u"k", u"w");
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(std::u16string(static_cast<DOMElement *>(c2)->getAttribute(u"k")), u"w");
  CXMLFindObject f3(root, 1, 0xFFFF);
  EXPECT_EQ(f3.findNextChildNode(u"c2", u"k", u"W"), nullptr);

  // Paths.
  CXMLFindObject f4(root, 1, 0xFFFF);
  DOMElement *p = f4.findPathNode(x->getRoot(), "/c1/g");
  EXPECT_EQ(p, g);
  EXPECT_EQ(f4.findPathNode(x->getRoot(), "/c2", u"k", u"w"), c2);
  EXPECT_EQ(f4.findNextSiblingNode(u"c2"), nullptr);  // c2 k=w is the last
  EXPECT_EQ(f4.findPathNode(x->getRoot(), "/"), nullptr);

  DOMNode *nullRoot = nullptr;
  try {
    CXMLFindObject bad(nullRoot, 1, 0xFFFF);
    FAIL();
  } catch (const CXMLObjectException &e) {
    EXPECT_EQ(e.getMessage(), "E.CanNotInitialize");
  }
  try {
    f4.findPathNode(nullptr, "/a");
    FAIL();
  } catch (const CXMLObjectException &e) {
    EXPECT_EQ(e.getMessage(), "E.AccessVolation");
  }
}

TEST(XmlFind, Paths) {
  struct Case {
    const char *path;
    int count;
    int made;
    std::vector<std::string> names;
  } cases[] = {
      {"/a/b/c", 3, 3, {"a", "b", "c"}}, {"/a//b", 3, 3, {"a", "", "b"}}, {"/a/b/", 3, 2, {"a", "b"}},
      {"/", 1, 0, {}},                   {"a/b", 1, 0, {}},               {nullptr, 0, 0, {}},
      {"", 0, 0, {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(iCountPathToken(c.path), c.count) << (c.path ? c.path : "null");
    EXPECT_EQ(cMakePathToken(c.path, names), c.made) << (c.path ? c.path : "null");
    EXPECT_EQ(names, c.names);
  }
  std::vector<std::string> acc = {"x"};
  cMakePathToken("/y", acc);
  EXPECT_EQ(acc, (std::vector<std::string>{"x", "y"}));
}

TEST(XmlException, Messages) {
  EXPECT_EQ(CXMLObjectException().getMessage(), "E.None");
  EXPECT_EQ(CXMLObjectException(CXMLObjectException::NullFileNameOrPath).getMessage(), "E.NullFileNameOrPath");
  EXPECT_EQ(CXMLObjectException(CXMLObjectException::CanNotCreateInstance).getMessage(), "E.CanNotCreateInstance");
  EXPECT_EQ(CXMLObjectException(CXMLObjectException::SAXParseException).getMessage(), "E.SAXParseException");
  CXMLObjectException t("u", 5, "t");
  EXPECT_EQ(t.getMessageType(), CXMLObjectException::DefaultError);
  EXPECT_EQ(t.getMessage(), "E.DefaultError, Extra info => t[u|5]");
  EXPECT_EQ(CXMLObjectException("u", 5, nullptr).getMessage(), "E.DefaultError, Extra info => [u|5]");
  SAXParseException sp(u"msg", nullptr, nullptr, 3, 7);
  CXMLObjectException s("unit", 9, sp);
  EXPECT_EQ(s.getMessage(),
            "The column number of the end of the text where the exception occurred=7\n"
            "The line number of the end of the text where the exception occurred=3\n"
            "e.getPublicId=Unknow\ne.getSystemId=Unknow\n[unit|9]");
  DOMException de(DOMException::NOT_FOUND_ERR);
  EXPECT_EQ(CXMLObjectException("u", 1, de, "x").getMessage(),
            "DOM Error during parsing: 'x'\nDOMException code is=8\n[u|1]");
  CXMLObjectException copy = t;
  EXPECT_EQ(copy.getMessage(), t.getMessage());
}

namespace {
std::vector<std::pair<std::u16string, long>> g_calls;
void record(const XMLCh *name, void *marker) {
  g_calls.emplace_back(name, static_cast<long>(reinterpret_cast<intptr_t>(marker)));
}
}  // namespace

TEST(XmlSax, FilterCalls) {
  g_calls.clear();
  CXMLObject q("<a x=\"1\"/>", 1, 0, 1, "UTF-8", 1, 1, 0);
  EXPECT_FALSE(q.startFilter());  // nobody to call: no pass
  q.setElementFilter(record);
  q.setAttributeFilter(record);
  EXPECT_TRUE(q.startFilter());
  EXPECT_EQ(g_calls, (std::vector<std::pair<std::u16string, long>>{{u"a", 0}, {u"x", 2}, {u"1", 9}, {u"a", 4}}));

  g_calls.clear();
  CXMLObject u("<p:a xmlns:p=\"urn:p\" p:x=\"1\"/>", 1, 0, 1, "UTF-8", 1, 0, 0);
  u.setElementFilter(record);
  u.setAttributeFilter(record);
  EXPECT_TRUE(u.startFilter());
  EXPECT_EQ(g_calls.front(), (std::pair<std::u16string, long>{u"p:a", 1}));
  EXPECT_EQ(g_calls.back(), (std::pair<std::u16string, long>{u"p:a", 5}));

  // The dump pass clears the filters.
  g_calls.clear();
  EXPECT_TRUE(q.XMLDumpFromSource());
  EXPECT_TRUE(g_calls.empty());
}

TEST(XmlPath, Values) {
  auto x = parse("<r><a/><a><b n=\"v\"/></a><c n=\"12345\"/></r>");
  DOMElement *r = x->getRoot();
  XMLCh buf[8];
  // Only the first a is followed.
  EXPECT_FALSE(x->getValue(r, "/a/b", "n", buf, 7, nullptr, nullptr));
  // Exactly the buffer size fits with its terminator; one more does not and leaves the buffer.
  EXPECT_TRUE(x->getValue(r, "/c", "n", buf, 5, nullptr, nullptr));
  EXPECT_EQ(std::u16string(buf), u"12345");
  buf[0] = u'Z';
  EXPECT_FALSE(x->getValue(r, "/c", "n", buf, 4, nullptr, nullptr));
  EXPECT_EQ(buf[0], u'Z');
  EXPECT_FALSE(x->getValue(r, "/c", "missing", buf, 7, nullptr, nullptr));
  EXPECT_TRUE(x->getValue(r, "/c", "n", buf, 7, "n", u"12345"));
  EXPECT_FALSE(x->getValue(r, "/c", "n", buf, 7, "n", u"1"));
  EXPECT_THROW(x->getValue(nullptr, "/c", "n", buf, 7, nullptr, nullptr), CXMLObjectException);

  auto y = parse("<r/>");
  DOMElement *yr = y->getRoot();
  y->addValue(yr, nullptr, nullptr, "/a", 0);
  y->addValue(yr, nullptr, nullptr, "/a", 0);
  EXPECT_EQ(yr->getElementsByTagName(u"a")->getLength(), 2u);

  auto z = parse("<r/>");
  DOMElement *zr = z->getRoot();
  DOMElement *a1 = z->addValue(zr, "n", u"1", "/a", 0);
  DOMElement *a2 = z->addValue(zr, "n", u"2", "/a", 0);
  EXPECT_NE(a1, a2);
  EXPECT_EQ(z->addValue(zr, "n", u"1", "/a", 0), a1);
  EXPECT_EQ(zr->getElementsByTagName(u"a")->getLength(), 2u);
  EXPECT_EQ(str(*z), "<r><a n=\"1\">\n</a><a n=\"2\"></a></r>");
  EXPECT_FALSE(z->deleteValue(zr, "/a", nullptr, nullptr));
  EXPECT_TRUE(z->deleteValue(zr, "/a", "n", u"2"));
  EXPECT_EQ(str(*z), "<r><a n=\"1\">\n</a></r>");
  EXPECT_EQ(zr->getChildNodes()->getLength(), 2u);  // a and its separator: the second one went with it
  EXPECT_THROW(z->addValue(nullptr, "n", u"1", "/a", 0), CXMLObjectException);
  EXPECT_THROW(z->deleteValue(nullptr, "/a", "n", u"1"), CXMLObjectException);

  // Without the indent flag the separators are empty; deep paths are made whole.
  auto w = parse("<r/>", 0);
  DOMElement *leaf = w->addValue(w->getRoot(), "k", u"v", "/x/y", 0);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(str(*w), "<r><x><y k=\"v\"></y></x></r>");
  EXPECT_TRUE(w->getValue(w->getRoot(), "/x/y", "k", buf, 7, nullptr, nullptr));
  EXPECT_EQ(std::u16string(buf), u"v");
  EXPECT_TRUE(w->deleteValue(w->getRoot(), "/x/y", "k", u"v"));
  EXPECT_EQ(str(*w), "<r><x></x></r>");
}

TEST(XmlPath, CloneFrom) {
  auto src = parse("<s a=\"1\"><t>x<!--c--></t><u/></s>");
  auto dst = parse("<d/>");
  dst->cloneFrom(dst->getDocument(), src->getDocument(), dst->getRoot(), src->getRoot(), 1);
  EXPECT_EQ(str(*dst), "<d><s a=\"1\"><t>x<!--c--></t><u/></s></d>");
  auto dst2 = parse("<d/>");
  dst2->cloneFrom(dst2->getDocument(), src->getDocument(), dst2->getRoot(), src->getRoot(), 0);
  EXPECT_EQ(str(*dst2), "<d><t>x<!--c--></t><u/></d>");
}

TEST(XmlSecurity, NothingOutsideTheDocumentIsRead) {
  std::string secret = tmpPath("secret.txt");
  FILE *f = fopen(secret.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("TOPSECRET-7f3a", f);
  fclose(f);
  std::string doc = "<!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + secret + "\">]><r>&s;</r>";
  EXPECT_THROW(parse(doc.c_str()), CXMLObjectException);
  CXMLObject kept(doc.c_str(), 1, 1, 1, "UTF-8", 1, 1, 0);
  EXPECT_EQ(str(kept).find("TOPSECRET"), std::string::npos);

  // An external DTD naming a FIFO is never opened (the parse would block).
  std::string fifo = tmpPath("dtd.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string withDtd = "<!DOCTYPE r SYSTEM \"" + fifo + "\"><r/>";
  auto d = parse(withDtd.c_str());
  EXPECT_EQ(str(*d).find("<r/>") != std::string::npos, true);
  // Validation would need the DTD: the reference is refused, not followed.
  EXPECT_THROW(CXMLObject(withDtd.c_str(), 1, 0, 1, "UTF-8", 1, 1, 1), CXMLObjectException);
  unlink(fifo.c_str());
  unlink(secret.c_str());
}
