#pragma once

// The signed-in user's profile, environment, proxy credentials and network state.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "SeamSupport.h"

struct UserProfileResult {
  int32_t status = 0;  // 0, or -1 with a detail
  std::string detail;  // "deviceToken-empty", "getKAVIXUserProfile-failed", ...
};

// The profile's data. Written by the sign-in operations and the page bridge on their threads,
// read by the analytics wrappers and others on theirs: writers go through UserProfile::update
// and cross-thread readers take UserProfile::snapshot.
struct UserProfileData {
  std::string delegationHost;  // web-sign-in delegation service of the environment
  // The web single sign-on attempt's identifier for analytics; may be empty.
  std::string webSSODebugId;
  std::string kavixHost;  // identity service of the environment
  std::string taviUrl;    // last sign-in page address handed out
  std::string clientId = "VelmoraInstaller_v1_0";
  std::string serviceLevel;
  std::string serviceCode;
  std::string clientSecret;  // set with the environment; never logged
  std::string scope =
      "openid,ZorvoID,velmora_cloud,velmora_sdk,read_organizations,sao.vle_private,"
      "additional_info.account_type";
  std::string webClientId = "VelmoraInstallerWeb_v1_0";
  std::string webClientSecret;  // set with the environment; never logged
  std::string webScope = "allow_ac_dt_exchange," + scope;
  std::string deviceId;
  std::string countryCode;
  // The token the sign-in delivered; written before the workflow is moved on to use it.
  std::string deviceToken;
  std::string profileDocument;  // the profile JSON as last read
  std::string accessToken;
  std::string userId;
  std::string userGuid;  // userId up to its last "@"
  std::string orgIds;    // organization ids joined with ","
  std::string email;
  std::string accountType;
  std::string authId;
  bool orgsFetched = false;
  std::vector<std::string> orgRefIdents;
  int64_t taviLoadStartTime = 0;  // seconds since the epoch
  int32_t networkState = 0;       // 0 unknown, 1 online, 2 proxy authentication, 3 offline
};

class UserProfile : public UserProfileData {
 public:
  static constexpr int32_t kNetworkOnline = 1;
  static constexpr int32_t kNetworkProxyAuthRequired = 2;
  static constexpr int32_t kNetworkOffline = 3;

  virtual ~UserProfile() = default;

  virtual void setEnvironment(const std::string& environment) = 0;
  virtual void initTolvWrapper() = 0;
  virtual void waitForTolvReady() = 0;
  // Ends the wait on the sign-in services in progress at once, and every later one until
  // resumeServiceWaits: a close of the window is answered without waiting on them.
  virtual void cancelServiceWaits() {}
  virtual void resumeServiceWaits() {}
  virtual bool getProxyCredentials() = 0;
  virtual void setProxyCredentials() = 0;
  virtual int32_t getNetworkState(bool force) = 0;
  virtual bool checkIfUserLoggedIn() = 0;
  virtual UserProfileResult storeDeviceTokenAndGetUserProfile() = 0;
  virtual bool isType1Account() = 0;

  // Sign-in pages. The sign-in page's address, or "" with the reason in error.
  virtual std::string getTAVIUrl(std::string& error) = 0;
  // Web single sign-on: the waiting page for the sign-in view and the page for the browser.
  virtual bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) = 0;
  // Exchanges an authorization code for a device token (kept in deviceToken); blocks on the
  // network.
  virtual bool fetchDeviceTokenFromAuthCode(const std::string& code) = 0;
  // The sign-in page started loading now; the seconds since then.
  virtual void setTAVILoadStartTime() = 0;
  virtual int64_t getTAVILoadElapsed() = 0;

  // A copy of the data, taken under the lock the writers hold.
  UserProfileData snapshot() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return static_cast<const UserProfileData&>(*this);
  }
  // Changes the data under that lock.
  template <typename Change>
  void update(Change&& change) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    change(static_cast<UserProfileData&>(*this));
  }

 private:
  mutable std::mutex dataMutex_;
};

// No sign-in library: nobody is signed in, the network counts as online.
class NullUserProfile : public UserProfile {
 public:
  void setEnvironment(const std::string&) override { log("setEnvironment"); }
  void initTolvWrapper() override { log("initTolvWrapper"); }
  void waitForTolvReady() override { log("waitForTolvReady"); }
  bool getProxyCredentials() override {
    log("getProxyCredentials");
    return false;
  }
  void setProxyCredentials() override { log("setProxyCredentials"); }
  int32_t getNetworkState(bool) override {
    log("getNetworkState");
    return kNetworkOnline;
  }
  bool checkIfUserLoggedIn() override {
    log("checkIfUserLoggedIn");
    return false;
  }
  UserProfileResult storeDeviceTokenAndGetUserProfile() override {
    log("storeDeviceTokenAndGetUserProfile");
    return {-1, "deviceToken-empty"};
  }
  bool isType1Account() override {
    log("isType1Account");
    return false;
  }
  std::string getTAVIUrl(std::string& error) override {
    log("getTAVIUrl");
    error = "sign-in service not available";
    return "";
  }
  bool getWebSSOUrls(std::string&, std::string&) override {
    log("getWebSSOUrls");
    return false;
  }
  bool fetchDeviceTokenFromAuthCode(const std::string&) override {
    log("fetchDeviceTokenFromAuthCode");
    return false;
  }
  void setTAVILoadStartTime() override { log("setTAVILoadStartTime"); }
  int64_t getTAVILoadElapsed() override {
    log("getTAVILoadElapsed");
    return 0;
  }

 private:
  static void log(const char* method) { seams::LogNullCall("NullUserProfile", method); }
};

class RecordingUserProfile : public UserProfile {
 public:
  seams::CallRecorder recorder;
  bool proxyCredentialsFound = false;
  int32_t networkState = kNetworkOnline;
  bool loggedIn = false;
  UserProfileResult profileResult;
  bool type1Account = false;

  void setEnvironment(const std::string& environment) override {
    recorder.record("setEnvironment", environment);
  }
  void initTolvWrapper() override { recorder.record("initTolvWrapper"); }
  void waitForTolvReady() override { recorder.record("waitForTolvReady"); }
  void cancelServiceWaits() override { recorder.record("cancelServiceWaits"); }
  void resumeServiceWaits() override { recorder.record("resumeServiceWaits"); }
  bool getProxyCredentials() override {
    recorder.record("getProxyCredentials");
    return proxyCredentialsFound;
  }
  void setProxyCredentials() override { recorder.record("setProxyCredentials"); }
  int32_t getNetworkState(bool force) override {
    recorder.record("getNetworkState", force);
    return networkState;
  }
  bool checkIfUserLoggedIn() override {
    recorder.record("checkIfUserLoggedIn");
    return loggedIn;
  }
  UserProfileResult storeDeviceTokenAndGetUserProfile() override {
    recorder.record("storeDeviceTokenAndGetUserProfile");
    return profileResult;
  }
  bool isType1Account() override {
    recorder.record("isType1Account");
    return type1Account;
  }

  // Sign-in pages: what the recording form answers.
  std::string taviUrl;
  std::string taviUrlError = "sign-in service not available";
  bool webSSOUrlsFound = false;
  std::string webSSOInternalUrl;
  std::string webSSOExternalUrl;
  bool codeExchangeResult = false;
  std::string deviceTokenFromCode;
  int64_t taviLoadElapsed = 0;

  std::string getTAVIUrl(std::string& error) override {
    recorder.record("getTAVIUrl");
    if (taviUrl.empty()) error = taviUrlError;
    return taviUrl;
  }
  bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) override {
    recorder.record("getWebSSOUrls");
    if (!webSSOUrlsFound) return false;
    internalUrl = webSSOInternalUrl;
    externalUrl = webSSOExternalUrl;
    return true;
  }
  bool fetchDeviceTokenFromAuthCode(const std::string& code) override {
    recorder.record("fetchDeviceTokenFromAuthCode", code);
    if (codeExchangeResult)
      update([&](UserProfileData& data) { data.deviceToken = deviceTokenFromCode; });
    return codeExchangeResult;
  }
  void setTAVILoadStartTime() override { recorder.record("setTAVILoadStartTime"); }
  int64_t getTAVILoadElapsed() override {
    recorder.record("getTAVILoadElapsed");
    return taviLoadElapsed;
  }
};
