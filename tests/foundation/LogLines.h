#pragma once

// Reading back what the log file target wrote.
#include <string>
#include <vector>

namespace log_lines {

// The eleven fields of a line; the message may itself hold the separator.
inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  while (fields.size() < 10) {
    const size_t separator = line.find(" | ", from);
    if (separator == std::string::npos) break;
    fields.push_back(line.substr(from, separator - from));
    from = separator + 3;
  }
  fields.push_back(line.substr(from));
  return fields;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

}  // namespace log_lines
