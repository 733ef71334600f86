// codesign: the code-signature tool of the platform, for Linux. A signature is a detached CMS
// signature in "<file>.p7s" beside the signed file; for a bundle folder it covers the bundle's
// executable (Contents/MacOS/<CFBundleExecutable>) and lies beside that executable. It is valid
// when it covers the file's bytes exactly and its certificate chain ends in the pinned publisher
// certificate; the chain's common names are the signing authorities. Signing a bundle also seals
// it: Contents/_CodeSignature/CodeResources lists the digest of every file under Contents and is
// signed beside it, so a reader can check any file of the bundle on the bytes it read.
//
//   codesign [--settings-fd <n> | --settings <platform.json>] [--anchor <certificate>] <operation>
//   --verify [--verbose] [-R=<requirement>] [--] <path>      (also -v, -vv ...)
//   -d [-v|-vv] [--] <path>                                  (also -dvv, --display)
//   --sign <key.pem> --cert <cert.pem> [--chain <intermediates.pem>] [--verbose] [--] <path>
//
// The pinned certificate is --anchor when given, else the publisherCertificate setting, else the
// maker's production certificate built into the tool (never a file of the code it judges). The
// settings come from the
// descriptor given first with --settings-fd (the installer's own), or the file given with
// --settings, else from "<folder of the executable>/../Resources/platform.json".
// The requirement language is described in Requirement.h.
//
// As with the system tool every verdict goes to standard error, one "<path>: <verdict>" line
// each. Exit status: 0 success, 1 not signed, invalid or any other failure, 2 usage error,
// 3 a requirement (designated or explicit) not satisfied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Requirement.h"
#include "Signature.h"
#include "platform/BundleSeal.h"
#include "platform/PublisherAnchor.h"
#include "platform/Settings.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr int kRequirementFailed = 3;

void Say(const std::string& path, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", path.c_str(), text.c_str());
}

int Usage(const std::string& reason) {
  std::fprintf(stderr, "codesign: %s\n", reason.c_str());
  std::fprintf(stderr,
               "usage: codesign [--settings-fd <n> | --settings <file>] [--anchor <certificate>]\n"
               "         --verify [--verbose] [-R=<requirement>] [--] <path>\n"
               "       | -d[v...] [--] <path>\n"
               "       | --sign <key.pem> --cert <cert.pem> [--chain <pem>] [--] <path>\n");
  return kUsage;
}

enum class Operation { None, Verify, Display, Sign };

struct Options {
  std::string settingsFile;
  std::string anchor;
  Operation operation = Operation::None;
  int verbose = 0;
  bool hasRequirement = false;
  std::string requirement;
  std::string key;
  std::string cert;
  std::string chain;
  std::vector<std::string> paths;
};

bool SetOperation(Options* options, Operation operation, std::string* error) {
  if (options->operation != Operation::None && options->operation != operation) {
    *error = "only one of --verify, --display and --sign";
    return false;
  }
  options->operation = operation;
  return true;
}

bool ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    if (arg == "--") {
      options->paths.insert(options->paths.end(), args.begin() + static_cast<long>(i) + 1,
                            args.end());
      break;
    } else if (arg == "--settings") {
      if (!value(&options->settingsFile)) return false;
    } else if (arg == "--anchor") {
      if (!value(&options->anchor)) return false;
    } else if (arg == "--verify") {
      if (!SetOperation(options, Operation::Verify, error)) return false;
    } else if (arg == "--display") {
      if (!SetOperation(options, Operation::Display, error)) return false;
    } else if (arg == "--sign" || arg == "-s") {
      if (!SetOperation(options, Operation::Sign, error) || !value(&options->key)) return false;
    } else if (arg == "--cert") {
      if (!value(&options->cert)) return false;
    } else if (arg == "--chain") {
      if (!value(&options->chain)) return false;
    } else if (arg == "--verbose") {
      ++options->verbose;
    } else if (arg.compare(0, 10, "--verbose=") == 0) {
      options->verbose = std::atoi(arg.c_str() + 10);
    } else if (arg == "-R" || arg.compare(0, 3, "-R=") == 0) {
      // "-R=<text>" or "-R" "=<text>": text after "=" is the requirement itself.
      std::string text = arg.size() > 2 ? arg.substr(2) : std::string();
      if (text.empty() && !value(&text)) return false;
      if (text.empty() || text[0] != '=') {
        *error = "a requirement is given as \"=<text>\"; requirement files are not supported";
        return false;
      }
      options->hasRequirement = true;
      options->requirement = text.substr(1);
    } else if (arg == "-f" || arg == "--force") {
      continue;  // a signature is always replaced
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      // Clustered short options: "-d", "-v", "-dvv", "-vv". The first "v" before any operation
      // means verify, every other "v" raises the verbosity.
      for (size_t k = 1; k < arg.size(); ++k) {
        if (arg[k] == 'd') {
          if (!SetOperation(options, Operation::Display, error)) return false;
        } else if (arg[k] == 'v') {
          if (options->operation == Operation::None && arg.find('d') == std::string::npos)
            options->operation = Operation::Verify;
          else
            ++options->verbose;
        } else {
          *error = "unknown option " + arg;
          return false;
        }
      }
    } else if (!arg.empty() && arg[0] == '-') {
      *error = "unknown option " + arg;
      return false;
    } else {
      options->paths.push_back(arg);
    }
  }
  if (options->operation == Operation::None) {
    *error = "no operation given";
    return false;
  }
  if (options->paths.size() != 1 || options->paths[0].empty()) {
    *error = "exactly one path is needed";
    return false;
  }
  if (options->operation == Operation::Sign && options->cert.empty()) {
    *error = "--sign needs --cert";
    return false;
  }
  return true;
}

std::string AnchorPath(const Options& options) {
  if (!options.anchor.empty()) return options.anchor;
  const std::string& configured = platform::GetSettings().publisherCertificate;
  if (!configured.empty()) return configured;
  return platform::BuiltInAnchorPath();
}

void PrintDetail(const std::string& path, const codesign::Verification& verification) {
  if (!verification.detail.empty()) Say(path, verification.detail);
}

int Verify(const Options& options, const codesign::Requirement& requirement) {
  const std::string& path = options.paths[0];
  codesign::CodeFiles code;
  std::string reason;
  if (!code.Open(path, &reason)) {
    Say(path, reason);
    return kFailure;
  }
  const codesign::Verification verification = codesign::VerifyCode(code, AnchorPath(options));
  if (verification.outcome == codesign::Outcome::Failed) {
    Say(path, verification.reason);
    PrintDetail(path, verification);
    return kFailure;
  }
  if (options.verbose > 0) Say(path, "valid on disk");
  if (verification.outcome == codesign::Outcome::Untrusted) {
    Say(path, verification.reason);
    PrintDetail(path, verification);
    return kRequirementFailed;
  }
  if (options.verbose > 0) Say(path, "satisfies its Designated Requirement");
  if (!options.hasRequirement) return 0;
  if (!codesign::Satisfies(requirement, verification.facts)) {
    Say(path, "test-requirement: code failed to satisfy specified code requirement(s)");
    return kRequirementFailed;
  }
  if (options.verbose > 0) Say(path, "explicit requirement satisfied");
  return 0;
}

int Display(const Options& options) {
  const std::string& path = options.paths[0];
  codesign::CodeFiles code;
  std::string reason;
  if (!code.Open(path, &reason)) {
    Say(path, reason);
    return kFailure;
  }
  const codesign::Verification verification = codesign::VerifyCode(code, AnchorPath(options));
  if (verification.outcome != codesign::Outcome::Valid) {
    Say(path, verification.reason);
    PrintDetail(path, verification);
    return kFailure;
  }
  std::fprintf(stderr, "Executable=%s\n", code.executablePath().c_str());
  if (options.verbose >= 1)
    std::fprintf(stderr, "Identifier=%s\n", verification.facts.leafName.c_str());
  if (options.verbose >= 2) {
    for (const auto& name : verification.chainNames)
      std::fprintf(stderr, "Authority=%s\n", name.c_str());
  }
  return 0;
}

// Writes the bundle's seal (see platform/BundleSeal.h) through a temporary file, mode 0644.
bool WriteSeal(const std::string& bundle, std::string* sealPath, std::string* error) {
  const std::string contents = bundle + "/Contents";
  platform::BundleSeal seal;
  if (!platform::MakeBundleSeal(contents, &seal, error)) return false;
  const std::string folder = contents + "/" + platform::kSealFolder;
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = folder + ": " + std::strerror(errno);
    return false;
  }
  *sealPath = contents + "/" + platform::kSealFile;
  const std::string text = platform::FormatBundleSeal(seal);
  std::string temp = *sealPath + ".XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    *error = *sealPath + ": " + std::strerror(errno);
    return false;
  }
  bool written = fchmod(fd, 0644) == 0 &&
                 write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temp.c_str(), sealPath->c_str()) != 0) {
    *error = *sealPath + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool SignOne(const Options& options, const std::string& path) {
  codesign::CodeFiles code;
  std::string reason;
  if (!code.Open(path, &reason)) {
    Say(path, reason);
    return false;
  }
  if (!codesign::SignCode(code, options.key, options.cert, options.chain, &reason)) {
    Say(path, reason);
    return false;
  }
  return true;
}

// A bundle is sealed first, then its executable and its seal are signed.
int Sign(const Options& options) {
  const std::string& path = options.paths[0];
  struct stat info;
  std::string sealPath, error;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      !WriteSeal(path, &sealPath, &error)) {
    Say(path, error);
    return kFailure;
  }
  if (!SignOne(options, path) || (!sealPath.empty() && !SignOne(options, sealPath)))
    return kFailure;
  if (options.verbose > 0) Say(path, "signed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  Options options;
  std::string error;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The installer hands over its own settings on a descriptor, in front of everything else.
  const bool settingsGiven = !args.empty() && args[0] == "--settings-fd";
  if (settingsGiven && !platform::LoadToolSettingsArguments(&args, &error)) return Usage(error);
  if (!ParseArguments(args, &options, &error)) return Usage(error);
  if (settingsGiven) {
    if (!options.settingsFile.empty()) return Usage("--settings and --settings-fd together");
  } else if (!options.settingsFile.empty()) {
    // An explicit settings file must exist: the defaults would name another anchor.
    struct stat info;
    if (stat(options.settingsFile.c_str(), &info) != 0)
      return Usage(options.settingsFile + ": " + std::strerror(errno));
    platform::Settings settings;
    if (!platform::LoadSettingsFile(options.settingsFile, &settings, &error)) return Usage(error);
    platform::InstallSettings(settings);
  } else if (options.anchor.empty()) {
    platform::GetSettings();  // ends the process when the bundle's settings are broken
  }
  codesign::Requirement requirement;
  if (options.hasRequirement &&
      !codesign::ParseRequirement(options.requirement, &requirement, &error))
    return Usage("invalid requirement: " + error);
  switch (options.operation) {
    case Operation::Verify:
      return Verify(options, requirement);
    case Operation::Display:
      return Display(options);
    case Operation::Sign:
      return Sign(options);
    case Operation::None:
      break;
  }
  return Usage("no operation given");
}
