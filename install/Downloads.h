#pragma once

// Package and application-description downloads; the parsed description is ZvlApplication.h.

#include <cstdint>
#include <string>

#include "SeamSupport.h"
#include "ZvlApplication.h"

// Both methods report success as a bool; callers should use path only after true.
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

// Succeeds by default. The public fields can be changed between calls to play through failures.
class RecordingAssetDownloader : public AssetDownloader {
 public:
  seams::CallRecorder recorder;
  bool applicationsXMLResult = true;
  std::string applicationsXMLPath;
  bool assetResult = true;

  bool downloadApplicationsXML(std::string& path) override {
    recorder.record("downloadApplicationsXML");
    // On a preset failure path keeps the caller's value, so code that reads it regardless gets no
    // usable result.
    if (applicationsXMLResult) path = applicationsXMLPath;
    return applicationsXMLResult;
  }
  bool downloadAsset(const std::string& manifestUrl, const std::string& targetFolder) override {
    recorder.record("downloadAsset", manifestUrl, targetFolder);
    return assetResult;
  }
};
