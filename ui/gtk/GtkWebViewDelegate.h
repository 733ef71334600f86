#pragma once

// One web view on WebKitGTK 4.1. Every view of the run shares one ephemeral web context, so
// cookies live for the run only. A view with a message callback carries the page's bridge
// (top frame only), may show nothing but the files of its page's folder and never leaves its
// page; no view opens windows of its own, and none looks up a name it does not load.

#include <memory>
#include <string>

#include "HtmlView.h"

typedef struct _WebKitWebContext WebKitWebContext;

class GtkWebViewDelegate : public WebViewDelegate {
 public:
  GtkWebViewDelegate();
  ~GtkWebViewDelegate() override;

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

  // The web context every view shares, made on first use with the proxy setting.
  static WebKitWebContext* sharedContext();
  // The name of the page's message handler.
  static const char* bridgeHandlerName();

  struct State;

 private:
  std::shared_ptr<State> state_;
};
