#pragma once

// One choice of an install folder: runs the panel from the current location and keeps the
// chosen folder, its display form and why it was refused.

#include <string>

#include "OpenPanel.h"
#include "VLMOpenPanelDelegate.h"

class BrowseObject {
 public:
  explicit BrowseObject(OpenPanel& panel,
                        VLMOpenPanelDelegate& delegate = VLMOpenPanelDelegate::sharedDelegate());

  // Runs the panel on the main thread (waiting for it there) and fills the results.
  void browseCall(const std::string& currentPath);

  // False only when a folder was chosen and refused.
  bool succeeded() const { return _succeeded; }
  std::string outInstallPath() const { return _outInstallPath; }
  // The same path precomposed (NFC), for display.
  std::string outDisplayPath() const { return _outDisplayPath; }
  // The refusal code, "0" when there is none.
  std::string outErrNumStr() const { return _outErrNumStr; }

 private:
  void run(const std::string& currentPath);

  OpenPanel& panel_;
  VLMOpenPanelDelegate& delegate_;
  bool _succeeded = true;
  std::string _outInstallPath;
  std::string _outDisplayPath;
  std::string _outErrNumStr = "0";
};
