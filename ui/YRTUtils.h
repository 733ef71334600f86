#pragma once

// Checks of the temporary folder the user interface makes before it reports an error.

#include <string>

#include "SeamSupport.h"

class YRTUtils {
 public:
  virtual ~YRTUtils() = default;
  virtual bool isTmpAccessible() = 0;
  // The permission bits as decimal text.
  virtual bool getPrivateTmpDirectoryPermission(std::string& permission) = 0;
  virtual bool getTmpDirectoryPermission(std::string& permission) = 0;
  // Starts the desktop's task manager; true when it started.
  virtual bool openActivityMonitor() = 0;
};

// Reports the folder accessible, so errors keep their own codes; no permissions are read.
class NullYRTUtils : public YRTUtils {
 public:
  bool isTmpAccessible() override {
    log("isTmpAccessible");
    return true;
  }
  bool getPrivateTmpDirectoryPermission(std::string&) override {
    log("getPrivateTmpDirectoryPermission");
    return false;
  }
  bool getTmpDirectoryPermission(std::string&) override {
    log("getTmpDirectoryPermission");
    return false;
  }
  bool openActivityMonitor() override {
    log("openActivityMonitor");
    return false;
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullYRTUtils", method); }
};

class RecordingYRTUtils : public YRTUtils {
 public:
  seams::CallRecorder recorder;
  bool tmpAccessible = true;
  bool permissionsFound = true;
  std::string privateTmpPermission = "1023";
  std::string tmpPermission = "493";

  bool isTmpAccessible() override {
    recorder.record("isTmpAccessible");
    return tmpAccessible;
  }
  bool getPrivateTmpDirectoryPermission(std::string& permission) override {
    recorder.record("getPrivateTmpDirectoryPermission");
    if (permissionsFound) permission = privateTmpPermission;
    return permissionsFound;
  }
  bool getTmpDirectoryPermission(std::string& permission) override {
    recorder.record("getTmpDirectoryPermission");
    if (permissionsFound) permission = tmpPermission;
    return permissionsFound;
  }
  bool openActivityMonitor() override {
    recorder.record("openActivityMonitor");
    return true;
  }
};
