#pragma once

#include <string>
#include <utility>
#include <vector>

// The install engine's result parameters ("name" attribute and text of each
// install_result/qtr_params/param), in document order. False when the XML does not parse.
bool ReadInstallResultParams(const std::string& xml,
                             std::vector<std::pair<std::string, std::string>>& params);
