/*
 * Implements the web view interface without a window, recording what it is asked to do and letting
 * its user play the page's part. Commands are kept as text in call order and messages to the page
 * as name and data pairs. The inject methods go the other way, passing page calls and load results
 * to the callbacks given at creation. One mutex guards the recorded state.
 */
#include "HeadlessWebViewDelegate.h"

#include "HTMLViewProxyManager.h"

// Takes the mutex itself, so callers must not hold it: std::mutex is not recursive and would
// deadlock. That is why the methods below call it before locking or after their locked block has
// ended.
void HeadlessWebViewDelegate::record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

bool HeadlessWebViewDelegate::createWebView(const HtmlViewInitData& initData) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    initData_ = initData;
    created_ = true;
    visible_ = initData.showOnInit;
  }
  record("createWebView");
  return true;
}

bool HeadlessWebViewDelegate::deleteWebView() {
  record("deleteWebView");
  std::lock_guard<std::mutex> lock(mutex_);
  // Remembered before the flag is cleared, so a second delete is still recorded but returns false.
  const bool existed = created_;
  created_ = false;
  visible_ = false;
  return existed;
}

bool HeadlessWebViewDelegate::setUrl(const std::string& url) {
  record("setUrl " + url);
  return true;
}

bool HeadlessWebViewDelegate::sendMessageToView(const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Messages have their own list and add no entry to the recorded calls.
  messages_.emplace_back(name, data);
  return true;
}

bool HeadlessWebViewDelegate::executeScript(const std::string& script, int32_t frameIndex,
                                            std::string& result) {
  record("executeScript " + std::to_string(frameIndex) + " " + script);
  // Each script gets the same preset result; the script text is only recorded, as in
  // "executeScript 0 " followed by it.
  result = scriptResult;
  return true;
}

void HeadlessWebViewDelegate::showView() {
  record("showView");
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = true;
}

void HeadlessWebViewDelegate::hideView() {
  record("hideView");
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = false;
}

void HeadlessWebViewDelegate::ResizeView(int32_t x, int32_t y, int32_t width, int32_t height) {
  record("ResizeView " + std::to_string(x) + " " + std::to_string(y) + " " +
         std::to_string(width) + " " + std::to_string(height));
}

bool HeadlessWebViewDelegate::setAuthProxy(const std::string& user, const std::string& password) {
  // Only the user name goes into the recorded calls; the password is passed on to the manager
  // alone.
  record("setAuthProxy " + user);
  HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->setProxyCrdentials(user, password);
  HTMLViewProxyManager::addWebViewReference(getWebView());
  return true;
}

// The delegate's own address serves as the view's identity, which is also what gets registered
// with the proxy manager.
void* HeadlessWebViewDelegate::getWebView() { return this; }

void HeadlessWebViewDelegate::injectPageCall(const std::string& method,
                                             const std::vector<pagebridge::Argument>& args) {
  // Works on a copy taken under the lock, so the handler runs unlocked and may call back into this
  // delegate. The other inject methods do the same, and each does nothing when its callback is
  // null.
  const HtmlViewInitData data = initData();
  if (data.messageCallbackFnPtr == nullptr) return;
  pagebridge::HandlePageCall(data, method, args);
}

void HeadlessWebViewDelegate::injectLoadComplete(const std::string& url) {
  const HtmlViewInitData data = initData();
  if (data.loadCompleteCallbackFnPtr != nullptr)
    data.loadCompleteCallbackFnPtr(url, data.callbackContext);
}

void HeadlessWebViewDelegate::injectLoadError(int32_t type, const std::string& url, int32_t code) {
  const HtmlViewInitData data = initData();
  if (data.loadErrorCallbackFnPtr != nullptr)
    data.loadErrorCallbackFnPtr(type, url, code, data.callbackContext);
}

void HeadlessWebViewDelegate::injectLoadWarning(int32_t type, const std::string& pageUrl,
                                                const std::string& failingUrl, int32_t code) {
  const HtmlViewInitData data = initData();
  if (data.loadWarningCallbackFnPtr != nullptr)
    data.loadWarningCallbackFnPtr(type, pageUrl, failingUrl, code, data.callbackContext);
}

// Returns a snapshot, as the readers below do, so later calls do not change what the caller holds.
std::vector<std::string> HeadlessWebViewDelegate::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> HeadlessWebViewDelegate::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

HtmlViewInitData HeadlessWebViewDelegate::initData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initData_;
}

bool HeadlessWebViewDelegate::visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}
