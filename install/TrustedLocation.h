#pragma once

#include <string>

// Where the suite's own programs may be started or loaded from by this process. A program that
// root runs (or that runs inside the installer) must lie where only root can change it: the file
// and every folder up to "/" owned by root and not writable by group or others (a root-owned
// sticky folder such as /tmp passes), and its signature must verify as the maker's. A download
// folder or any other user-writable place does not count.
class TrustedLocation {
 public:
  // True when the path passes. Otherwise false with a reason ("missing", "not a regular file",
  // "<folder> is writable by others", "not signed by the publisher", …).
  static bool Check(const std::string& path, std::string* reason);

  // Check, logging a WARN line with the tag when an existing file fails:
  // "<what> at '<path>' is not trusted: <reason>". A missing file is not logged (callers report
  // that their own way). True when the path passes.
  static bool CheckAndLog(const std::string& path, const char* what, const char* logTag);

  // The ownership part alone (no signature): the file and its folders as above.
  static bool IsRootOnlyWritable(const std::string& path, std::string* reason);

  // For a program root runs from where others may write (a user's copy of the bundle): the file
  // and its signature ("<path>.p7s"), regular files opened without following a link, copied into
  // a new folder only this process's user can reach (0700 in the temporary folder) and checked
  // there as the publisher's, so the bytes that run are the bytes checked. The copy's path, or
  // empty with the reason. RemoveCopy takes the copy and its folder away.
  static std::string CopyVerified(const std::string& path, std::string* reason);
  static void RemoveCopy(const std::string& copy);
};
