/*
 * Builds a small bundle on disk, seals it and checks which files the seal lists, then feeds the
 * parser damaged seal texts. The seal maps a path relative to Contents to a size and a SHA-256
 * digest, and its text form holds one line per file: digest, size, path.
 */
#include "platform/BundleSeal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "TestHelpers.h"

namespace {

using velmora_test::MakeFolders;
using velmora_test::WriteFile;

TEST(BundleSealTest, SealsEveryFileUnderContentsButSignaturesAndItsOwnFolder) {
  velmora_test::TempDir work("bundle-seal");
  const std::string contents = work.path() + "/Tool.app/Contents";
  MakeFolders(contents + "/MacOS");
  MakeFolders(contents + "/Resources/page files");
  MakeFolders(contents + "/_CodeSignature");
  ASSERT_TRUE(WriteFile(contents + "/MacOS/Tool", "program", 0755));
  ASSERT_TRUE(WriteFile(contents + "/MacOS/Tool.p7s", "signature"));
  // The space in the folder name matters for the round trip below: in the text form the path
  // follows two space-separated fields, so it must be read to the end of the line.
  ASSERT_TRUE(WriteFile(contents + "/Resources/page files/index.html", ""));
  ASSERT_TRUE(WriteFile(contents + "/_CodeSignature/CodeResources", "old seal"));
  ASSERT_EQ(0, symlink("/etc/passwd", (contents + "/Resources/link").c_str()));

  platform::BundleSeal seal;
  std::string error;
  ASSERT_TRUE(platform::MakeBundleSeal(contents, &seal, &error)) << error;
  // Of the five entries made, the .p7s signature, the old seal in _CodeSignature and the symbolic
  // link must be missing.
  ASSERT_EQ(seal.size(), 2u);
  EXPECT_EQ(seal["MacOS/Tool"].size, 7u);
  EXPECT_EQ(seal["MacOS/Tool"].digest, platform::Sha256Hex("program"));
  EXPECT_EQ(seal["Resources/page files/index.html"].digest,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  platform::BundleSeal read;
  ASSERT_TRUE(platform::ParseBundleSeal(platform::FormatBundleSeal(seal), &read, &error)) << error;
  EXPECT_EQ(platform::FormatBundleSeal(read), platform::FormatBundleSeal(seal));
}

TEST(BundleSealTest, RefusesWhatIsNotASeal) {
  // A valid digest of 64 lower-case hex digits, so that each text below breaks one rule only.
  const std::string digest(64, 'a');
  for (const std::string& text : {
           digest + " 1 a",                       // no line end
           digest + " 1 /etc/passwd\n",           // not a path under Contents
           digest.substr(1) + " 1 a\n",           // short digest
           std::string(64, 'A') + " 1 a\n",       // not lower-case hex
           digest + " x a\n",                     // size not a number
           digest + " 99999999999999999999 a\n",  // size too large
           digest + " 1 \n",                      // no path
           digest + " 1 a\n" + digest + " 2 a\n"  // the same path twice
       }) {
    platform::BundleSeal seal;
    std::string error;
    EXPECT_FALSE(platform::ParseBundleSeal(text, &seal, &error)) << text;
    // Entries read before the bad line may stay in the seal, but then the error text must be set.
    EXPECT_TRUE(seal.empty() || !error.empty());
  }
}

}  // namespace
