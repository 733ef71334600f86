#pragma once

// Package and application-description downloads, and the parsed description.

#include <cstdint>
#include <string>

#include "SeamSupport.h"

class AssetDownloader {
 public:
  virtual ~AssetDownloader() = default;
  // On failure the downloader has already reported the download error to the workflow.
  virtual bool downloadApplicationsXML(std::string& path) = 0;
  virtual bool downloadAsset(const std::string& manifestUrl, const std::string& targetFolder) = 0;
};

// Nothing can be downloaded here.
class NullAssetDownloader : public AssetDownloader {
 public:
  bool downloadApplicationsXML(std::string&) override {
    log("downloadApplicationsXML");
    return false;
  }
  bool downloadAsset(const std::string&, const std::string&) override {
    log("downloadAsset");
    return false;
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullAssetDownloader", method); }
};

class RecordingAssetDownloader : public AssetDownloader {
 public:
  seams::CallRecorder recorder;
  bool applicationsXMLResult = true;
  std::string applicationsXMLPath;
  bool assetResult = true;

  bool downloadApplicationsXML(std::string& path) override {
    recorder.record("downloadApplicationsXML");
    if (applicationsXMLResult) path = applicationsXMLPath;
    return applicationsXMLResult;
  }
  bool downloadAsset(const std::string& manifestUrl, const std::string& targetFolder) override {
    recorder.record("downloadAsset", manifestUrl, targetFolder);
    return assetResult;
  }
};

class ZvlApplication {
 public:
  static constexpr int32_t kParsed = 0;
  static constexpr int32_t kUnreadable = 1;
  static constexpr int32_t kWrongNodeCount = 2;

  virtual ~ZvlApplication() = default;
  virtual int32_t parseApplicationInfoXML(const std::string& path) = 0;
  virtual bool parseApplicationInfoXMLFromPath(const std::string& path) = 0;

  std::string enginePackageVersion;
  std::string enginePackageManifestUrl;
  std::string applicationXML;  // the desktop app's application element, with its manifestUrl
  std::string version;         // desktop-app version
  std::string platform;
  uint64_t totalPackageSize = 0;  // bytes
};

// No description can be read here.
class NullZvlApplication : public ZvlApplication {
 public:
  int32_t parseApplicationInfoXML(const std::string&) override {
    log("parseApplicationInfoXML");
    return kUnreadable;
  }
  bool parseApplicationInfoXMLFromPath(const std::string&) override {
    log("parseApplicationInfoXMLFromPath");
    return false;
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullZvlApplication", method); }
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
