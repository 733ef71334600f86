#pragma once

// The identity stand-in of the sign-in tests: the route script of tests/fixtures/signin served
// over https (its certificate issued by the tests' own root, trusted through caFile), and a
// recording loopback-http server playing the intercept origin, which a sign-in view must never
// reach. On demand a second https server whose certificate chains to a root nobody trusts.
// Everything binds 127.0.0.1 and stops when the object goes.

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "platform/Settings.h"

namespace velmora_test {

class SignInStandIn {
 public:
  // Scripts and records are written into folder (made when missing).
  explicit SignInStandIn(const std::string& folder);
  ~SignInStandIn();
  SignInStandIn(const SignInStandIn&) = delete;
  SignInStandIn& operator=(const SignInStandIn&) = delete;

  // The intercept recorder, then the https stand-in; false with a message when either fails.
  bool Start(std::string* error);
  // The https instance outside caFile, serving the same routes.
  bool StartUntrusted(std::string* error);
  void Stop();

  // "scheme://host:port" of each server. The provider pages are served by the stand-in under
  // another host name ("localhost"), so they are another origin.
  const std::string& interceptOrigin() const { return interceptOrigin_; }
  const std::string& origin() const { return origin_; }
  const std::string& providerOrigin() const { return providerOrigin_; }
  const std::string& untrustedOrigin() const { return untrustedOrigin_; }

  // origin() + path, e.g. Url("/signin/script/code").
  std::string Url(const std::string& path) const { return origin_ + path; }
  std::string UntrustedUrl(const std::string& path) const { return untrustedOrigin_ + path; }
  // The address on the intercept origin a page leads to: "token", "code", "error", "type3",
  // "delegation_start", "delegation_end", "delegation_error", "favicon", "planted". Empty for
  // an unknown name.
  std::string Outcome(const std::string& name) const;
  const std::map<std::string, std::string>& outcomes() const { return outcomes_; }

  // The test root's certificate (the caFile setting).
  static std::string CaFile();
  // caFile, loopback http and "signinIntercept" set for this stand-in.
  void Apply(platform::Settings& settings) const;

  // Routes (a JSON array in the form of tools/services/Script.h) answered by the trusted https
  // instance before its own; false with a message when they were not taken.
  bool AddRoutes(const Json::Value& routes, std::string* error) const;

  // What each server received so far, one record a request (see tools/services/Recorder.h).
  std::vector<Json::Value> InterceptRequests() const;
  std::vector<Json::Value> Requests() const;

  // The token the token routes answer with, and the one the sign-in pages deliver.
  static constexpr const char* kCodeToken = "stand-in-code-token";
  static constexpr const char* kDeviceToken = "stand-in-device-token";
  static constexpr const char* kCode = "stand-in-auth-code";

 private:
  bool StartHttps(ServiceProcess& server, const std::string& name, const std::string& identity,
                  std::string* origin, std::string* error);

  std::string folder_;
  ServiceProcess intercept_;
  ServiceProcess standIn_;
  ServiceProcess untrusted_;
  std::string interceptOrigin_;
  std::string origin_;
  std::string providerOrigin_;
  std::string untrustedOrigin_;
  std::map<std::string, std::string> outcomes_;
};

// A test suite's stand-in in a folder of its own, serving over trusted and untrusted https;
// the test fails when either does not start.
void StartSuiteStandIn(const std::string& name, TempDir*& folder, SignInStandIn*& standIn);
void StopSuiteStandIn(TempDir*& folder, SignInStandIn*& standIn);

}  // namespace velmora_test
