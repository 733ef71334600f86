/*
 * Builds an identifier from digests of the machine serial and the console user, and keeps one
 * result per kind for the process. A request looks in the cache first. On a miss it builds a chain
 * of decorators for the kind, in which each link appends its own digest to the text of the link
 * inside it, and stores the result if the chain succeeds. The lock covers single cache calls and
 * not the computation, so two threads that miss together both compute and the later store stays.
 */
#include "signin/identity/DeviceIdentifier.h"

#include <map>
#include <mutex>

#include "platform/MachineSerial.h"
#include "platform/Users.h"
#include "signin/base/Digests.h"

namespace zorvo {
namespace tolv {
namespace internal {

const char kPlatformSerialFallback[] =
    "5f0c3b9e1d7a42c8b6e4f1a09d3c7e25b8a16f4d2e9c0b7a3f5d1e8c6b4a2907";
const char kConsoleUserFallback[] =
    "a3e7d15c9b2f4086e1c7b3d9f5a20e8c4b6d1f7a9e3c5b0d2f8a6c4e1b7d3905";

namespace {

class DeviceIdentifierCache {
 public:
  bool Lookup(int kind, std::string& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = identifiers_.find(kind);
    if (found == identifiers_.end()) return false;
    out = found->second;
    return true;
  }
  void Store(int kind, const std::string& identifier) {
    std::lock_guard<std::mutex> guard(mutex_);
    identifiers_[kind] = identifier;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    identifiers_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<int, std::string> identifiers_;
};

std::once_flag g_cacheOnce;
std::unique_ptr<DeviceIdentifierCache> g_cache;

DeviceIdentifierCache* Cache() {
  std::call_once(g_cacheOnce, [] { g_cache = std::make_unique<DeviceIdentifierCache>(); });
  return g_cache.get();
}

// An empty cached text counts as a miss, so it is computed again and never returned as an
// identifier.
bool LookupCachedDeviceIdentifier(DeviceIdentifierCache& cache, int kind, std::string& out) {
  return cache.Lookup(kind, out) && !out.empty();
}

// Stores only on success, so a failure is tried again at the next request. A fallback digest
// counts as success and stays cached until the cache is reset.
int CreateAndCacheDeviceIdentifier(DeviceIdentifierCache& cache, int kind, std::string& out) {
  std::unique_ptr<DeviceIdentifier> chain;
  switch (kind) {
    // The User chain gives "<serial digest>.<user digest>", the inner part first. VDI gives the
    // user digest alone and Device the serial digest alone.
    case User:
      chain = std::make_unique<DeviceIdentifierForUser>(std::make_unique<DeviceIdentifierForDevice>(
          std::make_unique<DeviceIdentifierImpl>()));
      break;
    case VDI:
      chain = std::make_unique<DeviceIdentifierForVDI>(std::make_unique<DeviceIdentifierImpl>());
      break;
    default:
      chain = std::make_unique<DeviceIdentifierForDevice>(std::make_unique<DeviceIdentifierImpl>());
      break;
  }
  int status = chain->GetIdentifier(out);
  if (status != 0) return status;
  cache.Store(kind, out);
  return 0;
}

}  // namespace

int DeviceIdentifierImpl::GetIdentifier(std::string& out) {
  out = identifier_;
  return 0;
}

// An empty identifier matches nothing, not even an empty given text.
int DeviceIdentifierImpl::ValidateIdentifier(const std::string& given, bool& matches) {
  matches = false;
  if (identifier_.empty() || identifier_ != given) return 1;
  matches = true;
  return 0;
}

BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator(
    std::unique_ptr<DeviceIdentifier> inner)
    : inner_(std::move(inner)) {}

// Fails only when this link's own part fails, and out is then left untouched.
int BaseDeviceIdentifierDecorator::GetIdentifier(std::string& out) {
  std::string own;
  int status = GetOwnPart(own);
  if (status != 0) return 1;
  std::string text;
  if (inner_ && inner_->GetIdentifier(text) == 0) {
    // The dot is added only after a non-empty inner text, so the innermost digest has no leading
    // dot.
    if (!text.empty()) text += ".";
  } else {
    text.clear();  // a failed inner part contributes nothing
  }
  text += own;
  identifier_ = text;
  out = text;
  return 0;
}

int BaseDeviceIdentifierDecorator::ValidateIdentifier(const std::string& given, bool& matches) {
  matches = false;
  // Computes the identifier on first use. Later calls compare with the kept text, even if the
  // console user has changed since.
  if (identifier_.empty()) {
    std::string computed;
    int status = GetIdentifier(computed);
    if (status != 0) return status;
  }
  if (identifier_ != given) return 1;
  matches = true;
  return 0;
}

int DeviceIdentifierForDevice::GetOwnPart(std::string& part) {
  return GetPlatformSerialDigest(part);
}

int DeviceIdentifierForUser::GetOwnPart(std::string& part) {
  return GetConsoleUserDeviceDigest(part);
}

int DeviceIdentifierForVDI::GetOwnPart(std::string& part) {
  return GetConsoleUserDeviceDigest(part);
}

int GetPlatformSerialDigest(std::string& out) {
  try {
    const std::string serial = platform::MachineSerial();
    if (!serial.empty() && DigestToHex(Sha256, serial, out)) return 0;
  } catch (...) {
    // Falls back like a missing serial.
  }
  out = kPlatformSerialFallback;
  return 0;
}

// The serial digest is mixed into the hashed text, so the same user name on two machines with
// different serials gives different digests. Unlike the serial digest, a failed hash is reported
// as 1 here and not replaced by the fallback.
int GetConsoleUserDeviceDigest(std::string& out) {
  auto user = platform::ConsoleUser();
  if (!user) {
    out = kConsoleUserFallback;
    return 0;
  }
  std::string serialDigest;
  GetPlatformSerialDigest(serialDigest);
  return DigestToHex(Sha256, user->name + serialDigest, out) ? 0 : 1;
}

int GetDeviceIdentifier(const DeviceIdentifierKind& kind, std::string& out) {
  DeviceIdentifierCache* cache = Cache();
  if (cache == nullptr) return 1;
  const int key = static_cast<int>(kind);
  if (LookupCachedDeviceIdentifier(*cache, key, out)) return 0;
  // Cleared first, because a failing chain does not write to out.
  out.clear();
  return CreateAndCacheDeviceIdentifier(*cache, key, out);
}

int ResetDeviceIdentifierCache() {
  if (DeviceIdentifierCache* cache = Cache()) cache->Clear();
  return 0;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
