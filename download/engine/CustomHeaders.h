#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HTTPHeader.h"

namespace dle {

// The header objects a download's settings carry: none for an empty map, otherwise one object
// per entry in ascending name order. headerObjects is replaced whole.
using HeaderObjects = std::unique_ptr<std::vector<HTTPHeader>>;
bool buildCustomHeaderArray(const std::map<std::string, std::string>& customHeaders,
                            HeaderObjects& headerObjects);

}  // namespace dle
