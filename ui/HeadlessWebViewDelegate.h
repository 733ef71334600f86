#pragma once

// A web view without a toolkit: it records what the installer asks of it and lets a test play
// the page (its bridge calls) and the loader (load events). Messages to the page are kept in
// order, as the page would receive them.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HtmlView.h"
#include "PageBridge.h"

class HeadlessWebViewDelegate : public WebViewDelegate {
 public:
  bool createWebView(const HtmlViewInitData& initData) override;
  bool deleteWebView() override;
  bool setUrl(const std::string& url) override;
  bool sendMessageToView(const std::string& name, const std::string& data) override;
  bool executeScript(const std::string& script, int32_t frameIndex, std::string& result) override;
  void showView() override;
  void hideView() override;
  void ResizeView(int32_t x, int32_t y, int32_t width, int32_t height) override;
  bool setAuthProxy(const std::string& user, const std::string& password) override;
  void* getWebView() override;

  // The page calls window.JSObject[method](args...): the bridge's rules apply. A view without
  // a message callback has no bridge: the call goes nowhere.
  void injectPageCall(const std::string& method, const std::vector<pagebridge::Argument>& args);
  void injectLoadComplete(const std::string& url);
  void injectLoadError(int32_t type, const std::string& url, int32_t code);
  void injectLoadWarning(int32_t type, const std::string& pageUrl, const std::string& failingUrl,
                         int32_t code);

  // "createWebView", "setUrl <url>", "showView", "hideView", "ResizeView x y w h",
  // "setAuthProxy <user>", "deleteWebView", "executeScript <frame> <script>".
  std::vector<std::string> calls() const;
  std::vector<std::pair<std::string, std::string>> messages() const;
  HtmlViewInitData initData() const;
  bool visible() const;

  // What executeScript answers.
  std::string scriptResult = "null";

 private:
  void record(const std::string& call);

  mutable std::mutex mutex_;
  HtmlViewInitData initData_;
  bool created_ = false;
  bool visible_ = false;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> messages_;
};
