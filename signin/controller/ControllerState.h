#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zorvo {
namespace tolvcontroller {

// The controller's run state, one for the process (every controller shares it).
enum RunState : uint32_t {
  kNotConstructed = 0,
  kConstructed = 1,
  kWorkflowsInitialised = 2,
  kShuttingDown = 3,
};

// Written with sequentially consistent stores only; loops and notifications stop once they
// read kShuttingDown.
extern std::atomic<uint32_t> runState;

// Serialises request registration, start-up, continuations, forced refreshes and the run-state
// change of the destructor. Never held while waiting for a request's run.
extern std::mutex controllerMutex;

// Guards the auth-check deadline and trigger; taken before controllerMutex when both are held.
extern std::mutex deadlineMutex;

}  // namespace tolvcontroller
}  // namespace zorvo
