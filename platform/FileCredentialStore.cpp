// The owner-only credential store. Every file is reached through descriptors of folders that
// were opened without following links and checked on the open descriptor, so nothing planted in
// a path can redirect a read or a write.
#include "platform/FileCredentialStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/Folders.h"
#include "platform/Settings.h"
#include "platform/UniqueFd.h"
#include "platform/Users.h"
#include "platform/JsonReader.h"

namespace platform {

namespace {

using namespace store_status;

constexpr int kIoError = -36;  // a read or write of the store failed for another reason
// Sizes AES-256-GCM works with: a 32-byte key, the 12-byte nonce OpenSSL takes by default and a
// full 16-byte tag.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxStoreSize = 64u << 20;
constexpr std::chrono::seconds kLockWait(5);
const char kStoreName[] = "items.store";
const char kKeyName[] = "items.key";
// The lock is a file of its own because items.store is replaced by a rename: a lock on the store
// would stay with the old file while the next opener locked the new one.
const char kLockName[] = "items.lock";
// RemoveStaleTemporaries deletes whatever starts with one of these two prefixes, so no lasting
// file may: items.store, items.key and their ".corrupt" copies do not match.
const char kTempPrefix[] = "items.store.tmp.";
const char kKeyTempPrefix[] = "items.key.tmp.";
const char kCorruptSuffix[] = ".corrupt";

using ItemKey = std::pair<std::string, std::string>;  // (service, account)
using ItemMap = std::map<ItemKey, CredentialItem>;

// ELOOP and ENOTDIR are what openat reports when O_NOFOLLOW or O_DIRECTORY meets a link or a
// non-folder, hence kDenied. ENOENT becomes kNotFound, which the caller of a save would read as a
// missing item, so some steps below turn it into kIoError.
int StatusOfErrno(int error) {
  switch (error) {
    case ENOENT: return kNotFound;
    case EACCES: case EPERM: case ELOOP: case ENOTDIR: return kDenied;
    case ENOSPC: case EDQUOT: return kNoSpace;
    case ENOMEM: return kNoMemory;
    default: return kIoError;
  }
}

// Wall-clock time, since the stamp is stored and read by later processes; the lock deadline uses
// the steady clock instead.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty parts vanish, so "a//b/" gives "a" and "b", and an empty path gives no part at all.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream stream(path);
  std::string part;
  while (std::getline(stream, part, '/'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Owner-only: the expected owner, no access for group or others, the expected type.
bool Private(int fd, uid_t owner, bool folder) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  bool type = folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  // Looks at the descriptor, not the name, so what is checked is what will be used. Modes 0700 and
  // 0600 pass; 0750 & 077 leaves 050 and fails.
  return type && info.st_uid == owner && (info.st_mode & 077) == 0;
}

// Changes the owner only when it differs: the owner's own process passes without fchown, and root
// hands over what it made.
bool GiveTo(int fd, const UserInfo& owner) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  if (info.st_uid == owner.uid) return true;
  return fchown(fd, owner.uid, owner.gid) == 0;
}

// Makes a folder or an empty file under a temporary name, gives it its final owner and mode, and
// only then moves it into place without replacing anything: a concurrent opener sees either
// nothing or the finished entry, never one that still belongs to root. kOk also when another
// process made it first.
int MakeInPlace(int parent, const char* name, bool folder, mode_t mode, const UserInfo& owner) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return kIoError;
  std::string temporary = std::string(".") + name + ".new." + std::to_string(getpid()) + ".";
  // Eight hex digits from the low four bits of each random byte, giving names such as
  // ".items.lock.new.4711.0f3a92c7".
  for (unsigned char c : random) temporary += "0123456789abcdef"[c & 15];
  UniqueFd fd;
  if (folder) {
    if (mkdirat(parent, temporary.c_str(), 0700) != 0) return StatusOfErrno(errno);
    fd.Reset(openat(parent, temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else {
    fd.Reset(openat(parent, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  int status = fd.valid() ? kOk : StatusOfErrno(errno);
  // The mode given at creation is cut by the umask; fchmod sets it exactly, so 0755 stays 0755.
  if (status == kOk && (!GiveTo(fd.get(), owner) || fchmod(fd.get(), mode) != 0)) status = kDenied;
  // EEXIST means another process placed its entry first; status stays kOk and the caller opens
  // that one.
  if (status == kOk && renameat2(parent, temporary.c_str(), parent, name, RENAME_NOREPLACE) != 0 &&
      errno != EEXIST)
    status = StatusOfErrno(errno);
  // Still there when it lost the race or failed; gone when it was moved into place.
  unlinkat(parent, temporary.c_str(), folder ? AT_REMOVEDIR : 0);
  return status;
}

// Goes on after a short or an interrupted write. A write of no bytes counts as a failure, so the
// loop cannot spin on it.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// 0, kNotFound when absent, kDenied when it fails the owner checks, else a read status.
int ReadPrivateFile(int folder, const char* name, uid_t owner, std::string* bytes) {
  // O_NONBLOCK keeps the open from waiting for a writer should a FIFO have this name; Private then
  // refuses it, as it wants a regular file.
  UniqueFd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return StatusOfErrno(errno);
  if (!Private(fd.get(), owner, false)) return kDenied;
  bytes->clear();
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StatusOfErrno(errno);
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
    // Checked as the bytes arrive, so a file that grows during the read is stopped too, at most
    // one buffer above the limit.
    if (bytes->size() > kMaxStoreSize) return kConversion;
  }
  return kOk;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// Reads back what Hex writes and nothing wider: "6a6b" gives "jk", while an odd length or an
// upper-case digit is refused. On false the bytes may be partly filled.
bool Unhex(const std::string& text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Lays out nonce, ciphertext and tag in one string. GCM keeps the length, so 100 bytes of plain
// text become 128: nonce at 0, ciphertext at 12, tag at 112. The key must have kKeySize bytes, as
// both ReadKey and MakeKey deliver it.
bool Seal(const std::string& key, const std::string& plain, std::string* sealed) {
  unsigned char nonce[kNonceSize];
  // A new nonce for each save: the key is kept across saves, and GCM loses its protection when a
  // nonce repeats under one key.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(&out[0]);
  int length = 0;
  // The size limit also keeps the cast to int below within range.
  if (!context || plain.size() > kMaxStoreSize ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1)
    return false;
  std::copy(nonce, nonce + kNonceSize, bytes);
  if (EVP_EncryptUpdate(context.get(), bytes + kNonceSize, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), bytes + kNonceSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes + kNonceSize + plain.size()) != 1)
    return false;
  *sealed = std::move(out);
  return true;
}

bool Unseal(const std::string& key, const std::string& sealed, std::string* plain) {
  // Fewer than 28 bytes cannot hold nonce and tag; the check also keeps bodySize from wrapping
  // below zero.
  if (key.size() != kKeySize || sealed.size() < kNonceSize + kTagSize) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t bodySize = sealed.size() - kNonceSize - kTagSize;
  std::string out(bodySize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(&out[0]);
  unsigned char tag[kTagSize];
  std::copy(in + kNonceSize + bodySize, in + sealed.size(), tag);
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  // EVP_DecryptFinal_ex compares the tag, so the tag must be set before it, and the text is handed
  // out only once it has passed. A wrong key and a changed byte fail alike.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), in) != 1 ||
      EVP_DecryptUpdate(context.get(), bytes, &length, in + kNonceSize,
                        static_cast<int>(bodySize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytes + length, &length) != 1)
    return false;
  *plain = std::move(out);
  return true;
}

// Service, account and data may hold arbitrary bytes, which JSON strings cannot carry, so they go
// in as hex: "ab" is written "6162". The map's order sorts the list by service, then account.
std::string Serialize(const ItemMap& items) {
  Json::Value root(Json::objectValue);
  root["version"] = 1;
  Json::Value& list = root["items"] = Json::Value(Json::arrayValue);
  for (const auto& entry : items) {
    Json::Value item(Json::objectValue);
    item["service"] = Hex(entry.first.first);
    item["account"] = Hex(entry.first.second);
    item["data"] = Hex(entry.second.data);
    item["modified"] = Json::Int64(entry.second.modifiedMs);
    list.append(item);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, root);
}

// Adds to items as it goes, so a false result can leave some behind; LoadItems clears them. Of two
// entries with the same service and account the later one wins. One item with a field missing or
// of the wrong type fails the whole store.
bool Parse(const std::string& text, ItemMap* items) {
  JsonLimits limits;
  limits.maxBytes = kMaxStoreSize;
  Json::Value root;
  if (!ParseJsonObject(text, &root, nullptr, limits) || !root["items"].isArray()) return false;
  for (const Json::Value& item : root["items"]) {
    if (!item.isObject() || !item["service"].isString() || !item["account"].isString() ||
        !item["data"].isString() || !item["modified"].isInt64())
      return false;
    ItemKey key;
    CredentialItem value;
    if (!Unhex(item["service"].asString(), &key.first) ||
        !Unhex(item["account"].asString(), &key.second) ||
        !Unhex(item["data"].asString(), &value.data))
      return false;
    value.modifiedMs = item["modified"].asInt64();
    (*items)[key] = std::move(value);
  }
  return true;
}

// Guards g_current, which is made on first use. Callers hold a shared pointer, so a store replaced
// meanwhile lives until they let it go.
std::mutex g_currentMutex;
std::shared_ptr<CredentialStore> g_current;

}  // namespace

// What Begin leaves for Find and Apply: the checked folder, through which the files are reached by
// name, and the locked file. The flock lasts as long as its descriptor is open, so the session
// must outlive the work on the store.
struct FileCredentialStore::Session {
  UserInfo owner;
  std::string folderPath;
  UniqueFd folder;
  UniqueFd lock;
};

FileCredentialStore::FileCredentialStore(CredentialStorePlaces places)
    : places_(std::move(places)) {}

void FileCredentialStore::SetNoticeSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(noticeMutex_);
  notice_ = std::move(sink);
}

// Gives the path as text, empty for the user domain when there is no console user. Begin does not
// use it but opens the levels one by one.
std::string FileCredentialStore::FolderOf(CredentialDomain domain) const {
  if (domain == CredentialDomain::Device) return RootPath("/" + places_.deviceFolder);
  auto user = ConsoleUser();
  if (!user) return std::string();
  return HomeFolderOf(*user) + "/" + places_.userFolder;
}

// Settles only who may use the domain and looks at no store: root may use both, another user only
// the domain it owns. kOk does not mean that a store exists.
int FileCredentialStore::Open(CredentialDomain domain) {
  if (domain == CredentialDomain::User && !ConsoleUser()) return kDenied;
  uid_t me = ThreadFileUserId();
  uid_t owner = domain == CredentialDomain::Device ? 0 : ConsoleUser()->uid;
  return me == 0 || me == owner ? kOk : kDenied;
}

// Opens the store's folder level by level, checks it and takes the lock. With create, missing
// folders below the base and the lock file are made; without, they give kNotFound, so a read
// leaves nothing behind. Find asks for a shared lock, Apply for an exclusive one. The descriptors
// reach the session only on success.
int FileCredentialStore::Begin(CredentialDomain domain, bool create, bool exclusive,
                               Session* session) const {
  std::string base, relative;
  if (domain == CredentialDomain::Device) {
    session->owner = UserInfo{"root", 0, 0};
    base = GetSettings().root;
    relative = places_.deviceFolder;
  } else {
    auto user = ConsoleUser();
    if (!user) return kDenied;
    session->owner = *user;
    base = HomeFolderOf(*user);
    relative = places_.userFolder;
  }
  const uid_t me = ThreadFileUserId();
  // Find and Apply do not go through Open, so its rule is enforced here as well.
  if (me != 0 && me != session->owner.uid) return kDenied;
  session->folderPath = base + "/" + relative;

  UniqueFd current(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return errno == ENOENT && !create ? kNotFound : StatusOfErrno(errno);
  const std::vector<std::string> parts = Components(relative);
  // Each level is opened relative to the descriptor of the one above, so renaming a folder higher
  // up during the walk cannot lead it elsewhere. "a/b" takes two rounds, with last true for "b".
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const char* name = parts[i].c_str();
    int next = openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (!create) return kNotFound;
      // The user's levels are private like the rest of their Library; the machine's open.
      const mode_t mode = last || domain == CredentialDomain::User ? 0700 : 0755;
      const int made = MakeInPlace(current.get(), name, true, mode, session->owner);
      if (made != kOk) return made;
      // Opened by name again, since MakeInPlace also succeeds when another process made the
      // folder; either one then passes through the same flags.
      next = openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return StatusOfErrno(errno);
    current.Reset(next);
  }
  // Only the last folder has to be owner-only; the levels above it merely have to be folders and
  // not links.
  if (!Private(current.get(), session->owner.uid, true)) return kDenied;

  const int lockFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd lock(openat(current.get(), kLockName, lockFlags));
  if (!lock.valid() && errno == ENOENT && create) {
    const int made = MakeInPlace(current.get(), kLockName, false, 0600, session->owner);
    if (made != kOk) return made;
    lock.Reset(openat(current.get(), kLockName, lockFlags));
  }
  if (!lock.valid()) return StatusOfErrno(errno);
  if (!Private(lock.get(), session->owner.uid, false)) return kDenied;
  // Polled against a deadline: whoever holds the lock (the store's owner can) must not hold up
  // the caller for good.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(1);
  // Sleeps 1, 2, 4, 8, 16, 32 and then 50 ms between tries until kLockWait has passed. Each
  // session opens the lock file itself, so two threads of one process exclude each other as well.
  while (flock(lock.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return StatusOfErrno(errno);
    if (std::chrono::steady_clock::now() >= deadline) return kDenied;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  session->folder.Reset(current.Release());
  session->lock.Reset(lock.Release());
  return kOk;
}

namespace {

// The key, or kNotFound when there is none or what has its name cannot be a key (*leftover then
// tells: a run killed while making the key left it, and the next key replaces it). A link, or a
// key open to group or others, is refused.
int ReadKey(int folder, uid_t owner, std::string* key, bool* leftover) {
  *leftover = false;
  struct stat info;
  if (fstatat(folder, kKeyName, &info, AT_SYMLINK_NOFOLLOW) != 0) return StatusOfErrno(errno);
  if (S_ISLNK(info.st_mode)) return kDenied;
  std::string bytes;
  // Another kind, owner or size skips the read and leaves bytes empty, which the size check below
  // turns into a leftover. A file of 20 bytes is one; a 32-byte key of this owner with mode 0640
  // is not, as ReadPrivateFile answers kDenied.
  if (S_ISREG(info.st_mode) && info.st_uid == owner &&
      info.st_size == static_cast<off_t>(kKeySize)) {
    // Checked again on what is opened: kDenied for what is no longer the owner's private file.
    const int status = ReadPrivateFile(folder, kKeyName, owner, &bytes);
    if (status != kOk) return status;
  }
  if (bytes.size() != kKeySize) {
    *leftover = true;
    return kNotFound;
  }
  *key = std::move(bytes);
  return kOk;
}

// Reads the items under the held lock. kConversion for a store that cannot be read back (no
// key, a wrong or damaged key, damaged bytes); the caller decides what that means.
int LoadItems(int folder, uid_t owner, ItemMap* items, bool* keyUsable) {
  std::string key, sealed;
  bool leftover = false;
  int keyStatus = ReadKey(folder, owner, &key, &leftover);
  // kDenied or a read failure is passed on as it is. Turned into kConversion it would make Apply
  // move the store aside.
  if (keyStatus != kOk && keyStatus != kNotFound) return keyStatus;
  *keyUsable = keyStatus == kOk;
  int storeStatus = ReadPrivateFile(folder, kStoreName, owner, &sealed);
  // No store yet is an empty one: Find then misses the item, and Apply starts from nothing.
  if (storeStatus == kNotFound) return kOk;
  if (storeStatus != kOk) return storeStatus;
  std::string plain;
  // A store without a usable key counts as unreadable, not as absent. The items are emptied so
  // that no half-parsed list reaches a save.
  if (!*keyUsable || !Unseal(key, sealed, &plain) || !Parse(plain, items)) {
    items->clear();
    return kConversion;
  }
  return kOk;
}

// Leftovers of writers that died before their rename: nobody writes without the lock we hold.
void RemoveStaleTemporaries(int folder) {
  // closedir closes the descriptor behind the listing, so it gets a copy and the session's own
  // stays open.
  int copy = dup(folder);
  if (copy < 0) return;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    close(copy);
    return;
  }
  // Names are gathered first and removed after the listing, so the folder is not changed by this
  // loop while it is read.
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind(kTempPrefix, 0) == 0 || name.rfind(kKeyTempPrefix, 0) == 0)
      stale.push_back(name);
  }
  closedir(listing);
  for (const std::string& name : stale) unlinkat(folder, name.c_str(), 0);
}

// The key is written whole under a temporary name with its final owner and mode, synced, and
// only then given its name, so a kill at any step leaves no key, the leftover it replaces, or
// the whole key. Replaces only a leftover; when another writer named its key first, that one
// is used.
int MakeKey(int folder, const UserInfo& owner, bool replaceLeftover, std::string* key) {
  std::string bytes(kKeySize, '\0');
  unsigned char random[8];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), kKeySize) != 1 ||
      RAND_bytes(random, sizeof random) != 1)
    return kIoError;
  const std::string temporary = kKeyTempPrefix + std::to_string(getpid()) + "." +
                                Hex(std::string(reinterpret_cast<char*>(random), sizeof random));
  UniqueFd fd(openat(folder, temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return StatusOfErrno(errno);
  int status = kOk;
  if (!GiveTo(fd.get(), owner) || fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), bytes) ||
      fsync(fd.get()) != 0 || !fd.Close()) {
    status = StatusOfErrno(errno);
  } else if (replaceLeftover) {
    if (renameat(folder, temporary.c_str(), folder, kKeyName) != 0) status = StatusOfErrno(errno);
  } else if (renameat2(folder, temporary.c_str(), folder, kKeyName, RENAME_NOREPLACE) != 0) {
    status = StatusOfErrno(errno);
    if (errno == EEXIST) {
      bool leftover = false;
      // The loser takes the winner's key, which ReadKey puts into bytes. If the name holds
      // something that cannot be a key, the save ends with kConversion and does not replace it.
      status = ReadKey(folder, owner.uid, &bytes, &leftover);
      if (status == kNotFound) status = kConversion;
    }
  }
  // Still there unless it was moved into place.
  unlinkat(folder, temporary.c_str(), 0);
  // kNotFound would tell the caller of Apply that an item is missing, so a vanished file becomes
  // kIoError.
  if (status != kOk) return status == kNotFound ? kIoError : status;
  // Meant to make the new name itself durable before Apply seals a store with this key; a store
  // that outlived its key in a crash could not be read.
  fsync(folder);
  *key = std::move(bytes);
  return kOk;
}

}  // namespace

// Reads and decrypts the whole store for one item, under a shared lock. An unreadable store gives
// kConversion and stays in place. item may be null when only the item's existence matters.
int FileCredentialStore::Find(CredentialDomain domain, const std::string& service,
                              const std::string& account, CredentialItem* item) {
  try {
    Session session;
    int status = Begin(domain, false, false, &session);
    if (status != kOk) return status;
    ItemMap items;
    bool keyUsable = false;
    status = LoadItems(session.folder.get(), session.owner.uid, &items, &keyUsable);
    if (status != kOk) return status;
    auto found = items.find(ItemKey(service, account));
    if (found == items.end()) return kNotFound;
    if (item != nullptr) *item = found->second;
    return kOk;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

// Changes a copy of the items in memory and ends by renaming a complete new file over the store:
// lock, load, change, settle the key, seal, write, rename. The exclusive lock is held from the
// load to the rename, so another save cannot slip in between and be lost.
int FileCredentialStore::Apply(CredentialDomain domain,
                               const std::vector<CredentialChange>& changes) {
  try {
    Session session;
    int status = Begin(domain, true, true, &session);
    if (status != kOk) return status;
    const int folder = session.folder.get();
    ItemMap items;
    bool keyUsable = false;
    status = LoadItems(folder, session.owner.uid, &items, &keyUsable);
    // An unreadable store goes on as an empty one, so that a save can start anew; nothing has been
    // moved yet.
    const bool unreadable = status == kConversion;
    if (status != kOk && !unreadable) return status;

    const int64_t now = NowMs();
    // Changes act in order on the same map: Erase then Create of one item works, Create twice
    // gives kDuplicate. A refused change returns from here, before the store or its key is
    // touched.
    for (const CredentialChange& change : changes) {
      ItemKey key(change.service, change.account);
      const bool exists = items.count(key) != 0;
      switch (change.kind) {
        case CredentialChange::Kind::Create:
          if (exists) return kDuplicate;
          items[key] = CredentialItem{change.data, now};
          break;
        case CredentialChange::Kind::Update:
          if (!exists) return kNotFound;
          items[key] = CredentialItem{change.data, now};
          break;
        case CredentialChange::Kind::Put:
          items[key] = CredentialItem{change.data, now};
          break;
        case CredentialChange::Kind::Erase:
          items.erase(key);
          break;
      }
    }

    std::string key;
    if (unreadable) {
      // Kept aside, not destroyed: the bytes may still matter to someone; one copy is enough.
      const std::string aside = std::string(kStoreName) + kCorruptSuffix;
      if (renameat(folder, kStoreName, folder, aside.c_str()) != 0) return StatusOfErrno(errno);
      // A key that can be used stays and seals the new store. One that cannot goes aside with the
      // store it may belong to; ENOENT is the case of no key at all.
      if (!keyUsable) {
        const std::string keyAside = std::string(kKeyName) + kCorruptSuffix;
        if (renameat(folder, kKeyName, folder, keyAside.c_str()) != 0 && errno != ENOENT)
          return StatusOfErrno(errno);
      }
      std::function<void(const std::string&)> notice;
      {
        // The sink is copied so that it runs without noticeMutex_ and may call SetNoticeSink. The
        // store's lock is still held: a Find or Apply on the same domain from the sink would wait
        // for kLockWait and get kDenied.
        std::lock_guard<std::mutex> guard(noticeMutex_);
        notice = notice_;
      }
      if (notice)
        notice("Credential store " + session.folderPath + "/" + kStoreName +
                " could not be read; moved aside to " + aside + " and started anew");
    }
    bool leftover = false;
    // Read anew because LoadItems reports only whether the key was usable, and the move above may
    // have taken the file away.
    const int keyStatus = ReadKey(folder, session.owner.uid, &key, &leftover);
    if (keyStatus == kNotFound) {
      // A leftover key never sealed a store that is still here: an unreadable one was moved
      // aside above.
      status = MakeKey(folder, session.owner, leftover, &key);
      if (status != kOk) return status;
    } else if (keyStatus != kOk) {
      return keyStatus;
    }

    std::string sealed;
    if (!Seal(key, Serialize(items), &sealed)) return kIoError;
    // Has to come before this save's own temporary file exists, as that one has the same prefix.
    RemoveStaleTemporaries(folder);
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return kIoError;
    const std::string temporary =
        kTempPrefix + std::to_string(getpid()) + "." +
        Hex(std::string(reinterpret_cast<char*>(random), sizeof random));
    UniqueFd out(openat(folder, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return StatusOfErrno(errno);
    // The bytes must reach the disk before the rename; otherwise a crash could leave the store's
    // name on an incomplete file. Close counts too, as it can report a late write error.
    if (!GiveTo(out.get(), session.owner) || !WriteAll(out.get(), sealed) ||
        fsync(out.get()) != 0 || !out.Close()) {
      status = StatusOfErrno(errno);
      unlinkat(folder, temporary.c_str(), 0);
      return status == kNotFound ? kIoError : status;
    }
    // Runs at the point where the new store is complete but the old one, if there is one, still
    // has the name. The lock is held meanwhile.
    if (beforeReplace_) beforeReplace_();
    if (renameat(folder, temporary.c_str(), folder, kStoreName) != 0) {
      status = StatusOfErrno(errno);
      unlinkat(folder, temporary.c_str(), 0);
      return status;
    }
    fsync(folder);
    return kOk;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

int FileCredentialStore::Delete(CredentialDomain domain, const std::string& service,
                                const std::string& account) {
  // A store that cannot be read is left as it is: only a save moves it aside.
  CredentialItem ignored;
  // Find comes first because Erase is silent about a missing item, and Apply would create folders,
  // lock and key for nothing. The two calls lock separately; an item another process removes in
  // between is no failure to Erase.
  int status = Find(domain, service, account, &ignored);
  if (status != kOk) return status;
  CredentialChange erase;
  erase.kind = CredentialChange::Kind::Erase;
  erase.service = service;
  erase.account = account;
  return Apply(domain, {erase});
}

std::shared_ptr<CredentialStore> CurrentCredentialStore() {
  std::lock_guard<std::mutex> lock(g_currentMutex);
  // Also the way back after SetCredentialStore was given null: the next caller gets a new file
  // store in the standard places.
  if (!g_current) g_current = std::make_shared<FileCredentialStore>();
  return g_current;
}

void SetCredentialStore(std::shared_ptr<CredentialStore> store) {
  std::lock_guard<std::mutex> lock(g_currentMutex);
  g_current = std::move(store);
}

}  // namespace platform
