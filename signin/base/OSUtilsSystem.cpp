// Machine facts, thread names, the secret-protection helper and keychain dates.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/JsonReader.h"
#include "platform/SystemInfo.h"
#include "platform/Users.h"
#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

constexpr size_t kThreadNameBuffer = 65;
// Linux keeps 15 characters of a thread's name.
constexpr size_t kShortTaskName = 10;
// This prefix alone is 15 characters long, so a full name built on it is past the Linux limit as
// soon as anything follows.
const char kThreadNamePrefix[] = "com.zorvo.tolv-";
// Five characters here and at most kShortTaskName, ten, from the task fill the 15 that Linux
// allows. Lengthen one and the other must shrink.
const char kShortThreadNamePrefix[] = "tolv-";

// The sizes for AES-256 in GCM mode. They also fix the layout of the encrypted text, nonce then
// body then tag, so changing the nonce or tag size would make text encrypted earlier unreadable.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cipher key: SHA-256 of the caller's key bytes, whatever their length.
bool DeriveKey(const std::string& key, unsigned char* out) {
  // The digest's 32 bytes are exactly the length AES-256 takes, so a key of any length fits the
  // cipher.
  unsigned int length = 0;
  return EVP_Digest(key.data(), key.size(), out, &length, EVP_sha256(), nullptr) == 1 &&
         length == kKeySize;
}

}  // namespace

int OSUtils::GetOSName(std::string& name) {
  name = "MAC";
  return 0;
}

int OSUtils::GetOSVersion(std::string& version) {
  const std::string text = platform::OSVersionText();
  long major = 0, minor = 0, patch = 0;
  // Missing parts keep their zeros, so "14.2" becomes "14.2.0". Text that doesn't start with a
  // number fails and leaves version unchanged.
  int fields = sscanf(text.c_str(), "%ld.%ld.%ld", &major, &minor, &patch);
  if (fields < 1) return 1;
  char buffer[96];
  snprintf(buffer, sizeof buffer, "%ld.%ld.%ld", major, minor, patch);
  version = buffer;
  return 0;
}

int OSUtils::GetEmbeddedBrowserVersion(std::string& version) {
  // The web engine's runtime version when the installer's UI library has loaded it; looked up
  // each time, since the UI may load after the first request.
  using VersionPart = unsigned (*)();
  auto major = reinterpret_cast<VersionPart>(dlsym(RTLD_DEFAULT, "webkit_get_major_version"));
  auto minor = reinterpret_cast<VersionPart>(dlsym(RTLD_DEFAULT, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<VersionPart>(dlsym(RTLD_DEFAULT, "webkit_get_micro_version"));
  // All three functions must be found; with one missing the text is the unknown form. The return
  // value is 0 both ways, so only the text tells the cases apart.
  if (major && minor && micro) {
    version = "WK-" + std::to_string(major()) + "." + std::to_string(minor()) + "." +
              std::to_string(micro());
  } else {
    version = "WK-UNKNOWN";
  }
  return 0;
}

int OSUtils::GetHostName(std::string& name) {
  // Set before the lookup, so a caller that ignores the 255 still has a name to use.
  name = "unknown-machine";
  char buffer[256] = {0};
  // The last byte is held back and stays zero, so a name that fills the buffer is still
  // terminated.
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return 255;
  name = buffer;
  return 0;
}

int OSUtils::IsVdiEnvironment(bool& flag) {
  flag = false;
  return 0;
}

bool OSUtils::GetEnvironmentVariable(const std::string& name, std::string& value) {
  const char* found = getenv(name.c_str());
  // A variable that is set but empty counts as found. An unset one leaves value as it was.
  if (found == nullptr) return false;
  value = found;
  return true;
}

int OSUtils::GetTimeOfDay(struct timeval& time) { return gettimeofday(&time, nullptr); }

int OSUtils::CreateUuidString(std::string& text) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return 1;
  // Only the high bits are replaced, the rest stays random: 0xab in byte 6 becomes 0x4b, and 0xf1
  // in byte 8 becomes 0xb1.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminator.
  char buffer[37];
  snprintf(buffer, sizeof buffer,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
           bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  text = buffer;
  return 0;
}

// The flag is false after each failure, and the return value of 1 tells that apart from a stored
// false. A missing file, a missing member and a value that can't be read as a boolean all fail.
int OSUtils::ReadPreferenceBool(bool& flag) {
  flag = false;
  std::string home;
  if (!GetConsoleUserHomeFolder(home)) return 1;
  std::string text;
  if (!ReadFile(home + "/Library/Preferences/com.zorvo.TOLVPrefs.json", text)) return 1;
  try {
    Json::Value root;
    if (!platform::ParseJsonObject(text, &root) || !root.isMember("SyncAuth"))
      return 1;
    flag = root["SyncAuth"].asBool();
    return 0;
  } catch (const std::exception&) {
    flag = false;
    return 1;
  }
}

std::string OSUtils::FullThreadName(const std::string& taskName) {
  std::ostringstream id;
  id << reinterpret_cast<const void*>(pthread_self());
  return kThreadNamePrefix + (taskName.empty() ? id.str() : taskName + "-" + id.str());
}

// The old name is read before the new one is set, and returned so that the caller can restore it,
// as ThreadWrapper::RunNamed does when its task has ended.
std::string OSUtils::SetCurrentThreadName(const std::string& taskName) {
  char previous[kThreadNameBuffer] = {0};
  pthread_getname_np(pthread_self(), previous, sizeof previous);
  previous[kThreadNameBuffer - 1] = '\0';
  const std::string full = FullThreadName(taskName);
  std::ostringstream id;
  id << reinterpret_cast<const void*>(pthread_self());
  // Linux refuses names past 15 characters: use the short form that keeps the task visible.
  std::string shortName = kShortThreadNamePrefix;
  // A task called "TokenRefreshTask" shows up as "tolv-TokenRefre". The long name is tried first
  // and this one only when it was refused.
  shortName += (taskName.empty() ? id.str() : taskName).substr(0, kShortTaskName);
  if (SetPthreadName(full) != 0) SetPthreadName(shortName);
  return previous;
}

int OSUtils::SetPthreadName(const std::string& name) {
  // Names the calling thread and no other. The result is 0 or an error number; errno is not used.
  return pthread_setname_np(pthread_self(), name.c_str());
}

int OSUtils::EncryptString(const std::string& input, const std::string& key,
                           std::string& output) {
  unsigned char derived[kKeySize];
  unsigned char nonce[kNonceSize];
  // Each call draws a new nonce, since GCM must not see the same nonce twice under one key. The
  // same input therefore encrypts to different text each time.
  if (!DeriveKey(key, derived) || RAND_bytes(nonce, sizeof nonce) != 1) return 1;
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Holds the nonce, the encrypted bytes and the tag: 5 bytes of input give 12 + 5 + 16 = 33.
  std::string sealed(kNonceSize + input.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(&sealed[0]);
  int length = 0, finalLength = 0;
  // The order matters: choose the cipher, set the nonce length, and only then load key and nonce,
  // which are read according to that length.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, derived, nonce) != 1)
    return 1;
  std::copy(nonce, nonce + kNonceSize, out);
  // Updates take an int count: feed long inputs in slices.
  size_t done = 0;
  // An input of 2.5 GiB goes through in slices of 1, 1 and 0.5 GiB. Empty input skips the loop and
  // still gets a nonce and a tag.
  while (done < input.size()) {
    int slice = static_cast<int>(std::min<size_t>(input.size() - done, 1 << 30));
    if (EVP_EncryptUpdate(context.get(), out + kNonceSize + done, &length,
                          reinterpret_cast<const unsigned char*>(input.data()) + done,
                          slice) != 1)
      return 1;
    done += static_cast<size_t>(length);
  }
  // The tag can be fetched only after the final step. GCM adds no padding, so the body is as long
  // as the input and the tag goes right behind it.
  if (EVP_EncryptFinal_ex(context.get(), out + kNonceSize + done, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + input.size()) != 1)
    return 1;
  // Assigned only after every step succeeded, so a failure leaves the caller's output unchanged.
  output = sealed;
  return 0;
}

int OSUtils::DecryptString(const std::string& input, const std::string& key,
                           std::string& output) {
  // Shorter text can't hold nonce and tag, and the subtraction for bodySize would wrap around.
  // Exactly 28 bytes is valid and decrypts to empty text.
  if (input.size() < kNonceSize + kTagSize) return 1;
  unsigned char derived[kKeySize];
  if (!DeriveKey(key, derived)) return 1;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  const size_t bodySize = input.size() - kNonceSize - kTagSize;
  std::string plain(bodySize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(&plain[0]);
  unsigned char tag[kTagSize];
  std::copy(in + kNonceSize + bodySize, in + input.size(), tag);
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0, finalLength = 0;
  // The same setup order as in EncryptString. The nonce is read straight from the first 12 bytes
  // of the input.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, derived, in) != 1)
    return 1;
  size_t done = 0;
  while (done < bodySize) {
    int slice = static_cast<int>(std::min<size_t>(bodySize - done, 1 << 30));
    if (EVP_DecryptUpdate(context.get(), out + done, &length, in + kNonceSize + done, slice) != 1)
      return 1;
    done += static_cast<size_t>(length);
  }
  // The tag check happens at the end: nothing is handed out before it passed.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out + done, &finalLength) != 1)
    return 1;
  output = plain;
  return 0;
}

int OSUtils::ParseKeychainTimestamp(const std::string& text,
                                    std::chrono::system_clock::time_point& time) {
  // The fields sit at fixed places: four digits of year, then two each for month, day, hour,
  // minute and second. Anything after the first 14 characters is ignored.
  if (text.size() < 14) return 1;
  auto field = [&text](size_t at, size_t width) {
    return atoi(text.substr(at, width).c_str());
  };
  struct tm parts = {};
  // struct tm counts years from 1900 and months from 0, so a month of "03" is stored as 2.
  parts.tm_year = field(0, 4) - 1900;
  parts.tm_mon = field(4, 2) - 1;
  parts.tm_mday = field(6, 2);
  parts.tm_hour = field(8, 2);
  parts.tm_min = field(10, 2);
  parts.tm_sec = field(12, 2);
  // The keychain's text is UTC: no local zone, no daylight-saving guess.
  std::time_t seconds = timegm(&parts);
  time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds)));
  return 0;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
