#include "NativeLibrary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "LogCallback.h"
#include "TestRoot.h"

namespace {

struct LogLine {
  uint64_t level;
  std::string module;
  std::string tag;
  std::string text;
};

std::mutex g_linesLock;
std::vector<LogLine> g_lines;

int64_t CaptureLog(uint64_t level, const char* module, const char* tag, const char* /*text1*/,
                   const char* /*text2*/, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
int64_t CaptureLog(uint64_t level, const char* module, const char* tag, const char* /*text1*/,
                   const char* /*text2*/, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(g_linesLock);
  g_lines.push_back({level, module != nullptr ? module : "", tag != nullptr ? tag : "", buffer});
  return 0;
}

typedef int (*AddFunction)(int, int);

class NativeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_linesLock);
      g_lines.clear();
    }
    quenta::SetModuleLogCallback(CaptureLog, nullptr);
  }
  void TearDown() override { quenta::SetModuleLogCallback(nullptr, nullptr); }

  static std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> guard(g_linesLock);
    return g_lines;
  }

  // A second copy of the fixture library, under another path.
  static std::string CopyOfFixture() {
    const std::string path =
        velmora_test::TempRoot() + "/fixture-copy-" + std::to_string(getpid()) + ".so";
    std::ifstream in(NATIVE_LIBRARY_FIXTURE_PATH, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return path;
  }
};

TEST_F(NativeLibraryTest, MissingLibraryLogsOneWarningNamingThePath) {
  const std::string missing = velmora_test::TempRoot() + "/no-such-library.so";
  quenta::NativeLibrary library;
  EXPECT_FALSE(library.Load(missing));
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(nullptr, library.GetSymbol("velmora_fixture_add"));
  EXPECT_FALSE(library.Unload());
  const std::vector<LogLine> lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(40u, lines[0].level);
  EXPECT_EQ("QuentaUtils", lines[0].module);
  EXPECT_EQ("NativeLibrary", lines[0].tag);
  EXPECT_EQ(0u, lines[0].text.find("Unable to load library at path: " + missing + ". Error: "))
      << lines[0].text;
}

TEST_F(NativeLibraryTest, LoadsAndFindsSymbols) {
  quenta::NativeLibrary library;
  ASSERT_TRUE(library.Load(NATIVE_LIBRARY_FIXTURE_PATH));
  EXPECT_TRUE(library.IsLoaded());
  auto add = reinterpret_cast<AddFunction>(library.GetSymbol("velmora_fixture_add"));
  ASSERT_NE(nullptr, add);
  EXPECT_EQ(5, add(2, 3));
  EXPECT_EQ(nullptr, library.GetSymbol("velmora_fixture_missing"));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(NativeLibraryTest, SecondLoadNeedsTheSamePath) {
  const std::string copy = CopyOfFixture();
  quenta::NativeLibrary library;
  ASSERT_TRUE(library.Load(NATIVE_LIBRARY_FIXTURE_PATH));
  EXPECT_TRUE(library.Load(NATIVE_LIBRARY_FIXTURE_PATH));
  EXPECT_TRUE(Lines().empty());
  EXPECT_FALSE(library.Load(copy));
  EXPECT_TRUE(library.IsLoaded());
  ASSERT_EQ(1u, Lines().size());
  EXPECT_EQ(40u, Lines()[0].level);
  EXPECT_NE(std::string::npos, Lines()[0].text.find(copy));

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
  EXPECT_EQ(1u, Lines().size());
}

}  // namespace
