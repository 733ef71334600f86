#pragma once

#include <string>

namespace velmora_test {

// The temporary folder that stands for "/" of the macOS layout in this test binary. Holds
// Users/<console user> (owned by that user) and var/root.
const std::string& TempRoot();

// The console user the tests run against ("velmora-user"), or empty when the account is missing.
const std::string& ConsoleUserName();

}  // namespace velmora_test
