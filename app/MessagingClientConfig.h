#pragma once

// The configuration the page's messaging client starts with.
// Owned by the application context; this build holds no behaviour for it yet.
class MessagingClientConfig {
 public:
  MessagingClientConfig() = default;
  virtual ~MessagingClientConfig() = default;
  MessagingClientConfig(const MessagingClientConfig&) = delete;
  MessagingClientConfig& operator=(const MessagingClientConfig&) = delete;
};
