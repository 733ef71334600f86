#pragma once

#include <memory>
#include <string>

namespace Json {
class Value;
}

// The configuration the page's messaging client starts with: which application asks, in which
// language and region, with which client id and access token, and against which environment.
// Owned by the application context, which makes it on the first request (after sign-in); it is
// never rebuilt, so the locale, token and environment of that moment stay for the whole run.
//
// It holds the access token: its text goes to the page only, never into a log line.
class MessagingClientConfig {
 public:
  // Reads the context's locale, user profile and environment; the context must exist.
  MessagingClientConfig();
  virtual ~MessagingClientConfig();
  MessagingClientConfig(const MessagingClientConfig&) = delete;
  MessagingClientConfig& operator=(const MessagingClientConfig&) = delete;

  // The object as compact JSON followed by one line feed.
  std::string toJsonString() const;

 private:
  std::unique_ptr<Json::Value> config_;
};
