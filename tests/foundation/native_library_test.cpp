/*
 * Loads a fixture shared library, looks symbols up in it and unloads it, checking both the
 * returned values and the lines that reach the log. Each test owns one library object and reads
 * the shared log capture, so a line count covers all that the test has logged up to that point.
 * Where a second path is needed, a copy of the fixture library provides it.
 */
#include "NativeLibrary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestHelpers.h"

namespace {

using velmora_test::LogLine;

typedef int (*AddFunction)(int, int);

class NativeLibraryTest : public ::testing::Test {
 protected:
  // A second copy of the fixture library, under another path.
  static std::string CopyOfFixture() {
    // The process id keeps test processes running side by side from overwriting each other's copy.
    // Calls within one process share a single path, so the caller unlinks it when done.
    const std::string path =
        velmora_test::TempRoot() + "/fixture-copy-" + std::to_string(getpid()) + ".so";
    velmora_test::CopyFile(NATIVE_LIBRARY_FIXTURE_PATH, path, 0644);
    return path;
  }

  velmora_test::LogCapture log_;
};

TEST_F(NativeLibraryTest, MissingLibraryLogsOneWarningNamingThePath) {
  const std::string missing = velmora_test::TempRoot() + "/no-such-library.so";
  quenta::NativeLibrary library;
  EXPECT_FALSE(library.Load(missing));
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(nullptr, library.GetSymbol("velmora_fixture_add"));
  EXPECT_FALSE(library.Unload());
  // The failed Load must account for the only line: GetSymbol and Unload on an empty object stay
  // silent.
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(40u, lines[0].level);
  EXPECT_EQ("QuentaUtils", lines[0].module);
  EXPECT_EQ("NativeLibrary", lines[0].tag);
  EXPECT_EQ(0u, lines[0].message.find("Unable to load library at path: " + missing + ". Error: "))
      << lines[0].message;
}

TEST_F(NativeLibraryTest, LoadsAndFindsSymbols) {
  quenta::NativeLibrary library;
  ASSERT_TRUE(library.Load(NATIVE_LIBRARY_FIXTURE_PATH));
  EXPECT_TRUE(library.IsLoaded());
  auto add = reinterpret_cast<AddFunction>(library.GetSymbol("velmora_fixture_add"));
  ASSERT_NE(nullptr, add);
  EXPECT_EQ(5, add(2, 3));
  EXPECT_EQ(nullptr, library.GetSymbol("velmora_fixture_missing"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(NativeLibraryTest, SecondLoadNeedsTheSamePath) {
  const std::string copy = CopyOfFixture();
  quenta::NativeLibrary library;
  ASSERT_TRUE(library.Load(NATIVE_LIBRARY_FIXTURE_PATH));
  EXPECT_TRUE(library.Load(NATIVE_LIBRARY_FIXTURE_PATH));
  EXPECT_TRUE(log_.lines().empty());
  // A refused load keeps the first library in place and logs the refused path.
  EXPECT_FALSE(library.Load(copy));
  EXPECT_TRUE(library.IsLoaded());
  ASSERT_EQ(1u, log_.lines().size());
  EXPECT_EQ(40u, log_.lines()[0].level);
  EXPECT_NE(std::string::npos, log_.lines()[0].message.find(copy));

  // Unload makes the object reusable: the path refused above now loads.
  EXPECT_TRUE(library.Unload());
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(nullptr, library.GetSymbol("velmora_fixture_add"));
  EXPECT_FALSE(library.Unload());
  ASSERT_TRUE(library.Load(copy));
  auto add = reinterpret_cast<AddFunction>(library.GetSymbol("velmora_fixture_add"));
  ASSERT_NE(nullptr, add);
  EXPECT_EQ(-1, add(2, -3));
  unlink(copy.c_str());
}

TEST_F(NativeLibraryTest, EmptyPathLoadsNothing) {
  quenta::NativeLibrary library;
  EXPECT_FALSE(library.Load(""));
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(1u, log_.lines().size());
}

}  // namespace
