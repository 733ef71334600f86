#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dle {

// The decimal number at the start of text (after white space and an optional "+"), as the
// Retry-After header gives it. A negative or missing number gives 0 and a number too large for
// 64 bits the largest value: a bad header must never become an endless wait.
void toUnsigned(const std::string& text, uint64_t& value);

// The first length characters must all be the digits 0 to 9 (and fit 64 bits); anything else
// gives value 0 and false. A length of 0 gives 0 and true.
bool parseDecimalDigits(const char* text, size_t length, uint64_t& value);

// The decimal text of value.
bool formatUnsigned(uint64_t value, std::string& text);

bool copyString(const std::string& source, std::string& destination);
size_t stringLength(const char* text);

}  // namespace dle
