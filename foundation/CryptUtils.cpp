#include "CryptUtils.h"

#include <sys/stat.h>

#include <cctype>

#include "LogCallback.h"
#include "platform/Process.h"
#include "platform/Settings.h"

namespace CryptUtils {

const char kChainSeparator[] = "{|}";
// The one place the maker's names are kept. The second is a prefix of the first; they must equal,
// normalised, the common names of the certificates the maker signs with.
const char kPublisherFullName[] = "zorvo systems incorporated";
const char kPublisherShortName[] = "zorvo systems inc";
const char kPublisherBriefName[] = "zorvo inc";

namespace {

const char kTag[] = "CryptUtils";
const char kDefaultTool[] = "/usr/bin/codesign";

std::string ToolPath() { return platform::ToolPath("codesign", kDefaultTool); }

// "--anchor <certificate>" when the publisherCertificate setting names one; none otherwise: the
// tool then pins the maker's certificate built into it, never a file beside the checked code.
std::vector<std::string> AnchorArguments() {
  const std::string& configured = platform::GetSettings().publisherCertificate;
  if (configured.empty()) return {};
  return {"--anchor", configured};
}

// The requirement every checked file must meet: chained to the pinned certificate and signed
// with the maker's own signing certificate, named exactly.
std::string PinnedRequirement() {
  std::string quoted;
  for (char c : platform::GetSettings().publisherIdentity) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "anchor pinned and leaf = \"" + quoted + "\"";
}

bool IsValidUTF8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    unsigned int code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (extra > text.size() - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    static const unsigned int kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return false;
    i += extra + 1;
  }
  return true;
}

std::string LowerBytes(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool HasLineBreak(const std::string& text) {
  return text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
}

// The tool's output lines that begin with the prefix, without it; see RunCodesign.
bool RunTool(const std::vector<std::string>& arguments, const std::string& prefix,
             std::vector<std::string>* entries, int* exitStatus) {
  if (exitStatus != nullptr) *exitStatus = -1;
  platform::SpawnRequest request;
  request.path = ToolPath();
  struct stat info;
  if (stat(request.path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  request.arguments = arguments;
  request.captureOutput = true;
  request.mergeStderr = true;
  // Nothing of the caller's environment: OpenSSL would read its configuration and modules from it.
  request.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"};
  if (!platform::AddToolSettings(&request)) return false;
  platform::SpawnResult result;
  // Spawn reads the pipe to its end before it waits for the tool.
  const bool ended = platform::Spawn(request, true, &result) && result.exited;
  if (exitStatus != nullptr && ended) *exitStatus = result.exitStatus;
  const std::string text = IsValidUTF8(result.output) ? result.output : std::string();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start >= prefix.size() && text.compare(start, prefix.size(), prefix) == 0)
      entries->push_back(text.substr(start + prefix.size(), end - start - prefix.size()));
    start = end + 1;
  }
  return ended && result.exitStatus == 0;
}

}  // namespace

bool RunCodesign(const std::vector<std::string>& arguments, const std::string& prefix,
                 std::string& out, int* exitStatus) {
  std::vector<std::string> entries;
  const bool succeeded = RunTool(arguments, prefix, &entries, exitStatus);
  for (const auto& entry : entries) {
    if (!out.empty()) out += kChainSeparator;
    out += entry;
  }
  return succeeded;
}

void VerifyCodeSignature(const std::string& path, std::string& chain) {
  struct stat info;
  if (path.empty() || stat(path.c_str(), &info) != 0) return;
  // The path is the prefix of the tool's verdict lines and is passed after "--".
  if (path[0] != '/' || HasLineBreak(path)) {
    quenta::LibLog(nullptr, 50, kTag,
                   "Refusing to check the code signature of %s: not an absolute path on one line",
                   path.c_str());
    return;
  }
  const std::vector<std::string> anchor = AnchorArguments();
  std::string verdict;
  int status = -1;
  std::vector<std::string> verify = anchor;
  verify.insert(verify.end(), {"--verbose", "--verify", "-R=" + PinnedRequirement(), "--", path});
  const bool verified = RunCodesign(verify, path, verdict, &status);
  const std::string lowered = LowerBytes(verdict);
  if (!verified || lowered.find("explicit requirement satisfied") == std::string::npos) {
    quenta::LibLog(nullptr, 50, kTag, "Certificate validation failed. CodeSign verify output: %s",
                   lowered.c_str());
    if (status != 0) quenta::LibLog(nullptr, 40, kTag, "CodeSign verify exit status: %d", status);
    return;
  }
  std::vector<std::string> authorities;
  std::vector<std::string> display = anchor;
  display.insert(display.end(), {"-dvv", "--", path});
  if (!RunTool(display, "Authority=", &authorities, &status)) {
    quenta::LibLog(nullptr, 50, kTag,
                   "CodeSign could not display the signing authorities (exit status %d)", status);
    return;
  }
  for (const auto& name : authorities) {
    // A name holding the separator would read as more than one authority.
    if (name.find(kChainSeparator) != std::string::npos) {
      quenta::LibLog(nullptr, 50, kTag, "Refusing an authority name holding \"%s\": %s",
                     kChainSeparator, name.c_str());
      return;
    }
  }
  for (const auto& name : authorities) {
    if (!chain.empty()) chain += kChainSeparator;
    chain += name;
  }
}

bool GetCANameChain(const std::string& path, std::string& chain) {
  chain.clear();
  VerifyCodeSignature(path, chain);
  return chain.empty();
}

bool IsZorvoPublisher(const std::string& chain) {
  const std::string leaf = chain.substr(0, chain.find(kChainSeparator));
  std::string normalized;
  bool pendingSpace = false;
  for (char c : LowerBytes(leaf)) {
    if (c == ',' || c == '.') continue;
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      pendingSpace = !normalized.empty();
      continue;
    }
    if (pendingSpace) normalized.push_back(' ');
    pendingSpace = false;
    normalized.push_back(c);
  }
  for (const char* name : {kPublisherFullName, kPublisherShortName, kPublisherBriefName}) {
    if (normalized == name) return true;
  }
  return false;
}

bool HasTrustedPublisherSignature(const std::string& path, std::string& chain) {
  return !GetCANameChain(path, chain) && IsZorvoPublisher(chain);
}

}  // namespace CryptUtils
