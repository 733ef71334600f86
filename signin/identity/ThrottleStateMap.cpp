/*
 * Decides whether a request may go out by keeping one counting state per request key in a single
 * process-wide map. The first request of a key creates its state and passes; later ones are judged
 * by that state against the current settings of the kind given. Clearing the map makes the next
 * request of each key a first one again.
 */
#include "signin/identity/ThrottleStateMap.h"

#include <map>
#include <memory>
#include <mutex>

#include "signin/identity/ThrottledRequestState.h"
#include "signin/identity/ThrottlingConfig.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

struct States {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ThrottledRequestState>> byKey;
};

States& TheStates() {
  static States states;
  return states;
}

}  // namespace

bool ThrottleStateMap::IsRequestAllowed(const std::string& key, int kind) {
  States& states = TheStates();
  // Held for the whole decision, so two threads cannot both take the last slot.
  std::lock_guard<std::mutex> lock(states.mutex);
  // operator[] adds a null pointer for an unseen key; the reference lets the code below fill that
  // slot in place.
  std::shared_ptr<ThrottledRequestState>& state = states.byKey[key];
  if (!state) {
    state = std::make_shared<ThrottledRequestState>(key, kind);
    return true;
  }
  return state->ValidateNextRequest(ThrottlingConfig::GetInstance().GetSettings(kind));
}

void ThrottleStateMap::ClearThrottleStates() {
  States& states = TheStates();
  std::lock_guard<std::mutex> lock(states.mutex);
  states.byKey.clear();
}

size_t ThrottleStateMap::Size() {
  States& states = TheStates();
  std::lock_guard<std::mutex> lock(states.mutex);
  return states.byKey.size();
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
