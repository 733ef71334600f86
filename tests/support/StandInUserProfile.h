#pragma once

// A user profile whose sign-in pages are the identity stand-in's: the sign-in page is a
// chosen route, web sign-on waits on the stand-in's waiting page, and codes are exchanged at
// its token route over https (trusted through the caFile setting: apply the stand-in's
// settings first). Every call is recorded, as in RecordingUserProfile.

#include <string>

#include "UserProfile.h"

namespace velmora_test {

class SignInStandIn;

class StandInUserProfile : public RecordingUserProfile {
 public:
  explicit StandInUserProfile(const SignInStandIn& standIn);

  // The stand-in's route getTAVIUrl answers with.
  std::string signInPath = "/signin";
  // The route codes are exchanged at ("/token/slow" answers after 3 s).
  std::string tokenPath = "/token";

  std::string getTAVIUrl(std::string& error) override;
  bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) override;
  // POSTs "code=<code>" to the token route; the answer's "device_token" becomes deviceToken.
  bool fetchDeviceTokenFromAuthCode(const std::string& code) override;

 private:
  const SignInStandIn& standIn_;
};

}  // namespace velmora_test
