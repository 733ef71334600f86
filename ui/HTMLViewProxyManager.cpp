/*
 * Keeps one set of proxy credentials for the registered web views and decides which requests,
 * challenges and redirects the proxy handling takes. The instance is created on first use and
 * deleted when a removal leaves no view registered. One global lock guards the instance pointer
 * and a lock inside the instance guards its contents; where both are held, the global one is taken
 * first.
 */
#include "HTMLViewProxyManager.h"

#include <algorithm>
#include <cctype>

namespace {

std::mutex g_instanceMutex;
HTMLViewProxyManager* g_instance = nullptr;

// The prefix must be lower case, because only the text's characters are lowered before comparing.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

HTMLViewProxyManager* HTMLViewProxyManager::getHTMLViewProxyManagerInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance == nullptr) g_instance = new HTMLViewProxyManager();
  return g_instance;
}

bool HTMLViewProxyManager::hasInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  return g_instance != nullptr;
}

void HTMLViewProxyManager::addWebViewReference(const void* webView) {
  if (webView == nullptr) return;
  HTMLViewProxyManager* manager = getHTMLViewProxyManagerInstance();
  std::lock_guard<std::mutex> lock(manager->mutex_);
  auto& views = manager->webViewInstances_;
  // A view is listed once however often it is added, so one removal is enough.
  if (std::find(views.begin(), views.end(), webView) == views.end()) views.push_back(webView);
}

void HTMLViewProxyManager::removeWebViewReference(const void* webView) {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance == nullptr) return;
  bool empty = false;
  {
    // This inner lock must be released before the delete below, which destroys the mutex it holds.
    std::lock_guard<std::mutex> viewsLock(g_instance->mutex_);
    auto& views = g_instance->webViewInstances_;
    views.erase(std::remove(views.begin(), views.end(), webView), views.end());
    empty = views.empty();
  }
  // Handlers still loading hold their own reference to the credentials.
  if (empty) {
    delete g_instance;
    g_instance = nullptr;
  }
}

void HTMLViewProxyManager::setProxyCrdentials(const std::string& user,
                                              const std::string& password) {
  // A new object replaces the old one instead of changing it, so a holder of the earlier pointer
  // keeps a matching user and password.
  auto credentials = std::make_shared<ProxyCredentials>();
  credentials->user = user;
  credentials->password = password;
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_ = std::move(credentials);
}

std::string HTMLViewProxyManager::getProxyUsername() const { return credentials()->user; }

std::string HTMLViewProxyManager::getProxyPassword() const { return credentials()->password; }

std::shared_ptr<const ProxyCredentials> HTMLViewProxyManager::credentials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return credentials_;
}

std::vector<const void*> HTMLViewProxyManager::getWebViewInstances() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return webViewInstances_;
}

namespace HTMLViewProxyHandler {

bool canInitWithRequest(const std::string& url, bool alreadyProcessed) {
  if (alreadyProcessed) return false;
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

// A proxy challenge without a stored user name goes to the page as well.
ChallengeAnswer answerChallenge(bool isProxyChallenge, const ProxyCredentials& credentials) {
  // A server's challenge never sees the proxy password.
  if (isProxyChallenge && !credentials.user.empty()) return ChallengeAnswer::kUseProxyCredentials;
  return ChallengeAnswer::kPassToPage;
}

RedirectAnswer onRedirect(bool hasRedirectResponse, bool isHttpResponse, int status) {
  // All three conditions are needed: a 304 that brings no redirect response simply continues.
  if (hasRedirectResponse && isHttpResponse && status >= 300 && status <= 399)
    return RedirectAnswer::kHandBackToView;
  return RedirectAnswer::kContinue;
}

}  // namespace HTMLViewProxyHandler
