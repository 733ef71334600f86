#include "ControllerState.h"

namespace zorvo {
namespace tolvcontroller {

// Constant-initialised: usable from any thread before main and after it.
std::atomic<uint32_t> runState{kNotConstructed};
std::mutex controllerMutex;
std::mutex deadlineMutex;

}  // namespace tolvcontroller
}  // namespace zorvo
