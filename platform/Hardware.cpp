/*
 * Gathers processor, memory, volume and graphics facts from /proc, /sys, /dev and the file system.
 * The readers that take a base put it before those paths, while the root and the volumes folder
 * come from the settings. Small helpers read and strictly parse single values, and the public
 * functions combine them, falling back to weaker sources when a better one is missing.
 * ReadSystemDrive comes before the volume functions, since they compare folders with the device,
 * inode and name it stores.
 */
#include "platform/Hardware.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "platform/Folders.h"
#include "platform/MountTable.h"
#include "platform/Settings.h"

namespace platform {

// Used by ReadSystemDrive when the mounted device has no label that could serve as a single path
// component.
const char* const kDefaultSystemDriveName = "Macintosh HD";

namespace {

// /proc and /sys files report no size; read to the end, but never more than this.
constexpr size_t kMaxInfoFile = 8 * 1024 * 1024;

// O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then refuses. The
// output is assigned only after a complete read, so a failure leaves the caller's string as it
// was.
bool ReadSmallFile(const std::string& path, std::string* out, size_t limit = kMaxInfoFile) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return false;
  }
  std::string text;
  char buffer[16384];
  bool ok = true;
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (got == 0) break;
    // Checked before appending, so a file over the limit fails as a whole instead of being
    // returned cut short.
    if (text.size() + static_cast<size_t>(got) > limit) {
      ok = false;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  if (ok) *out = std::move(text);
  return ok;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The first line of a small file, trimmed; empty when it cannot be read.
std::string ReadValue(const std::string& path) {
  std::string text;
  if (!ReadSmallFile(path, &text, 64 * 1024)) return std::string();
  size_t newline = text.find('\n');
  return Trim(newline == std::string::npos ? text : text.substr(0, newline));
}

// Whole unsigned decimal (or hexadecimal with hex) number, nothing else but blanks around it.
bool ParseUnsigned(const std::string& text, int radix, uint64_t* out) {
  std::string trimmed = Trim(text);
  // strtoull would accept a sign and turn "-1" into a huge value, so signs are refused first.
  if (trimmed.empty() || trimmed[0] == '-' || trimmed[0] == '+') return false;
  // strtoull reports overflow only through errno and never clears it, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(trimmed.c_str(), &end, radix);
  if (errno != 0 || end == trimmed.c_str() || *end != '\0') return false;
  *out = value;
  return true;
}

bool ParsePositiveDouble(const std::string& text, double* out) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) return false;
  char* end = nullptr;
  double value = std::strtod(trimmed.c_str(), &end);
  // Written as a negation so that NaN is refused too; the upper bound also keeps out infinity.
  if (end == trimmed.c_str() || !(value > 0) || value > 1e12) return false;
  *out = value;
  return true;
}


// "<prefix><digits>" with nothing after the digits.
bool NumberedName(const std::string& name, const std::string& prefix, unsigned long* number) {
  // At least one character must follow the prefix: "card0" gives 0, while "card" and "card0-DP-1"
  // are refused. The digit check comes before ParseUnsigned because that function tolerates
  // blanks.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  uint64_t value = 0;
  std::string digits = name.substr(prefix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  if (!ParseUnsigned(digits, 10, &value)) return false;
  *number = static_cast<unsigned long>(value);
  return true;
}

// ---- processor ----

// "... @ 2.60GHz" or "... @ 800MHz" at the end of a brand text.
uint64_t FrequencyFromBrand(const std::string& brand) {
  size_t at = brand.rfind('@');
  if (at == std::string::npos) return 0;
  std::string rest = Trim(brand.substr(at + 1));
  char* end = nullptr;
  double value = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str() || !(value > 0)) return 0;
  std::string unit = Trim(std::string(end));
  // Adding 0.5 rounds to the nearest hertz, as the cast alone would cut off a floating-point
  // result just below the whole number. "2.60GHz" gives 2600000000.
  if (unit == "GHz") return static_cast<uint64_t>(value * 1e9 + 0.5);
  if (unit == "MHz") return static_cast<uint64_t>(value * 1e6 + 0.5);
  return 0;
}

uint64_t KilohertzFile(const std::string& path) {
  uint64_t khz = 0;
  std::string value = ReadValue(path);
  // Zero stands for unknown, which lets ReadCpuInfo move on to its next source.
  if (value.empty() || !ParseUnsigned(value, 10, &khz) || khz == 0) return 0;
  return khz * 1000;
}

}  // namespace

// Makes one pass over the blocks of cpuinfo, collecting ids per logical processor, and then
// derives the core count and frequency. Only an unreadable cpuinfo fails the call; values that are
// not found keep their defaults or fall back to others.
bool ReadCpuInfo(CpuInfo* out, const std::string& base) {
  std::string text;
  if (!ReadSmallFile(base + "/proc/cpuinfo", &text)) return false;
  CpuInfo info;
  double currentMHz = 0;
  int processors = 0;
  std::set<std::pair<std::string, std::string>> coreIds;
  std::set<std::string> packages;
  int coresPerPackage = 0;
  bool everyCoreIdKnown = true;
  std::string physicalId, coreId;
  bool inBlock = false;
  // Files the ids of the finished block and clears them so they cannot leak into the next
  // processor. The inBlock flag makes a second call harmless, which matters because a blank line,
  // the next "processor" line and the end of the text can each close the same block.
  auto endBlock = [&]() {
    if (!inBlock) return;
    if (coreId.empty()) {
      everyCoreIdKnown = false;
    } else {
      // The pair is needed because core ids repeat between packages: two packages with cores 0 to
      // 3 give eight pairs. Threads that share a core give the same pair and count once.
      coreIds.insert({physicalId, coreId});
    }
    if (!physicalId.empty()) packages.insert(physicalId);
    physicalId.clear();
    coreId.clear();
    inBlock = false;
  };
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      if (Trim(line).empty()) endBlock();
      continue;
    }
    std::string key = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      endBlock();
      inBlock = true;
      ++processors;
    } else if (key == "model name" && info.brand.empty()) {
      info.brand = value;
    } else if (key == "vendor_id" && info.vendor.empty()) {
      info.vendor = value;
    } else if (key == "cpu MHz" && currentMHz == 0) {
      ParsePositiveDouble(value, &currentMHz);
    } else if (key == "physical id") {
      physicalId = value;
    } else if (key == "core id") {
      coreId = value;
    } else if (key == "cpu cores" && coresPerPackage == 0) {
      uint64_t cores = 0;
      // The bound is checked on the 64-bit value, before it is narrowed to int.
      if (ParseUnsigned(value, 10, &cores) && cores < 1u << 20) coresPerPackage = static_cast<int>(cores);
    }
  }
  // The last block may end without a blank line, so it is closed here before the sets are counted.
  endBlock();

  info.threads = processors;
  // One processor without a core id makes the set incomplete, so it is used only when each block
  // had one. Next comes the stated count times the packages, 4 cores in 2 packages giving 8, with
  // at least one package assumed. Failing that, each thread counts as a core.
  if (processors > 0 && everyCoreIdKnown && !coreIds.empty()) {
    info.cores = static_cast<int>(coreIds.size());
  } else if (coresPerPackage > 0) {
    info.cores = coresPerPackage * static_cast<int>(std::max<size_t>(1, packages.size()));
  } else {
    info.cores = processors;
  }

  const std::string cpufreq = base + "/sys/devices/system/cpu/cpu0/cpufreq/";
  // The nominal frequency is preferred, first from the kernel and then from the brand text. The
  // maximum comes next, and the current clock last because it changes with load.
  info.frequencyHz = KilohertzFile(cpufreq + "base_frequency");
  if (info.frequencyHz == 0) info.frequencyHz = FrequencyFromBrand(info.brand);
  if (info.frequencyHz == 0) info.frequencyHz = KilohertzFile(cpufreq + "cpuinfo_max_freq");
  if (info.frequencyHz == 0 && currentMHz > 0)
    info.frequencyHz = static_cast<uint64_t>(currentMHz * 1e6 + 0.5);
  *out = info;
  return true;
}

// Runs the instruction for one leaf and subleaf without checking that the processor supports the
// leaf. On other architectures it returns false and leaves the registers as they were.
bool Cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters* out) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  out->eax = a;
  out->ebx = b;
  out->ecx = c;
  out->edx = d;
  return true;
#else
  (void)leaf;
  (void)subleaf;
  (void)out;
  return false;
#endif
}

// ---- memory ----

bool ReadPhysicalMemory(uint64_t* bytes, const std::string& base) {
  // Computes two independent totals, one from meminfo and one from the memory blocks, and reports
  // the larger. It fails only when both are zero.
  uint64_t memTotal = 0;
  std::string meminfo;
  if (ReadSmallFile(base + "/proc/meminfo", &meminfo)) {
    std::istringstream lines(meminfo);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, 9, "MemTotal:") != 0) continue;
      std::istringstream fields(line.substr(9));
      std::string number, unit;
      fields >> number >> unit;
      uint64_t kb = 0;
      // The limit keeps the multiplication by 1024 from overflowing. A bad number or another unit
      // leaves memTotal at zero, so only the blocks can then give a result.
      if (ParseUnsigned(number, 10, &kb) && (unit == "kB" || unit.empty()) && kb < (UINT64_MAX >> 10))
        memTotal = kb * 1024;
      break;
    }
  }

  // The kernel's total leaves out what the firmware and the kernel image hold, which would
  // show a 16 GiB machine as 15; the memory blocks cover the installed size.
  uint64_t blocks = 0;
  const std::string memory = base + "/sys/devices/system/memory";
  uint64_t blockSize = 0;
  // The block size is hexadecimal without a prefix: "8000000" is 128 MiB, so 128 online blocks
  // make 16 GiB.
  if (ParseUnsigned(ReadValue(memory + "/block_size_bytes"), 16, &blockSize) && blockSize > 0) {
    for (const std::string& name : SortedFolderEntries(memory)) {
      unsigned long number = 0;
      if (!NumberedName(name, "memory", &number)) continue;
      std::string state = ReadValue(memory + "/" + name + "/state");
      // A block whose state cannot be read counts as present; one with a state other than "online"
      // is left out.
      if (state.empty() || state == "online") ++blocks;
    }
  }
  // A nonzero block count implies a nonzero block size, so the short-circuit also prevents a
  // division by zero. A product that could overflow counts as zero.
  uint64_t fromBlocks = blocks > 0 && blocks < UINT64_MAX / blockSize ? blocks * blockSize : 0;
  uint64_t total = std::max(fromBlocks, memTotal);
  if (total == 0) return false;
  *bytes = total;
  return true;
}

// ---- volumes ----

namespace {

std::string Resolve(const std::string& path) {
  // With a null buffer realpath allocates the result, which is copied and freed here. An empty
  // return means the path could not be resolved.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  free(resolved);
  return out;
}

// udev escapes blanks and other unsafe bytes of a label as "\xHH".
std::string UnescapeHex(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // A full escape of four characters must fit, otherwise the backslash is copied as it is.
    // "My\x20Disk" becomes "My Disk"; skipping three more characters plus the loop's own step
    // passes the whole escape.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out += static_cast<char>(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}


std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The label whose link in by-label leads to the mounted device.
std::string LabelOf(const std::string& base, const MountEntry& mount) {
  const std::string folder = base + "/dev/disk/by-label";
  const std::string sourceName = BaseName(mount.source);
  for (const std::string& label : SortedFolderEntries(folder)) {
    const std::string link = folder + "/" + label;
    struct stat info;
    // The device number is the stronger match, and stat follows the link to the block device to
    // get it.
    if (stat(link.c_str(), &info) == 0 && S_ISBLK(info.st_mode) &&
        major(info.st_rdev) == mount.major && minor(info.st_rdev) == mount.minor)
      return UnescapeHex(label);
    char target[PATH_MAX];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    // Falls back to comparing final names, so a link to "../../sda1" matches the source
    // "/dev/sda1". The source must contain a slash, which keeps a plain word such as "tmpfs" from
    // being taken for a device.
    if (!sourceName.empty() && mount.source.find('/') != std::string::npos &&
        BaseName(target) == sourceName)
      return UnescapeHex(label);
  }
  return std::string();
}

bool SpaceOf(const std::string& path, VolumeSpace* out) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) return false;
  // Block counts are in units of f_frsize; f_bsize stands in only when that is zero. Free space
  // uses f_bavail, which leaves out blocks reserved for privileged users.
  uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  out->freeBytes = static_cast<uint64_t>(info.f_bavail) * unit;
  out->totalBytes = static_cast<uint64_t>(info.f_blocks) * unit;
  return true;
}

std::string VolumesFolder() { return RootPath("/Volumes"); }

}  // namespace

// Fails only when the root cannot be resolved or examined. A missing mount entry leaves the mount
// fields empty and leads to the default name.
bool ReadSystemDrive(SystemDrive* out, const std::string& base) {
  SystemDrive drive;
  drive.rootPath = Resolve(GetSettings().root);
  if (drive.rootPath.empty()) return false;
  struct stat info;
  if (stat(drive.rootPath.c_str(), &info) != 0) return false;
  // Device and inode together identify the root folder, so IsSystemDriveFolder can recognise it
  // under another path.
  drive.device = info.st_dev;
  drive.inode = info.st_ino;
  MountEntry mount;
  if (FindMountEntry(base + "/proc/self/mountinfo", drive.rootPath, &mount)) {
    drive.mountPoint = mount.point;
    drive.source = mount.source;
    drive.name = LabelOf(base, mount);
  }
  // A label is one path component on macOS too; anything else is no usable name.
  if (drive.name.empty() || drive.name.find('/') != std::string::npos || drive.name == "." ||
      drive.name == "..")
    drive.name = kDefaultSystemDriveName;
  *out = drive;
  return true;
}

// The name must be a single path component, so the lookup cannot leave the volumes folder. Because
// stat follows links, an entry that links to the root counts as the system drive.
bool IsSystemDriveFolder(const std::string& volumeName, const SystemDrive& drive) {
  if (volumeName.empty() || volumeName.find('/') != std::string::npos || volumeName == "." ||
      volumeName == "..")
    return false;
  struct stat info;
  const std::string path = VolumesFolder() + "/" + volumeName;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == drive.device &&
         info.st_ino == drive.inode;
}

// Uses two passes so that an exact name wins over an earlier entry that merely leads to the root.
// Empty means neither was found.
std::string PrimaryVolumeName(const std::vector<std::string>& names, const SystemDrive& drive) {
  for (const std::string& name : names)
    if (name == drive.name) return name;
  for (const std::string& name : names)
    if (IsSystemDriveFolder(name, drive)) return name;
  return std::string();
}

// Lists the visible folders under the volumes folder whose space can be read, then adds the system
// drive if it was not among them. The output changes only when there is at least one volume.
bool ListVolumes(const SystemDrive& drive, std::vector<VolumeSpace>* out) {
  std::vector<VolumeSpace> volumes;
  bool systemListed = false;
  const std::string folder = VolumesFolder();
  for (const std::string& name : SortedFolderEntries(folder)) {
    if (name[0] == '.') continue;
    VolumeSpace volume;
    volume.name = name;
    volume.path = folder + "/" + name;
    struct stat info;
    if (stat(volume.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (!SpaceOf(volume.path, &volume)) continue;
    // Set only after the space was read, so a system entry skipped above can still be added from
    // the root path below.
    if (name == drive.name || IsSystemDriveFolder(name, drive)) systemListed = true;
    volumes.push_back(volume);
  }
  if (!systemListed && !drive.rootPath.empty() && !drive.name.empty()) {
    VolumeSpace system;
    system.name = drive.name;
    system.path = drive.rootPath;
    if (SpaceOf(system.path, &system)) volumes.push_back(system);
  }
  // Sorted again because the system drive may have been appended at the end, out of name order.
  std::sort(volumes.begin(), volumes.end(),
            [](const VolumeSpace& a, const VolumeSpace& b) { return a.name < b.name; });
  if (volumes.empty()) return false;
  *out = std::move(volumes);
  return true;
}

// ---- graphics ----

namespace {

// Brings ids to four lowercase digits so they compare equal to the table and pci.ids keys:
// "0x8086" becomes "8086" and "0x2" becomes "0002". Anything unparsable or above 0xffff gives an
// empty string.
std::string Hex4(const std::string& value) {
  uint64_t number = 0;
  if (!ParseUnsigned(value, 16, &number) || number > 0xffff) return std::string();
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04llx", static_cast<unsigned long long>(number));
  return buffer;
}

// Vendor and device names from a pci.ids file; both empty when the file or ids are not there.
bool LookUpPciIds(const std::string& base, const std::string& vendor, const std::string& device,
                  std::string* vendorName, std::string* deviceName) {
  const char* candidates[] = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids",
                              "/usr/share/pci.ids"};
  for (const char* candidate : candidates) {
    // The first file that opens settles the lookup; later candidates are not tried even if it
    // lacks the ids.
    std::ifstream file(base + candidate);
    if (!file) continue;
    std::string line;
    bool inVendor = false;
    size_t lines = 0;
    while (std::getline(file, line) && ++lines < 200000) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        if (inVendor) break;  // the next vendor: the device is not listed
        if (line.size() > 6 && line.compare(0, 4, vendor) == 0 && line[4] == ' ') {
          inVendor = true;
          *vendorName = Trim(line.substr(4));
        }
        continue;
      }
      // A second tab marks a subsystem line, which belongs to a device and must not be matched as
      // one.
      if (!inVendor || line.size() < 7 || line[1] == '\t') continue;
      if (line.compare(1, 4, device) == 0 && line[5] == ' ') {
        *deviceName = Trim(line.substr(5));
        return true;
      }
    }
    // True with only the vendor name filled in is possible, so callers have to check the device
    // name as well.
    return !vendorName->empty();
  }
  return false;
}

// Backs up ModelOf when no pci.ids file names the vendor. Keys are in the lowercase form that Hex4
// produces, and an unlisted id gives null.
const char* KnownVendor(const std::string& vendor) {
  static const std::map<std::string, const char*> names = {
      {"8086", "Intel"},  {"1002", "AMD"},    {"1022", "AMD"},     {"10de", "NVIDIA"},
      {"15ad", "VMware"}, {"1af4", "Red Hat"}, {"1234", "QEMU"},   {"1414", "Microsoft"},
      {"80ee", "VirtualBox"}, {"1a03", "ASPEED"}, {"102b", "Matrox"}};
  auto it = names.find(vendor);
  return it == names.end() ? nullptr : it->second;
}

std::string UeventValue(const std::string& uevent, const std::string& key) {
  std::istringstream lines(uevent);
  std::string line;
  while (std::getline(lines, line)) {
    // Comparing the "=" as well keeps a longer key with the same beginning from matching.
    if (line.compare(0, key.size() + 1, key + "=") == 0) return Trim(line.substr(key.size() + 1));
  }
  return std::string();
}

// Builds the best description available: full names from pci.ids, then a vendor or driver name
// with the ids, then the driver alone. The result is empty when no ids and no driver are known.
std::string ModelOf(const std::string& base, const std::string& deviceFolder) {
  std::string uevent;
  ReadSmallFile(deviceFolder + "/uevent", &uevent, 64 * 1024);
  std::string driver = UeventValue(uevent, "DRIVER");
  std::string vendor = Hex4(ReadValue(deviceFolder + "/vendor"));
  std::string device = Hex4(ReadValue(deviceFolder + "/device"));
  // If either id file is missing or invalid, both ids are taken from the uevent pair, so
  // "8086:3E92" gives "8086" and "3e92".
  if (vendor.empty() || device.empty()) {
    std::string pciId = UeventValue(uevent, "PCI_ID");
    size_t colon = pciId.find(':');
    if (colon != std::string::npos) {
      vendor = Hex4("0x" + pciId.substr(0, colon));
      device = Hex4("0x" + pciId.substr(colon + 1));
    }
  }
  if (vendor.empty() || device.empty()) return driver;
  std::string vendorName, deviceName;
  if (LookUpPciIds(base, vendor, device, &vendorName, &deviceName) && !deviceName.empty())
    return vendorName.empty() ? deviceName : vendorName + " " + deviceName;
  // The vendor name may have been found although the device was not. With it the text reads like
  // "Intel [8086:3e92]"; with no name at all only the bracketed ids remain.
  std::string name = vendorName;
  if (name.empty() && KnownVendor(vendor) != nullptr) name = KnownVendor(vendor);
  if (name.empty()) name = driver;
  return (name.empty() ? std::string() : name + " ") + "[" + vendor + ":" + device + "]";
}

std::string VramOf(const std::string& deviceFolder) {
  uint64_t bytes = 0;
  if (!ParseUnsigned(ReadValue(deviceFolder + "/mem_info_vram_total"), 10, &bytes) || bytes == 0)
    return std::string();
  // Integer division drops a partial megabyte: 8589934592 bytes gives "8192 MB".
  return std::to_string(bytes / (1024 * 1024)) + " MB";
}

// The first mode of the list is the preferred one: "1920x1080" -> "1920 x 1080".
std::string ResolutionOf(const std::string& connectorFolder) {
  std::string mode = ReadValue(connectorFolder + "/modes");
  size_t x = mode.find('x');
  if (x == std::string::npos) return std::string();
  std::string width = mode.substr(0, x);
  std::string height = mode.substr(x + 1);
  size_t digits = height.find_first_not_of("0123456789");
  if (digits != std::string::npos) height = height.substr(0, digits);  // "1080i"
  if (width.empty() || height.empty() || width.find_first_not_of("0123456789") != std::string::npos)
    return std::string();
  return width + " x " + height;
}

bool BuiltInPanel(const std::string& connector) {
  return connector.compare(0, 4, "eDP-") == 0 || connector.compare(0, 5, "LVDS-") == 0 ||
         connector.compare(0, 4, "DSI-") == 0;
}

}  // namespace

// Finds the numbered cards, attaches the connected displays to each, and then marks one display as
// main. It fails when there is no card, but a card without displays still counts.
bool ReadGpuDevices(std::vector<GpuDevice>* out, const std::string& base) {
  const std::string drm = base + "/sys/class/drm";
  std::vector<std::string> names = SortedFolderEntries(drm);
  std::vector<std::pair<unsigned long, std::string>> cards;
  for (const std::string& name : names) {
    unsigned long number = 0;
    if (NumberedName(name, "card", &number)) cards.push_back({number, name});
  }
  // Sorting by number puts card2 before card10, which the name order of the folder listing would
  // reverse.
  std::sort(cards.begin(), cards.end());
  std::vector<GpuDevice> devices;
  for (const auto& card : cards) {
    GpuDevice device;
    device.card = card.second;
    const std::string deviceFolder = drm + "/" + card.second + "/device";
    device.model = ModelOf(base, deviceFolder);
    device.vram = VramOf(deviceFolder);
    // The dash keeps the connectors of card10 from being counted under card1.
    const std::string prefix = card.second + "-";
    for (const std::string& name : names) {
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string folder = drm + "/" + name;
      if (ReadValue(folder + "/status") != "connected") continue;
      DisplayInfo display;
      display.connector = name.substr(prefix.size());
      display.resolution = ResolutionOf(folder);
      device.displays.push_back(display);
    }
    devices.push_back(device);
  }
  if (devices.empty()) return false;

  // Prefers the first built-in panel across the cards and otherwise takes the first display. The
  // pointer refers into the vectors, so it is chosen after they have stopped growing and used
  // before the list is moved out.
  DisplayInfo* main = nullptr;
  for (GpuDevice& device : devices)
    for (DisplayInfo& display : device.displays)
      if (main == nullptr && BuiltInPanel(display.connector)) main = &display;
  for (GpuDevice& device : devices)
    for (DisplayInfo& display : device.displays)
      if (main == nullptr) main = &display;
  if (main != nullptr) main->main = true;
  *out = std::move(devices);
  return true;
}

}  // namespace platform
