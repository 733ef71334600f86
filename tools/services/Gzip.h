#pragma once

#include <string>

namespace services {

// input compressed as one gzip member. False when zlib fails.
bool Gzip(const std::string& input, std::string* output);

}  // namespace services
