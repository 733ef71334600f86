#pragma once

#include <string>

namespace velmora_test {

// The temporary folder that stands for "/" of the macOS layout in this test binary. Holds
// Users/<console user> (owned by that user) and var/root.
const std::string& TempRoot();

// The console user the tests run against ("velmora-user"), or empty when the account is missing.
const std::string& ConsoleUserName();

// Asks for a /tmp of the binary's own, for tests that write the fixed names the product reads
// there: use VELMORA_TEST_PRIVATE_TMP() once in such a test file.
bool RequestPrivateTmp();

}  // namespace velmora_test

#define VELMORA_TEST_PRIVATE_TMP() \
  [[maybe_unused]] static const bool velmora_private_tmp_ = velmora_test::RequestPrivateTmp()
