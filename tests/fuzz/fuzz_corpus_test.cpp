// Every committed corpus file through its fuzz target, and the seeds named "valid-*" accepted by
// the reader they feed, so the corpus keeps reaching past the first checks as the formats move.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AppleDoubleFile.h"
#include "FuzzInputFile.h"
#include "ManifestParser.h"
#include "ValidatorFactory.h"
#include "ZAMDFileManager.h"
#include "ZipCentralDirectory.h"
#include "ZipMemorySource.h"
#include "analytics/ContentServiceRequests.h"
#include "signin/identity/KAVIXConnector.h"

// The fuzz targets share the entry name LLVMFuzzerTestOneInput, so linking several into one test
// needs a distinct symbol for each: fuzz_resume_file is called as fuzz_resume_file_one_input.
#define VELMORA_FUZZ_ENTRY(name) extern "C" int name##_one_input(const uint8_t* data, size_t size);
VELMORA_FUZZ_ENTRY(fuzz_resume_file)
VELMORA_FUZZ_ENTRY(fuzz_validation_xml)
VELMORA_FUZZ_ENTRY(fuzz_manifest_xml)
VELMORA_FUZZ_ENTRY(fuzz_zip_directory)
VELMORA_FUZZ_ENTRY(fuzz_appledouble)
VELMORA_FUZZ_ENTRY(fuzz_page_message)
VELMORA_FUZZ_ENTRY(fuzz_content_answer)
VELMORA_FUZZ_ENTRY(fuzz_identity_answer)

namespace {

using velmora_fuzz::FuzzInputFile;

// Skips names starting with a dot and sorts the rest, since readdir promises no order. A missing
// folder gives an empty list, which the test's file count then turns into a failure.
std::vector<std::string> CorpusFiles(const std::string& target) {
  std::vector<std::string> files;
  const std::string folder = std::string(FUZZ_CORPUS_DIR) + "/" + target;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') files.push_back(folder + "/" + entry->d_name);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The && chain fixes the order: the bytes must be in the shared file before open() takes its path.
// Counter starts at 0 and must end above it, so a valid seed needs at least one header and a
// nonzero counter in segment 0.
bool ResumeFileAccepted(const std::string& bytes) {
  dle::ZAMDFileManager file;
  std::map<std::string, std::string> headers;
  uint64_t counter = 0;
  return FuzzInputFile::Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
         file.open(FuzzInputFile::path()) && file.isValidMetaFile() && file.readHeaders(headers) &&
         !headers.empty() && file.readSegmentCounter(0, counter) && counter > 0;
}

// Only whether a validator comes back matters; the unique_ptr deletes it before the function
// returns.
bool ValidationAccepted(const std::string& bytes) {
  dle::ValidatorFactory factory;
  return FuzzInputFile::Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
         std::unique_ptr<dle::ValidatorBase>(factory.createFromPath(FuzzInputFile::path())) !=
             nullptr;
}

bool ManifestAccepted(const std::string& bytes) {
  pdm::ManifestInfo info;
  std::string error;
  return pdm::ParseManifest(bytes, "https://files.example.test/pkgs/p1", true, false, "", info,
                            error);
}

bool ZipAccepted(const std::string& bytes) {
  dle::ZipCentralDirectory directory;
  return directory.read(dle::ZipMemorySource(bytes.data(), bytes.size())) &&
         !directory.entries().empty();
}

// Reads through the shared descriptor instead of the path, and a file that parses but carries no
// attributes does not count as accepted.
bool AppleDoubleAccepted(const std::string& bytes) {
  dle::AppleDoubleFile file;
  std::string why;
  return FuzzInputFile::Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
         file.read(FuzzInputFile::fd(), why) && !file.attributes().empty();
}

bool PageMessageAccepted(const std::string& bytes) {
  Json::Value message;
  return content::ParsePageMessage(bytes, &message) && !content::MemberText(message, "type").empty();
}

// The returned payload is dropped; the parsed flag alone decides.
bool ContentAnswerAccepted(const std::string& bytes) {
  bool parsed = false;
  content::ResponsePayload(bytes, &parsed);
  return parsed;
}

// Checks the token grant reader only, though the fuzz target feeds the same bytes to three more. A
// valid seed therefore has to be a token answer: result 0 and a nonempty access token.
bool IdentityAnswerAccepted(const std::string& bytes) {
  const auto connector = zorvo::tolv::internal::KAVIXConnector::Create(nullptr);
  zorvo::tolv::internal::KavixAccessTokenResponse response;
  return connector->ParseKAVIXFetchAccessTokenResponse(bytes, response) == 0 &&
         !response.accessToken.empty();
}

// The name is both the corpus subfolder and the label in failure traces, so it must match the
// folder exactly.
struct Target {
  const char* name;
  int (*oneInput)(const uint8_t*, size_t);
  bool (*accepted)(const std::string&);
};

// A new target needs an entry declaration above, an acceptance check, a row here and a corpus
// folder that meets the minimums at the end of the test.
const Target kTargets[] = {
    {"fuzz_resume_file", fuzz_resume_file_one_input, ResumeFileAccepted},
    {"fuzz_validation_xml", fuzz_validation_xml_one_input, ValidationAccepted},
    {"fuzz_manifest_xml", fuzz_manifest_xml_one_input, ManifestAccepted},
    {"fuzz_zip_directory", fuzz_zip_directory_one_input, ZipAccepted},
    {"fuzz_appledouble", fuzz_appledouble_one_input, AppleDoubleAccepted},
    {"fuzz_page_message", fuzz_page_message_one_input, PageMessageAccepted},
    {"fuzz_content_answer", fuzz_content_answer_one_input, ContentAnswerAccepted},
    {"fuzz_identity_answer", fuzz_identity_answer_one_input, IdentityAnswerAccepted},
};

// Runs each file through its fuzz entry first, then asks the acceptance check about the valid
// seeds. Both steps are needed: fuzz_appledouble, for one, returns 0 even when its reader refuses
// the input, so the return value alone would not reveal a seed that has gone stale.
TEST(FuzzCorpusTest, EveryInputRunsAndValidSeedsAreAccepted) {
  for (const Target& target : kTargets) {
    SCOPED_TRACE(target.name);
    const std::vector<std::string> files = CorpusFiles(target.name);
    size_t valid = 0;
    for (const std::string& path : files) {
      SCOPED_TRACE(path);
      const std::string bytes = ReadAll(path);
      EXPECT_EQ(0, target.oneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      // The slash ties the match to the start of a name: "valid-a" counts, "invalid-a" does not.
      if (path.find("/valid-") != std::string::npos) {
        ++valid;
        EXPECT_TRUE(target.accepted(bytes));
      }
    }
    // These minimums keep a missing or emptied folder from passing with nothing run; three files
    // without a valid seed still fail on the second.
    EXPECT_GE(files.size(), 3u);
    EXPECT_GE(valid, 1u);
  }
}

}  // namespace
