#pragma once

// A modal folder-choosing panel, behind an interface so the picker's logic runs without a
// display.

#include <functional>
#include <string>
#include <vector>

struct OpenPanelOptions {
  bool canChooseFiles = false;
  bool canChooseDirectories = true;
  bool canCreateDirectories = true;
  bool allowsMultipleSelection = false;
  std::string title;
  std::string prompt;  // the confirm button's text
  std::string startFolder;
  // Items it answers false for are neither shown nor accepted.
  std::function<bool(const std::string&)> shouldShow;
};

class OpenPanel {
 public:
  virtual ~OpenPanel() = default;
  // Runs on the main thread until the user confirms (true, with the chosen paths) or cancels.
  virtual bool runModal(const OpenPanelOptions& options, std::vector<std::string>* chosen) = 0;
};
