#pragma once

#include <string>
#include <vector>

#include "Requirement.h"

namespace codesign {

// The signed bytes and their signature: for a file, the file and "<file>.p7s"; for a bundle
// folder, Contents/MacOS/<CFBundleExecutable> and the ".p7s" beside it. Every component from the
// given path down is opened without following symbolic links.
class CodeFiles {
 public:
  CodeFiles() = default;
  CodeFiles(const CodeFiles&) = delete;
  CodeFiles& operator=(const CodeFiles&) = delete;
  ~CodeFiles();

  // False with the reason to print after "<path>: ".
  bool Open(const std::string& path, std::string* reason);

  const std::string& executablePath() const { return executablePath_; }
  std::string signaturePath() const { return executablePath_ + ".p7s"; }
  int executableFd() const { return executableFd_; }
  int signatureFd() const { return signatureFd_; }  // -1: there is no signature

 private:
  std::string executablePath_;
  int executableFd_ = -1;
  int signatureFd_ = -1;
};

enum class Outcome {
  Valid,      // the signature covers the bytes and its chain ends in the pinned certificate
  Failed,     // no signature, a broken one, or one that does not cover the bytes
  Untrusted,  // intact, but the chain does not end in the pinned certificate
};

struct Verification {
  Outcome outcome = Outcome::Failed;
  std::string reason;                   // why, in the system tool's words
  std::string detail;                   // OpenSSL's words, may be empty
  std::vector<std::string> chainNames;  // the verified chain, signing certificate first
  SignerFacts facts;
};

// anchorPath: the pinned certificate (PEM or DER).
Verification VerifyCode(const CodeFiles& code, const std::string& anchorPath);

// Writes "<executable>.p7s": a detached CMS signature over the executable's bytes with the
// signing certificate and the chain (a PEM file of intermediates; empty: none) included. Written
// to a temporary file beside it and renamed into place, mode 0644.
bool SignCode(const CodeFiles& code, const std::string& keyPath, const std::string& certPath,
              const std::string& chainPath, std::string* error);

}  // namespace codesign
