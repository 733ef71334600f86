/*
 * Runs a folder panel and turns the user's choice into an install path, a display path and a
 * verdict. The results are first set to the current path with no error, then the panel runs on the
 * main thread and overwrites them only if a folder was chosen.
 */
#include "BrowseObject.h"

#include <glib.h>

#include <vector>

#include "FileUtils.h"
#include "MainThread.h"
#include "platform/Folders.h"

namespace {

// Precomposed (NFC) for display; a name that is not UTF-8 is shown as it is.
std::string Precomposed(const std::string& path) {
  // GLib returns null for invalid UTF-8, otherwise a new string to be released with g_free. An "e"
  // followed by U+0301 becomes the single character U+00E9.
  gchar* normal = g_utf8_normalize(path.c_str(), static_cast<gssize>(path.size()), G_NORMALIZE_NFC);
  if (normal == nullptr) return path;
  std::string out(normal);
  g_free(normal);
  return out;
}

}  // namespace

BrowseObject::BrowseObject(OpenPanel& panel, VLMOpenPanelDelegate& delegate)
    : panel_(panel), delegate_(delegate) {}

void BrowseObject::browseCall(const std::string& currentPath) {
  _succeeded = true;
  _outErrNumStr = "0";
  _outInstallPath = currentPath;
  _outDisplayPath = currentPath;
  // The panel is a toolkit window: it runs modally on the main thread.
  uithread::RunOnMainThread([&] { run(currentPath); }, true);
}

void BrowseObject::run(const std::string& currentPath) {
  OpenPanelOptions options;
  options.canChooseFiles = false;
  options.canChooseDirectories = true;
  options.canCreateDirectories = true;
  options.allowsMultipleSelection = false;
  options.title = "";
  options.prompt = "";
  options.startFolder = !currentPath.empty() && FileUtils::PathExists(currentPath)
                            ? currentPath
                            : platform::RootPath("/Applications");
  VLMOpenPanelDelegate& delegate = delegate_;
  options.shouldShow = [&delegate](const std::string& path) {
    return delegate.shouldShowFilename(path);
  };

  std::vector<std::string> chosen;
  // Cancelling leaves the preset results, which count as success.
  if (panel_.runModal(options, &chosen) && !chosen.empty()) {
    _outInstallPath = chosen.back();
    _outDisplayPath = Precomposed(_outInstallPath);
    if (!_outInstallPath.empty()) {
      // A refused folder stays in the result paths, so the caller can still name it beside the
      // error code.
      if (!delegate_.isInstallableFile(_outInstallPath, _outErrNumStr)) _succeeded = false;
      VLMOpenPanelDelegate::finalize();
    }
  }
  VLMOpenPanelDelegate::finalize();
}
