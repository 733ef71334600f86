/*
 * Runs the sign-in library's path, file, preference, listing and string helpers on real files and
 * literal texts. Most tests are tables: each row holds an input with its expected result, and one
 * loop runs them with the label or input as the failure text. Output strings often start with a
 * marker such as "old" or "kept:", which shows whether a call replaces, extends or leaves what it
 * was given. Tests in fixed places, the console user's Preferences and /tmp, unlink their path
 * before and after use; the others work in a TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include "platform/StdRegex.h"
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "signin/base/OSUtils.h"

namespace {

using namespace zorvo::tolv::internal;
using velmora_test::TempDir;

// The extension is what follows the last dot of the whole text, not of the last component, so
// "/a/folder.d/file" gives "d/file". A trailing dot counts as found with an empty extension; with
// no dot the output keeps "old".
TEST(SignInFilesTest, GetExtension) {
  struct Case {
    const char* path;
    bool found;
    const char* extension;
  };
  const Case cases[] = {
      {"archive.tar.gz", true, "gz"},
      {"name.", true, ""},
      {"plain", false, "old"},
      {"", false, "old"},
      {"/a/folder.d/file", true, "d/file"},
  };
  for (const Case& c : cases) {
    std::string extension = "old";
    EXPECT_EQ(OSUtils::GetExtension(c.path, extension), c.found) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
  }
}

TEST(SignInFilesTest, PathTexts) {
  struct Case {
    const char* label;
    std::function<bool(std::string&)> change;
    const char* path;
    const char* expected;
  };
  // Joining leaves exactly one slash whether the folder ends with one, as "/a/" does, or the added
  // part starts with one, as "/b" does. The parent of "/a" is "/", not an empty text, and only the
  // last extension is dropped or replaced.
  const std::vector<Case> cases = {
      {"join", [](std::string& p) { return OSUtils::AppendPathComponent(p, "b"); }, "/a/", "/a/b"},
      {"join root", [](std::string& p) { return OSUtils::AppendPathComponent(p, "/b"); }, "/",
       "/b"},
      {"parent", OSUtils::RemoveLastPathComponent, "/a/b/", "/a"},
      {"parent of top", OSUtils::RemoveLastPathComponent, "/a", "/"},
      {"add ext", [](std::string& p) { return OSUtils::AppendExtension(p, "log"); }, "/a/f",
       "/a/f.log"},
      {"drop ext", OSUtils::RemoveExtension, "/a.d/f.tar.gz", "/a.d/f.tar"},
      {"replace ext", [](std::string& p) { return OSUtils::ReplaceExtension(p, "txt"); },
       "/a/f.log", "/a/f.txt"},
      {"file name", [](std::string& p) { std::string n; OSUtils::GetFileName(p, n); p = n;
                                         // The loop expects true from each row, so this one
                                         // returns it itself and checks only the name. The
                                         // trailing slash of "/a/b/" is ignored, giving "b".
                                         return true; }, "/a/b/", "b"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_TRUE(c.change(path)) << c.label;
    EXPECT_EQ(path, c.expected) << c.label;
  }
  // Unlike GetExtension, RemoveExtension looks at the last component only: the dot in "a.d" does
  // not count, and the text stays as it was.
  std::string noDot = "/a.d/file";
  EXPECT_FALSE(OSUtils::RemoveExtension(noDot));
  EXPECT_EQ(noDot, "/a.d/file");
  EXPECT_TRUE(OSUtils::IsBareFileName("file.txt"));
  EXPECT_FALSE(OSUtils::IsBareFileName("/a/file.txt"));
}

TEST(SignInFilesTest, ReadWriteAndCopy) {
  TempDir dir("signin-files");
  const std::string exact(4096, 'e');
  const std::string path = dir.path() + "/exact";
  ASSERT_TRUE(OSUtils::WriteFile(path, exact));
  // ReadFile appends: the 5 bytes already in the text stay in front of the 4096 read.
  std::string text = "kept:";
  EXPECT_TRUE(OSUtils::ReadFile(path, text));
  EXPECT_EQ(text, "kept:" + exact);
  int64_t size = 0;
  EXPECT_TRUE(OSUtils::GetFileSize(path, size));
  EXPECT_EQ(size, 4096);

  // Neither writer makes a missing parent folder. They differ in form: WriteStringToFile takes the
  // content first and reports failure as 1, not false.
  EXPECT_FALSE(OSUtils::WriteFile(dir.path() + "/missing/file", "x"));
  EXPECT_EQ(WriteStringToFile("x", dir.path() + "/missing/file"), 1);
  const std::string destination = dir.path() + "/destination";
  // The source has to be opened before the destination is truncated, or a failed copy would
  // destroy the old content.
  ASSERT_TRUE(OSUtils::WriteFile(destination, "untouched"));
  EXPECT_FALSE(OSUtils::CopyFile(dir.path() + "/no-source", destination));
  EXPECT_EQ(velmora_test::ReadFile(destination), "untouched");
  EXPECT_TRUE(OSUtils::CopyFile(path, destination));
  EXPECT_EQ(velmora_test::ReadFile(destination), exact);
}

// The library reads and writes files in the console user's folders, possibly as root: a link is
// not followed, a FIFO is refused without blocking and a read is bounded.
TEST(SignInFilesTest, OnlyRegularFilesAreReadOrWritten) {
  TempDir dir("signin-files-planted");
  const std::string rootOnly = dir.path() + "/root-only";
  ASSERT_TRUE(velmora_test::WriteFile(rootOnly, "secret", 0600));
  // The target is a regular file that this process made and can read, so a failed read can only
  // come from the link.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(rootOnly.c_str(), link.c_str()), 0);
  // The limit is inclusive: 1,048,576 bytes are read whole, while one byte more fails with an
  // empty text instead of a shortened one.
  const std::string bound = dir.path() + "/bound";
  ASSERT_TRUE(velmora_test::WriteFile(bound, std::string(1024 * 1024, 'b')));
  const std::string oversize = dir.path() + "/oversize";
  ASSERT_TRUE(velmora_test::WriteFile(oversize, std::string(1024 * 1024 + 1, 'o')));
  struct Case {
    const char* label;
    std::string path;
    bool result;
    size_t size;
  };
  const Case cases[] = {
      {"link to a root-only file", link, false, 0},
      {"file of the largest size", bound, true, 1024 * 1024},
      {"file past the largest size", oversize, false, 0},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(OSUtils::ReadFile(c.path, text), c.result) << c.label;
    EXPECT_EQ(text.size(), c.size) << c.label;
  }
  EXPECT_FALSE(OSUtils::CopyFile(link, dir.path() + "/copy"));
  // A refused source must not leave an empty destination behind.
  EXPECT_FALSE(velmora_test::Exists(dir.path() + "/copy"));

  const std::string fifo = dir.path() + "/fifo";
  const std::vector<std::pair<const char*, std::function<bool()>>> fifoCases = {
      {"read", [&] { std::string text; return OSUtils::ReadFile(fifo, text); }},
      {"write", [&] { return OSUtils::WriteFile(fifo, "text"); }},
      {"copy from", [&] { return OSUtils::CopyFile(fifo, dir.path() + "/from-fifo"); }},
  };
  for (const auto& c : fifoCases) {
    // Starts as true so that a false can only have come from the call itself.
    bool result = true;
    EXPECT_TRUE(velmora_test::ReturnsWithoutBlockingOnFifo(fifo, [&] { result = c.second(); }))
        << c.first;
    EXPECT_FALSE(result) << c.first;
    unlink(fifo.c_str());
  }
}

// The sign-in preference in the console user's Preferences is read only from a regular file.
TEST(SignInFilesTest, PreferenceComesOnlyFromTheUsersRegularFile) {
  std::string home;
  ASSERT_TRUE(OSUtils::GetConsoleUserHomeFolder(home));
  const std::string preferences = home + "/Library/Preferences";
  velmora_test::MakeFolders(preferences);
  const std::string path = preferences + "/com.zorvo.TOLVPrefs.json";
  TempDir outside("signin-prefs-outside");
  const std::string rootOnly = outside.path() + "/prefs.json";
  ASSERT_TRUE(velmora_test::WriteFile(rootOnly, R"({"SyncAuth": true})", 0600));

  unlink(path.c_str());
  ASSERT_TRUE(velmora_test::WriteFile(path, R"({"SyncAuth": true})"));
  bool flag = false;
  EXPECT_EQ(OSUtils::ReadPreferenceBool(flag), 0);
  EXPECT_TRUE(flag);

  // The link leads to the same JSON that was just accepted as a regular file, so only the kind of
  // file differs. The flag is set to true first to show that a failed read resets it to false.
  unlink(path.c_str());
  ASSERT_EQ(symlink(rootOnly.c_str(), path.c_str()), 0);
  flag = true;
  EXPECT_EQ(OSUtils::ReadPreferenceBool(flag), 1);
  EXPECT_FALSE(flag);

  // Starts at the success value, so the 1 below must come from the call.
  int status = 0;
  EXPECT_TRUE(velmora_test::ReturnsWithoutBlockingOnFifo(
      path, [&] { status = OSUtils::ReadPreferenceBool(flag); }));
  EXPECT_EQ(status, 1);
  unlink(path.c_str());
}

TEST(SignInFilesTest, ListFiles) {
  TempDir dir("signin-list");
  TempDir empty("signin-list-empty");
  for (const char* name : {"a.log", "b.log", "a.txt", ".hidden.log", "A.LOG"})
    velmora_test::WriteFile(dir.path() + "/" + name, "");
  struct Case {
    const char* label;
    std::string folder;
    std::vector<std::string> patterns;
    bool result;
    std::vector<std::string> names;
  };
  // Patterns are matched one after another and a file matching two is listed twice: "*.log" gives
  // three names and "a*" gives two, with a.log in both. A star also matches a leading dot, and
  // case counts, so A.LOG is not listed. An empty folder fails like a missing one, but an empty
  // pattern list succeeds.
  const std::vector<Case> cases = {
      {"two patterns", dir.path(), {"*.log", "a*"}, true,
       {".hidden.log", "a.log", "a.log", "a.txt", "b.log"}},
      {"one character", dir.path(), {"?.txt"}, true, {"a.txt"}},
      {"no patterns", dir.path(), {}, true, {}},
      {"empty folder", empty.path(), {"*"}, false, {}},
      {"missing folder", dir.path() + "/none", {"*"}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    EXPECT_EQ(OSUtils::ListFiles(c.folder, c.patterns, paths), c.result) << c.label;
    std::vector<std::string> expected;
    for (const std::string& name : c.names) expected.push_back(c.folder + "/" + name);
    // Only the result is sorted, so the names in each row must already be in byte order, with
    // ".hidden.log" before "a.log".
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, expected) << c.label;
  }
}

TEST(SignInFilesTest, ReadTmpFileTrustsOnlyPrivateFiles) {
  auto intruder = velmora_test::TestUser("velmora-intruder");
  if (!intruder) GTEST_SKIP() << "needs root and the test accounts";
  // The process id keeps runs side by side from sharing a file in /tmp.
  const std::string name = "velmora-signin-" + std::to_string(getpid());
  const std::string path = "/tmp/" + name;
  struct Case {
    const char* label;
    std::function<void()> setup;
    bool result;
    const char* text;
  };
  // Only the first line is returned, without its newline. An empty file succeeds with an empty
  // text, while a refused or missing file leaves "old" in place.
  const std::vector<Case> cases = {
      {"lines", [&] { velmora_test::WriteFile(path, "stage\nsecond\n", 0644); }, true, "stage"},
      {"empty", [&] { velmora_test::WriteFile(path, "", 0644); }, true, ""},
      {"missing", [] {}, false, "old"},
      {"group-writable", [&] { velmora_test::WriteFile(path, "x\n", 0664); }, false, "old"},
      {"first line past 64 KiB",
       [&] { velmora_test::WriteFile(path, std::string(64 * 1024 + 1, 'x') + "\n", 0644); },
       false, "old"},
      {"another user's",
       [&] {
         // Content and mode match a file that would be accepted; only the owner differs.
         velmora_test::WriteFile(path, "x\n", 0644);
         chown(path.c_str(), intruder->uid, intruder->gid);
       },
       false, "old"},
      {"link", [&] {
         velmora_test::WriteFile(path + "-target", "x\n", 0644);
         symlink((path + "-target").c_str(), path.c_str());
       }, false, "old"},
  };
  for (const Case& c : cases) {
    // Each row needs a free path, since a link or another user's file left by the row before would
    // change what its setup makes.
    unlink(path.c_str());
    unlink((path + "-target").c_str());
    c.setup();
    std::string text = "old";
    EXPECT_EQ(OSUtils::ReadTmpFile(name, text), c.result) << c.label;
    EXPECT_EQ(text, c.text) << c.label;
  }
  unlink(path.c_str());
  unlink((path + "-target").c_str());
  std::string text;
  // The name must not climb out of /tmp, even to a file that exists and is readable.
  EXPECT_FALSE(OSUtils::ReadTmpFile("../etc/passwd", text));
}

TEST(SignInStringsTest, QueryStrings) {
  struct Case {
    const char* label;
    KeyValuePairs pairs;
    std::string before;
    std::string after;
  };
  // Pairs are appended to the text, with "&" in front only when something is already there. A
  // space becomes "+", other reserved bytes become lowercase hex such as %2f, and an empty value
  // keeps its "=".
  const std::vector<Case> cases = {
      {"escaped", {{"a b", "x&y"}}, "", "a+b=x%26y"},
      {"appended", {{"k", "v"}, {"e", ""}}, "q=1", "q=1&k=v&e="},
      {"unreserved", {{"-._~", "\xff/"}}, "", "-._~=%ff%2f"},
  };
  for (const Case& c : cases) {
    std::string text = c.before;
    EXPECT_TRUE(BuildQueryString(&c.pairs, text)) << c.label;
    EXPECT_EQ(text, c.after) << c.label;
  }
  std::string text;
  EXPECT_FALSE(BuildQueryString(nullptr, text));
}

TEST(SignInStringsTest, KeyValueStrings) {
  struct Case {
    const char* text;
    KeyValuePairs pairs;
  };
  // A piece counts only with exactly one "=" and a value: "b", "c=2=3" and "e=" are dropped
  // without failing the call. An empty key is kept. Values are not unescaped, so this does not
  // reverse BuildQueryString.
  const std::vector<Case> cases = {
      {"a=1&b&c=2=3&d=4&e=", {{"a", "1"}, {"d", "4"}}},
      {"=1", {{"", "1"}}},
      {"", {}},
      {"x=a%26b", {{"x", "a%26b"}}},
  };
  for (const Case& c : cases) {
    KeyValuePairs pairs;
    EXPECT_TRUE(ParseKeyValueString(c.text, &pairs)) << c.text;
    EXPECT_EQ(pairs, c.pairs) << c.text;
  }
  EXPECT_FALSE(ParseKeyValueString("a=1", nullptr));
}

TEST(SignInStringsTest, SplitAndCompare) {
  struct Case {
    const char* text;
    const char* pattern;
    std::vector<std::string> pieces;
  };
  // Empty pieces are kept at the start and in the middle but dropped at the end, so "a&&b&" gives
  // three pieces. An empty text gives none, not one empty piece.
  const std::vector<Case> cases = {
      {"a&&b&", "&", {"a", "", "b"}},
      {"&a", "&", {"", "a"}},
      {"plain", "&", {"plain"}},
      {"", "&", {}},
      {"a1b22c", "[0-9]+", {"a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitByRegex(c.text, c.pattern), c.pieces) << c.text;
  // A pattern that does not compile throws out of the call, so callers with variable patterns must
  // expect it.
  EXPECT_THROW(SplitByRegex("a", "("), std::regex_error);
  EXPECT_TRUE(EqualsIgnoreCase("ABC", "abc"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "abc "));
}

}  // namespace
