/*
 * Converts between XML property lists and a tree of PlistValue. For reading, libxml2 builds a
 * document, ParsePropertyList checks its root, and ParseElement walks down it, passing leaf text
 * to the small codecs. For writing, WriteValue walks the tree and sends elements through an
 * xmlTextWriter into a memory buffer. Input that does not fit is refused rather than repaired, and
 * both directions set the caller's result only after the whole conversion has succeeded.
 */
#include "platform/PropertyList.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <time.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

// ---- value model ----

PlistValue PlistValue::String(std::string text) {
  // Like the other factories, sets the kind and the one field that goes with it. String and Data
  // share text_, Integer and Date share integer_, so the kind alone tells how the field is to be
  // read.
  PlistValue value;
  value.kind_ = Kind::String;
  value.text_ = std::move(text);
  return value;
}

PlistValue PlistValue::Integer(int64_t number) {
  PlistValue value;
  value.kind_ = Kind::Integer;
  value.integer_ = number;
  return value;
}

PlistValue PlistValue::Real(double number) {
  PlistValue value;
  value.kind_ = Kind::Real;
  value.real_ = number;
  return value;
}

PlistValue PlistValue::Bool(bool flag) {
  PlistValue value;
  value.kind_ = Kind::Bool;
  value.boolean_ = flag;
  return value;
}

// Takes the raw bytes, zero bytes included; Base64 exists only in the XML and is applied by
// WriteValue.
PlistValue PlistValue::Data(std::string bytes) {
  PlistValue value;
  value.kind_ = Kind::Data;
  value.text_ = std::move(bytes);
  return value;
}

// Any number is taken here. A date whose year does not fit four digits shows up only on writing,
// when FormatDate refuses it.
PlistValue PlistValue::Date(int64_t secondsSinceEpoch) {
  PlistValue value;
  value.kind_ = Kind::Date;
  value.integer_ = secondsSinceEpoch;
  return value;
}

PlistValue PlistValue::MakeArray(Array items) {
  PlistValue value;
  value.kind_ = Kind::Array;
  value.array_ = std::move(items);
  return value;
}

PlistValue PlistValue::MakeDict(Dict entries) {
  PlistValue value;
  value.kind_ = Kind::Dict;
  value.dict_ = std::move(entries);
  return value;
}

// The pointer leads into this value's own dictionary, so it must not be used after the value is
// gone or has been given other content.
const PlistValue* PlistValue::Find(const std::string& key) const {
  if (kind_ != Kind::Dict) return nullptr;
  auto it = dict_.find(key);
  return it == dict_.end() ? nullptr : &it->second;
}

// A missing key, a value of another kind and a receiver that is no dictionary all give false and
// leave out as it was.
bool PlistValue::GetString(const std::string& key, std::string* out) const {
  const PlistValue* value = Find(key);
  if (value == nullptr || !value->IsString()) return false;
  *out = value->text_;
  return true;
}

PlistValue& PlistValue::Set(const std::string& key, PlistValue value) {
  // A value of another kind loses its content here and becomes an empty dictionary, so Set can
  // also build one from a default value.
  if (kind_ != Kind::Dict) *this = MakeDict();
  PlistValue& slot = dict_[key];
  slot = std::move(value);
  // Refers to the stored entry, so a nested dictionary can be filled in place through further Set
  // calls.
  return slot;
}

// Compares only the field that the kind uses. There is no conversion between kinds: Integer 1 and
// Real 1.0 differ. Arrays and dictionaries compare their items through this same operator, and a
// NaN is unequal even to itself.
bool PlistValue::operator==(const PlistValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::String:
    case Kind::Data:
      return text_ == other.text_;
    case Kind::Integer:
    case Kind::Date:
      return integer_ == other.integer_;
    case Kind::Real:
      return real_ == other.real_;
    case Kind::Bool:
      return boolean_ == other.boolean_;
    case Kind::Array:
      return array_ == other.array_;
    case Kind::Dict:
      return dict_ == other.dict_;
  }
  return false;
}

namespace {

// ---- small codecs ----

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const std::string& bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four digits: "Man" becomes 19, 22, 5, 46,
    // which is "TWFu". The casts matter because a signed char of 0x80 or more would spread its
    // sign over the neighbouring bytes.
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One or two bytes are left. The missing ones count as zero bits and "=" fills the group to four
  // characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The inverse of kBase64Alphabet. It gives -1 for "=" and white space too, so DecodeBase64 must
// deal with those first.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// White space is skipped; "=" may only end the text.
bool DecodeBase64(const std::string& text, std::string* out) {
  std::string bytes;
  uint32_t accumulator = 0;
  int bits = 0;
  int padding = 0;
  for (char c : text) {
    if (IsXmlSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    // A digit after "=" means that the padding was not at the end.
    if (padding > 0) return false;
    int digit = Base64Digit(c);
    if (digit < 0) return false;
    // Each digit adds 6 bits, and a byte is taken from the top as soon as 8 are waiting. For
    // "TQ==", 19 and 16 make 1232 with 12 bits; shifted right by 4 that is 77, "M". Bits already
    // used move up and fall off the unsigned accumulator, while the mask hides those still in it.
    accumulator = (accumulator << 6) | static_cast<uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((accumulator >> bits) & 0xFF);
    }
  }
  if (padding > 2) return false;
  *out = std::move(bytes);
  return true;
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsXmlSpace(text[begin])) ++begin;
  while (end > begin && IsXmlSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The whole trimmed text must be one decimal number that fits 64 bits. With "12x" from_chars has
// already stored 12 when false is returned, so callers pass a local variable and drop it on
// failure.
bool ParseInteger(const std::string& raw, int64_t* out) {
  std::string text = Trim(raw);
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars does not accept a leading plus sign, so it is stepped over.
  if (begin != end && *begin == '+') ++begin;
  if (begin == end) return false;
  auto result = std::from_chars(begin, end, *out, 10);
  return result.ec == std::errc() && result.ptr == end;
}

bool ParseReal(const std::string& raw, double* out) {
  std::string text = Trim(raw);
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  if (begin == end) return false;
  // from_chars ignores the locale, so the decimal separator is a point wherever the program runs.
  // As with integers, text left over after the number is a failure.
  auto result = std::from_chars(begin, end, *out);
  return result.ec == std::errc() && result.ptr == end;
}

// Does no bounds check: the caller must make sure that at + count lies within the text. Signs and
// blanks are refused, so the result is never negative.
bool Digits(const std::string& text, size_t at, size_t count, int* out) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

// "YYYY-MM-DDTHH:MM:SSZ", the only form plists carry.
bool ParseDate(const std::string& raw, int64_t* out) {
  std::string text = Trim(raw);
  // Must come before the Digits calls, which rely on the length of exactly 20.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return false;
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, &year) || !Digits(text, 5, 2, &month) || !Digits(text, 8, 2, &day) ||
      !Digits(text, 11, 2, &hour) || !Digits(text, 14, 2, &minute) || !Digits(text, 17, 2, &second))
    return false;
  // Lower limits for the time fields are not needed, as Digits gives no negative numbers. Second
  // 60 admits a leap second, which timegm carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  // struct tm counts years from 1900 and months from 0, so 2024-03-05 is stored as 124, 2, 5.
  // timegm reads the fields as UTC, whatever the local time zone is.
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  *out = static_cast<int64_t>(timegm(&parts));
  return true;
}

bool FormatDate(int64_t seconds, std::string* out) {
  time_t when = static_cast<time_t>(seconds);
  struct tm parts;
  if (gmtime_r(&when, &parts) == nullptr) return false;
  // The format has room for exactly four year digits. A longer or negative year would give text
  // that ParseDate cannot read back.
  if (parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999) return false;
  char buffer[96];
  snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  *out = buffer;
  return true;
}

// Well-formed UTF-8 without the control characters XML 1.0 cannot carry.
bool IsXmlText(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size();
  for (size_t i = 0; i < size;) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    size_t length;
    uint32_t codePoint;
    // The high bits of the first byte tell the length, and its low bits start the code point. For
    // C3 A9 that is 3, then 3 << 6 | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (size - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
    }
    // Smallest code point for each length, which catches overlong forms: C0 AF decodes to 0x2F,
    // below the 0x80 that two bytes must reach. The same test turns away surrogates and the two
    // noncharacters that XML excludes.
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint == 0xFFFE || codePoint == 0xFFFF)
      return false;
    i += length;
  }
  return true;
}

// ---- parsing ----

void InitLibxml() {
  // Reading and writing share this flag, so the library is set up once even when several threads
  // make their first call together.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// An element in a namespace never matches, so a <plist> with an xmlns attribute is refused as a
// wrong root.
bool NameIs(const xmlNode* node, const char* name) {
  return node->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Returns false so that a caller can report and leave in one statement; error may be null when the
// reason is not wanted.
bool Fail(std::string* error, const std::string& reason) {
  if (error != nullptr) *error = reason;
  return false;
}

// The text of a leaf element: text and CDATA children; comments and processing instructions are
// skipped; anything else (child elements, unexpanded entity references) is refused.
bool LeafText(const xmlNode* element, std::string* out, std::string* error) {
  std::string text;
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        // Pieces are joined, since a comment or CDATA section splits the text into several nodes:
        // "a<!-- x -->b" reads as "ab".
        if (child->content != nullptr) text += reinterpret_cast<const char*>(child->content);
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:
        return Fail(error, std::string("unexpected content in <") +
                               reinterpret_cast<const char*>(element->name) + ">");
    }
  }
  *out = std::move(text);
  return true;
}

// The element children of a container; text between them must be white space.
bool ElementChildren(const xmlNode* element, std::vector<const xmlNode*>* out, std::string* error) {
  // Appends to out without clearing it, so callers pass an empty vector. The pointers belong to
  // the document and are good only as long as it lives.
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_ELEMENT_NODE:
        out->push_back(child);
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (child->content != nullptr &&
            !Trim(reinterpret_cast<const char*>(child->content)).empty())
          return Fail(error, "text outside of a value");
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:
        return Fail(error, "unexpected node in a container");
    }
  }
  return true;
}

bool ParseElement(const xmlNode* node, int depth, PlistValue* out, std::string* error) {
  // Bounds the recursion, so deeply nested input ends in an error instead of using up the stack.
  // The value inside <plist> counts as depth 1.
  if (depth > kMaxPlistDepth) return Fail(error, "nested too deeply");
  if (NameIs(node, "dict")) {
    std::vector<const xmlNode*> children;
    if (!ElementChildren(node, &children, error)) return false;
    // Keys and values alternate as siblings, so an even count is needed before children[i + 1] may
    // be read below.
    if (children.size() % 2 != 0) return Fail(error, "a key without a value");
    PlistValue::Dict entries;
    for (size_t i = 0; i < children.size(); i += 2) {
      if (!NameIs(children[i], "key")) return Fail(error, "a dictionary value without a key");
      std::string key;
      if (!LeafText(children[i], &key, error)) return false;
      PlistValue value;
      if (!ParseElement(children[i + 1], depth + 1, &value, error)) return false;
      // emplace leaves an existing entry alone and reports it through second; a repeated key is
      // thus an error and not a silent choice between two values.
      if (!entries.emplace(key, std::move(value)).second)
        return Fail(error, "duplicate key \"" + key + "\"");
    }
    *out = PlistValue::MakeDict(std::move(entries));
    return true;
  }
  if (NameIs(node, "array")) {
    std::vector<const xmlNode*> children;
    if (!ElementChildren(node, &children, error)) return false;
    PlistValue::Array items;
    items.reserve(children.size());
    for (const xmlNode* child : children) {
      PlistValue value;
      if (!ParseElement(child, depth + 1, &value, error)) return false;
      items.push_back(std::move(value));
    }
    *out = PlistValue::MakeArray(std::move(items));
    return true;
  }
  // Containers have returned by now, so what is left must be a leaf. An unknown element with child
  // elements therefore fails in LeafText, before its name is looked at.
  std::string text;
  if (!LeafText(node, &text, error)) return false;
  if (NameIs(node, "string")) {
    *out = PlistValue::String(std::move(text));
  } else if (NameIs(node, "integer")) {
    int64_t number = 0;
    if (!ParseInteger(text, &number)) return Fail(error, "not an integer: " + text);
    *out = PlistValue::Integer(number);
  } else if (NameIs(node, "real")) {
    double number = 0;
    if (!ParseReal(text, &number)) return Fail(error, "not a real number: " + text);
    *out = PlistValue::Real(number);
  } else if (NameIs(node, "true") || NameIs(node, "false")) {
    // White space is tolerated, so <true> and </true> may stand on separate lines; the value comes
    // from the element's name alone.
    if (!Trim(text).empty()) return Fail(error, "text inside a boolean");
    *out = PlistValue::Bool(NameIs(node, "true"));
  } else if (NameIs(node, "data")) {
    std::string bytes;
    if (!DecodeBase64(text, &bytes)) return Fail(error, "data that is not Base64");
    *out = PlistValue::Data(std::move(bytes));
  } else if (NameIs(node, "date")) {
    int64_t seconds = 0;
    if (!ParseDate(text, &seconds)) return Fail(error, "not a date: " + text);
    *out = PlistValue::Date(seconds);
  } else {
    return Fail(error,
                std::string("unknown element <") + reinterpret_cast<const char*>(node->name) + ">");
  }
  return true;
}

// Lets unique_ptr free the document on each of the early returns in ParsePropertyList.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// ---- writing ----

bool WriteValue(xmlTextWriterPtr writer, const PlistValue& value) {
  // The writer escapes markup characters in the text. It gets a C string, which would end at a
  // zero byte; IsXmlText refuses such strings and keys beforehand.
  auto element = [writer](const char* name, const std::string& text) {
    return xmlTextWriterWriteElement(writer, BAD_CAST name, BAD_CAST text.c_str()) >= 0;
  };
  switch (value.kind()) {
    case PlistValue::Kind::String:
      return IsXmlText(value.text()) && element("string", value.text());
    case PlistValue::Kind::Integer:
      return element("integer", std::to_string(value.integer()));
    case PlistValue::Kind::Real: {
      char buffer[64];
      // Without a precision to_chars gives the shortest text that reads back as the same double,
      // so 0.1 stays "0.1"; it does not depend on the locale either.
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.real());
      if (result.ec != std::errc()) return false;
      return element("real", std::string(buffer, result.ptr));
    }
    case PlistValue::Kind::Bool:
      // Starting and ending without content gives the short form, <true/> or <false/>.
      return xmlTextWriterStartElement(writer, BAD_CAST(value.boolean() ? "true" : "false")) >= 0 &&
             xmlTextWriterEndElement(writer) >= 0;
    case PlistValue::Kind::Data:
      return element("data", EncodeBase64(value.text()));
    case PlistValue::Kind::Date: {
      std::string text;
      return FormatDate(value.integer(), &text) && element("date", text);
    }
    case PlistValue::Kind::Array:
      if (xmlTextWriterStartElement(writer, BAD_CAST "array") < 0) return false;
      for (const auto& item : value.array())
        if (!WriteValue(writer, item)) return false;
      // The full end writes a separate closing tag even for an empty container: <array></array>,
      // not <array/>. A failed item returns earlier and leaves the element open, which does no
      // harm because WritePropertyList then drops the buffer.
      return xmlTextWriterFullEndElement(writer) >= 0;
    case PlistValue::Kind::Dict:
      if (xmlTextWriterStartElement(writer, BAD_CAST "dict") < 0) return false;
      for (const auto& entry : value.dict()) {
        if (!IsXmlText(entry.first) || !element("key", entry.first)) return false;
        if (!WriteValue(writer, entry.second)) return false;
      }
      return xmlTextWriterFullEndElement(writer) >= 0;
  }
  return false;
}

}  // namespace

bool ParsePropertyList(const char* data, size_t size, PlistValue* out, std::string* error) {
  if (data == nullptr || size == 0) return Fail(error, "empty property list");
  // xmlReadMemory takes the size as an int, so a larger one would be changed by the cast.
  if (size > static_cast<size_t>(INT_MAX)) return Fail(error, "property list too large");
  InitLibxml();
  // No XML_PARSE_NOENT or XML_PARSE_DTDLOAD: entities stay unexpanded and the DTD named by the
  // DOCTYPE is never fetched.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(data, static_cast<int>(size), "plist.xml", nullptr, options));
  if (!doc) return Fail(error, "not well-formed XML");
  // Any entity declared in the DOCTYPE is refused, even one that is never used, before a value is
  // read.
  if (doc->intSubset != nullptr && doc->intSubset->entities != nullptr)
    return Fail(error, "entity declarations are not accepted");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !NameIs(root, "plist"))
    return Fail(error, "the root element is not <plist>");
  std::vector<const xmlNode*> children;
  if (!ElementChildren(root, &children, error)) return false;
  if (children.size() != 1) return Fail(error, "<plist> must hold exactly one value");
  // Filled first and moved to out at the end, so a failure halfway leaves the caller's value
  // unchanged.
  PlistValue value;
  if (!ParseElement(children[0], 1, &value, error)) return false;
  *out = std::move(value);
  return true;
}

bool ParsePropertyList(const std::string& text, PlistValue* out, std::string* error) {
  return ParsePropertyList(text.data(), text.size(), out, error);
}

bool WritePropertyList(const PlistValue& value, std::string* out) {
  static const char kDoctype[] =
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  InitLibxml();
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return false;
  xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
  if (writer == nullptr) {
    xmlBufferFree(buffer);
    return false;
  }
  // The steps run in document order and the first failure skips the rest, so nothing is written
  // after an error.
  bool ok = xmlTextWriterSetIndent(writer, 1) >= 0 &&
            xmlTextWriterSetIndentString(writer, BAD_CAST "\t") >= 0 &&
            xmlTextWriterStartDocument(writer, "1.0", "UTF-8", nullptr) >= 0 &&
            // Written raw: the writer's own DTD output breaks the line where Apple's does not.
            xmlTextWriterWriteRaw(writer, BAD_CAST kDoctype) >= 0 &&
            xmlTextWriterStartElement(writer, BAD_CAST "plist") >= 0 &&
            xmlTextWriterWriteAttribute(writer, BAD_CAST "version", BAD_CAST "1.0") >= 0 &&
            WriteValue(writer, value) && xmlTextWriterEndElement(writer) >= 0 &&
            xmlTextWriterEndDocument(writer) >= 0;
  // Must come before the buffer is read, or output still held by the writer would be lacking. The
  // writer does not own the buffer, which is freed separately below.
  xmlFreeTextWriter(writer);  // flushes into the buffer
  if (ok)
    out->assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return ok;
}

}  // namespace platform
