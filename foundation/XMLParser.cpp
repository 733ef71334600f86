#include "XMLParser.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "FileOperations.h"
#include "LogCallback.h"
#include "SourceFiles.h"
#include "platform/RegularFile.h"

namespace {

const char kTag[] = "XMLParser";

// Our own nodes are libxml2 nodes; the handle types only hide that from callers.
xmlNodePtr ToXml(XMLNode node) { return reinterpret_cast<xmlNodePtr>(node); }
XMLNode FromXml(xmlNodePtr node) { return reinterpret_cast<XMLNode>(node); }

// Bounds a query's work; the largest documents we accept need far less.
constexpr unsigned long kXPathOperationLimit = 100000000UL;

void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// libxml2 would print to stderr; the descriptions we log come from the error records.
void IgnoreError(void* /*data*/, xmlErrorPtr /*error*/) {}

struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

std::string Text(const xmlChar* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

const xmlChar* Chars(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Well-formed UTF-8 (no overlong forms or surrogates) made only of characters XML 1.0 can
// carry. With allowAnyChar, any code point is accepted (the document text is checked by the
// parser itself; here only its encoding matters).
bool IsXmlText(const std::string& text, bool allowAnyChar) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    // Where any character is allowed, eight ASCII bytes at a time while none of them is NUL.
    if (allowAnyChar) {
      while (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, sizeof word);
        const bool ascii = (word & 0x8080808080808080ULL) == 0;
        const bool hasNul = ((word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL) != 0;
        if (!ascii || hasNul) break;
        p += 8;
      }
      if (p == end) break;
    }
    uint32_t c = *p;
    int extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      c &= 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c == 0) return false;
    if (!allowAnyChar) {
      bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xFFFD) ||
                     c >= 0x10000;
      if (!allowed || c == 0xFFFE) return false;
    }
    p += extra + 1;
  }
  return true;
}

bool IsXmlName(const std::string& name) {
  return !name.empty() && IsXmlText(name, false) && xmlValidateName(Chars(name), 0) == 0;
}

// The encoding named in a text's XML declaration, or empty. The name keeps to the grammar of
// an encoding name, so it can be written back into a declaration as it is.
std::string DeclaredEncoding(const std::string& text) {
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (text.compare(start, 6, "<?xml ") != 0 && text.compare(start, 6, "<?xml\t") != 0 &&
      text.compare(start, 6, "<?xml\n") != 0 && text.compare(start, 6, "<?xml\r") != 0)
    return std::string();
  size_t close = text.find("?>", start);
  if (close == std::string::npos) return std::string();
  std::string decl = text.substr(start, close - start);
  size_t at = decl.find("encoding");
  if (at == std::string::npos) return std::string();
  size_t i = at + 8;
  while (i < decl.size() && strchr(" \t\r\n", decl[i]) != nullptr) ++i;
  if (i >= decl.size() || decl[i] != '=') return std::string();
  ++i;
  while (i < decl.size() && strchr(" \t\r\n", decl[i]) != nullptr) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::string();
  char quote = decl[i++];
  size_t end = decl.find(quote, i);
  if (end == std::string::npos || end == i) return std::string();
  std::string name = decl.substr(i, end - i);
  if (!isalpha(static_cast<unsigned char>(name[0]))) return std::string();
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return std::string();
  }
  return name;
}

// ---- Parsing ----

struct Stream;

// Per-parse state reached from the SAX callbacks through the context's private pointer.
struct ParseGuard {
  int depth = 0;
  std::string refusal;
  Stream* stream = nullptr;  // StreamXMLString's
};

void Refuse(void* ctx, const char* why) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* guard = static_cast<ParseGuard*>(ctxt->_private);
  if (guard->refusal.empty()) guard->refusal = why;
  xmlStopParser(ctxt);
}

// A document type declaration is where entities and external references live; nothing we
// read carries one, so the parse ends at the first sign of it.
void RefuseInternalSubset(void* ctx, const xmlChar* /*name*/, const xmlChar* /*externalId*/,
                          const xmlChar* /*systemId*/) {
  Refuse(ctx, "Document type declarations are not accepted");
}

void RefuseEntityDecl(void* ctx, const xmlChar* /*name*/, int /*type*/,
                      const xmlChar* /*publicId*/, const xmlChar* /*systemId*/,
                      xmlChar* /*content*/) {
  Refuse(ctx, "Entity declarations are not accepted");
}

void StreamStarted(xmlParserCtxtPtr ctxt, xmlNodePtr element);
void StreamEnded(xmlParserCtxtPtr ctxt, xmlNodePtr element);

void GuardedStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                         const xmlChar* uri, int nbNamespaces, const xmlChar** namespaces,
                         int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
  auto* guard = static_cast<ParseGuard*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  if (++guard->depth > XMLParser::kMaxDepth) {
    Refuse(ctx, "Elements are nested too deeply");
    return;
  }
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  const xmlNodePtr parent = ctxt->node;
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                        nbDefaulted, attributes);
  if (guard->stream != nullptr) StreamStarted(ctxt, ctxt->node != parent ? ctxt->node : nullptr);
}

void GuardedEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                       const xmlChar* uri) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* guard = static_cast<ParseGuard*>(ctxt->_private);
  --guard->depth;
  const xmlNodePtr element = ctxt->node;
  xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  if (guard->stream != nullptr) StreamEnded(ctxt, element);
}

std::string ParserErrorText(xmlParserCtxtPtr ctxt) {
  const xmlError& error = ctxt->lastError;
  std::string text = error.message != nullptr ? error.message : "Not well-formed XML";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (error.line > 0) text += " (line " + std::to_string(error.line) + ")";
  return text;
}

// Whitespace-only text between elements is dropped; nothing is fetched; entities are never
// substituted; no dictionary, so nodes can move between documents freely.
const int kParseOptions = XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NODICT |
                          XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// forceUtf8: the bytes are read as UTF-8 whatever the declaration names, and must be UTF-8 (so
// that they can only be read one way).
DocPtr ParseDocument(const std::string& bytes, bool forceUtf8, std::string* error,
                     Stream* stream = nullptr) {
  InitLibxml();
  if (bytes.size() > XMLParser::kMaxDocumentBytes) {
    *error = "Document is larger than " + std::to_string(XMLParser::kMaxDocumentBytes) + " bytes";
    return nullptr;
  }
  if (forceUtf8 && !IsXmlText(bytes, true)) {
    *error = "Text is not valid UTF-8";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
  if (ctxt == nullptr) {
    *error = bytes.empty() ? "Document is empty" : "Out of memory";
    return nullptr;
  }
  ParseGuard guard;
  guard.stream = stream;
  xmlCtxtUseOptions(ctxt, kParseOptions | (forceUtf8 ? XML_PARSE_IGNORE_ENC : 0));
  ctxt->_private = &guard;
  ctxt->sax->serror = IgnoreError;
  ctxt->sax->internalSubset = RefuseInternalSubset;
  ctxt->sax->externalSubset = RefuseInternalSubset;
  ctxt->sax->entityDecl = RefuseEntityDecl;
  ctxt->sax->startElementNs = GuardedStartElement;
  ctxt->sax->endElementNs = GuardedEndElement;
  if (forceUtf8) xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);

  xmlParseDocument(ctxt);
  DocPtr doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  bool ok = ctxt->wellFormed != 0 && guard.refusal.empty() && doc != nullptr;
  if (!ok) {
    *error = !guard.refusal.empty() ? guard.refusal : ParserErrorText(ctxt);
    doc.reset();
  }
  xmlFreeParserCtxt(ctxt);
  return doc;
}

// ---- Nodes ----

// Only these kinds are ever handed out; each shares xmlNode's leading fields.
bool IsKnownKind(const xmlNode* node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_DOCUMENT_NODE:
      return true;
    default:
      return false;
  }
}

// "prefix:name" for elements and attributes in a prefixed namespace.
std::string NameOf(const xmlNode* node) {
  std::string name = Text(node->name);
  if (node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) {
    if (node->ns != nullptr && node->ns->prefix != nullptr)
      name = Text(node->ns->prefix) + ":" + name;
  }
  return name;
}

bool HasName(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE ||
         node->type == XML_PI_NODE;
}

// The text and CDATA inside an element, in document order; false when it holds anything else
// that could add to it (an entity reference).
bool ElementText(const xmlNode* element, std::string& value) {
  value.clear();
  const xmlNode* at = element->children;
  while (at != nullptr) {
    if (at->type == XML_TEXT_NODE || at->type == XML_CDATA_SECTION_NODE) {
      if (at->content != nullptr) value += reinterpret_cast<const char*>(at->content);
    } else if (at->type == XML_ELEMENT_NODE) {
      if (at->children != nullptr) {
        at = at->children;
        continue;
      }
    } else if (at->type != XML_COMMENT_NODE && at->type != XML_PI_NODE) {
      return false;
    }
    while (at->next == nullptr) {
      at = at->parent;
      if (at == element) return true;
    }
    at = at->next;
  }
  return true;
}

// XPath string value: all text inside an element or document, the text of the others.
bool StringValue(xmlNodePtr node, std::string& value) {
  if (node == nullptr || !IsKnownKind(node)) return false;
  if (node->type == XML_ELEMENT_NODE && ElementText(node, value)) return true;
  XmlText content(xmlNodeGetContent(node));
  value = Text(content.get());
  return true;
}

// Parents of kinds we hand out are elements, documents or (for their text) attributes.
bool IsInside(const xmlNode* node, const xmlNode* ancestor) {
  for (const xmlNode* at = node; at != nullptr; at = at->parent) {
    if (at == ancestor) return true;
    if (at->type == XML_DOCUMENT_NODE) break;
  }
  return false;
}

// Appends without xmlAddChild, which merges adjacent text nodes and frees the one it was
// given: a handle must stay valid.
void LinkLast(xmlNodePtr parent, xmlNodePtr child) {
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->children = child;
  }
  parent->last = child;
}

// Serialises one node (or a document) as UTF-8 without the XML declaration.
bool DumpNode(xmlNodePtr node, bool pretty, std::string& out) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return false;
  int options = XML_SAVE_NO_DECL | (pretty ? XML_SAVE_FORMAT : 0);
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", options);
  if (save == nullptr) {
    xmlBufferFree(buffer);
    return false;
  }
  // With no encoding on the document libxml2 writes attribute values as character references;
  // the output is UTF-8, so say so while saving.
  xmlDocPtr doc = node->doc;
  const xmlChar* savedEncoding = nullptr;
  if (doc != nullptr) {
    savedEncoding = doc->encoding;
    doc->encoding = reinterpret_cast<const xmlChar*>("UTF-8");
  }
  long written = xmlSaveTree(save, node);
  int closed = xmlSaveClose(save);
  if (doc != nullptr) doc->encoding = savedEncoding;
  bool ok = written >= 0 && closed >= 0;
  if (ok) {
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
               static_cast<size_t>(xmlBufferLength(buffer)));
    // An attribute is written with the blank that separates it inside a tag.
    if (node->type == XML_ATTRIBUTE_NODE && !out.empty() && out[0] == ' ') out.erase(0, 1);
  }
  xmlBufferFree(buffer);
  return ok;
}

// The whole document, pretty-printed in UTF-8, with a declaration naming declEncoding (none
// when it is empty).
bool DumpDocument(xmlDocPtr doc, const std::string& declEncoding, std::string& out) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return false;
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_FORMAT);
  if (save == nullptr) {
    xmlBufferFree(buffer);
    return false;
  }
  long written = xmlSaveDoc(save, doc);
  int closed = xmlSaveClose(save);
  bool ok = written >= 0 && closed >= 0;
  std::string text;
  if (ok) {
    text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                static_cast<size_t>(xmlBufferLength(buffer)));
  }
  xmlBufferFree(buffer);
  if (!ok) return false;
  // libxml2 names the output encoding in the declaration; put the wanted name there instead.
  const std::string written8 = " encoding=\"UTF-8\"";
  size_t declEnd = text.compare(0, 6, "<?xml ") == 0 ? text.find("?>") : std::string::npos;
  size_t at = text.find(written8);
  if (declEnd != std::string::npos && at != std::string::npos && at < declEnd) {
    text.replace(at, written8.size(),
                 declEncoding.empty() ? std::string() : " encoding=\"" + declEncoding + "\"");
  }
  out.swap(text);
  return true;
}

// ---- Queries ----

const char* XPathErrorText(int code) {
  switch (code - XML_XPATH_EXPRESSION_OK) {
    case XPATH_NUMBER_ERROR: return "Number encoding";
    case XPATH_UNFINISHED_LITERAL_ERROR: return "Unfinished literal";
    case XPATH_START_LITERAL_ERROR: return "Start of literal";
    case XPATH_VARIABLE_REF_ERROR: return "Expected $ for variable reference";
    case XPATH_UNDEF_VARIABLE_ERROR: return "Undefined variable";
    case XPATH_INVALID_PREDICATE_ERROR: return "Invalid predicate";
    case XPATH_EXPR_ERROR: return "Invalid expression";
    case XPATH_UNCLOSED_ERROR: return "Missing closing bracket";
    case XPATH_UNKNOWN_FUNC_ERROR: return "Unregistered function";
    case XPATH_INVALID_OPERAND: return "Invalid operand";
    case XPATH_INVALID_TYPE: return "Invalid type";
    case XPATH_INVALID_ARITY: return "Invalid number of arguments";
    case XPATH_INVALID_CTXT_SIZE: return "Invalid context size";
    case XPATH_INVALID_CTXT_POSITION: return "Invalid context position";
    case XPATH_MEMORY_ERROR: return "Out of memory";
    case XPATH_UNDEF_PREFIX_ERROR: return "Undefined namespace prefix";
    case XPATH_ENCODING_ERROR: return "Encoding error";
    case XPATH_INVALID_CHAR_ERROR: return "Character out of XML range";
    case XPATH_STACK_ERROR: return "Stack usage error";
    case XPATH_OP_LIMIT_EXCEEDED: return "Operation limit exceeded";
    case XPATH_RECURSION_LIMIT_EXCEEDED: return "Recursion limit exceeded";
    default: return "Invalid query";
  }
}

// One evaluated query: the nodes in document order, or one atomic value (a query that is a
// function call or a comparison), or an error.
struct QueryResult {
  bool ok = false;
  std::string error;
  std::vector<xmlNodePtr> nodes;
  bool atomic = false;
  std::string atomicValue;

  size_t ItemCount() const { return atomic ? 1 : nodes.size(); }
};

// A query of element names only: "/a/b" (from the root) or "//a/b" (anywhere), each name an
// ASCII NCName. Most queries are of this kind; they are answered by walking the tree, which
// gives what XPath gives (elements without a namespace, in document order) without an XPath
// context and a compiled expression for every query. The names point into the query's text.
struct NamePath {
  static constexpr size_t kMaxSteps = 16;
  struct Name {
    const char* text;
    size_t length;
  };
  bool anywhere = false;
  size_t steps = 0;
  Name names[kMaxSteps];
};

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The query must outlive the path.
bool ParseNamePath(const std::string& query, NamePath* path) {
  const char* at = query.c_str();
  const char* const end = at + query.size();
  if (query.compare(0, 2, "//") == 0) {
    path->anywhere = true;
    at += 2;
  } else if (query.compare(0, 1, "/") == 0) {
    at += 1;
  } else {
    return false;
  }
  while (true) {
    const char* name = at;
    if (at == end || !IsNameStart(*at)) return false;
    while (at != end && IsNameChar(*at)) ++at;
    if (path->steps == NamePath::kMaxSteps) return false;
    path->names[path->steps++] = NamePath::Name{name, static_cast<size_t>(at - name)};
    if (at == end) return true;
    if (*at != '/') return false;
    ++at;
  }
}

bool IsNamed(const xmlNode* node, const NamePath::Name& name) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE || node->ns != nullptr) return false;
  // Inline: most elements differ at the first byte. A shorter name stops at its NUL.
  const char* text = reinterpret_cast<const char*>(node->name);
  for (size_t i = 0; i < name.length; ++i) {
    if (text[i] != name.text[i]) return false;
  }
  return text[name.length] == '\0';
}

// The element is the last step of the path: it and its ancestors carry the path's names (in no
// namespace), and for a path from the root the first name is the root element's.
bool EndsPath(const xmlNode* element, const NamePath& path) {
  const xmlNode* at = element;
  for (size_t i = path.steps; i-- > 0;) {
    if (!IsNamed(at, path.names[i])) return false;
    at = at->parent;
  }
  return path.anywhere || (at != nullptr && at->type == XML_DOCUMENT_NODE);
}

// Every element the path selects below top (a document), in document order, at most limit of
// them (0: all).
void WalkNamePath(xmlNodePtr top, const NamePath& path, size_t limit,
                  std::vector<xmlNodePtr>& nodes) {
  // Depth first without recursion; a path from the root goes down only where its names lead.
  xmlNodePtr at = top->children;
  size_t depth = 1;
  while (at != nullptr) {
    bool down = false;
    if (at->type == XML_ELEMENT_NODE) {
      bool selected = false;
      if (path.anywhere) {
        selected = EndsPath(at, path);
        down = true;
      } else if (depth <= path.steps && IsNamed(at, path.names[depth - 1])) {
        selected = depth == path.steps;
        down = depth < path.steps;
      }
      if (selected) {
        nodes.push_back(at);
        if (limit != 0 && nodes.size() >= limit) return;
      }
    }
    if (down && at->children != nullptr) {
      at = at->children;
      ++depth;
      continue;
    }
    while (at->next == nullptr) {
      at = at->parent;
      --depth;
      if (at == top || at == nullptr) return;
    }
    at = at->next;
  }
}

// limit: the most nodes the caller uses (0: all); a query of names stops once it has them.
QueryResult Evaluate(xmlDocPtr doc, const std::string& query, size_t limit = 0) {
  QueryResult result;
  if (HasNul(query)) {
    result.error = "Query holds a NUL byte";
    return result;
  }
  NamePath path;
  if (ParseNamePath(query, &path)) {
    result.ok = true;
    WalkNamePath(reinterpret_cast<xmlNodePtr>(doc), path, limit, result.nodes);
    return result;
  }
  xmlXPathContextPtr context = xmlXPathNewContext(doc);
  if (context == nullptr) {
    result.error = "Out of memory";
    return result;
  }
  context->node = reinterpret_cast<xmlNodePtr>(doc);
  context->error = IgnoreError;
  context->opLimit = kXPathOperationLimit;
  xmlXPathObjectPtr object = xmlXPathEvalExpression(Chars(query), context);
  if (object == nullptr) {
    result.error = XPathErrorText(context->lastError.code);
    if (context->lastError.code != 0 && context->lastError.int1 >= 0)
      result.error += " at offset " + std::to_string(context->lastError.int1);
  } else {
    result.ok = true;
    if (object->type == XPATH_NODESET) {
      if (object->nodesetval != nullptr) {
        for (int i = 0; i < object->nodesetval->nodeNr; ++i) {
          xmlNodePtr node = object->nodesetval->nodeTab[i];
          // Namespace nodes are copies owned by the result; they are not handed out.
          if (node != nullptr && IsKnownKind(node)) result.nodes.push_back(node);
        }
      }
    } else {
      XmlText text(xmlXPathCastToString(object));
      result.atomic = true;
      result.atomicValue = Text(text.get());
    }
    xmlXPathFreeObject(object);
  }
  xmlXPathFreeContext(context);
  return result;
}

// ---- Reading an element alone, and streaming ----

bool IsBlankOnly(const xmlChar* text) {
  if (text == nullptr || *text == 0) return false;
  for (; *text != 0; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n') return false;
  }
  return true;
}

// The namespace is declared on the node or an ancestor up to the element.
bool DeclaredWithin(const xmlNs* ns, const xmlNode* node, const xmlNode* element) {
  for (const xmlNode* at = node; at != nullptr; at = at->parent) {
    if (at->type == XML_ELEMENT_NODE) {
      for (const xmlNs* declared = at->nsDef; declared != nullptr; declared = declared->next) {
        if (declared == ns) return true;
      }
    }
    if (at == element) break;
  }
  return false;
}

// Whether the element's own text, read alone, gives back the same tree. It does unless a text
// node holds only blanks (which that reading may drop, and which this document kept because of
// where it stood), two text nodes stand side by side (they would become one), or a name uses a
// namespace declared above the element; and only elements, text, comments and instructions are
// taken as they are.
bool ReadsAloneAlike(const xmlNode* element) {
  const xmlNode* at = element;
  while (at != nullptr) {
    switch (at->type) {
      case XML_ELEMENT_NODE:
        if (at->ns != nullptr && !DeclaredWithin(at->ns, at, element)) return false;
        for (const xmlAttr* attribute = at->properties; attribute != nullptr;
             attribute = attribute->next) {
          if (attribute->ns != nullptr && !DeclaredWithin(attribute->ns, at, element))
            return false;
          for (const xmlNode* value = attribute->children; value != nullptr; value = value->next) {
            if (value->type != XML_TEXT_NODE) return false;
          }
        }
        break;
      case XML_TEXT_NODE:
        if (at->name != xmlStringText || at->content == nullptr || *at->content == 0 ||
            IsBlankOnly(at->content))
          return false;
        if (at->next != nullptr && at->next->type == XML_TEXT_NODE) return false;
        break;
      case XML_CDATA_SECTION_NODE:
        if (at->next != nullptr && at->next->type == XML_CDATA_SECTION_NODE) return false;
        if (at->content != nullptr &&
            strstr(reinterpret_cast<const char*>(at->content), "]]>") != nullptr)
          return false;
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:
        return false;
    }
    // Depth first, without recursion, and never above the element.
    if (at->type == XML_ELEMENT_NODE && at->children != nullptr) {
      at = at->children;
      continue;
    }
    while (at != element && at->next == nullptr) at = at->parent;
    if (at == element) break;
    at = at->next;
  }
  return true;
}

// StreamXMLString's state while the text is read.
struct Stream {
  std::vector<NamePath> paths;  // into the caller's path texts
  const std::function<void(size_t, XMLParser&)>* visit = nullptr;
  // For each element open now, the index of the path that selects it, or -1.
  std::vector<int> open;
  int openSelected = 0;
  // Selected elements inside the outermost selected one, in document order.
  std::vector<std::pair<xmlNodePtr, size_t>> inner;
};

Stream& StreamOf(xmlParserCtxtPtr ctxt) {
  return *static_cast<ParseGuard*>(ctxt->_private)->stream;
}

void StreamStarted(xmlParserCtxtPtr ctxt, xmlNodePtr element) {
  try {
    Stream& stream = StreamOf(ctxt);
    int selected = -1;
    for (size_t i = 0; element != nullptr && i < stream.paths.size(); ++i) {
      if (EndsPath(element, stream.paths[i])) {
        selected = static_cast<int>(i);
        break;
      }
    }
    stream.open.push_back(selected);
    if (selected < 0) return;
    if (stream.openSelected > 0) stream.inner.emplace_back(element, static_cast<size_t>(selected));
    ++stream.openSelected;
  } catch (const std::exception& e) {
    Refuse(ctxt, e.what());
  }
}

// An element read and no longer wanted leaves the tree. Whether blanks are text, and whether
// text joins the text before it, the parser decides by the first and the last child of the
// element it is in: a childless element standing in for a run of elements taken out keeps both
// as they were. The root element stays until the end. False when the element stays.
bool TakeOut(xmlNodePtr element) {
  if (element->parent == nullptr || element->parent->type != XML_ELEMENT_NODE) return false;
  // Every element before this one in its parent has been taken out: one before it is a
  // stand-in.
  if (element->prev != nullptr && element->prev->type == XML_ELEMENT_NODE) {
    xmlUnlinkNode(element);
    return true;
  }
  xmlNodePtr standIn =
      xmlNewDocNode(element->doc, nullptr, reinterpret_cast<const xmlChar*>("_"), nullptr);
  if (standIn == nullptr) return false;
  xmlReplaceNode(element, standIn);
  return true;
}

void Drop(xmlNodePtr element) {
  if (TakeOut(element)) xmlFreeNode(element);
}

}  // namespace

struct XMLParserStreamAccess {
  // The element, taken out of the text's tree, becomes the parser's document when it reads the
  // same alone; true when it did.
  static bool Take(XMLParser& parser, xmlNodePtr element);
  // The element as it stands in the text, for streamedStringValue.
  static void SetStreamed(XMLParser& parser, xmlNodePtr element);
};

namespace {

// mayTake: the element need not stay in the tree (no selected element inside it is still to be
// visited); *taken tells, before the visit, whether it was taken out.
void Visit(Stream& stream, xmlNodePtr element, size_t index, bool mayTake, bool* taken) {
  XMLParser parser;
  *taken = mayTake && XMLParserStreamAccess::Take(parser, element);
  if (!*taken) parser.initWithElement(FromXml(element));
  // Taken or not, the element's own nodes are still as the text made them.
  XMLParserStreamAccess::SetStreamed(parser, element);
  (*stream.visit)(index, parser);
}

void StreamEnded(xmlParserCtxtPtr ctxt, xmlNodePtr element) {
  Stream& stream = StreamOf(ctxt);
  if (stream.open.empty() || element == nullptr) return;
  const int selected = stream.open.back();
  stream.open.pop_back();
  if (selected >= 0) {
    // One inside another is visited right after the outer one.
    if (--stream.openSelected > 0) return;
    bool taken = false;
    try {
      Visit(stream, element, static_cast<size_t>(selected), stream.inner.empty(), &taken);
      bool innerTaken = false;
      for (const auto& inner : stream.inner)
        Visit(stream, inner.first, inner.second, false, &innerTaken);
    } catch (const std::exception& e) {
      Refuse(ctxt, e.what());
    }
    stream.inner.clear();
    if (taken) return;
  } else if (stream.openSelected > 0) {
    return;  // part of a selected element
  }
  Drop(element);
}

// The node a map is read from; null (logged) when the document or the node is missing.
xmlNodePtr MapSource(const XMLParser& parser, XMLNode node) {
  if (!parser.isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error in getMapFromNode");
    return nullptr;
  }
  xmlNodePtr xmlNode = ToXml(node);
  if (xmlNode == nullptr) quenta::LibLog(nullptr, 20, kTag, "getMapFromNode ... node is null");
  return xmlNode;
}

}  // namespace

// The nodes of one query result.
struct XMLNodeListOpaque {
  std::vector<xmlNodePtr> nodes;
};

struct XMLParser::Impl {
  DocPtr document;
  // The encoding the document's declaration named (empty: none), shown again by getXMLString.
  std::string loadedEncoding;
  // Elements made here live in this private document until they are attached elsewhere, so
  // whatever is still unattached goes with it, and nothing attached is ever freed twice.
  DocPtr nursery;
  std::vector<std::unique_ptr<XMLNodeListOpaque>> lists;
  // In a StreamXMLString visit: the element where it stands in the text.
  xmlNodePtr streamed = nullptr;

  xmlDocPtr Nursery() {
    if (!nursery) nursery.reset(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    return nursery.get();
  }
};

bool XMLParserStreamAccess::Take(XMLParser& parser, xmlNodePtr element) {
  if (!ReadsAloneAlike(element)) return false;
  DocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  if (!doc || !TakeOut(element)) return false;
  xmlDocSetRootElement(doc.get(), element);
  parser.impl_->document = std::move(doc);
  return true;
}

void XMLParserStreamAccess::SetStreamed(XMLParser& parser, xmlNodePtr element) {
  parser.impl_->streamed = element;
}

XMLParser::XMLParser() : impl_(new Impl()) { InitLibxml(); }

XMLParser::~XMLParser() {
  // The lists only point into the documents: drop them first.
  impl_->lists.clear();
  impl_->document.reset();
  impl_->nursery.reset();
}

bool XMLParser::isInitialized() const { return impl_->document != nullptr; }

bool XMLParser::initWithElement(XMLNode node) {
  if (isInitialized()) {
    quenta::LibLog(nullptr, 40, kTag,
                   "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  xmlNodePtr element = ToXml(node);
  if (element == nullptr || element->type != XML_ELEMENT_NODE) {
    quenta::LibLog(nullptr, 20, kTag, "Error in initWithElement, the node is not an element");
    return false;
  }
  try {
    if (ReadsAloneAlike(element)) {
      DocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
      xmlNodePtr copy = doc ? xmlDocCopyNode(element, doc.get(), 1) : nullptr;
      if (copy == nullptr) {
        quenta::LibLog(nullptr, 20, kTag, "Error in initWithElement, error description - %s",
                       "Out of memory");
        return false;
      }
      xmlDocSetRootElement(doc.get(), copy);
      impl_->loadedEncoding.clear();
      impl_->document = std::move(doc);
      return true;
    }
    std::string text;
    if (!DumpNode(element, false, text)) {
      quenta::LibLog(nullptr, 20, kTag, "Error in initWithElement, error description - %s",
                     "The element cannot be written");
      return false;
    }
    return initWithXMLString(text);
  } catch (const std::exception& e) {
    quenta::LibLog(nullptr, 20, kTag, "Exception in initWithElement, error description - %s",
                   e.what());
    return false;
  }
}

bool XMLParser::StreamXMLString(const std::string& text, const std::vector<std::string>& paths,
                                const std::function<void(size_t, XMLParser&)>& visit) {
  Stream stream;
  stream.visit = &visit;
  std::string error;
  DocPtr doc;
  try {
    for (const std::string& path : paths) {
      NamePath parsed;
      if (!ParseNamePath(path, &parsed)) {
        quenta::LibLog(nullptr, 20, kTag, "Error in StreamXMLString, not a path of names - %s",
                       path.c_str());
        return false;
      }
      stream.paths.push_back(parsed);
    }
    // The same checks and the same parse as initWithXMLString.
    doc = ParseDocument(text, true, &error, &stream);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!doc) {
    quenta::LibLog(nullptr, 20, kTag, "Error in StreamXMLString, error description - %s",
                   error.c_str());
    return false;
  }
  return true;
}

bool XMLParser::streamedStringValue(std::string& value) const {
  if (impl_->streamed == nullptr) return false;
  std::string text;
  if (!StringValue(impl_->streamed, text)) return false;
  value.swap(text);
  return true;
}

bool XMLParser::initWithXMLPath(const std::string& path) {
  if (isInitialized()) {
    quenta::LibLog(nullptr, 40, kTag,
                   "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string bytes;
  std::string readError;
  // A FIFO or device planted at the path is refused without blocking; only regular files count.
  platform::RegularFileOptions options;
  options.followLinks = true;
  options.maxSize = kMaxDocumentBytes;
  if (HasNul(path)) {
    readError = "Invalid path";
  } else if (!platform::ReadRegularFile(path, options, &bytes, &readError) && readError.empty()) {
    readError = "unreadable";
  }
  if (!readError.empty()) {
    quenta::LibLog(nullptr, 40, kTag,
                   "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
    quenta::LibLog(nullptr, 40, kTag, "Error Description %s", readError.c_str());
    return false;
  }
  return initWithFileBytes(path, bytes);
}

bool XMLParser::initWithSourceFile(const std::string& path) {
  if (isInitialized()) {
    quenta::LibLog(nullptr, 40, kTag,
                   "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string bytes, reason;
  if (!SourceFiles::Read(path, kMaxDocumentBytes, &bytes, &reason)) {
    quenta::LibLog(nullptr, 40, kTag,
                   "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
    quenta::LibLog(nullptr, 40, kTag, "Error Description %s", reason.c_str());
    return false;
  }
  return initWithFileBytes(path, bytes);
}

bool XMLParser::initWithFileBytes(const std::string& path, const std::string& bytes) {
  std::string error;
  DocPtr doc;
  try {
    doc = ParseDocument(bytes, false, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!doc) {
    quenta::LibLog(nullptr, 40, kTag, "Error in initWithXMLPath %s", path.c_str());
    quenta::LibLog(nullptr, 40, kTag, "Error Description %s", error.c_str());
    return false;
  }
  impl_->loadedEncoding = Text(doc->encoding);
  impl_->document = std::move(doc);
  return true;
}

bool XMLParser::initWithXMLString(const std::string& text) {
  if (isInitialized()) {
    quenta::LibLog(nullptr, 40, kTag,
                   "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  try {
    std::string error;
    DocPtr doc = ParseDocument(text, true, &error);
    if (!doc) {
      quenta::LibLog(nullptr, 20, kTag, "Error in initWithXMLString, error description - %s",
                     error.c_str());
      return false;
    }
    // libxml2 drops the name when told to ignore it.
    impl_->loadedEncoding = DeclaredEncoding(text);
    impl_->document = std::move(doc);
    return true;
  } catch (const std::exception& e) {
    quenta::LibLog(nullptr, 20, kTag, "Exception in initWithXMLString, error description - %s",
                   e.what());
    return false;
  }
}

bool XMLParser::writeToFile(const std::string& path, bool skipPathCheck) {
  if (path.empty() || HasNul(path) || !isInitialized()) return false;
  std::string encoding = impl_->loadedEncoding;
  if (!encoding.empty() && strcasecmp(encoding.c_str(), "UTF-8") != 0) encoding = "UTF-8";
  std::string text;
  try {
    if (!DumpDocument(impl_->document.get(), encoding, text)) return false;
  } catch (const std::exception&) {
    return false;
  }
  // Refuses a path below a linked folder and replaces a link at the path unless skipped; the
  // write is a temporary file beside the target renamed over it.
  return FileUtils::CreateFileWithContentAtPath(path, text, nullptr, skipPathCheck);
}

bool XMLParser::nodeExistsXQuery(const std::string& query) {
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error in nodeExistsXQuery for query - %s", query.c_str());
    return false;
  }
  QueryResult result = Evaluate(impl_->document.get(), query, 1);
  if (!result.ok || result.ItemCount() == 0) {
    quenta::LibLog(nullptr, 20, kTag, "Node count < 0 in nodeExistsXQuery for query - %s",
                   query.c_str());
    return false;
  }
  return true;
}

bool XMLParser::stringValueForXQuery(const std::string& query, std::string& value) {
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error in stringValueForXQuery for query - %s",
                   query.c_str());
    return false;
  }
  QueryResult result = Evaluate(impl_->document.get(), query, 1);
  if (!result.ok || result.ItemCount() == 0) {
    quenta::LibLog(nullptr, 20, kTag, "Node count < 0 in stringValueForXQuery for query - %s",
                   query.c_str());
    return false;
  }
  if (result.atomic) {
    value = result.atomicValue;
    return true;
  }
  std::string text;
  if (!StringValue(result.nodes.front(), text)) {
    quenta::LibLog(nullptr, 20, kTag,
                   "Error is accessing property value in stringValueForXQuery for query - %s",
                   query.c_str());
    return false;
  }
  value.swap(text);
  return true;
}

bool XMLParser::stringValueListForXQuery(const std::string& query,
                                         std::vector<std::string>& values, int* count) {
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error in stringValueListForXQuery - %s", query.c_str());
    return false;
  }
  QueryResult result = Evaluate(impl_->document.get(), query);
  if (!result.ok) {
    quenta::LibLog(nullptr, 40, kTag, "stringValueListForXQuery - %s - err( %s )", query.c_str(),
                   result.error.c_str());
    return false;
  }
  int appended = 0;
  if (result.atomic) {
    values.push_back(result.atomicValue);
    appended = 1;
  } else {
    for (size_t i = 0; i < result.nodes.size(); ++i) {
      std::string text;
      if (!StringValue(result.nodes[i], text)) {
        quenta::LibLog(nullptr, 40, kTag, "stringValueListForXQuery - %s - NULL at %d",
                       query.c_str(), static_cast<int>(i));
        continue;
      }
      values.push_back(std::move(text));
      ++appended;
    }
  }
  if (count != nullptr) *count = appended;
  return true;
}

XMLNode XMLParser::getNodeForXQuery(const std::string& query) {
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  QueryResult result = Evaluate(impl_->document.get(), query, 1);
  if (!result.ok || result.nodes.empty()) {
    quenta::LibLog(nullptr, 20, kTag, "Node count < 0 in getNodeForXQuery for query - %s",
                   query.c_str());
    return nullptr;
  }
  return FromXml(result.nodes.front());
}

XMLNodeList XMLParser::getNodeListForXQuery(const std::string& query, int* count) {
  if (count != nullptr) *count = 0;
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error in getNodeListForXQuery for query - %s",
                   query.c_str());
    return nullptr;
  }
  QueryResult result = Evaluate(impl_->document.get(), query);
  if (!result.ok) {
    quenta::LibLog(nullptr, 20, kTag,
                   "Node Not found in getNodeListForXQuery for query - %s - err( %s )",
                   query.c_str(), result.error.c_str());
    return nullptr;
  }
  if (result.nodes.empty()) return nullptr;
  std::unique_ptr<XMLNodeListOpaque> list(new XMLNodeListOpaque());
  list->nodes.swap(result.nodes);
  if (count != nullptr) *count = static_cast<int>(list->nodes.size());
  impl_->lists.push_back(std::move(list));
  return impl_->lists.back().get();
}

XMLNode XMLParser::getNodeAtIndexFromNodeList(XMLNodeList list, int index) {
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error in getNodeAtIndexFromNodeList");
    return nullptr;
  }
  if (list == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "Error in getNodeAtIndexFromNodeList, ZDNodeList is NULL");
    return nullptr;
  }
  if (index < 0 || static_cast<size_t>(index) >= list->nodes.size()) {
    quenta::LibLog(nullptr, 20, kTag, "Error in getNodeAtIndexFromNodeList, invalid index - %d ",
                   index);
    return nullptr;
  }
  return FromXml(list->nodes[static_cast<size_t>(index)]);
}

bool XMLParser::getNodeXMLString(XMLNode node, std::string& xml) {
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error in getNodeXMLString");
    return false;
  }
  xmlNodePtr xmlNode = ToXml(node);
  if (xmlNode == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "Error in getNodeXMLString, node is null");
    return false;
  }
  // Only elements, attributes and documents have children.
  xmlNodePtr child = nullptr;
  if (xmlNode->type == XML_ELEMENT_NODE || xmlNode->type == XML_ATTRIBUTE_NODE ||
      xmlNode->type == XML_DOCUMENT_NODE)
    child = xmlNode->children;
  if (child == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "Error in getNodeXMLString, current node is null");
    return false;
  }
  while (child != nullptr && child->type == XML_COMMENT_NODE) child = child->next;
  if (child == nullptr) return false;
  std::string text;
  if (!DumpNode(child, false, text)) return false;
  xml.swap(text);
  return true;
}

bool XMLParser::getNodeXMLStringOfNode(XMLNode node, std::string& xml) {
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error invalid access in getNodeXMLStringOfNode");
    return false;
  }
  xmlNodePtr xmlNode = ToXml(node);
  if (xmlNode == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "Error in getNodeXMLString, node is null");
    return false;
  }
  if (!IsKnownKind(xmlNode)) return false;
  std::string text;
  if (!DumpNode(xmlNode, false, text)) return false;
  xml.swap(text);
  return true;
}

std::map<std::string, std::string> XMLParser::getMapFromNode(XMLNode node) {
  std::map<std::string, std::string> map;
  xmlNodePtr xmlNode = MapSource(*this, node);
  if (xmlNode == nullptr) return map;
  if (xmlNode->type != XML_ELEMENT_NODE && xmlNode->type != XML_DOCUMENT_NODE) return map;
  for (xmlNodePtr child = xmlNode->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    std::string value;
    StringValue(child, value);
    map.emplace(NameOf(child), value);  // keeps the first of two equal names
  }
  return map;
}

std::map<std::string, std::string> XMLParser::getAttributeMapFromNode(XMLNode node) {
  std::map<std::string, std::string> map;
  xmlNodePtr xmlNode = MapSource(*this, node);
  if (xmlNode == nullptr) return map;
  if (xmlNode->type != XML_ELEMENT_NODE) return map;
  for (xmlAttrPtr attribute = xmlNode->properties; attribute != nullptr;
       attribute = attribute->next) {
    std::string value;
    StringValue(reinterpret_cast<xmlNodePtr>(attribute), value);
    map.emplace(NameOf(reinterpret_cast<xmlNodePtr>(attribute)), value);
  }
  return map;
}

std::map<std::string, std::string> XMLParser::getMapOfNode(XMLNode node) {
  std::map<std::string, std::string> map;
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "XML Not initialized");
    quenta::LibLog(nullptr, 20, kTag, "Error in getMapOfNode");
    return map;
  }
  xmlNodePtr xmlNode = ToXml(node);
  if (xmlNode == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "getMapFromNode ... node is null");
    return map;
  }
  if (!IsKnownKind(xmlNode) || !HasName(xmlNode)) return map;
  std::string value;
  StringValue(xmlNode, value);
  map.emplace(NameOf(xmlNode), value);
  return map;
}

bool XMLParser::getRootNode(XMLNode& root) {
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "Error in getRootNode");
    return false;
  }
  root = FromXml(xmlDocGetRootElement(impl_->document.get()));
  return true;
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                           XMLNode* newNode) {
  xmlDocPtr nursery = nullptr;
  xmlNodePtr element = nullptr;
  if (newNode != nullptr && IsXmlName(name) && IsXmlText(value, false)) {
    try {
      nursery = impl_->Nursery();
    } catch (const std::exception&) {
      nursery = nullptr;
    }
  }
  if (nursery != nullptr) element = xmlNewDocNode(nursery, nullptr, Chars(name), nullptr);
  if (element != nullptr && !value.empty()) {
    // A text node, so the value is taken as it is: markup in it is escaped when written.
    xmlNodePtr text = xmlNewDocTextLen(nursery, Chars(value), static_cast<int>(value.size()));
    if (text == nullptr) {
      xmlFreeNode(element);
      element = nullptr;
    } else {
      LinkLast(element, text);
    }
  }
  if (element == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  LinkLast(reinterpret_cast<xmlNodePtr>(nursery), element);
  *newNode = FromXml(element);
  return true;
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                           XMLNode parent) {
  return createNodeWithNameAndValue(name, value, parent, nullptr);
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                           XMLNode parent, XMLNode* newNode) {
  if (parent == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "Error in createNodeWithNameAndValue, node is null!");
    return false;
  }
  XMLNode created = nullptr;
  if (!createNodeWithNameAndValue(name, value, &created) || !addChildToNode(created, parent)) {
    quenta::LibLog(nullptr, 20, kTag, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  if (newNode != nullptr) *newNode = created;
  return true;
}

bool XMLParser::addChildToNode(XMLNode newNode, XMLNode node) {
  xmlNodePtr child = ToXml(newNode);
  xmlNodePtr parent = ToXml(node);
  if (child == nullptr || parent == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  bool movable = child->type == XML_ELEMENT_NODE || child->type == XML_TEXT_NODE ||
                 child->type == XML_CDATA_SECTION_NODE || child->type == XML_COMMENT_NODE ||
                 child->type == XML_PI_NODE;
  // A node under itself would make the tree a cycle.
  if (!movable || parent->type != XML_ELEMENT_NODE || IsInside(parent, child)) {
    quenta::LibLog(nullptr, 20, kTag, "Error in addChildToNode, node cannot take newNode!");
    return false;
  }
  if (child->doc != parent->doc) {
    // Unlinks the node and carries its names and namespaces over to the other document.
    if (xmlDOMWrapAdoptNode(nullptr, child->doc, child, parent->doc, parent, 0) != 0) {
      quenta::LibLog(nullptr, 20, kTag, "Error in addChildToNode, node cannot take newNode!");
      return false;
    }
  }
  xmlUnlinkNode(child);
  LinkLast(parent, child);
  return true;
}

bool XMLParser::addAttributeToNode(XMLNode node, const std::string& name,
                                   const std::string& value) {
  xmlNodePtr element = ToXml(node);
  if (element == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "Error in addAttributeToNode, node is null!");
    return false;
  }
  if (element->type != XML_ELEMENT_NODE || !IsXmlName(name) || !IsXmlText(value, false) ||
      xmlSetProp(element, Chars(name), Chars(value)) == nullptr) {
    quenta::LibLog(nullptr, 20, kTag, "Error in addAttributeToNode, invalid node, name or value!");
    return false;
  }
  return true;
}

bool XMLParser::getXMLString(std::string& xml) {
  if (!isInitialized()) {
    quenta::LibLog(nullptr, 20, kTag, "Error in getXMLString");
    return false;
  }
  std::string text;
  try {
    if (!DumpDocument(impl_->document.get(), impl_->loadedEncoding, text)) return false;
  } catch (const std::exception&) {
    return false;
  }
  xml.swap(text);
  return true;
}

std::string XMLParser::QuoteXPathLiteral(const std::string& text) {
  if (HasNul(text)) return std::string();
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  // Both quotes: the pieces between apostrophes in '...', each apostrophe as "'".
  std::string out = "concat(";
  bool first = true;
  auto add = [&](const std::string& part) {
    if (!first) out += ", ";
    out += part;
    first = false;
  };
  size_t start = 0;
  while (true) {
    size_t quote = text.find('\'', start);
    std::string piece = text.substr(start, quote == std::string::npos ? std::string::npos
                                                                       : quote - start);
    if (!piece.empty()) add("'" + piece + "'");
    if (quote == std::string::npos) break;
    add("\"'\"");
    start = quote + 1;
  }
  out += ")";
  return out;
}
