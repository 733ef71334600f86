// The resume file beside a download, read as the engine reads it when it resumes: the tag, the
// header block naming the download, and one counter per segment.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "FuzzInputFile.h"
#include "ZAMDFileManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!velmora_fuzz::FuzzInputFile::Write(data, size)) return 0;
  dle::ZAMDFileManager resumeFile;
  if (!resumeFile.open(velmora_fuzz::FuzzInputFile::path())) return 0;
  resumeFile.isValidMetaFile();
  std::map<std::string, std::string> headers;
  resumeFile.readHeaders(headers);
  // Every slot the file could hold, one past the end and one far beyond any file.
  const uint64_t slots = size / dle::ZAMDFileManager::kCounterLength + 1;
  uint64_t counter = 0;
  for (uint64_t i = 0; i <= slots && i < 4096; ++i) resumeFile.readSegmentCounter(i, counter);
  resumeFile.readSegmentCounter(UINT64_MAX / dle::ZAMDFileManager::kCounterLength, counter);
  resumeFile.close();
  return 0;
}
