#pragma once

#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

namespace services {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The fields of an application/x-www-form-urlencoded body, in order, names and values decoded
// ("+" is a blank). Empty for any other content type.
FormFields ParseFormFields(const httplib::Request& request);

}  // namespace services
