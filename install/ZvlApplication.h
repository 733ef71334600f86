#pragma once

// The application description (ApplicationInfo.xml) of the desktop app, as parsed for the
// install.

#include <cstdint>
#include <string>

#include "LogCallback.h"
#include "SeamSupport.h"
#include "XMLParser.h"

class ZvlApplication {
 public:
  static constexpr int32_t kParsed = 0;
  static constexpr int32_t kUnreadable = 1;
  static constexpr int32_t kWrongNodeCount = 2;

  virtual ~ZvlApplication() = default;
  virtual int32_t parseApplicationInfoXML(const std::string& path) = 0;

  // Only the app's version and platform are read; on failure nothing is changed. Virtual so a
  // fake can steer it.
  virtual bool parseApplicationInfoXMLFromPath(const std::string& path) {
    quenta::ProgramLogCallback(10, "YRTB", "ZvlApplication", "", "",
                               "Parsing applications xml recieved from path:%s", path.c_str());
    XMLParser parser;
    if (!parser.initWithXMLPath(path)) {
      quenta::ProgramLogCallback(50, "YRTB", "ZvlApplication", "", "",
                                 "Invalid/corrupt application info xml recieved");
      return false;
    }
    // A missing element reads as empty, not as the value of an earlier parse.
    std::string readVersion;
    std::string readPlatform;
    parser.stringValueForXQuery("/application/version", readVersion);
    parser.stringValueForXQuery("/application/platform", readPlatform);
    appVersion = readVersion;
    platform = readPlatform;
    quenta::ProgramLogCallback(10, "YRTB", "ZvlApplication", "", "",
                               "Parsing of applications xml recieved with %s on %s platform",
                               appVersion.c_str(), platform.c_str());
    return true;
  }

  std::string version;         // of the VLBTX package
  std::string manifestUrl;     // of the VLBTX package, absolute
  std::string applicationXml;  // the Velmora application element as a document of its own
  std::string appVersion;      // of the Velmora application
  std::string platform;
  int64_t totalAssetSize = 0;  // sum of the asset sizes, bytes
};

// No description can be parsed here; reading one from a path is the real reader above.
class NullZvlApplication : public ZvlApplication {
 public:
  int32_t parseApplicationInfoXML(const std::string&) override {
    seams::LogNullCall("NullZvlApplication", "parseApplicationInfoXML");
    return kUnreadable;
  }
};

class RecordingZvlApplication : public ZvlApplication {
 public:
  seams::CallRecorder recorder;
  int32_t parseResult = kParsed;
  bool parseFromPathResult = true;

  int32_t parseApplicationInfoXML(const std::string& path) override {
    recorder.record("parseApplicationInfoXML", path);
    return parseResult;
  }
  bool parseApplicationInfoXMLFromPath(const std::string& path) override {
    recorder.record("parseApplicationInfoXMLFromPath", path);
    return parseFromPathResult;
  }
};
