#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/UserFiles.h"

// Makes the calling thread create and read files as the console user for the lifetime of the
// object. Only this thread's file-system ids change (other threads keep theirs), and one
// process-wide recursive lock is held for the whole lifetime, so switchers never interleave.
// Created on the stack around one folder query; never copied.
class LoginUserSwitcher {
 public:
  LoginUserSwitcher();
  ~LoginUserSwitcher();

  LoginUserSwitcher(const LoginUserSwitcher&) = delete;
  LoginUserSwitcher& operator=(const LoginUserSwitcher&) = delete;

  // False when the console user exists but this thread could not take its ids: a query made now
  // would run as the wrong user and must fail.
  bool Ok() const { return ok_; }

  // True when this switcher changed the thread's ids (and restores them when it ends).
  bool Switched() const { return switched_; }

 private:
  bool ok_ = true;
  bool switched_ = false;
  // A root thread becomes the user through the platform's one switch, root's groups dropped.
  std::optional<platform::UserFiles> asUser_;
  uid_t previousUid_ = static_cast<uid_t>(-1);
  gid_t previousGid_ = static_cast<gid_t>(-1);
};
