#pragma once

// A small user profile for the window tests, apart from the real sign-in layer: it signs in
// against the identity stand-in the `services` setting "identity" names: its sign-in page, its web sign-on pages, its code exchange and its profile route, all
// below that base address. https only (the caFile setting decides whom to trust); plain http to
// a loopback host only with allowLoopbackHttp. The device token is kept in memory only, so a new
// run starts signed out. No token is ever logged.

#include <cstdint>
#include <memory>
#include <string>

#include "UserProfile.h"

class StandInUserProfile : public UserProfile {
 public:
  // baseUrl: the service's address, a path prefix allowed ("https://host:port/prefix").
  explicit StandInUserProfile(std::string baseUrl);

  // The profile for the "identity" service of the settings in force; null (logged when the
  // address is refused) when there is none or it is not acceptable.
  static std::unique_ptr<StandInUserProfile> fromSettings();

  // Routes below the base address.
  std::string signInPath = "/signin";
  // POST "code=<code>"; answers {"device_token": ...}.
  std::string tokenPath = "/token";
  // GET with "Authorization: Bearer <device token>"; answers {"access_token", "user_id",
  // "email", and optionally "account_type", "service_level", "service_code", "country_code"}.
  std::string profilePath = "/profile";

  void setEnvironment(const std::string& environment) override;
  void initTolvWrapper() override {}
  void waitForTolvReady() override {}
  bool getProxyCredentials() override { return false; }
  void setProxyCredentials() override {}
  int32_t getNetworkState(bool) override { return kNetworkOnline; }
  // Signed in when a device token is held and the profile route still accepts it.
  bool checkIfUserLoggedIn() override;
  // Reads the profile with the device token: accessToken, userId, email and the rest filled.
  UserProfileResult storeDeviceTokenAndGetUserProfile() override;
  // The profile's "account_type" is "type1".
  bool isType1Account() override { return type1Account_; }

  std::string getTAVIUrl(std::string& error) override;
  bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) override;
  bool fetchDeviceTokenFromAuthCode(const std::string& code) override;
  void setTAVILoadStartTime() override;
  int64_t getTAVILoadElapsed() override;

 private:
  // The base address may be used now (the settings may have changed since construction).
  bool acceptable() const;
  // GETs the profile; false, with the reason logged, on any failure. Nothing is changed then.
  bool readProfile();

  const std::string base_;
  bool type1Account_ = false;
  int64_t loadStartMs_ = 0;
};
