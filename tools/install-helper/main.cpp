// The Install Helper stand-in: the elevation manager the installer starts as root and greets over
// a channel it owns.
//
//   "Zorvo Installer" [--settings-fd <n> | --settings <file>] --pipename=<GUID>/<GUID>
//
// It joins the channel, sends SYNC, checks the installer's AUTH (tokens of this or the previous
// UTC minute, a live process of root or of the channel's owner), answers AUTH_RESP and, on REINIT,
// moves to the named channel and greets again. It ends when it has no channel: the peer went
// away, a join timed out, or nothing came for the idle time.
//
// Beside the executable:
//   install-helper.control  optional JSON, read at start, used only when owned by root or by the
//                           executable's owner and writable by nobody else:
//                           {"misbehaviour": "noSync" | "lowercaseSync" | "noSignStatus" |
//                            "eStatusFalse" | "eStatusCapitalFalse" | "exitBeforeSync" |
//                            "ignoreReinit", "joinTimeoutMs": n, "idleTimeoutMs": n}
//   install-helper.jsonl    one JSON line per step (joined, sync, auth, reinit, exit).
// Exit status: 0 the channel ended; 2 bad usage; 3 a join failed; 4 an AUTH was refused.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CBPacket.h"
#include "CommBridge.h"
#include "CryptUtils.h"
#include "XMLParser.h"
#include "platform/JsonText.h"
#include "platform/Settings.h"
#include "platform/JsonReader.h"

namespace {

// Send puts this id on every outgoing packet. ServeChannel doesn't compare incoming ids with it;
// the only id it tests for is CB_PktID_Error.
constexpr int32_t kPacketType = 10;
constexpr size_t kMaxControlBytes = 64 * 1024;

// These defaults hold when no control file counts: ten minutes to join, one hour idle. An empty
// misbehaviour equals none of the names ServeChannel compares with, so the helper then behaves
// normally.
struct Control {
  std::string misbehaviour;
  int joinTimeoutMs = 600000;
  int idleTimeoutMs = 3600000;
};

// Asks the kernel for the executable's path instead of relying on argv[0], which the caller
// chooses. readlink adds no terminating zero, so the string is built from the returned count.
// Empty when the link can't be read.
std::string SelfPath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// "/opt/a/tool" gives "/opt/a". A path without a slash comes back whole, since substr takes npos
// as "to the end".
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Owns the descriptor of the step log. A failed open leaves fd_ negative and turns Add into a
// no-op, so a missing log never changes how the helper talks to its peer.
class Record {
 public:
  // O_APPEND keeps the lines of earlier runs and puts each write at the current end. O_NOFOLLOW
  // makes the open fail if the log's name is a symbolic link.
  explicit Record(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) {}
  ~Record() {
    if (fd_ >= 0) close(fd_);
  }
  void Add(const Json::Value& entry) {
    if (fd_ < 0) return;
    const std::string line = platform::CompactJson(entry) + "\n";
    const ssize_t written = write(fd_, line.data(), line.size());
    (void)written;
  }
  // The value is stored as a JSON string, so "sent" is the text "true", while the auth entry built
  // in ServeChannel holds a real boolean.
  void Event(const char* event, const char* key = nullptr, const std::string& value = "") {
    Json::Value entry;
    entry["event"] = event;
    if (key != nullptr) entry[key] = value;
    Add(entry);
  }

 private:
  int fd_;
};

// Accepts exactly 36 characters: hex groups of 8, 4, 4, 4 and 12 with dashes between, in either
// case and without braces.
bool IsGuid(const std::string& text) {
  static const size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    // The bounds test must come first: it guards the read, and at++ then steps over the dash to
    // the next group.
    if (g > 0 && (at >= text.size() || text[at++] != '-')) return false;
    for (size_t i = 0; i < kGroups[g]; ++i, ++at)
      if (at >= text.size() || !isxdigit(static_cast<unsigned char>(text[at]))) return false;
  }
  // Refuses anything left over after the last group.
  return at == text.size();
}

// Splits at the first slash. A second slash would fall into the right half and fail IsGuid, so an
// accepted name has no further path parts; CheckPid relies on this when it builds a folder path
// from the left half.
bool IsChannelName(const std::string& name) {
  const size_t slash = name.find('/');
  return slash != std::string::npos && IsGuid(name.substr(0, slash)) &&
         IsGuid(name.substr(slash + 1));
}

// The control file counts only when nobody but root or the executable's owner could have put it
// there.
Control ReadControl(const std::string& path, uid_t executableOwner) {
  Control control;
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO, which the S_ISREG
  // test then rejects.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return control;
  struct stat info;
  std::string text;
  // The checks use the open descriptor, not the path, so the file examined is the file read. 022
  // covers the write bits of group and others: mode 0644 leaves 0 and passes, 0664 leaves 020 and
  // is ignored.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 022) == 0 &&
      (info.st_uid == 0 || info.st_uid == executableOwner) &&
      static_cast<size_t>(info.st_size) <= kMaxControlBytes) {
    char buffer[4096];
    ssize_t n;
    // The size is tested again here because the file may grow after fstat. The text can pass the
    // limit by one buffer at most.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxControlBytes)
      text.append(buffer, static_cast<size_t>(n));
  } else {
    std::fprintf(stderr, "install helper: control file ignored\n");
  }
  close(fd);
  if (text.empty()) return control;
  Json::Value root;
  try {
    if (!platform::ParseJsonObject(text, &root)) return control;
    // A member that is missing or of another type keeps its default; isInt also turns down numbers
    // that don't fit an int.
    if (root["misbehaviour"].isString()) control.misbehaviour = root["misbehaviour"].asString();
    if (root["joinTimeoutMs"].isInt()) control.joinTimeoutMs = root["joinTimeoutMs"].asInt();
    if (root["idleTimeoutMs"].isInt()) control.idleTimeoutMs = root["idleTimeoutMs"].asInt();
  } catch (const std::exception&) {
    // Returns fresh defaults, so values taken before the exception aren't kept.
    return Control();
  }
  return control;
}

// Gives lower-case hex, high half of each byte first: 0x3a becomes "3a". CheckAuth compares
// case-sensitively, so the peer must send lower case too.
std::string DigestHex(const EVP_MD* type, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, type, nullptr) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Seconds are left out, so every moment within one UTC minute gives the same text. CheckAuth needs
// this to rebuild what the peer hashed.
std::string TimeText(time_t when) {
  struct tm utc;
  char buffer[32];
  if (gmtime_r(&when, &utc) == nullptr || strftime(buffer, sizeof buffer, "%d%m%Y:%H:%M", &utc) == 0)
    return std::string();
  return buffer;
}

// Children appear in the order given: {"msgId", "SYNC"} gives <msg><msgId>SYNC</msgId></msg>.
// Nothing is escaped, so pass only texts without markup characters; the present callers use fixed
// words.
std::string Message(const std::vector<std::pair<std::string, std::string>>& children) {
  std::string xml = "<msg>";
  for (const auto& child : children)
    xml += "<" + child.first + ">" + child.second + "</" + child.first + ">";
  return xml + "</msg>";
}

bool Send(quenta::CommBridge& bridge, const std::string& xml) {
  quenta::CBPacket packet;
  packet.packetId = kPacketType;
  packet.data = xml;
  return bridge.writePacket(packet) == 0;
}

// A live process of root or of the channel folder's owner.
bool CheckPid(const std::string& text, const std::string& channel, std::string* reason) {
  // Digits only, nine at most, so the text can be added to "/proc/" without leading anywhere else.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    *reason = "pid is not a number";
    return false;
  }
  const std::string proc = "/proc/" + text;
  struct stat process, folder;
  if (stat(proc.c_str(), &process) != 0) {
    *reason = "pid is not running";
    return false;
  }
  FILE* file = std::fopen((proc + "/stat").c_str(), "r");
  std::string stat;
  if (file != nullptr) {
    char buffer[512];
    const size_t n = std::fread(buffer, 1, sizeof buffer, file);
    stat.assign(buffer, n);
    std::fclose(file);
  }
  // The state letter follows the command name, which stands in parentheses and may contain some
  // itself, hence the search for the last one. In "42 (a) b) S 1" it is two places after that. Z
  // marks a process that has ended but still has its /proc entry. An unreadable file leaves the
  // text empty and is refused here as well.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z') {
    *reason = "pid is not running";
    return false;
  }
  const std::string folderPath = "/tmp/" + channel.substr(0, channel.find('/'));
  // lstat looks at the entry itself, so a symbolic link would count with its own owner, not its
  // target's.
  if (lstat(folderPath.c_str(), &folder) != 0) {
    *reason = "channel folder is gone";
    return false;
  }
  if (process.st_uid != 0 && process.st_uid != folder.st_uid) {
    *reason = "pid belongs to another user";
    return false;
  }
  return true;
}

bool CheckAuth(XMLParser& parser, const std::string& channel, std::string* reason) {
  std::string token, token2, pid;
  parser.stringValueForXQuery("/msg/token", token);
  parser.stringValueForXQuery("/msg/token2", token2);
  parser.stringValueForXQuery("/msg/pid", pid);
  // These words come from the settings, so main has to load them before any channel is served.
  const std::vector<std::string>& words = platform::GetSettings().installHelperTokenWords;
  if (words.size() != 2) {
    *reason = "no token words";
    return false;
  }
  const time_t now = time(nullptr);
  bool matched = false;
  // Trying the minute before covers a token made just ahead of a minute change: made at 10:59:58
  // and checked at 11:00:01, it fails for 11:00 and matches for 10:59.
  for (const time_t minute : {now, now - 60}) {
    const std::string input = words[0] + TimeText(minute) + words[1];
    // Both digests must match for the same minute.
    if (token == DigestHex(EVP_md5(), input) && token2 == DigestHex(EVP_sha256(), input))
      matched = true;
  }
  if (!matched) {
    *reason = "tokens do not match";
    return false;
  }
  return CheckPid(pid, channel, reason);
}

// One channel: greet, answer AUTH, wait for REINIT. Returns the exit status, or -1 with the next
// channel's name in next.
int ServeChannel(const std::string& name, const Control& control, Record& record,
                 std::string* next) {
  quenta::CommBridge bridge;
  const int32_t joined = bridge.initCommBridge(3, name, true, static_cast<uint32_t>(control.joinTimeoutMs),
                                               nullptr, nullptr);
  if (joined != 0) {
    record.Event("exit", "reason", "join failed: " + std::to_string(joined));
    return 3;
  }
  record.Event("joined", "name", name);
  // Shared ending for a joined channel: close, record the reason, pass the status on. An accepted
  // REINIT doesn't use it, because the process goes on.
  auto finish = [&](int status, const std::string& reason) {
    bridge.closeBridge();
    record.Event("exit", "reason", reason);
    return status;
  };
  if (control.misbehaviour == "exitBeforeSync") return finish(0, "told to exit before SYNC");
  if (control.misbehaviour != "noSync") {
    const bool sent =
        Send(bridge, Message({{"msgId", control.misbehaviour == "lowercaseSync" ? "sync" : "SYNC"}}));
    record.Event("sync", "sent", sent ? "true" : "false");
  }

  bool authenticated = false;
  // The steady clock keeps changes of the system time from shortening or stretching the idle wait.
  auto idleEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(control.idleTimeoutMs);
  while (true) {
    quenta::CBPacket packet;
    const int32_t result = bridge.readPacket(packet);
    // A result of 1 is handled as "nothing yet". The idle limit is tested only here, and the short
    // sleep keeps the polling from using a whole core.
    if (result == 1) {
      if (std::chrono::steady_clock::now() > idleEnd) return finish(0, "idle");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (result < 0 || packet.packetId == quenta::CB_PktID_Error)
      return finish(0, "channel closed");
    // Done before parsing, so even a message that is then skipped counts as activity.
    idleEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(control.idleTimeoutMs);
    XMLParser parser;
    std::string id;
    if (!parser.initWithXMLString(packet.data) || !parser.stringValueForXQuery("/msg/msgId", id))
      continue;
    if (id == "AUTH") {
      std::string reason;
      const bool passed = CheckAuth(parser, name, &reason);
      Json::Value entry;
      entry["event"] = "auth";
      entry["result"] = passed;
      entry["reason"] = reason;
      record.Add(entry);
      if (!passed) return finish(4, "AUTH refused");
      std::string signerChain;
      // The outcome is only reported to the peer as signStatus; "false" doesn't stop the helper.
      const bool genuine = CryptUtils::HasTrustedPublisherSignature(SelfPath(), signerChain);
      std::string elevated = geteuid() == 0 ? "true" : "false";
      // Changes only the reported text, not the rights the process runs with.
      if (control.misbehaviour == "eStatusFalse") elevated = "false";
      if (control.misbehaviour == "eStatusCapitalFalse") elevated = "False";
      std::vector<std::pair<std::string, std::string>> reply = {{"msgId", "AUTH_RESP"},
                                                                {"eStatus", elevated}};
      if (control.misbehaviour != "noSignStatus")
        reply.emplace_back("signStatus", genuine ? "true" : "false");
      Send(bridge, Message(reply));
      // Local to this call, so after a REINIT the peer must pass AUTH again on the new channel.
      authenticated = true;
    } else if (id == "REINIT") {
      std::string target;
      parser.stringValueForXQuery("/msg/pipeName", target);
      Json::Value entry;
      entry["event"] = "reinit";
      entry["name"] = target;
      // Only the partner that proved itself may hand this helper on, and only to a private
      // channel.
      const char* refusal = !authenticated              ? "not authenticated"
                            : !IsChannelName(target)     ? "bad name"
                            : control.misbehaviour == "ignoreReinit" ? "ignored"
                                                                     : nullptr;
      entry["accepted"] = refusal == nullptr;
      if (refusal != nullptr) entry["reason"] = refusal;
      record.Add(entry);
      // A refused REINIT leaves the channel open and the loop goes on reading.
      if (refusal != nullptr) continue;
      *next = target;
      bridge.closeBridge();
      return -1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  if (!platform::LoadToolSettingsArguments(&args, &error)) {
    std::fprintf(stderr, "install helper: %s\n", error.c_str());
    return 2;
  }
  const std::string prefix = "--pipename=";
  // Exactly one argument may be left once the settings options have been dealt with, and its name
  // is checked before anything is joined or logged.
  if (args.size() != 1 || args[0].compare(0, prefix.size(), prefix) != 0 ||
      !IsChannelName(args[0].substr(prefix.size()))) {
    std::fprintf(stderr, "usage: %s --pipename=<GUID>/<GUID>\n", argv[0]);
    return 2;
  }
  const std::string self = SelfPath();
  const std::string folder = FolderOf(self);
  struct stat executable;
  // If the executable can't be examined, the owner falls back to 0 and only a control file owned
  // by root counts.
  const uid_t owner = stat(self.c_str(), &executable) == 0 ? executable.st_uid : 0;
  const Control control = ReadControl(folder + "/install-helper.control", owner);
  Record record(folder + "/install-helper.jsonl");

  std::string name = args[0].substr(prefix.size());
  while (true) {
    std::string next;
    const int status = ServeChannel(name, control, record, &next);
    // Statuses from 0 up end the process; -1 means next holds a checked name to serve with a new
    // bridge and the same record.
    if (status >= 0) return status;
    name = next;
  }
}
