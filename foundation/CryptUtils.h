#pragma once

#include <string>
#include <vector>

// Code-signature checks of downloaded files (install engine, log-collection tool, download
// assets) with the platform's signature tool: the path of the "codesign" entry of the platform
// settings' tools, "/usr/bin/codesign" when unset. Log tag "CryptUtils".
//
// The tool verifies a detached signature ("<file>.p7s"; for a bundle beside its executable)
// against the pinned publisher certificate, and the requirement passed to it pins the signing
// certificate's name to the publisherIdentity setting. Whoever copies signed code must copy its
// ".p7s" with it.
namespace CryptUtils {

// Separator of the names in an authority chain.
extern const char kChainSeparator[];  // "{|}"

// The maker's names as they appear, normalised (see IsZorvoPublisher), in the signing
// certificates: the legal name in full and two shorter forms.
extern const char kPublisherFullName[];   // "zorvo systems incorporated"
extern const char kPublisherShortName[];  // "zorvo systems inc"
extern const char kPublisherBriefName[];  // "zorvo inc"

// Verifies the signature and collects the signing authorities, signing certificate first, joined
// with "{|}". Note the inverted result: true when NO chain was obtained (the chain is then empty),
// false when the chain holds the authorities.
bool GetCANameChain(const std::string& path, std::string& chain);

// True when the chain's first name (the signing certificate's) is one of the maker's names. The
// name is compared whole after lower-casing, removing "," and ".", and trimming and collapsing
// spaces; an empty chain gives false.
bool IsZorvoPublisher(const std::string& chain);

// Runs the verification (the requirement: anchored at the pinned certificate and signed by the
// publisherIdentity) and, when the tool confirms it with exit status 0, appends the authority
// chain to the out text. Nothing happens for a path where nothing exists; a relative path, or one
// holding a line break, is refused (logged). A failed verification is logged.
void VerifyCodeSignature(const std::string& path, std::string& chain);

// Runs the tool with the arguments (standard output and error into one pipe, read to its end,
// then the tool is waited for), and appends, for each output line that begins with the prefix,
// the rest of the line to the out text ("{|}" between entries). Output that is not UTF-8 counts
// as none. exitStatus (when given) gets the tool's exit status, -1 when it did not run or did not
// end normally. True only when the tool ran and ended with status 0.
bool RunCodesign(const std::vector<std::string>& arguments, const std::string& prefix,
                 std::string& out, int* exitStatus = nullptr);

// For new callers: true when the signature verified and its signer is the maker; chain gets the
// authorities in either case (empty when none were obtained).
bool HasTrustedPublisherSignature(const std::string& path, std::string& chain);

}  // namespace CryptUtils
