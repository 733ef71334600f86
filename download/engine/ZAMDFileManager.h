#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "DownloadError.h"
#include "EngineFileWriter.h"

namespace dle {

// The resume file (".zamd") beside a download: a tag, one 21-byte counter per segment telling
// how many of its bytes are on disk, and a block of header values naming the download. It holds
// the download's full address, tokens included, so only its owner may read it (0600).
class ZAMDFileManager {
 public:
  static constexpr char kTag[] = "Zorvo_Download_001";
  static constexpr uint64_t kTagLength = 18;
  static constexpr uint64_t kCounterLength = 21;
  static constexpr mode_t kFileMode = 0600;

  ZAMDFileManager() = default;
  ~ZAMDFileManager();
  ZAMDFileManager(const ZAMDFileManager&) = delete;
  ZAMDFileManager& operator=(const ZAMDFileManager&) = delete;

  // Opens an existing resume file of ours (links and other users' files are refused).
  bool open(const std::string& path);
  void close();

  // A new, empty resume file at path (whatever file of ours was there is emptied), open.
  bool create(const std::string& path);

  bool isValidMetaFile();
  bool writeZAMDMetaInfoString();
  bool writeSegmentCounter(uint64_t segmentIndex, uint64_t value);
  bool readSegmentCounter(uint64_t segmentIndex, uint64_t& value);
  // The header block after the slot of segment wholeSegments (the partial last segment's).
  bool writeHeaders(const std::map<std::string, std::string>& headers, uint64_t wholeSegments);
  bool readHeaders(std::map<std::string, std::string>& headers);
  bool deleteMetaFile();
  bool reset();

  DownloadError getLastError() const { return lastError_; }
  const std::string& path() const { return path_; }

  // The items of a header block ("<headers>@START@key{|}value@END@...</headers>").
  static bool parseHeaders(const std::string& text, std::map<std::string, std::string>& headers);
  // The header block of the map; false when a key or value holds a marker of the format.
  static bool buildHeaders(const std::map<std::string, std::string>& headers, std::string& block);
  // The counter slot's text: the value right-aligned in 20 characters and a line feed.
  static std::string formatCounter(uint64_t value);

 private:
  void copyWriterError();

  bool open_ = false;
  EngineFileWriter file_;
  std::string path_;
  DownloadError lastError_;
};

}  // namespace dle
