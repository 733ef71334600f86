#pragma once

#include <httplib.h>

#include <string>

namespace services {

// The package service's answer: an "applications" document of the application elements kept
// in the folder as "<platform>/<name>.xml", one per "name" asked for the "platform" asked, in
// the order asked, after the "cdn.xml" element of the folder when there is one. False when the
// query names no platform, a name or platform that is not a plain file name, or nothing found.
bool AssembleApplications(const std::string& folder, const httplib::Params& query,
                          std::string* body);

}  // namespace services
