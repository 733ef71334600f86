#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zorvo {
namespace tolvcontroller {

// An event that changed the user's authentication outside the request being served; the
// recurring check acts on it at its deadline.
enum AuthCheckTrigger : int32_t {
  None = -1,
  DeviceTokenInvalidated = 1,
  SSOSignOut = 2,
  SSOSignIn = 3,
};

// The values of the controller's authState.
enum AuthState : uint32_t {
  SignedOut = 1,
  SignInPending = 2,
  SignedIn = 3,
};

// Runs the work on a new detached thread named through the library's thread entry. The work
// holds a liveness token until it ends (see WaitForDetachedWork) and is skipped, with
// whenSkipped run instead, once the controller is shutting down. An exception from the work is
// logged once. The std::system_error of a thread that cannot be made reaches the caller.
void RunDetachedNamedThread(std::function<void()> work, std::string name,
                            std::function<void()> whenSkipped = nullptr);

// Waits at most the bound until no detached work holds a liveness token; false when some still
// does then.
bool WaitForDetachedWork(std::chrono::milliseconds bound);

}  // namespace tolvcontroller
}  // namespace zorvo
