/*
 * Exercises the code signature checks in CryptUtils and the command-line tool that they run. Tests
 * write files or bundles into a temporary folder, sign them with certificates from one shared PKI,
 * then either call CryptUtils or start the tool directly. The settings name the tool, the pinned
 * root and the expected identity, so a test can swap in a script that records its arguments and
 * ends with a chosen status. Mind the return values: GetCANameChain gives false when a signature
 * is accepted and true when it is rejected, while HasTrustedPublisherSignature gives true for
 * accepted.
 */
#include "CryptUtils.h"

// pem.h first: cms.h declares its PEM functions only when pem.h came before it.
#include <openssl/pem.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestHelpers.h"
#include "platform/BundleSeal.h"
#include "TestPki.h"

namespace {

using velmora_test::Exists;
using velmora_test::FolderEntries;
using velmora_test::LogLine;
using velmora_test::ProgramRun;
using velmora_test::ReadFile;
using velmora_test::WriteFile;

// ---- a test PKI, made when the tests run ----

using Kind = velmora_test::TestPki::Kind;
using Identity = velmora_test::TestPki::Identity;

// Built on the first call and kept until the process ends, so all tests share the same keys and
// certificates. Each issuer is added before the certificates it signs.
const velmora_test::TestPki& TestPki() {
  static const velmora_test::TestPki* pki = [] {
    auto* made = new velmora_test::TestPki(velmora_test::TempRoot() + "/codesign-pki");
    made->Add("root", "Velmora Code Root", Kind::Root, "");
    made->Add("ca", "Velmora Code Signing CA", Kind::Intermediate, "root");
    made->Add("full", "Zorvo Systems Incorporated", Kind::CodeSigning, "ca");
    made->Add("short", "Zorvo Systems, Inc.", Kind::CodeSigning, "ca");
    made->Add("evil", "Zorvo Systems Incorporated Evil", Kind::CodeSigning, "ca");
    made->Add("glued", "ZorvoX Systems", Kind::CodeSigning, "ca");
    // Has the same common name as "full" and the same issuer; only the kind differs, so a
    // rejection cannot come from the name.
    made->Add("server", "Zorvo Systems Incorporated", Kind::ServerAuth, "ca");
    made->Add("makerCa", "Zorvo Systems Incorporated", Kind::Intermediate, "root");
    made->Add("other", "Other Vendor Ltd", Kind::CodeSigning, "makerCa");
    made->Add("foreignRoot", "Foreign Root", Kind::Root, "");
    // Repeats the name of "ca" under another root. A chain compared by names alone could not tell
    // the two intermediates apart.
    made->Add("foreignCa", "Velmora Code Signing CA", Kind::Intermediate, "foreignRoot");
    made->Add("foreign", "Zorvo Systems Incorporated", Kind::CodeSigning, "foreignCa");
    return made;
  }();
  return *pki;
}

// ---- running the tool ----

ProgramRun RunTool(const std::vector<std::string>& arguments,
                   const std::string& workingFolder = "") {
  return velmora_test::RunProgram(CODESIGN_TOOL_PATH, arguments, workingFolder);
}

// ASSERT_TRUE needs a void function and returns only from this helper, so after a failed signing
// the calling test goes on, already marked as failed. The signature is written beside the signed
// file as path + ".p7s"; for a bundle it goes beside the executable.
void SignWith(const std::string& identityName, const std::string& path) {
  std::string output;
  ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, TestPki().Get(identityName), path,
                                         &output))
      << output;
}

// Leaf first and root last, joined by "{|}". It fits only leaves issued by "ca", not those under
// "makerCa" or "foreignCa".
std::string ChainOf(const std::string& leafName) {
  return leafName + "{|}Velmora Code Signing CA{|}Velmora Code Root";
}

// ---- fixture ----

class CryptUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPki();
    UseSettings("Zorvo Systems Incorporated", CODESIGN_TOOL_PATH);
  }

  // Sets the pinned certificate back to the test root each time, so a test that clears it must do
  // so after this call. It may be called repeatedly in one test to change the identity or the
  // tool.
  void UseSettings(const std::string& identity, const std::string& tool) {
    settings_.Change([&](platform::Settings& s) {
      s.publisherCertificate = TestPki().Get("root").certPath;
      s.publisherIdentity = identity;
      s.tools["codesign"] = tool;
    });
  }

  // The file starts out unsigned; SignWith adds the signature as a separate file.
  std::string MakeFile(const std::string& name, const std::string& content = "payload bytes\n") {
    const std::string path = work_ + "/" + name;
    WriteFile(path, content, 0755);
    return path;
  }

  // A bundle whose Info.plist names the executable "Engine".
  std::string MakeBundle(const std::string& name) {
    const std::string bundle = work_ + "/" + name;
    velmora_test::MakeFolders(bundle + "/Contents/MacOS");
    // The name in CFBundleExecutable must match the file written below, because the tool finds the
    // code to sign through it.
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "<key>CFBundleExecutable</key><string>Engine</string>\n</dict>\n</plist>\n");
    WriteFile(bundle + "/Contents/MacOS/Engine", "engine machine code\n", 0755);
    return bundle;
  }

  // A stand-in for the tool: records its arguments (one per line, "----" after each run), prints
  // a passing verdict for the path (its last argument) and ends with verifyStatus; the display
  // run prints the authority lines and ends with displayStatus.
  std::string MakeFakeTool(int verifyStatus, const std::string& authorityLines, int displayStatus) {
    const std::string path = work_ + "/fake-codesign";
    // Quoting "$@" keeps an argument with spaces on one line of the record, and ">>" lets the runs
    // of one test add up. The empty loop over the arguments leaves the final one in "last".
    std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" >> '" +
        RecordPath() +
        "'\n"
        "echo ---- >> '" +
        RecordPath() +
        "'\n"
        "for last; do :; done\n"
        "for arg; do\n"
        "  if [ \"$arg\" = -dvv ]; then\n"
        "    echo \"Executable=$last\"\n";
    std::istringstream lines(authorityLines);
    // Each line is placed between single quotes in the script, so the text passed in must not
    // contain one. Double quotes and "{|}" go through unchanged.
    for (std::string line; std::getline(lines, line);) script += "    echo '" + line + "'\n";
    // Leaves from inside the loop as soon as "-dvv" is seen, so the verdict lines below are
    // printed only by runs without that argument.
    script += "    exit " + std::to_string(displayStatus) +
              "\n"
              "  fi\n"
              "done\n"
              "echo \"$last: valid on disk\"\n"
              "echo \"$last: satisfies its Designated Requirement\"\n"
              "echo \"$last: explicit requirement satisfied\"\n"
              "exit " +
              std::to_string(verifyStatus) + "\n";
    WriteFile(path, script, 0755);
    return path;
  }

  // The script creates this file on its first run, so its absence shows that the tool was never
  // started.
  std::string RecordPath() const { return work_ + "/fake-record"; }

  // Splits the record at the "----" lines. Each one opens a new list, so the last list is always
  // an empty leftover and is dropped: "a", "----", "b", "----" gives {a}, {b}, {} and returns the
  // first two. An empty record gives no runs.
  std::vector<std::vector<std::string>> RecordedRuns() const {
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream lines(ReadFile(RecordPath()));
    for (std::string line; std::getline(lines, line);) {
      if (line == "----")
        runs.emplace_back();
      else
        runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
  }

  std::vector<LogLine> FailureLines() const {
    std::vector<LogLine> found;
    for (const auto& line : log_.lines()) {
      // Keeps only the lines reporting a failed verification. Other lines, such as the one for a
      // refused path, are left out, so tests can tell the two kinds of rejection apart. The rfind
      // from position 0 is a test for the beginning of the string.
      if (line.tag == "CryptUtils" && line.level == 50 &&
          line.message.rfind("Certificate validation failed. CodeSign verify output: ", 0) == 0)
        found.push_back(line);
    }
    return found;
  }

  velmora_test::LogCapture log_;
  velmora_test::ScopedSettings settings_;
  velmora_test::TempDir workDir_{"codesign-work"};
  // Members are initialised in the order they are declared, so this has to stay below workDir_,
  // from which it takes the path.
  const std::string work_ = workDir_.path();
};

TEST_F(CryptUtilsTest, ValidSignatureGivesTheChainAndNamesTheMaker) {
  struct Case {
    const char* identity;  // the leaf, and the publisherIdentity setting
    const char* settingIdentity;
  };
  const Case cases[] = {{"full", "Zorvo Systems Incorporated"}, {"short", "Zorvo Systems, Inc."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    UseSettings(c.settingIdentity, CODESIGN_TOOL_PATH);
    const std::string path = MakeFile(std::string("signed-") + c.identity);
    SignWith(c.identity, path);
    // Old text in the output string must not survive: GetCANameChain replaces it, whereas
    // VerifyCodeSignature appends.
    std::string chain = "left over";
    EXPECT_FALSE(CryptUtils::GetCANameChain(path, chain));
    EXPECT_EQ(chain, ChainOf(TestPki().Get(c.identity).commonName));
    EXPECT_TRUE(CryptUtils::IsZorvoPublisher(chain));
    std::string again;
    EXPECT_TRUE(CryptUtils::HasTrustedPublisherSignature(path, again));
    EXPECT_EQ(again, chain);
  }
  // Accepted signatures leave no log lines at all.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CryptUtilsTest, VerifyAppendsToTheChainItIsGiven) {
  const std::string path = MakeFile("appended");
  SignWith("full", path);
  // The earlier text stays in front and the separator is put between it and the first new name.
  std::string chain = "earlier";
  CryptUtils::VerifyCodeSignature(path, chain);
  EXPECT_EQ(chain, "earlier{|}" + ChainOf("Zorvo Systems Incorporated"));
}

TEST_F(CryptUtilsTest, AlteredOrUnsignedFilesAreRejectedAndLogged) {
  const std::string altered = MakeFile("altered");
  SignWith("full", altered);
  // Only the content changes. The signature file stays where it was, so the tool finds a signature
  // that no longer matches the bytes.
  WriteFile(altered, "payload bytes, changed\n", 0755);
  const std::string unsigned_ = MakeFile("unsigned");
  const std::string swapped = MakeFile("swapped", "other bytes\n");
  // That signature was made over the default payload, before the first file was rewritten, so it
  // does not match this file's bytes either.
  WriteFile(swapped + ".p7s", ReadFile(altered + ".p7s"));  // a signature of other bytes

  struct Case {
    std::string path;
    const char* verdict;
  };
  const Case cases[] = {
      {altered, ": invalid signature (code or signature have been modified)"},
      {unsigned_, ": code object is not signed at all"},
      {swapped, ": invalid signature (code or signature have been modified)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The capture lasts for the whole test, so it is emptied for each case; otherwise the count of
    // one below would hold only for the first.
    log_.clear();
    std::string chain = "left over";
    EXPECT_TRUE(CryptUtils::GetCANameChain(c.path, chain));
    EXPECT_TRUE(chain.empty());
    const auto failures = FailureLines();
    ASSERT_EQ(failures.size(), 1u);
    // The verdict lines, each without the path that began it, lower-cased.
    const std::string expected =
        std::string("Certificate validation failed. CodeSign verify output: ") + c.verdict;
    // Compares only the beginning, so any further tool output after the verdict does not matter.
    EXPECT_EQ(failures[0].message.compare(0, expected.size(), expected), 0) << failures[0].message;
  }
}

TEST_F(CryptUtilsTest, SignersOtherThanThePinnedMakerAreRejected) {
  // These files carry intact signatures over their own bytes. What gets them rejected is who
  // signed, not what was signed.
  const char* const signers[] = {
      "foreign",  // the maker's name, under a CA that is not pinned
      "evil",     // the maker's name with more after it
      "glued",    // letters glued to the maker's word
      "other",    // only the intermediate carries the maker's name
      "server",   // the maker's name on a certificate not meant for code
  };
  for (const char* signer : signers) {
    SCOPED_TRACE(signer);
    log_.clear();
    const std::string path = MakeFile(std::string("by-") + signer);
    SignWith(signer, path);
    std::string chain;
    EXPECT_TRUE(CryptUtils::GetCANameChain(path, chain));
    EXPECT_TRUE(chain.empty());
    // Runs the whole check a second time, which is why two failure lines are expected below.
    EXPECT_FALSE(CryptUtils::HasTrustedPublisherSignature(path, chain));
    EXPECT_EQ(FailureLines().size(), 2u);  // one per check
  }
}

// The tool is stricter here than IsZorvoPublisher, which accepts the name with or without the
// comma and the period. A setting that differs by punctuation alone makes the requirement fail.
TEST_F(CryptUtilsTest, IdentityIsComparedWholeNotAsAPart) {
  // The requirement pins the leaf to the setting: "Zorvo Systems Inc" is not "Zorvo Systems, Inc.".
  UseSettings("Zorvo Systems Inc", CODESIGN_TOOL_PATH);
  const std::string path = MakeFile("short-name");
  SignWith("short", path);
  std::string chain;
  EXPECT_TRUE(CryptUtils::GetCANameChain(path, chain));
  ASSERT_EQ(FailureLines().size(), 1u);
  EXPECT_NE(FailureLines()[0].message.find(
                ": test-requirement: code failed to satisfy specified code requirement(s)"),
            std::string::npos);
}

TEST_F(CryptUtilsTest, NothingRunsForMissingOrRelativePaths) {
  // This script would approve whatever path it got, so the rejections below have to come from
  // checks made before the tool is started.
  MakeFakeTool(0, "Authority=Zorvo Systems Incorporated", 0);
  UseSettings("Zorvo Systems Incorporated", work_ + "/fake-codesign");
  std::string chain = "left over";
  EXPECT_TRUE(CryptUtils::GetCANameChain(work_ + "/no-such-file", chain));
  EXPECT_TRUE(chain.empty());
  EXPECT_TRUE(CryptUtils::GetCANameChain("", chain));
  // A missing file and an empty path are rejected without a word in the log.
  EXPECT_TRUE(log_.lines().empty());

  // Paths the verdict lines could not be matched with, or the tool could read as options.
  const std::string withBreak = MakeFile("two\nlines");
  for (const std::string& path : {std::string("."), withBreak}) {
    EXPECT_TRUE(CryptUtils::GetCANameChain(path, chain));
    EXPECT_TRUE(chain.empty());
  }
  EXPECT_FALSE(Exists(RecordPath()));
  // One line for each of the two refused paths; unlike a missing file, these are logged.
  EXPECT_EQ(log_.lines().size(), 2u);
}

TEST_F(CryptUtilsTest, ToolGetsPinnedRequirementAndPathAfterDoubleDash) {
  MakeFakeTool(0, "Authority=Zorvo Systems Incorporated\nAuthority=Fake CA", 0);
  // The quotes in the identity would end the quoted name in the requirement early, so they must
  // arrive with a backslash before each.
  UseSettings("Zorvo \"Quoted\" Systems", work_ + "/fake-codesign");
  const std::string path = MakeFile("checked");
  std::string chain;
  EXPECT_FALSE(CryptUtils::GetCANameChain(path, chain));
  // These names come straight from the script and differ from the identity setting. GetCANameChain
  // leaves matching the identity to the requirement handed to the tool, and does not compare the
  // returned names itself.
  EXPECT_EQ(chain, "Zorvo Systems Incorporated{|}Fake CA");
  const auto runs = RecordedRuns();
  ASSERT_EQ(runs.size(), 2u);
  const std::string root = TestPki().Get("root").certPath;
  // First the installer's own settings, on descriptor 3.
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{
                "--settings-fd", "3", "--anchor", root, "--verbose", "--verify",
                "-R=anchor pinned and leaf = \"Zorvo \\\"Quoted\\\" Systems\"", "--", path}));
  // The second run displays the chain. It gets the same settings descriptor and anchor as the
  // first, but no requirement.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"--settings-fd", "3", "--anchor", root, "-dvv",
                                               "--", path}));
}

// With no pinned certificate set, the tool is told no anchor: it pins the maker's built-in one.
TEST_F(CryptUtilsTest, NoPinnedCertificateSetHandsTheToolNoAnchor) {
  MakeFakeTool(0, "Authority=Zorvo Systems Incorporated", 0);
  UseSettings("Zorvo Systems Incorporated", work_ + "/fake-codesign");
  // Has to follow UseSettings, which would otherwise put the test root back.
  settings_.Change([](platform::Settings& s) { s.publisherCertificate.clear(); });
  const std::string path = MakeFile("checked");
  std::string chain;
  EXPECT_FALSE(CryptUtils::GetCANameChain(path, chain));
  const auto runs = RecordedRuns();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs)
    EXPECT_EQ(0, std::count(run.begin(), run.end(), "--anchor"));
}

TEST_F(CryptUtilsTest, ExitStatusCountsAsMuchAsTheText) {
  struct Case {
    const char* name;
    int verifyStatus;
    const char* authorities;
    int displayStatus;
    // The number of verification failure lines expected for one check. A rejection in the later
    // display step is logged differently and counts as zero.
    size_t failureLines;
  };
  const Case cases[] = {
      // Claims the requirement is satisfied, yet fails.
      {"verify-fails", 1, "Authority=Zorvo Systems Incorporated", 0, 1},
      // Verification passes, but the display fails: its names are not taken.
      {"display-fails", 0, "Authority=Zorvo Systems Incorporated", 1, 0},
      // A name holding the separator would read as two names.
      {"forged-separator", 0, "Authority=Zorvo Systems Incorporated{|}Velmora Code Root", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    UseSettings("Zorvo Systems Incorporated",
                MakeFakeTool(c.verifyStatus, c.authorities, c.displayStatus));
    const std::string path = MakeFile(c.name);
    std::string chain;
    EXPECT_TRUE(CryptUtils::GetCANameChain(path, chain));
    EXPECT_TRUE(chain.empty());
    EXPECT_FALSE(CryptUtils::HasTrustedPublisherSignature(path, chain));
    // Doubled because both calls above run the check. With verify-fails that makes 1 + 1 = 2
    // lines.
    EXPECT_EQ(FailureLines().size(), 2 * c.failureLines);
    // Holds for the zero rows as well: a rejection after a passed verification still leaves some
    // line behind.
    EXPECT_FALSE(log_.lines().empty());
  }
}

TEST_F(CryptUtilsTest, RunCodesignCollectsPrefixedLinesAndReportsTheStatus) {
  // Gives the two kinds of run different statuses, 3 for verification and 0 for display, so a
  // status taken from the wrong run would be seen.
  UseSettings("Zorvo Systems Incorporated",
              MakeFakeTool(3, "Authority=First\nAuthority=\nAuthority=Third", 0));
  std::string out = "start";
  int status = 0;
  EXPECT_TRUE(CryptUtils::RunCodesign({"-dvv", "--", "/x"}, "Authority=", out, &status));
  EXPECT_EQ(status, 0);
  // The separator goes before each new part when the string already holds text. An "Authority="
  // line with nothing after it still counts, giving an empty part between First and Third, while
  // the "Executable=" line lacks the prefix and is dropped.
  EXPECT_EQ(out, "start{|}First{|}{|}Third");

  out.clear();
  // A non-zero exit makes the result false, but the matching lines are still collected for the
  // caller to log.
  EXPECT_FALSE(CryptUtils::RunCodesign({"--verify", "--", "/x"}, "/x: ", out, &status));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out,
            "valid on disk{|}satisfies its Designated Requirement{|}explicit requirement "
            "satisfied");

  // Output that is not UTF-8 counts as none.
  UseSettings("Zorvo Systems Incorporated", MakeFakeTool(0, "Authority=Bad \xff byte", 0));
  out.clear();
  // Still true with status 0: undecodable output empties the result but does not count as a failed
  // run. The caller therefore has to treat an empty list of names as a reason to reject.
  EXPECT_TRUE(CryptUtils::RunCodesign({"-dvv", "--", "/x"}, "Authority=", out, &status));
  EXPECT_EQ(out, "");

  // A missing tool, or a folder in its place, runs nothing.
  for (const std::string& tool : {work_ + "/absent", work_}) {
    UseSettings("Zorvo Systems Incorporated", tool);
    out.clear();
    EXPECT_FALSE(CryptUtils::RunCodesign({"-dvv", "--", "/x"}, "Authority=", out, &status));
    // No process ended, so there is no exit status. The variable still held 0 from the run before,
    // which shows that it is overwritten.
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, "");
  }
}

TEST_F(CryptUtilsTest, MissingToolRejectsAndLogsAnEmptyOutput) {
  UseSettings("Zorvo Systems Incorporated", work_ + "/absent");
  const std::string path = MakeFile("no-tool");
  // Signs with the real tool, whose path does not come from the settings. The file is properly
  // signed, and only the absent verifier can cause the rejection.
  SignWith("full", path);
  std::string chain;
  EXPECT_TRUE(CryptUtils::GetCANameChain(path, chain));
  ASSERT_EQ(FailureLines().size(), 1u);
  EXPECT_EQ(FailureLines()[0].message, "Certificate validation failed. CodeSign verify output: ");
}

TEST_F(CryptUtilsTest, BundleIsSignedOverItsExecutable) {
  const std::string bundle = MakeBundle("Engine.bundle");
  SignWith("full", bundle);
  EXPECT_TRUE(Exists(bundle + "/Contents/MacOS/Engine.p7s"));
  std::string chain;
  EXPECT_FALSE(CryptUtils::GetCANameChain(bundle, chain));
  EXPECT_EQ(chain, ChainOf("Zorvo Systems Incorporated"));
  EXPECT_TRUE(CryptUtils::IsZorvoPublisher(chain));
  // A trailing slash on the bundle path makes no difference to the verdict.
  EXPECT_FALSE(CryptUtils::GetCANameChain(bundle + "/", chain));

  // The executable is what the signature covers.
  WriteFile(bundle + "/Contents/MacOS/Engine", "patched machine code\n", 0755);
  EXPECT_TRUE(CryptUtils::GetCANameChain(bundle, chain));
  // A copy without its signature is unsigned.
  const std::string copy = MakeBundle("Copy.bundle");
  EXPECT_TRUE(CryptUtils::GetCANameChain(copy, chain));
  // One line each for the patched bundle and the copy; the accepted calls before them add none.
  EXPECT_EQ(FailureLines().size(), 2u);
}

// Works on strings alone, so it needs neither the PKI nor the settings of the fixture.
TEST(CryptUtilsNamesTest, IsZorvoPublisherComparesTheSigningNameWhole) {
  struct Case {
    const char* chain;
    bool expected;
  };
  // Only the part before the first "{|}" is judged: a maker's name further along the chain does
  // not help, and an empty first part is refused. Case, commas, periods and extra white space are
  // ignored, but words are matched whole. The maker's name needs a company form such as "Inc." at
  // the end, and nothing may come before or after it.
  const Case cases[] = {
      {"Zorvo Systems Incorporated", true},
      {"Zorvo Systems, Inc.", true},
      {"ZORVO SYSTEMS, INC.", true},
      {"zorvo systems inc", true},
      {"Zorvo, Inc.", true},
      {"  Zorvo   Systems\tIncorporated ", true},
      {"Zorvo Systems Incorporated{|}Velmora Code Signing CA{|}Velmora Code Root", true},
      {"ZorvoX Systems Inc", false},
      {"Zorvo Systemsx Inc", false},
      {"Zorvo Systems Incorporated Evil", false},
      {"Evil Zorvo Systems Inc", false},
      {"Zorvo Systems", false},
      {"Other Vendor Ltd{|}Zorvo Systems Incorporated{|}Velmora Code Root", false},
      {"{|}Zorvo Systems Inc", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CryptUtils::IsZorvoPublisher(c.chain), c.expected) << c.chain;
}

// ---- the tool itself ----

// Signing a bundle seals it: every file under Contents is listed with its digest, and the list
// is signed like any file, so a reader can check each file on the bytes it read.
TEST_F(CryptUtilsTest, SigningABundleSealsEveryFileAndSignsTheSeal) {
  const std::string bundle = MakeBundle("Sealed.bundle");
  velmora_test::MakeFolders(bundle + "/Contents/Resources");
  // Written before signing so that it gets listed. The key in the seal is the path relative to
  // Contents.
  WriteFile(bundle + "/Contents/Resources/config.xml", "<config/>\n");
  SignWith("full", bundle);
  const std::string seal = bundle + "/Contents/_CodeSignature/CodeResources";
  platform::BundleSeal sealed;
  std::string error;
  ASSERT_TRUE(platform::ParseBundleSeal(ReadFile(seal), &sealed, &error)) << error;
  EXPECT_EQ(sealed["Resources/config.xml"].digest, platform::Sha256Hex("<config/>\n"));
  EXPECT_EQ(sealed["MacOS/Engine"].digest, platform::Sha256Hex("engine machine code\n"));
  EXPECT_EQ(sealed.size(), 3u);  // with Info.plist; the signatures vouch for themselves
  std::string chain;
  // The seal is checked like a plain file with its own signature, and the bundle through its
  // executable. Both have to pass, as the executable's signature does not cover the resources.
  EXPECT_TRUE(CryptUtils::HasTrustedPublisherSignature(seal, chain)) << chain;
  EXPECT_TRUE(CryptUtils::HasTrustedPublisherSignature(bundle, chain)) << chain;
}

// Starts the real tool without going through CryptUtils, so exit statuses and output are seen
// exactly as the tool gives them.
class CodesignToolTest : public CryptUtilsTest {
 protected:
  ProgramRun Verify(const std::string& path, const std::string& requirement) {
    // The requirement is joined to "-R=" as a single argument, and "--" keeps a path beginning
    // with a dash from being read as an option.
    return RunTool({"--anchor", TestPki().Get("root").certPath, "--verbose", "--verify", "-R=" + requirement,
                    "--", path});
  }
};

TEST_F(CodesignToolTest, VerdictsAndExitStatuses) {
  const std::string good = MakeFile("good");
  SignWith("full", good);
  const std::string altered = MakeFile("altered");
  SignWith("full", altered);
  // Writes new content but leaves the signature, so this counts as altered and not as unsigned.
  WriteFile(altered, "changed\n");
  const std::string unsigned_ = MakeFile("unsigned");
  const std::string foreign = MakeFile("foreign");
  SignWith("foreign", foreign);
  const std::string digest = TestPki().Sha256("full");
  const std::string ok = good + ": valid on disk\n" + good +
                         ": satisfies its Designated Requirement\n" + good +
                         ": explicit requirement satisfied\n";
  // An intact signature whose leaf does not match: the first two verdict lines are the same as in
  // a full success, and only the last one tells them apart. Reading just the beginning of the
  // output would miss the failure.
  const std::string unmet = good + ": valid on disk\n" + good +
                            ": satisfies its Designated Requirement\n" + good +
                            ": test-requirement: code failed to satisfy specified code "
                            "requirement(s)\n";
  struct Case {
    std::string path;
    std::string requirement;
    int status;
    std::string outputStart;
  };
  // The status separates the outcomes: 0 when everything holds, 1 when the file or its signature
  // is missing or altered, 2 when the requirement cannot be parsed, 3 when the signature is intact
  // but the anchor or requirement is not met. Extra spaces in the leaf name are ignored, yet case
  // counts, and the clauses may come in either order but need "and" between them.
  const Case cases[] = {
      {good, "anchor pinned and leaf = \"Zorvo Systems Incorporated\"", 0, ok},
      {good, "leaf = \"  Zorvo   Systems Incorporated \" and anchor pinned", 0, ok},
      {good, "anchor pinned and leaf sha256 = " + digest, 0, ok},
      {good, "leaf sha256 = " + std::string(64, '0'), 3, unmet},
      {good, "anchor pinned and leaf = \"zorvo systems incorporated\"", 3, unmet},
      {good, "anchor pinned and leaf = \"Zorvo Systems\"", 3, unmet},
      {altered, "anchor pinned", 1,
       altered + ": invalid signature (code or signature have been modified)\n"},
      {unsigned_, "anchor pinned", 1, unsigned_ + ": code object is not signed at all\n"},
      {foreign, "anchor pinned", 3,
       foreign + ": valid on disk\n" + foreign + ": does not satisfy its designated Requirement\n"},
      {work_ + "/missing", "anchor pinned", 1, work_ + "/missing: No such file or directory\n"},
      {good, "anchor trusted", 2, "codesign: invalid requirement"},
      {good, "leaf = \"unterminated", 2, "codesign: invalid requirement"},
      {good, "anchor pinned leaf = \"x\"", 2, "codesign: invalid requirement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.requirement);
    const ProgramRun run = Verify(c.path, c.requirement);
    // Checked apart from the status, which has a meaning only if the process exited by itself.
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status);
    // Only the start is compared, because the requirement errors may go on with details.
    EXPECT_EQ(run.output.compare(0, c.outputStart.size(), c.outputStart), 0) << run.output;
  }
}

TEST_F(CodesignToolTest, DisplayShowsTheVerifiedChainOnly) {
  const std::string bundle = MakeBundle("Shown.bundle");
  SignWith("short", bundle);
  const std::string executable = bundle + "/Contents/MacOS/Engine";
  ProgramRun run = RunTool({"--anchor", TestPki().Get("root").certPath, "-dvv", "--", bundle});
  EXPECT_EQ(run.status, 0);
  // Given the bundle, the tool reports the executable inside it. The identifier is the leaf's
  // common name, and the authorities run from leaf to root.
  EXPECT_EQ(run.output, "Executable=" + executable +
                            "\nIdentifier=Zorvo Systems, Inc.\n"
                            "Authority=Zorvo Systems, Inc.\n"
                            "Authority=Velmora Code Signing CA\n"
                            "Authority=Velmora Code Root\n");

  const std::string foreign = MakeFile("foreign");
  SignWith("foreign", foreign);
  for (const std::string& path : {foreign, MakeFile("plain")}) {
    run = RunTool({"--anchor", TestPki().Get("root").certPath, "-dvv", "--", path});
    // The display run ends with 1 for both files, although verifying the foreign one gives 3.
    // Names from a chain that does not reach the anchor must not be printed, since CryptUtils
    // collects the "Authority=" lines.
    EXPECT_EQ(run.status, 1) << path;
    EXPECT_EQ(run.output.find("Authority="), std::string::npos) << run.output;
  }
}

TEST_F(CodesignToolTest, SigningReplacesTheSignatureAtomically) {
  const std::string path = MakeFile("to-sign");
  SignWith("evil", path);
  SignWith("full", path);  // replaces the earlier signature
  struct stat info;
  ASSERT_EQ(stat((path + ".p7s").c_str(), &info), 0);
  // The mask keeps all permission bits, including set-user-ID and sticky. The signature is 0644
  // even though the signed file is 0755.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // An exact listing, so a temporary file left behind by signing would fail the test.
  EXPECT_EQ(FolderEntries(work_), (std::vector<std::string>{"to-sign", "to-sign.p7s"}));
  // Names the second signer, so it would fail if the first signature were still in place.
  EXPECT_EQ(Verify(path, "leaf = \"Zorvo Systems Incorporated\"").status, 0);

  // A key that does not belong to the certificate signs nothing.
  const ProgramRun run = RunTool({"--sign", TestPki().Get("evil").keyPath, "--cert",
                               TestPki().Get("full").certPath, "--", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(FolderEntries(work_), (std::vector<std::string>{"to-sign", "to-sign.p7s"}));
  // The refused signing must leave the earlier signature usable, not just present.
  EXPECT_EQ(Verify(path, "leaf = \"Zorvo Systems Incorporated\"").status, 0);
}

TEST_F(CodesignToolTest, PemSignaturesAndDashedNamesAndSettingsFile) {
  // A name that would read as an option works after "--".
  const std::string path = MakeFile("-dvv");
  ProgramRun run =
      RunTool({"--sign", TestPki().Get("full").keyPath, "--cert", TestPki().Get("full").certPath,
               "--chain", TestPki().Get("full").chainPath, "--", "-dvv"},
              work_);
  ASSERT_EQ(run.status, 0) << run.output;

  // The same signature in PEM form.
  BIO* in = BIO_new_file((path + ".p7s").c_str(), "rb");
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO_free(in);
  ASSERT_NE(cms, nullptr);
  // Opening for writing empties the file, so the binary signature has to be parsed and its reader
  // closed first.
  BIO* out = BIO_new_file((path + ".p7s").c_str(), "wb");
  PEM_write_bio_CMS(out, cms);
  // Freeing the BIO closes the file and flushes what was written, which must happen before the
  // text is read back below.
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  EXPECT_EQ(ReadFile(path + ".p7s").rfind("-----BEGIN CMS-----", 0), 0u);

  // The pinned certificate from a settings file instead of --anchor.
  const std::string settings = work_ + "/platform.json";
  // The paths are put into the JSON as they are, so they must not contain quotes or backslashes.
  WriteFile(settings, "{\"root\": \"" + velmora_test::TempRoot() +
                          "\", \"publisherCertificate\": \"" + TestPki().Get("root").certPath + "\"}\n");
  run = RunTool({"--settings", settings, "--verbose", "--verify",
                 "-R=anchor pinned and leaf = \"Zorvo Systems Incorporated\"", "--", "-dvv"},
                work_);
  EXPECT_EQ(run.status, 0) << run.output;
  // The verdict begins with the path as it was given, not with a full path. CryptUtils depends on
  // this when it strips the path from each line.
  EXPECT_NE(run.output.find("-dvv: explicit requirement satisfied\n"), std::string::npos);
}

// With neither --anchor nor the setting, the pinned certificate is the maker's built into the
// tool: a certificate beside the settings or in the checked bundle (here the very one the code
// chains to) is never taken as the anchor.
TEST_F(CodesignToolTest, WithNoAnchorNamedTheBuiltInCertificateIsPinned) {
  const std::string path = MakeFile("signed");
  SignWith("full", path);
  const std::string settings = work_ + "/platform.json";
  WriteFile(settings, "{\"root\": \"" + velmora_test::TempRoot() + "\"}\n");
  // Places the matching root right beside the settings file, where a tool that searched for
  // certificates would find it.
  ASSERT_TRUE(velmora_test::CopyFile(TestPki().Get("root").certPath, work_ + "/publisher.pem", 0644));
  for (const std::string operation : {"--verify", "-dvv"}) {
    const ProgramRun run = RunTool({"--settings", settings, operation, "--", path});
    // Both operations print the same verdict, but verification ends with 3 and display with 1.
    EXPECT_EQ(run.status, operation == "--verify" ? 3 : 1) << operation << ": " << run.output;
    EXPECT_NE(run.output.find(path + ": does not satisfy its designated Requirement\n"),
              std::string::npos)
        << operation << ": " << run.output;
    EXPECT_EQ(run.output.find("Authority="), std::string::npos) << run.output;
  }
  // Named, the same certificate verifies it.
  EXPECT_EQ(Verify(path, "anchor pinned").status, 0);
}

TEST_F(CodesignToolTest, SymbolicLinksAreNotFollowed) {
  const std::string path = MakeFile("real");
  SignWith("full", path);
  const std::string link = work_ + "/link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  // Links the signature as well. If links were followed, the pair would be complete and would
  // verify, so the failure can only come from refusing them.
  ASSERT_EQ(symlink((path + ".p7s").c_str(), (link + ".p7s").c_str()), 0);
  const ProgramRun run = Verify(link, "anchor pinned");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output.find("explicit requirement satisfied"), std::string::npos);

  // Nor a signature that is a link.
  const std::string other = MakeFile("other");
  ASSERT_EQ(symlink((path + ".p7s").c_str(), (other + ".p7s").c_str()), 0);
  EXPECT_EQ(Verify(other, "anchor pinned").status, 1);
}

}  // namespace
