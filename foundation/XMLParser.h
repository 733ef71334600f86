#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Opaque handles. Both belong to the parser that handed them out: valid until that parser is
// destroyed, never freed by the caller.
struct XMLNodeOpaque;
struct XMLNodeListOpaque;
typedef XMLNodeOpaque* XMLNode;
typedef XMLNodeListOpaque* XMLNodeList;

// The one XML document class: parses a file or a text, answers XPath 1.0 path queries against
// the whole document, builds elements and serialises. Holds at most one document; a second
// parse is refused. Every object it creates lives until it is destroyed. Failures are a false,
// null or empty result plus a log line (tag "XMLParser"); nothing is thrown.
//
// Documents with a document type declaration, nesting deeper than kMaxDepth or more than
// kMaxDocumentBytes bytes are refused: nothing is loaded from the network or the disk while
// parsing and no entity is ever expanded.
class XMLParser {
 public:
  static constexpr int kMaxDepth = 256;
  static constexpr size_t kMaxDocumentBytes = 64u * 1024u * 1024u;

  XMLParser();
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // The file is read whole and parsed; its declared encoding is honoured.
  bool initWithXMLPath(const std::string& path);
  // The same, for a file of this program's bundle or ESD folder, read through SourceFiles.
  bool initWithSourceFile(const std::string& path);
  // The text must be UTF-8; an encoding named in its declaration is kept for getXMLString
  // but does not change how the text is read.
  bool initWithXMLString(const std::string& text);
  bool isInitialized() const;
  // The element (a node of another parser, which must outlive this call) as this parser's
  // document: the document initWithXMLString makes of the element's own text
  // (getNodeXMLStringOfNode), taken from the tree without writing the text and reading it again
  // whenever nothing in it would read differently on its own.
  bool initWithElement(XMLNode element);

  // Reads a text as initWithXMLString does, without holding its whole tree: every element that
  // one of paths selects is handed to visit(index of the first path that selects it, a parser
  // holding the element as initWithElement does) once it has been read, in document order (one
  // inside another comes right after it), and freed after the visit; elements that no path
  // selects are freed as soon as they are read. A path is a query of element names only, "/a/b"
  // or "//a/b". Visits come while the text is read, so they may come before the text turns out
  // not to be a document: false then (or for a path that is not one of names only).
  static bool StreamXMLString(const std::string& text, const std::vector<std::string>& paths,
                              const std::function<void(size_t, XMLParser&)>& visit);
  // For a parser handed to a StreamXMLString visit, during the visit: the element's string value
  // where it stands in the text, which keeps the blanks its own text, read alone, may lose (those
  // an ancestor's xml:space or a character reference kept). False for any other parser.
  bool streamedStringValue(std::string& value) const;

  // Pretty-printed, UTF-8 (a declared encoding other than UTF-8 is written as "UTF-8"),
  // replaced atomically. Unless skipPathCheck, a path below a linked folder is refused and a
  // link at the path itself is replaced.
  bool writeToFile(const std::string& path, bool skipPathCheck);

  // Queries are XPath 1.0 expressions evaluated from the document node. A value joined into a
  // query must go through QuoteXPathLiteral.
  bool nodeExistsXQuery(const std::string& query);
  // The string value of the first item; value untouched on failure.
  bool stringValueForXQuery(const std::string& query, std::string& value);
  // Appends the string value of every item (values is not cleared); count = number appended.
  // True also when nothing matches; false on a query error.
  bool stringValueListForXQuery(const std::string& query, std::vector<std::string>& values,
                                int* count = nullptr);
  XMLNode getNodeForXQuery(const std::string& query);
  // count is set to 0 on entry, then to the number of nodes. Null when nothing matches.
  XMLNodeList getNodeListForXQuery(const std::string& query, int* count = nullptr);
  XMLNode getNodeAtIndexFromNodeList(XMLNodeList list, int index);

  // The XML text of the node's first child that is not a comment.
  bool getNodeXMLString(XMLNode node, std::string& xml);
  // The node's own XML text, not pretty-printed.
  bool getNodeXMLStringOfNode(XMLNode node, std::string& xml);

  // Element child name -> its string value, in document order; the first of two equal names
  // wins.
  std::map<std::string, std::string> getMapFromNode(XMLNode node);
  std::map<std::string, std::string> getAttributeMapFromNode(XMLNode node);
  // The node's name -> its string value; empty for nodes without a name.
  std::map<std::string, std::string> getMapOfNode(XMLNode node);

  // Null when the document has no root element; false only without a document.
  bool getRootNode(XMLNode& root);

  // A new element with the value as its text (none for an empty value), owned by this parser
  // and attached nowhere. Needs no document. The name must be a valid XML name and the value
  // text that XML can carry.
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                  XMLNode* newNode);
  // The same, appended as the last child of the parent element.
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                  XMLNode parent);
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                  XMLNode parent, XMLNode* newNode);
  // Moves newNode (an element, text, comment or processing instruction, from any parser) to
  // the end of node's children. Refused when node is not an element or lies inside newNode.
  bool addChildToNode(XMLNode newNode, XMLNode node);
  // Sets the attribute; an existing attribute of that name gets the new value.
  bool addAttributeToNode(XMLNode node, const std::string& name, const std::string& value);

  // The whole document, pretty-printed, as UTF-8 text; the declaration names the encoding the
  // document was loaded with.
  bool getXMLString(std::string& xml);

  // The text as one XPath string literal that stands for exactly that text, whatever quotes
  // it holds: 'text', "text" when it holds an apostrophe, concat(...) when it holds both.
  // A text holding a NUL byte gives an empty result, which no query accepts.
  static std::string QuoteXPathLiteral(const std::string& text);

 private:
  bool initWithFileBytes(const std::string& path, const std::string& bytes);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  // StreamXMLString hands an element it has taken out of the text's tree to a parser.
  friend struct XMLParserStreamAccess;
};
