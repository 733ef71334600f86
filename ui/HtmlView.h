#pragma once

// One web view of the installer window: its creation record, the toolkit object that owns the
// view (WebViewDelegate) and the handle the mediator holds (HtmlView). The toolkit is chosen
// once per process: the WebKitGTK form in the installer, a headless form in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Callback types: names, data and addresses are UTF-8; results are ignored.
using HtmlViewMessageCallback = void (*)(const std::string& name, const std::string& data,
                                         void* context);
using HtmlViewLoadCompleteCallback = void (*)(const std::string& url, void* context);
// type: 1 the host could not be reached, 2 any other failure or an HTTP error answer.
using HtmlViewLoadErrorCallback = void (*)(int32_t type, const std::string& url, int32_t code,
                                           void* context);
using HtmlViewLoadWarningCallback = void (*)(int32_t type, const std::string& pageUrl,
                                             const std::string& failingUrl, int32_t code,
                                             void* context);

struct HtmlViewInitData {
  void* parentViewPtr = nullptr;  // the toolkit's container the view is put in
  std::string initUrl;
  bool showOnInit = true;
  bool enablePrivateBrowsing = true;
  bool enableUIDelegate = true;
  void* callbackContext = nullptr;
  // The page's bridge exists only in a view with a message callback, and only in its top frame.
  HtmlViewMessageCallback messageCallbackFnPtr = nullptr;
  HtmlViewLoadCompleteCallback loadCompleteCallbackFnPtr = nullptr;
  HtmlViewLoadErrorCallback loadErrorCallbackFnPtr = nullptr;
  HtmlViewLoadWarningCallback loadWarningCallbackFnPtr = nullptr;
  std::string jsObjectName = "JSObject";
  std::string messageFromHtmlFnName = "messageFromHtml";
  std::string messageFromNativeFnName = "messageFromNative";
  std::string proxyUserName;
  std::string proxyPassword;
  std::string originForFileSystem;
  std::string headerForServerAuthDialog = "Connecting to {0}";
  std::string titleForServerAuthDialog = "Zorvo Installer";
  // Sign-in views: addresses on this origin ("scheme://host[:port]", compared with
  // quenta::IsSameOrigin) are never loaded. A navigation to one, in any frame and by any means
  // (link, script, redirect, new window), is refused and its address handed once to
  // loadCompleteCallbackFnPtr; requests for sub-resources on it are blocked.
  std::string interceptOrigin;
};

// The toolkit object behind one view. Every operation is called on the main thread (HtmlView
// takes care of that), except sendMessageToView, which queues and returns.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // Builds the view in initData.parentViewPtr; true when it exists afterwards.
  virtual bool createWebView(const HtmlViewInitData& initData) = 0;
  virtual bool deleteWebView() = 0;
  virtual bool setUrl(const std::string& url) = 0;
  // Delivers (name, data) to the page's messageFromNative, in the order of the calls; the
  // texts are passed as arguments, never pasted into script.
  virtual bool sendMessageToView(const std::string& name, const std::string& data) = 0;
  // Runs a script in the top frame (frameIndex 0) or the first child frame; the result as JSON
  // text. For the automation hook only.
  virtual bool executeScript(const std::string& script, int32_t frameIndex,
                             std::string& result) = 0;
  virtual void showView() = 0;
  virtual void hideView() = 0;
  // A rectangle of the parent in top-left coordinates.
  virtual void ResizeView(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  // Hands the proxy credentials to the request proxy and registers this view with it.
  virtual bool setAuthProxy(const std::string& user, const std::string& password) = 0;
  // The toolkit's view object.
  virtual void* getWebView() = 0;
};

class HtmlView {
 public:
  using DelegateFactory = std::function<std::unique_ptr<WebViewDelegate>()>;
  // The toolkit of this process; without one, create fails.
  static void setDelegateFactory(DelegateFactory factory);

  HtmlView() = default;
  ~HtmlView();
  HtmlView(const HtmlView&) = delete;
  HtmlView& operator=(const HtmlView&) = delete;

  // Every operation on an empty handle does nothing (false where there is a result).
  bool create(const HtmlViewInitData& initData);
  bool destroy();
  bool setUrl(const std::string& url);
  bool sendMessageToView(const std::string& name, const std::string& data);
  void show();
  void hide();
  void resize(int32_t width, int32_t height, int32_t x, int32_t y);
  void setAuthProxy(const std::string& user, const std::string& password);
  bool executeScript(const std::string& script, int32_t frameIndex, std::string& result);
  bool isEmpty() const { return delegate_ == nullptr; }
  WebViewDelegate* delegate() const { return delegate_.get(); }

 private:
  std::unique_ptr<WebViewDelegate> delegate_;
};

// Percent-decodes UTF-8 text; false, output untouched, when an escape is malformed or the
// result is not UTF-8.
bool URLDecode(const char* text, std::string& decoded);
