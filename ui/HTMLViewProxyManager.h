#pragma once

// Proxy credentials of the web views: the user typed them into the page's proxy alert; the
// views answer proxy challenges (never a server's) with them. The manager lives while a view
// is registered; handlers that are still loading keep the credentials they took.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ProxyCredentials {
  std::string user;
  std::string password;
};

class HTMLViewProxyManager {
 public:
  // The instance, made when there is none.
  static HTMLViewProxyManager* getHTMLViewProxyManagerInstance();
  // True while an instance exists.
  static bool hasInstance();
  static void addWebViewReference(const void* webView);
  // The last view removed ends the instance and its credentials.
  static void removeWebViewReference(const void* webView);

  void setProxyCrdentials(const std::string& user, const std::string& password);
  std::string getProxyUsername() const;
  std::string getProxyPassword() const;
  // What a challenge in flight answers with, even if the instance goes meanwhile.
  std::shared_ptr<const ProxyCredentials> credentials() const;
  std::vector<const void*> getWebViewInstances() const;

 private:
  HTMLViewProxyManager() = default;
  mutable std::mutex mutex_;
  std::shared_ptr<const ProxyCredentials> credentials_ = std::make_shared<ProxyCredentials>();
  std::vector<const void*> webViewInstances_;
};

// The request rules of the views behind a proxy.
namespace HTMLViewProxyHandler {

// Only http and https requests not yet taken.
bool canInitWithRequest(const std::string& url, bool alreadyProcessed);

enum class ChallengeAnswer { kUseProxyCredentials, kPassToPage };
// A proxy's challenge is answered with the stored credentials (when a user name is set); a
// server's goes to the page unanswered.
ChallengeAnswer answerChallenge(bool isProxyChallenge, const ProxyCredentials& credentials);

enum class RedirectAnswer { kContinue, kHandBackToView };
// A 3xx answer is handed back to the view, which issues the new request itself.
RedirectAnswer onRedirect(bool hasRedirectResponse, bool isHttpResponse, int status);

}  // namespace HTMLViewProxyHandler
