#pragma once

// The application description from the package service, read for the install: the engine
// package's version and manifest, the desktop app's element, version and platform, the
// log-collection tool's manifest and the total size of every package.

#include <cstdint>
#include <string>

#include "ZvlApplication.h"

class ServiceZvlApplication : public ZvlApplication {
 public:
  int32_t parseApplicationInfoXML(const std::string& path) override;
};
