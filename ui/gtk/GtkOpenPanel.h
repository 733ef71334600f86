#pragma once

// The open panel on GTK 3: a modal file chooser dialog.

#include "OpenPanel.h"

class GtkOpenPanel : public OpenPanel {
 public:
  bool runModal(const OpenPanelOptions& options, std::vector<std::string>* chosen) override;
};
