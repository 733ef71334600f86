#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ZipCentralDirectory.h"
#include "ZipFdSource.h"
#include "platform/UniqueFd.h"

namespace quenta {
class Logger;
}

namespace dle {

class ZipInflater;

// Filled before each call of the progress callback. kind: 1 an entry starts, 2 bytes written,
// 3 an entry is finished (also a folder entry's start and each created link).
struct UnzipProgress {
  int32_t kind = 0;
  uint64_t bytes = 0;  // kind 2: output bytes just written or decoded
  void* context = nullptr;
  const char* entryName = nullptr;   // valid during the call only
  const char* outputPath = nullptr;  // valid during the call only
  bool isFolder = false;
};

// At an entry's start 1 aborts it, 2 skips it; while writing any result but 0 aborts; while
// making links 1 stops.
typedef int32_t (*UnzipProgressCallback)(UnzipProgress* progress);

// The current entry as the central directory describes it.
struct UnzipFileInfo {
  std::string name;  // "\\" replaced by "/"
  std::string comment;
  uint64_t versionMadeBy = 0, versionNeeded = 0, flags = 0, compressionMethod = 0, dosDate = 0;
  uint64_t crc = 0, compressedSize = 0, uncompressedSize = 0, internalAttributes = 0;
  uint64_t unixMode = 0;
  uint64_t localHeaderOffset = 0;
  bool isFolder = false;
};

// Unpacks a ZIP archive into a folder. The whole central directory is read and checked before
// anything is written; names and link texts from the archive never lead outside the destination;
// files are written under a temporary name beside their target and renamed over it; modes lose
// set-id, sticky and others-write bits; links and folder modes come after every entry.
class UnzipHandler {
 public:
  explicit UnzipHandler(const char* archivePath = nullptr);
  virtual ~UnzipHandler();
  UnzipHandler(const UnzipHandler&) = delete;
  UnzipHandler& operator=(const UnzipHandler&) = delete;

  bool open(const char* archivePath);
  // For an archive still arriving: only the end records and the central directory are read.
  bool openPartial(const char* archivePath);
  bool close();

  void setCallback(UnzipProgressCallback callback, void* context);
  void setPassword(const char* password) { password_ = password; }
  void setLogger(quenta::Logger* logger) { logger_ = logger; }
  // 0: entries as stored or deflated; 1: each entry holds an LZMA2 stream.
  void setEntryMode(int32_t mode) { entryMode_ = mode; }
  int32_t entryMode() const { return entryMode_; }

  bool extractArchive(const char* archivePath, const char* destination, bool flatten,
                      int64_t modeOverride);
  bool extractAll(const char* destination, bool flatten, int64_t modeOverride);
  bool extractCurrentFile(const char* destination, bool flatten, int64_t modeOverride,
                          bool useCentralBuffer);

  bool goToFirstFileWithExtension(const std::string& extension);
  bool goToNextFileWithExtension(const std::string& extension);
  bool getCurrentFileInfo(UnzipFileInfo& info);
  bool getFilePos(uint64_t& directoryPosition, uint64_t& entryNumber);
  bool goToFilePos(uint64_t directoryPosition, uint64_t entryNumber);
  uint64_t getCentralDirectoryOffset() const;

  // Makes the links met so far (no callbacks); the records stay. False when one failed.
  bool createDeferredSymlinks();
  // Sets the modes of the folder entries met so far (the records stay).
  bool applyDeferredFolderModes();

  bool createDirectory(const std::string& path);
  // mode & 0775 on the open item (never through a link); 0 gives 0644 or 0755 by type.
  bool setPermissions(const std::string& path, uint64_t mode);

  // Every name of the open archive against the others (duplicates, names below links); false,
  // with an ERROR line, when one is refused.
  bool checkNames(bool flatten);

  const std::string& basePath() const { return basePath_; }
  const ZipCentralDirectory& directory() const { return directory_; }

 private:
  // From the current entry on, the first whose name ends in ".<extension>" (any case).
  bool findExtensionFromCurrent(const std::string& extension);
  bool goToNextFile();
  struct DeferredLink {
    std::string text;
    std::string entryName;
    std::string relative;
    std::string destination;
    uint64_t mode = 0;
  };
  struct DeferredFolder {
    std::string relative;
    std::string destination;
    uint64_t mode = 0;
  };

  bool openArchive(const char* archivePath, bool localHeaders);
  bool currentIndex(size_t& index);
  // The entry's record with the place of its data: the directory's own when it checked every local
  // record on opening, else scratch, checked now (an archive still arriving); null when damaged.
  const ZipEntryRecord* locatedRecord(const ZipEntryRecord& listed, ZipEntryRecord& scratch) const;
  // located: a record locatedRecord gave.
  bool readLinkText(const ZipEntryRecord& located, std::string& text);
  bool extractEntry(size_t index, const std::string& destination, bool flatten,
                    int64_t modeOverride, bool useCentralBuffer, bool checkedLinkText);
  // Writes the current entry's content to fd; written gets the output byte count.
  bool writeContent(const ZipEntryRecord& entry, int fd, const std::string& target,
                    bool useCentralBuffer, uint64_t& written, bool& opened);
  bool extractAppleDouble(const ZipEntryRecord& entry, const std::string& destination,
                          const std::string& relative, bool useCentralBuffer);
  // The destination, made when missing, and the folder of the last entry, kept open.
  int rootFolder(const std::string& destination);
  // key: destination + '\0' + relative.
  int folderFor(int root, const std::string& destination, const std::string& relative,
                const std::string& key, int& error);
  // Removes what an interrupted run left in the folder: ".<leaf>.XXXXXX" temporaries of leaves
  // the archive puts there, regular files of ours with mode 0600. Once per folder and run.
  void sweepFolder(int folder, const std::string& destination, const std::string& relative,
                   bool flatten);
  // The folder relative under root, made when missing; the folders this call makes are new to the
  // run and never swept.
  int makeFolderChain(int root, const std::string& destination, const std::string& relative,
                      int& error);
  bool makeLink(const std::string& target, const DeferredLink& link);
  int32_t notify(int32_t kind, uint64_t bytes, const std::string& name, const std::string& path,
                 bool folder);
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  int fd_ = -1;
  std::unique_ptr<ZipFdSource> source_;
  ZipCentralDirectory directory_;
  size_t current_ = 0;  // the entry the navigation stands on
  std::vector<std::string> linkTexts_;  // by entry index, read by extractAll's first pass
  UnzipProgressCallback callback_;
  void* context_ = nullptr;
  std::string basePath_;
  const char* password_ = nullptr;
  std::vector<char> centralBuffer_;
  std::unique_ptr<ZipInflater> inflater_;  // one for every deflated entry of the run
  quenta::Logger* logger_ = nullptr;
  int32_t entryMode_ = 0;
  std::map<std::string, DeferredLink> deferredLinks_;
  std::map<std::string, DeferredFolder> deferredFolders_;
  std::string cachedRootPath_;
  platform::UniqueFd cachedRoot_;
  std::string cachedFolderKey_;
  platform::UniqueFd cachedFolder_;
  std::set<std::string> sweptFolders_;
  // The archive's leaves (as far as a temporary's name keeps them) by folder, for the sweep.
  std::map<std::string, std::set<std::string>> leavesByFolder_;
  bool leavesKnown_ = false;
};

// Creates the folder that holds path (for a path ending in "/", the folder itself).
bool CreateFilePath(const std::string& path);

}  // namespace dle
