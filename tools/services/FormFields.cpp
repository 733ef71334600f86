#include "FormFields.h"

#include <cctype>

namespace services {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

FormFields ParseFormFields(const httplib::Request& request) {
  FormFields fields;
  const std::string type = request.get_header_value("Content-Type");
  if (type.compare(0, 33, "application/x-www-form-urlencoded") != 0) return fields;
  size_t start = 0;
  while (start <= request.body.size() && !request.body.empty()) {
    size_t end = request.body.find('&', start);
    if (end == std::string::npos) end = request.body.size();
    const std::string piece = request.body.substr(start, end - start);
    if (!piece.empty()) {
      const size_t equals = piece.find('=');
      fields.emplace_back(Decode(piece.substr(0, equals)),
                          equals == std::string::npos ? "" : Decode(piece.substr(equals + 1)));
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace services
