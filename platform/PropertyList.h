#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

// One value of an XML property list (the format of Info.plist files and of the disk-image
// tool's output). Dictionaries keep their keys sorted, so written lists are reproducible.
class PlistValue {
 public:
  enum class Kind { String, Integer, Real, Bool, Data, Date, Array, Dict };
  using Array = std::vector<PlistValue>;
  using Dict = std::map<std::string, PlistValue>;

  PlistValue() = default;  // an empty string

  static PlistValue String(std::string text);
  static PlistValue Integer(int64_t value);
  static PlistValue Real(double value);
  static PlistValue Bool(bool value);
  static PlistValue Data(std::string bytes);
  // Seconds since 1970-01-01T00:00:00Z; written in the ISO 8601 form plists use.
  static PlistValue Date(int64_t secondsSinceEpoch);
  static PlistValue MakeArray(Array items = {});
  static PlistValue MakeDict(Dict entries = {});

  Kind kind() const { return kind_; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsDict() const { return kind_ == Kind::Dict; }
  bool IsArray() const { return kind_ == Kind::Array; }

  // The text of a string, the bytes of a data value; empty for other kinds.
  const std::string& text() const { return text_; }
  int64_t integer() const { return integer_; }  // Integer, and Date (seconds)
  double real() const { return real_; }
  bool boolean() const { return boolean_; }
  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Dict& dict() const { return dict_; }
  Dict& dict() { return dict_; }

  // Dictionary lookup; null when this is no dictionary or the key is missing.
  const PlistValue* Find(const std::string& key) const;
  // The string value of a key of a dictionary; false when missing or not a string.
  bool GetString(const std::string& key, std::string* out) const;
  // Sets a key of a dictionary (a value of another kind becomes an empty dictionary first).
  PlistValue& Set(const std::string& key, PlistValue value);

  bool operator==(const PlistValue& other) const;
  bool operator!=(const PlistValue& other) const { return !(*this == other); }

 private:
  Kind kind_ = Kind::String;
  std::string text_;
  int64_t integer_ = 0;
  double real_ = 0;
  bool boolean_ = false;
  Array array_;
  Dict dict_;
};

// Nesting deeper than this is refused when parsing.
constexpr int kMaxPlistDepth = 128;

// Parses an XML property list (the Apple DOCTYPE is accepted, never loaded). No network, no
// external entities, no entity declarations. False, with a reason in error (when given), for
// anything that is not a well-formed list of the known kinds.
bool ParsePropertyList(const char* data, size_t size, PlistValue* out, std::string* error);
bool ParsePropertyList(const std::string& text, PlistValue* out, std::string* error);

// The XML text of a property list, with the Apple header and DOCTYPE, indented with tabs.
// False only when the writer fails (for example a string that is not UTF-8).
bool WritePropertyList(const PlistValue& value, std::string* out);

}  // namespace platform
