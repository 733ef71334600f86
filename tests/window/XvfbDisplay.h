#pragma once

// An X server of the window tests' own: Xvfb on a free display number (it reports the number
// itself), started once per test process and stopped when the process ends.

#include <string>

namespace velmora_test {

// Starts the server on first use and points DISPLAY at it; false with a reason when it cannot.
bool UseOwnDisplay(std::string* error);

}  // namespace velmora_test
