#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvo {
namespace tolv {
namespace internal {

// Key-value pairs in insertion order; keys may repeat.
using KeyValuePairs = std::vector<std::pair<std::string, std::string>>;

// The sign-in library's own operating-system layer. Nothing here logs: every failure is the
// boolean or status result, and outputs keep their contents on failure unless said otherwise.
class OSUtils {
 public:
  // --- Path texts ------------------------------------------------------------------------------
  static bool AppendPathComponent(std::string& path, const std::string& component);
  static bool RemoveLastPathComponent(std::string& path);
  static bool AppendExtension(std::string& path, const std::string& extension);
  static bool RemoveExtension(std::string& path);
  static bool ReplaceExtension(std::string& path, const std::string& extension);
  // The text after the last "." of the whole text; false for an empty text or one with no ".".
  static bool GetExtension(const std::string& path, std::string& extension);
  // The last component by the POSIX basename rules; name is cleared first.
  static bool GetFileName(const std::string& path, std::string& name);
  static bool IsBareFileName(const std::string& path);

  // --- Files -----------------------------------------------------------------------------------
  // The library's files live in the console user's folders: inside that user's home these open,
  // create, list and remove as the user (platform::UserFiles), never through a link at the path
  // and never blocking on a FIFO or device.
  // The most a copy of a user's file holds (CopyFile, a log archive): the last bytes of a larger
  // file. It is the largest log the upload takes, so a huge or sparse file of the user's never
  // costs root more disk than that.
  static constexpr uint64_t kMaxCopyBytes = 20000 * 1024;
  // Appends the whole file to text (text is not cleared). Only a regular file of at most 1 MiB.
  static bool ReadFile(const std::string& path, std::string& text);
  static bool WriteFile(const std::string& path, const std::string& text);
  static bool CopyFile(const std::string& source, const std::string& destination);
  static bool RemoveFile(const std::string& path);
  // The first line of "/tmp/<name>". Only a regular file (not a link) owned by root or by this
  // process's user and writable by nobody else is read: anyone can plant files in /tmp.
  static bool ReadTmpFile(const std::string& name, std::string& text);
  // The first line of the machine-wide maker folder's file, under the same owner and mode
  // checks as ReadTmpFile. text is cleared first.
  static bool ReadZorvoAppSupportFile(const std::string& name, std::string& text);
  // The first line (up to the line feed) of a regular file, opened without following a link,
  // owned by root or this process's user and writable by nobody else; false otherwise, and for
  // a first line past 64 KiB.
  static bool ReadFirstLineOfCheckedFile(const std::string& path, std::string& text);
  static bool GetFileSize(const std::string& path, int64_t& size);
  static bool GetFileModificationTime(const std::string& path, int64_t& seconds);
  // Appends folder + "/" + name for every entry matching each pattern in turn (fnmatch).
  static bool ListFiles(const std::string& folder, const std::vector<std::string>& patterns,
                        std::vector<std::string>& paths);
  static bool FileExists(const std::string& path);
  static bool DirectoryExists(const std::string& path);
  static bool IsMissingFile(const std::string& path);
  static bool IsMissingDirectory(const std::string& path);
  // Local time "YYYY-MM-DD HH-MM-SS-mmm".
  static bool TimestampForFileName(std::string& text);

  // --- Folders ---------------------------------------------------------------------------------
  // Creates the folder and its missing parents (0755); an existing folder is success.
  static bool CreateDirectory(const std::string& path);
  // Creates the missing levels of the path with the mode; existing levels are left exactly as
  // they are, and a level that is a symbolic link is refused. Levels made inside the console
  // user's home belong to that user. Status 0 when the path is a folder at the end.
  static int CreateDirectoryTree(const std::string& path, mode_t mode = 0755);

  // The console user's home, found without any change of the process's user ids; the process
  // user's own home when nobody is at the console.
  static bool GetConsoleUserHomeFolder(std::string& path);
  static int ChownToConsoleUser(const std::string& path);
  static int GetUserLogsFolder(std::string& path);
  static int GetLibraryLogFolder(std::string& path);
  static int GetLibraryDataFolder(std::string& path);
  static int GetUserAppSupportFolder(std::string& path);
  // The machine-wide maker folder, with a trailing "/".
  static int GetZorvoAppSupportFolder(std::string& path);
  static int GetTempDirectory(std::string& path);

  // --- Machine facts ---------------------------------------------------------------------------
  static int GetOSName(std::string& name);
  static int GetOSVersion(std::string& version);
  static int GetEmbeddedBrowserVersion(std::string& version);
  static int GetHostName(std::string& name);
  static int IsVdiEnvironment(bool& flag);
  static bool GetEnvironmentVariable(const std::string& name, std::string& value);
  static int GetTimeOfDay(struct timeval& time);
  static int CreateUuidString(std::string& text);
  // The "SyncAuth" flag of the console user's library preferences; false when unset.
  static int ReadPreferenceBool(bool& flag);

  // --- Threads ---------------------------------------------------------------------------------
  // The library's name for the calling thread running the task: the prefix, the task name and
  // the thread's id, or the prefix and the id when the task has none.
  static std::string FullThreadName(const std::string& taskName);
  // Names the calling thread after the task and returns its previous name.
  static std::string SetCurrentThreadName(const std::string& taskName);
  static int SetPthreadName(const std::string& name);

  // --- Processes, encryption, dates ------------------------------------------------------------
  static constexpr int kDefaultProcessTimeoutMs = 30000;
  // The tool status of a run that gave no answer: no number, killed, failed or timed out.
  static constexpr int kNoToolResult = 4;
  // Runs the executable with the arguments as given (never a shell). With waitForResult the
  // output is collected and parsed into toolStatus, value and pairs (pairs may be null); the
  // child is killed once timeoutMs has passed. Without, the child is left running.
  static int CreateNewProcess(const std::string& executable,
                              const std::vector<std::string>& arguments, int& toolStatus,
                              std::string& value, KeyValuePairs* pairs, bool waitForResult,
                              int timeoutMs = kDefaultProcessTimeoutMs);
  // Parses a helper answer (fields separated by "@KeyChainSeparator@"). 0, or 1 when the answer
  // holds a separator and nothing after it.
  static int ParseToolAnswer(const std::string& answer, int& toolStatus, std::string& value,
                             KeyValuePairs* pairs);

  // AES-256-GCM under SHA-256 of the key; output = nonce + ciphertext + tag.
  static int EncryptString(const std::string& input, const std::string& key, std::string& output);
  // 1, with output unchanged, for a wrong key or a changed or cut text.
  static int DecryptString(const std::string& input, const std::string& key, std::string& output);
  // "YYYYMMDDhhmmss..." read as UTC.
  static int ParseKeychainTimestamp(const std::string& text,
                                    std::chrono::system_clock::time_point& time);
};

// Status results of the folder and file helpers that are not members.
int WriteStringToFile(const std::string& text, const std::string& path);
int GetOperatingConfigsFolder(std::string& path);
// Appends the single-sign-on notification file of the console user.
int GetSSOFlagFileCandidates(std::vector<std::string>& paths);
// The helper tool's executable: the `tools` setting "tolvu", else the maker folder's candidates;
// only a trusted file is accepted (see IsTrustedFile). out is cleared on failure.
int GetTolvuHelperPath(std::string& path);
// True when the keychain-route marker is present as a trusted file.
bool GetKeychainRouteConfigPath();
// A regular file (not a link), owned by root or by this process's user and writable by nobody
// else, in folders up to "/" that are owned and writable the same way (root's sticky folders
// pass).
bool IsTrustedFile(const std::string& path);

// Closes the descriptor and sets it to -1; -1 counts as closed. A failed close keeps it.
bool CloseFileDescriptor(int& fd);

// Owns a descriptor and closes it when it goes.
class FileDescriptorHolder {
 public:
  explicit FileDescriptorHolder(int fd = -1) : fd_(fd) {}
  ~FileDescriptorHolder() {
    if (fd_ != -1) CloseFileDescriptor(fd_);
  }
  FileDescriptorHolder(const FileDescriptorHolder&) = delete;
  FileDescriptorHolder& operator=(const FileDescriptorHolder&) = delete;
  int& Get() { return fd_; }

 private:
  int fd_;
};

// --- Strings -------------------------------------------------------------------------------------
bool CopyString(const std::string& source, std::string& target);
bool EqualsIgnoreCase(std::string a, std::string b);
// The texts between matches of the ECMAScript pattern; a final empty piece is dropped. Throws
// std::regex_error for a bad pattern.
std::vector<std::string> SplitByRegex(const std::string& text, const std::string& pattern);
// Appends "key=value" pairs, URL-encoded, joined by "&". False when pairs is null.
bool BuildQueryString(const KeyValuePairs* pairs, std::string& text);
// Splits "a=1&b=2" into pairs; a piece that "=" does not cut into exactly two parts is skipped.
bool ParseKeyValueString(const std::string& text, KeyValuePairs* pairs);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
