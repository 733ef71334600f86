/*
 * Turns the program array of a property list into a path and an argument list. The file is opened
 * once, then checked and read through that one descriptor; its text is parsed and the first item
 * is checked on disk. Each stage stops at the first failure and hands a reason back through Fail.
 * The result is assigned only after the last check, so a failed call leaves the caller's object as
 * it was.
 */
#include "platform/LaunchAgent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/PropertyList.h"

namespace platform {

namespace {

constexpr off_t kMaxPlistSize = 1 << 20;

// Returns false so that a caller can record the reason and leave in one statement.
bool Fail(std::string* error, const std::string& reason) {
  if (error != nullptr) *error = reason;
  return false;
}

// The list decides which program runs in the user's session, so it must be one that only
// root (or we) could have written.
bool ReadTrustedFile(const std::string& path, std::string* content, std::string* error) {
  // O_NOFOLLOW refuses a link as the last path component; O_NONBLOCK keeps a FIFO from blocking
  // the open before the type check can reject it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  struct stat info;
  std::string reason;
  // Asked of the descriptor, not the path, so the answers concern the very file that is read even
  // if the path is replaced meanwhile.
  if (fstat(fd, &info) != 0)
    reason = std::string("cannot stat: ") + std::strerror(errno);
  else if (!S_ISREG(info.st_mode))
    reason = "not a regular file";
  else if (info.st_uid != 0 && info.st_uid != geteuid())
    reason = "owned by another user";
  else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    reason = "writable by group or others";
  else if (info.st_size > kMaxPlistSize)
    reason = "too large";
  if (reason.empty()) {
    char buffer[8192];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        reason = std::string("cannot read: ") + std::strerror(errno);
        break;
      }
      if (got == 0) break;
      content->append(buffer, static_cast<size_t>(got));
      // Counted again while reading, since the file can grow after fstat.
      if (content->size() > static_cast<size_t>(kMaxPlistSize)) {
        reason = "too large";
        break;
      }
    }
  }
  close(fd);
  return reason.empty() ? true : Fail(error, path + ": " + reason);
}

}  // namespace

bool ReadLaunchAgent(const std::string& plistPath, LaunchAgentProgram* out, std::string* error) {
  std::string text;
  if (!ReadTrustedFile(plistPath, &text, error)) return false;
  PlistValue root;
  std::string parseError;
  if (!ParsePropertyList(text, &root, &parseError))
    return Fail(error, "not a property list: " + parseError);
  const PlistValue* items = root.IsDict() ? root.Find("ProgramArguments") : nullptr;
  if (items == nullptr || !items->IsArray() || items->array().empty())
    return Fail(error, "no ProgramArguments");
  LaunchAgentProgram program;
  for (const PlistValue& item : items->array())
    if (!item.IsString()) return Fail(error, "ProgramArguments holds a value that is no string");
  program.program = items->array().front().text();
  for (size_t i = 1; i < items->array().size(); ++i)
    program.arguments.push_back(items->array()[i].text());
  const std::string& path = program.program;
  if (path.empty() || path[0] != '/') return Fail(error, "program is not an absolute path");
  struct stat info;
  // stat follows links, so the program itself may be a link to a regular file.
  if (stat(path.c_str(), &info) != 0)
    return Fail(error, "program " + path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Fail(error, "program " + path + " is not a regular file");
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return Fail(error, "program " + path + " is not executable");
  *out = std::move(program);
  return true;
}

}  // namespace platform
