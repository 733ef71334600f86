#pragma once

// The installer's sign-in layer as the rest of the installer sees it: the environment's hosts,
// client ids and secrets, the sign-in page address, web single sign-on, the device-token grant,
// the stored device token and the user's profile. The sign-in library is reached through the
// wrapper it owns; the identity and delegation services are asked directly for the web sign-on
// addresses, the device-token grant and the organizations.
//
// Written on the workflow thread and, for the page's events, on the page bridge's thread:
// every change of the profile's data goes through update(), every read of data another thread
// may write through snapshot(). No secret or token is ever logged.

#include <cstdint>
#include <memory>
#include <string>

#include "TOLVWrapper.h"
#include "UserProfile.h"
#include "UserProfileRequests.h"

// What the profile reads of the run it belongs to.
struct UserProfileRunFacts {
  std::string locale;
  std::string contextId;
  // The origin the sign-in pages redirect to; the web sign-on's redirect address is below it.
  std::string interceptOrigin;
  std::string proxyUser;
  std::string proxyPassword;
  bool rememberProxyCredentials = false;
  bool stageEnvironment = false;
};

// The run's side of the profile: its facts, and where found proxy credentials go.
class UserProfileRun {
 public:
  virtual ~UserProfileRun() = default;
  virtual UserProfileRunFacts facts() = 0;
  virtual void storeProxyCredentials(const std::string& user, const std::string& password) = 0;
};

// The application context at each call; empty facts, and nothing stored, when there is none.
std::unique_ptr<UserProfileRun> MakeContextUserProfileRun();

class UserProfileImpl : public UserProfile {
 public:
  static constexpr char kTokenPath[] = "/kavix/token/v1";
  static constexpr char kWebSSOPath[] = "/morv/delegation/browser/v1/urls";
  // Longest authorization code taken from a redirect.
  static constexpr size_t kMaxCodeLength = 2048;

  explicit UserProfileImpl(std::unique_ptr<UserProfileRun> run = MakeContextUserProfileRun());
  ~UserProfileImpl() override;
  UserProfileImpl(const UserProfileImpl&) = delete;
  UserProfileImpl& operator=(const UserProfileImpl&) = delete;

  // "STG" and "STAGE": stage; "TEST": stage hosts with the test client; anything else,
  // differently cased texts included: production. Hosts from the `services` settings
  // "identity" and "delegation" when acceptable, secrets from `installerClientSecrets`.
  void setEnvironment(const std::string& environment) override;
  void initTolvWrapper() override;
  void waitForTolvReady() override;
  void cancelServiceWaits() override;
  void resumeServiceWaits() override;
  bool getProxyCredentials() override;
  void setProxyCredentials() override;
  int32_t getNetworkState(bool force) override;
  UserProfileResult storeDeviceTokenAndGetUserProfile() override;
  // Signed in only when the library has the user and the profile can be read now.
  bool checkIfUserLoggedIn() override;
  // The profile's account type, else its first service account's, is "type1" in any case.
  bool isType1Account() override;

  // The sign-in page's address with the installer's parameters; empty, with the reason, on any
  // failure (never an earlier address) and for an address that is not https (http only to a
  // loopback host when allowed).
  std::string getTAVIUrl(std::string& error) override;
  bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) override;
  bool fetchDeviceTokenFromAuthCode(const std::string& code) override;
  void setTAVILoadStartTime() override;
  int64_t getTAVILoadElapsed() override;

  // Takes the profile document's user, token and organization members; a document without
  // organization ids gets them appended (asking the identity service once per process). An
  // empty text changes nothing, one that is not JSON only the stored document. False when a
  // close of the window cut the organizations request.
  bool parseUserProfile(const std::string& document);
  // Appends the installer's state, the marketing flag and the context id (escaped, when set).
  static void _appendAdditionalTAVIURLParams(std::string& url, const std::string& contextId);
  // The device id for the identity service, asked of the sign-in library until it has one.
  std::string getDeviceId();
  // What waitForTolvReady last found.
  bool tolvReady() const { return tolvReady_; }

  UserProfileRequests& requests() { return requests_; }
  TOLVWrapper& wrapper() { return *tolvWrapper; }

  // Time-outs of the profile's own requests; tests shorten them.
  int32_t webSSOTimeoutSeconds = 60;
  int32_t deviceTokenTimeoutSeconds = 20;

 private:
  std::unique_ptr<UserProfileRun> run_;
  std::unique_ptr<TOLVWrapper> tolvWrapper;
  UserProfileRequests requests_;
  bool tolvReady_ = false;
  // The device token stored before a close cut the steps after it (the workflow's thread only).
  std::string storedBeforeCut_;
};
