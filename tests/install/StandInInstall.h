#pragma once

// What the tests with the desktop-service and desktop-app stand-ins share: copies of the
// stand-ins in their bundles under the test root, and whether a process they started has ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "TestHelpers.h"
#include "TestPki.h"
#include "TestRoot.h"

namespace standin_test {

inline std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

// ".../ZDS" for ".../ZDS/X.app/Contents/MacOS/X": where a stand-in keeps its records.
inline std::string BundleFolder(const std::string& executable) {
  return Folder(Folder(Folder(Folder(executable))));
}

// Ended: gone, or a zombie of ours that nobody reaped yet.
inline bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string stat = velmora_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A copy of a stand-in in its bundle (signed as the publisher when asked), with platform
// settings beside it that name the test root and the console user.
inline void InstallStandIn(const std::string& built, const std::string& executable, bool sign,
                           const std::string& consoleUser, const std::string& codesignTool) {
  const std::string contents = Folder(Folder(executable));
  velmora_test::MakeFolders(contents + "/MacOS");
  velmora_test::MakeFolders(contents + "/Resources");
  unlink(executable.c_str());  // a copy still running must not block the new one
  unlink((executable + ".p7s").c_str());
  ASSERT_TRUE(velmora_test::CopyFile(built, executable, 0755));
  if (sign) {
    std::string output;
    ASSERT_TRUE(velmora_test::SignWithTool(codesignTool, velmora_test::PublisherPki().Get("publisher"),
                                           executable, &output))
        << output;
  }
  ASSERT_TRUE(velmora_test::WriteFile(contents + "/Resources/platform.json",
                                      "{\"root\": \"" + velmora_test::TempRoot() +
                                          "\", \"consoleUser\": \"" + consoleUser + "\"}"));
}

}  // namespace standin_test
