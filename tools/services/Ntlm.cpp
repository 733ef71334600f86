#include "Ntlm.h"

// MD4 makes the NT hash; OpenSSL 3 keeps it only among its deprecated calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <cctype>
#include <cstdint>

namespace services::ntlm {

namespace {

const char kSignature[] = "NTLMSSP";  // with its terminating zero: 8 bytes

constexpr uint32_t kNegotiateUnicode = 0x00000001;
constexpr uint32_t kNegotiateOem = 0x00000002;
constexpr uint32_t kRequestTarget = 0x00000004;
constexpr uint32_t kNegotiateNtlm = 0x00000200;
constexpr uint32_t kTargetTypeDomain = 0x00010000;
constexpr uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kNegotiateTargetInfo = 0x00800000;

// Fields of the authenticate message: offsets of its security buffers, and of its flags.
constexpr size_t kNtResponseField = 20;
constexpr size_t kDomainField = 28;
constexpr size_t kUserField = 36;
constexpr size_t kFlagsField = 60;
constexpr size_t kAuthenticateHeader = 64;

// An NTLMv2 answer: the 16-byte proof, then the client's blob of at least 28 bytes.
constexpr size_t kProofSize = 16;
constexpr size_t kMinimumNtV2Response = kProofSize + 28;

uint32_t Read16(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

uint32_t Read32(const std::string& bytes, size_t at) {
  return Read16(bytes, at) | Read16(bytes, at + 2) << 16;
}

void Put16(std::string* bytes, uint32_t value) {
  bytes->push_back(static_cast<char>(value & 0xff));
  bytes->push_back(static_cast<char>((value >> 8) & 0xff));
}

void Put32(std::string* bytes, uint32_t value) {
  Put16(bytes, value & 0xffff);
  Put16(bytes, value >> 16);
}

// A security buffer: length, the same again as allocated space, offset.
void PutBuffer(std::string* bytes, size_t length, size_t offset) {
  Put16(bytes, static_cast<uint32_t>(length));
  Put16(bytes, static_cast<uint32_t>(length));
  Put32(bytes, static_cast<uint32_t>(offset));
}

// The bytes a security buffer of the message points at; false when it lies outside.
bool ReadBuffer(const std::string& message, size_t field, std::string* out) {
  const size_t length = Read16(message, field);
  const size_t offset = Read32(message, field + 4);
  if (offset > message.size() || length > message.size() - offset) return false;
  out->assign(message, offset, length);
  return true;
}

// ASCII as UTF-16LE, upper-cased when asked (NTLMv2 upper-cases the user, never the domain).
std::string Utf16(const std::string& text, bool upper = false) {
  std::string out;
  for (char c : text) {
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    out.push_back('\0');
  }
  return out;
}

// A name as the message carries it: UTF-16LE when unicode was negotiated, else OEM bytes.
bool DecodeName(const std::string& bytes, bool unicode, std::string* out) {
  if (!unicode) {
    *out = bytes;
    return true;
  }
  if (bytes.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (bytes[i + 1] != '\0') return false;  // the stand-in's names are ASCII
    out->push_back(bytes[i]);
  }
  return true;
}

std::string HmacMd5(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
           &length) == nullptr)
    return std::string();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string NtHash(const std::string& password) {
  const std::string unicode = Utf16(password);
  unsigned char digest[MD4_DIGEST_LENGTH];
  MD4(reinterpret_cast<const unsigned char*>(unicode.data()), unicode.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

int MessageType(const std::string& message) {
  if (message.size() < 12 ||
      message.compare(0, sizeof kSignature, kSignature, sizeof kSignature) != 0)
    return 0;
  const uint32_t type = Read32(message, 8);
  return type >= 1 && type <= 3 ? static_cast<int>(type) : 0;
}

std::string ChallengeMessage(const std::string& serverChallenge, const std::string& domain) {
  // The target information: the domain's NetBIOS name, then the end of the list.
  std::string targetInfo;
  const std::string unicodeDomain = Utf16(domain);
  Put16(&targetInfo, 2);
  Put16(&targetInfo, static_cast<uint32_t>(unicodeDomain.size()));
  targetInfo += unicodeDomain;
  Put32(&targetInfo, 0);
  constexpr size_t kPayload = 48;
  std::string message(kSignature, sizeof kSignature);
  Put32(&message, 2);
  PutBuffer(&message, domain.size(), kPayload + targetInfo.size());
  Put32(&message, kNegotiateOem | kRequestTarget | kNegotiateNtlm | kTargetTypeDomain |
                      kExtendedSessionSecurity | kNegotiateTargetInfo);
  message += serverChallenge.substr(0, 8);
  message.append(8, '\0');
  PutBuffer(&message, targetInfo.size(), kPayload);
  message += targetInfo;
  message += domain;
  return message;
}

bool Verify(const std::string& message, const std::string& serverChallenge,
            const std::string& domain, const std::string& user, const std::string& password,
            std::string* reason) {
  if (MessageType(message) != 3 || message.size() < kAuthenticateHeader) {
    *reason = "not an authenticate message";
    return false;
  }
  const bool unicode = (Read32(message, kFlagsField) & kNegotiateUnicode) != 0;
  std::string rawDomain, rawUser, ntResponse, givenDomain, givenUser;
  if (!ReadBuffer(message, kDomainField, &rawDomain) ||
      !ReadBuffer(message, kUserField, &rawUser) ||
      !ReadBuffer(message, kNtResponseField, &ntResponse) ||
      !DecodeName(rawDomain, unicode, &givenDomain) || !DecodeName(rawUser, unicode, &givenUser)) {
    *reason = "a field lies outside the message";
    return false;
  }
  if (givenDomain != domain || givenUser != user) {
    *reason = "the account is \"" + givenDomain + "\\" + givenUser + "\"";
    return false;
  }
  if (ntResponse.size() < kMinimumNtV2Response) {
    *reason = "not an NTLMv2 answer";
    return false;
  }
  const std::string v2Hash = HmacMd5(NtHash(password), Utf16(user, true) + Utf16(domain));
  const std::string blob = ntResponse.substr(kProofSize);
  const std::string proof = HmacMd5(v2Hash, serverChallenge + blob);
  if (proof.size() != kProofSize ||
      CRYPTO_memcmp(proof.data(), ntResponse.data(), kProofSize) != 0) {
    *reason = "the answer was not made with the password";
    return false;
  }
  return true;
}

}  // namespace services::ntlm
