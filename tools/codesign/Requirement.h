#pragma once

#include <string>
#include <vector>

namespace codesign {

// The requirement language of this tool, deliberately tiny:
//
//   requirement := clause { "and" clause }
//   clause      := "anchor" "pinned"               the chain ends in the pinned certificate
//                | "leaf" "=" <quoted name>        the signing certificate's common name
//                | "leaf" "sha256" "=" <hex>       SHA-256 of the signing certificate (DER)
//
// Quoted names take \" and \\ escapes. Names are compared exactly (case included) after
// trimming and collapsing runs of white space to one space; hex is 64 digits, any case.
struct Requirement {
  bool anchorPinned = false;
  std::vector<std::string> leafNames;    // normalised
  std::vector<std::string> leafDigests;  // lower-case hex
};

bool ParseRequirement(const std::string& text, Requirement* out, std::string* error);

// Trimmed, with every run of white space turned into one space.
std::string NormalizeName(const std::string& name);

// What a verified signature offers to a requirement.
struct SignerFacts {
  bool anchoredAtPin = false;
  std::string leafName;
  std::string leafDigest;  // lower-case hex
};

bool Satisfies(const Requirement& requirement, const SignerFacts& facts);

}  // namespace codesign
