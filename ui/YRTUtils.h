#pragma once

// Checks of the temporary folder the user interface makes before it reports an error, and the
// task manager an alert offers.

#include <string>

#include "SeamSupport.h"

// Log tag "YRTUtils". The operations keep no state beyond the two paths: any thread may call them.
class YRTUtils {
 public:
  // The system's folders: the temporary folder and "private/tmp" under the root prefix.
  YRTUtils();
  // Given folders; an empty path is one that could not be found.
  YRTUtils(std::string tmpFolder, std::string privateTmpFolder);
  virtual ~YRTUtils();

  // A folder can be made in the temporary folder (the probe is removed at once), or the two
  // folders at least carry their expected permissions.
  virtual bool isTmpAccessible();
  // The permission bits as decimal text; empty on failure.
  virtual bool getPrivateTmpDirectoryPermission(std::string& permission);
  virtual bool getTmpDirectoryPermission(std::string& permission);
  // Starts the desktop's task manager as the console user, without waiting; true when it started.
  virtual bool openActivityMonitor();

  // Sticky and writable by everybody (01777).
  static bool isExpectedPrivateTmpPermission(const std::string& permission);
  // 0755: what the temporary folder's own entry shows where it is a link to the private one.
  static bool isExpectedTmpPermission(const std::string& permission);

 private:
  std::string tmpFolder_;
  std::string privateTmpFolder_;
};

// Reports the folder accessible, so errors keep their own codes; no permissions are read.
class NullYRTUtils : public YRTUtils {
 public:
  NullYRTUtils() : YRTUtils(std::string(), std::string()) {}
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
  RecordingYRTUtils() : YRTUtils(std::string(), std::string()) {}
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
