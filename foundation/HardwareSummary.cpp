/*
 * Describes the Mac as a single line of JSON: system, volumes, memory, processor, display scale,
 * graphics and desktop app. FetchHardwareSummary drives the work. It first looks in the user's log
 * folder for a marker file, whose text is returned instead of a computed summary; otherwise it
 * fills the system part, lets FetchAdditionalHardwareSummary add the rest from the sources at the
 * end, and saves a copy beside the marker's place. A source that fails leaves its key out and
 * raises a shared "missing" flag, so callers get a partial summary rather than none. File access
 * goes through descriptors and owner checks, acting as the console user.
 */
#include "HardwareSummary.h"

#include <fcntl.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "BundleUtils.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "LogCallback.h"
#include "LoginUserSwitcher.h"
#include "OSInfo.h"
#include "PathUtils.h"
#include "StringUtils.h"
#include "platform/Display.h"
#include "platform/Users.h"

namespace quenta {

// FetchHardwareSummary looks a value up here with at(), which throws for an absent key, and its
// catch then ends the whole summary with false. Any architecture GetCurrentOSArchitecture can
// report therefore needs an entry.
const std::map<int32_t, std::string> OSArchitectureMap = {
    {kOSArchX86, "OS_ARCH_X86"}, {kOSArchX64, "OS_ARCH_X64"}, {kOSArchArm64, "OS_ARCH_ARM64"}};

}  // namespace quenta

namespace HardwareUtils {

const char* const kHardwareConfigFileName = "hardwareConfig.json";
const char* const kHardwareMarkerFileName = "HWCheckMarker.trace";

namespace {

const char* const kTag = "HardwareUtils";

// A marker holds one summary; anything larger is not one.
constexpr off_t kMaxMarkerSize = 16 * 1024 * 1024;

// The attribute lets the compiler check the values, which start at argument 4, against the format
// in argument 3. It stands on a separate declaration because GCC does not accept it in this
// position on a definition.
void Log(quenta::Logger* logger, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Log(quenta::Logger* logger, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quenta::LibLogV(logger, level, kTag, format, args);
  va_end(args);
}

// Read once, on first use, for the instruction-set detection.
int32_t ProcessArchitecture() {
  // A function-local static is initialised once even when several threads arrive together. The
  // value starts as x64, which stands unless the call stores another, since its result is not
  // looked at.
  static const int32_t architecture = [] {
    int32_t value = quenta::kOSArchX64;
    quenta::GetCurrentOSArchitecture(value);
    return value;
  }();
  return architecture;
}

// An empty result means that the path could not be built. Callers test for it before using the
// path, so a failure here switches off the marker and the saved copy instead of pointing them at a
// wrong place.
std::string Join(const std::string& folder, const char* name) {
  std::string path = folder;
  if (!FileUtils::AppendPathComponent(path, name)) return std::string();
  return path;
}

// ---- text of a marker file ----

bool IsValidUtf8(const std::string& bytes) {
  // Each pass takes one character: the lead byte gives the number of following bytes and the top
  // bits, and each following byte adds six bits. For C3 A9 that is 0x03, then 0x03 << 6 | 0x29 =
  // 0xE9. Empty text counts as valid.
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t extra;
    uint32_t point;
    if (c < 0x80) {
      ++i;
      // Lead bytes C0 and C1 are left out because they could only start an overlong form of an
      // ASCII character, and those above F4 because they would exceed 0x10FFFF.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    // The last following byte is at i + extra, so this refuses a character cut off by the end of
    // the text and keeps the loop below within bounds.
    if (i + extra >= bytes.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // The lead byte alone cannot rule out every bad form. E0 80 80, for example, decodes to 0,
    // which is below 0x800 and so overlong; ED A0 80 decodes to 0xD800, half of a surrogate pair.
    if ((extra == 2 && point < 0x800) || (extra == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
        (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Splits the code point into groups of six bits from the right, with the remainder in the lead
// byte: 0x20AC becomes E2 82 AC. It does no checking, so the caller must pass neither a surrogate
// nor a value above 0x10FFFF.
void AppendUtf8(uint32_t point, std::string& out) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// UTF-16 with a byte-order mark, as text editors save it; false for anything else.
bool DecodeUtf16WithMark(const std::string& bytes, std::string& text) {
  // Text in 16-bit units has an even length, and this check also lets unit() read the byte after
  // any even index without a further test.
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
  unsigned char b0 = static_cast<unsigned char>(bytes[0]);
  unsigned char b1 = static_cast<unsigned char>(bytes[1]);
  bool little;
  if (b0 == 0xFF && b1 == 0xFE) {
    little = true;
  } else if (b0 == 0xFE && b1 == 0xFF) {
    little = false;
  } else {
    return false;
  }
  auto unit = [&](size_t at) -> uint32_t {
    uint32_t lo = static_cast<unsigned char>(bytes[at]);
    uint32_t hi = static_cast<unsigned char>(bytes[at + 1]);
    return little ? (hi << 8 | lo) : (lo << 8 | hi);
  };
  std::string out;
  // Starts behind the mark, so the mark itself does not reach the output.
  for (size_t i = 2; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The second unit of the pair takes up bytes i + 2 and i + 3; a high surrogate at the very
      // end has no partner and makes the text invalid.
      if (i + 3 >= bytes.size()) return false;
      uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits above the 0x10000 base. D83D DE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600. The largest pair gives 0x10FFFF, so AppendUtf8 stays in its range. The
      // extra step of i then skips the second half.
      AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      AppendUtf8(u, out);
    }
  }
  // Assigned only once everything has decoded, so the caller's string is untouched on failure.
  text = out;
  return true;
}

// Appends to whatever bytes already holds and counts that towards the limit. After false the
// string may hold the part read so far, so the caller must not use it.
bool ReadAll(int fd, std::string& bytes, size_t limit) {
  char buffer[65536];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal that interrupts the read is not an error; the same read is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    // Counts what really arrives, because a file can grow after its size was checked.
    if (bytes.size() + static_cast<size_t>(got) > limit) return false;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

// Reads errno at the time of the call, so it has to come straight after the failed system call,
// before anything else can change the value.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Owners whose files and folders are trusted here: root and the console user (the thread's
// own file user when nobody is at the console).
bool TrustedOwner(uid_t uid) {
  if (uid == 0) return true;
  if (auto console = platform::ConsoleUser()) return uid == console->uid;
  return uid == platform::ThreadFileUserId();
}

// Gives a folder this run created the mode 0755, through a descriptor that did not follow a
// link.
bool SetFolderMode(const std::string& path) {
  // The owner check and the mode change both go through this one descriptor, so they concern the
  // same folder even if the path is given to another one meanwhile.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && TrustedOwner(info.st_uid) &&
            fchmod(fd, 0755) == 0;
  close(fd);
  return ok;
}

// Creates folder B with its missing parents as the console user (the folders live in that
// user's home), each new one 0755.
bool CreateLogFolders(const std::string& folderA, const std::string& folderB,
                      quenta::Logger* logger) {
  LoginUserSwitcher switcher;
  if (!switcher.Ok()) return false;
  // Has to be asked before the folders are created, as afterwards A exists in either case. A
  // folder A that was already there keeps its mode.
  bool aExisted = FileUtils::PathExists(folderA);
  if (!FileUtils::CreateDirectory(folderB, false, logger)) return false;
  bool ok = true;
  if (!aExisted) ok = SetFolderMode(folderA);
  return SetFolderMode(folderB) && ok;
}

void AddIfNotEmpty(Json::Value& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

// Guards strtod, which would also accept signs, exponents, hexadecimal, "inf" and trailing text.
// "1.5" and "8" pass; an empty text, "." and "1.2.3" do not.
bool IsPlainNumber(const std::string& text) {
  bool digit = false;
  int dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.') {
      ++dots;
    } else {
      return false;
    }
  }
  return digit && dots <= 1;
}

// Up to three decimals, trailing zeros and a bare point dropped: 1500, 1250.5.
std::string ShortDecimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  std::string text = buffer;
  size_t point = text.find('.');
  // Zeros may be dropped only behind a point; without this test "1500" would shrink to "15". With
  // it, 1500.000 loses its three zeros and then the point, and 1250.500 becomes 1250.5.
  if (point != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

// ---- building blocks ----

bool ConvertVRAMToMB(const std::string& text, std::string& megabytes) {
  // Expects a number and a unit with one blank between them. On false megabytes is left as it was,
  // and BuildDisplayEntries then leaves the field out.
  if (text.empty()) return false;
  std::vector<std::string> parts;
  if (quenta::SplitString(parts, text, " ") != 2) return false;
  const std::string& number = parts[0];
  const std::string& unit = parts[1];
  if (unit == "GB" || unit == "KB") {
    if (!IsPlainNumber(number)) return false;
    double value = std::strtod(number.c_str(), nullptr);
    // The upper bound also limits the length of the text: 1e12 GB is 1e15 MB, which with its
    // decimals fits easily into the 64-byte buffers.
    if (!std::isfinite(value) || value > 1e12) return false;
    // Units are decimal, with a factor of 1000. "1.5 GB" gives "1500", while "512 KB" gives
    // "0.512000", as the KB branch keeps all six decimals of %f.
    if (unit == "GB") {
      megabytes = ShortDecimal(value * 1000.0);
    } else {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%f", value / 1000.0);
      megabytes = buffer;
    }
    return true;
  }
  // With any other unit, "MB" included, the number is passed on as it stands: "1536 MB" gives
  // "1536".
  megabytes = number;
  return true;
}

// "2560 x 1440 @ 60Hz" splits into "2560" and "1440 @ 60Hz", and the part from " @ " on is cut off
// to leave "1440". Text of another shape changes neither output, so the caller's defaults survive.
void ParseResolution(const std::string& text, std::string& width, std::string& height) {
  if (text.empty()) return;
  std::vector<std::string> parts;
  if (quenta::SplitString(parts, text, " x ") != 2) return;
  std::string w = parts[0];
  std::string h = parts[1];
  size_t at = h.find(" @ ");
  if (at != std::string::npos) h = h.substr(0, at);
  if (w.empty() || h.empty()) return;
  width = w;
  height = h;
}

// Writes one entry per display, each repeating the model and memory of its GPU. A GPU with two
// displays gives two entries; one with none still gives a single entry, so the card is not lost.
// Entries are added to those already in the list.
void BuildDisplayEntries(const std::vector<platform::GpuDevice>& devices,
                         std::vector<std::map<std::string, std::string>>& entries) {
  for (const platform::GpuDevice& device : devices) {
    std::map<std::string, std::string> fields;
    if (!device.model.empty()) fields["gpuModelName"] = device.model;
    std::string megabytes;
    if (ConvertVRAMToMB(device.vram, megabytes)) fields["vRAMInMB"] = megabytes;
    // Defaults for a GPU without displays, and for a display whose resolution ParseResolution
    // cannot read.
    fields["widthInPixels"] = "0";
    fields["heightInPixels"] = "0";
    fields["isPrimary"] = "false";
    if (device.displays.empty()) {
      entries.push_back(fields);
      continue;
    }
    for (const platform::DisplayInfo& display : device.displays) {
      std::map<std::string, std::string> entry = fields;
      if (display.main) entry["isPrimary"] = "true";
      ParseResolution(display.resolution, entry["widthInPixels"], entry["heightInPixels"]);
      entries.push_back(entry);
    }
  }
}

// Divides by 2^30 and drops the fraction: 17179869184 bytes give "16". Memory is counted in binary
// units here, unlike the decimal ones of FreeSpaceInGB.
std::string RAMInGBFromBytes(uint64_t bytes) { return std::to_string(bytes >> 30); }

// Decimal gigabytes with two places: 250500000000 bytes give "250.50". The value passes through a
// float, which holds about seven significant digits, so the last places of very large volumes are
// approximate.
std::string FreeSpaceInGB(uint64_t bytes) {
  float gigabytes = static_cast<float>(static_cast<double>(bytes) / 1e9);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2lf", static_cast<double>(gigabytes));
  return buffer;
}

std::string PrimaryVolumeName(const std::vector<std::string>& names,
                              const std::string& driveName) {
  // A drive that cannot be read is replaced by a default one, and the name always comes from the
  // caller. The choice thus still works by name, matching the drive FetchAdditionalHardwareSummary
  // obtained before.
  platform::SystemDrive drive;
  if (!platform::ReadSystemDrive(&drive)) drive = platform::SystemDrive();
  drive.name = driveName;
  return platform::PrimaryVolumeName(names, drive);
}

// Reads each CPUID leaf at most once, then tests a table of feature bits against the saved
// registers. The reader is a parameter, so the decoding does not depend on the processor it runs
// on. Both outputs are cleared first, so nothing from an earlier call remains.
bool DetectInstructionSets(const CpuidReader& cpuid, std::vector<std::string>& names,
                           std::string& vendor) {
  names.clear();
  vendor.clear();
  platform::CpuidRegisters leaf0, ext0, leaf1, leaf7, leaf71, ext1;
  if (!cpuid(0, 0, &leaf0)) return false;
  // Leaf 0 reports the highest standard leaf in EAX; leaves 1 and 7 are asked for only if it
  // reaches them.
  const uint32_t maxStandard = leaf0.eax;
  // The vendor name is twelve characters spread over EBX, EDX and ECX, in that order rather than
  // the alphabetical one. The thirteenth byte ends the string.
  char text[13];
  std::memcpy(text, &leaf0.ebx, 4);
  std::memcpy(text + 4, &leaf0.edx, 4);
  std::memcpy(text + 8, &leaf0.ecx, 4);
  text[12] = '\0';
  vendor = text;  // stops at a NUL
  const uint32_t maxExtended = cpuid(0x80000000u, 0, &ext0) ? ext0.eax : 0;
  const bool have1 = maxStandard >= 1 && cpuid(1, 0, &leaf1);
  const bool have7 = maxStandard >= 7 && cpuid(7, 0, &leaf7);
  const bool have71 = have7 && cpuid(7, 1, &leaf71);
  // The extended maximum has to lie in the extended range itself, from 0x80000001 to below
  // 0x90000000. Any other answer is taken to mean that there are no extended leaves.
  const bool haveExt1 = maxExtended >= 0x80000001u && maxExtended < 0x90000000u &&
                        cpuid(0x80000001u, 0, &ext1);

  enum Leaf { L1, L7, L71, E1 };
  enum Reg { EAX, EBX, ECX, EDX };
  struct Entry {
    const char* name;
    Leaf leaf;
    Reg reg;
    int bit;
  };
  // A row names the leaf, register and bit of one feature: HW_AVX2 is bit 5 of EBX in leaf 7, so
  // it is tested with 0x20. The order of the rows is the order of the names in the summary.
  static const Entry kTable[] = {
      {"HW_MMX", L1, EDX, 23},
      {"HW_SSE", L1, EDX, 25},
      {"HW_SSE2", L1, EDX, 26},
      {"HW_SSE3", L1, ECX, 0},
      {"HW_SSSE3", L1, ECX, 9},
      {"HW_SSE41", L1, ECX, 19},
      {"HW_SSE42", L1, ECX, 20},
      {"HW_AES", L1, ECX, 25},
      {"HW_AVX", L1, ECX, 28},
      {"HW_FMA3", L1, ECX, 12},
      {"HW_RDRAND", L1, ECX, 30},
      {"HW_AVX2", L7, EBX, 5},
      {"HW_BMI1", L7, EBX, 3},
      {"HW_BMI2", L7, EBX, 8},
      {"HW_ADX", L7, EBX, 19},
      {"HW_MPX", L7, EBX, 14},
      {"HW_SHA", L7, EBX, 29},
      {"HW_RDSEED", L7, EBX, 18},
      {"HW_PREFETCHWT1", L7, ECX, 0},
      {"HW_RDPID", L7, ECX, 22},
      {"HW_AVX512_F", L7, EBX, 16},
      {"HW_AVX512_CD", L7, EBX, 28},
      {"HW_AVX512_PF", L7, EBX, 26},
      {"HW_AVX512_ER", L7, EBX, 27},
      {"HW_AVX512_VL", L7, EBX, 31},
      {"HW_AVX512_BW", L7, EBX, 30},
      {"HW_AVX512_DQ", L7, EBX, 17},
      {"HW_AVX512_IFMA", L7, EBX, 21},
      {"HW_AVX512_VBMI", L7, ECX, 1},
      {"HW_AVX512_VPOPCNTDQ", L7, ECX, 14},
      {"HW_AVX512_4FMAPS", L7, EDX, 3},
      {"HW_AVX512_4VNNIW", L7, EDX, 2},
      {"HW_AVX512_VNNI", L7, ECX, 11},
      {"HW_AVX512_VBMI2", L7, ECX, 6},
      {"HW_GFNI", L7, ECX, 8},
      {"HW_VAES", L7, ECX, 9},
      {"HW_AVX512_VPCLMUL", L7, ECX, 10},
      {"HW_AVX512_BITALG", L7, ECX, 12},
      {"HW_AVX512_BF16", L71, EAX, 5},
      {"HW_x64", E1, EDX, 29},
      {"HW_ABM", E1, ECX, 5},
      {"HW_SSE4a", E1, ECX, 6},
      {"HW_FMA4", E1, ECX, 16},
      {"HW_XOP", E1, ECX, 11},
  };
  for (const Entry& entry : kTable) {
    const platform::CpuidRegisters* regs = nullptr;
    switch (entry.leaf) {
      case L1: regs = have1 ? &leaf1 : nullptr; break;
      case L7: regs = have7 ? &leaf7 : nullptr; break;
      case L71: regs = have71 ? &leaf71 : nullptr; break;
      case E1: regs = haveExt1 ? &ext1 : nullptr; break;
    }
    // Features of a leaf that could not be read are left out, just like those the processor lacks.
    if (regs == nullptr) continue;
    uint32_t value = 0;
    switch (entry.reg) {
      case EAX: value = regs->eax; break;
      case EBX: value = regs->ebx; break;
      case ECX: value = regs->ecx; break;
      case EDX: value = regs->edx; break;
    }
    // The shifted 1 must be unsigned, since the table uses bit 31.
    if (value & (1u << entry.bit)) names.push_back(entry.name);
  }
  // An empty list still counts as success when leaf 1 or the first extended leaf was read; false
  // means that no feature could be looked up there.
  return have1 || haveExt1;
}

bool GetSIMDInstructionSets(int32_t architecture, std::vector<std::string>& names,
                            std::string& vendor) {
  // Arm has no CPUID instruction. Returning true with nothing found keeps the summary from being
  // marked partial on such a Mac.
  if (architecture == quenta::kOSArchArm64) {
    Log(nullptr, 30, " Fetching SIMD instructions for Arm Architecture is not supported");
    names.clear();
    vendor.clear();
    return true;
  }
  Log(nullptr, 30, "Detecting CPU SIMD instructions for Non Arm Architecture");
  return DetectInstructionSets(platform::Cpuid, names, vendor);
}

// Checks the path, opens it, then repeats the checks on the descriptor, since the path may lead to
// something else by then. Only a result of Honoured sets out; every other one sets reason instead
// and leaves out as it was.
MarkerState ReadMarkerFile(const std::string& path, std::string& out, std::string& reason) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    reason = Errno("lstat");
    // ENOTDIR means that a parent in the path is not a folder, so there can be no marker, just as
    // with ENOENT.
    return errno == ENOENT || errno == ENOTDIR ? MarkerState::Absent : MarkerState::Unreadable;
  }
  if (S_ISLNK(info.st_mode)) {
    reason = "it is a symbolic link";
    return MarkerState::Unsafe;
  }
  // As the console user: a marker in that user's folder never lets the user read, through
  // root, what the user could not.
  LoginUserSwitcher switcher;
  if (!switcher.Ok()) {
    reason = "cannot act as the console user";
    return MarkerState::Unreadable;
  }
  // O_NOFOLLOW makes the open fail with ELOOP if a link has taken the file's place since lstat.
  // O_NONBLOCK keeps a named pipe from blocking the open until a writer appears; the regular-file
  // check below then refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    reason = Errno("open");
    return errno == ELOOP ? MarkerState::Unsafe : MarkerState::Unreadable;
  }
  MarkerState state = MarkerState::Honoured;
  std::string bytes;
  if (fstat(fd, &info) != 0) {
    reason = Errno("fstat");
    state = MarkerState::Unreadable;
  } else if (!S_ISREG(info.st_mode)) {
    reason = "it is not a regular file";
    state = MarkerState::Unsafe;
  } else if (!TrustedOwner(info.st_uid)) {
    reason = "it belongs to user " + std::to_string(info.st_uid);
    state = MarkerState::Unsafe;
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "it is writable by group or others";
    // The size test turns away an oversized file before any of it is read; ReadAll applies the
    // same limit to the bytes that arrive.
    state = MarkerState::Unsafe;
  } else if (info.st_size > kMaxMarkerSize ||
             !ReadAll(fd, bytes, static_cast<size_t>(kMaxMarkerSize))) {
    reason = "it cannot be read";
    state = MarkerState::Unreadable;
  }
  close(fd);
  if (state != MarkerState::Honoured) return state;
  // The order loses nothing: both UTF-16 marks contain FF and FE, which never occur in valid
  // UTF-8. A UTF-8 mark is itself valid and stays in the text. An empty marker is honoured and
  // gives an empty summary.
  if (IsValidUtf8(bytes)) {
    out = bytes;
  } else if (!DecodeUtf16WithMark(bytes, out)) {
    reason = "it is not text";
    return MarkerState::Unreadable;
  }
  return MarkerState::Honoured;
}

// Writes to a temporary file and renames it over the target, so a reader sees the old content or
// the new, never half of it. Until the rename nothing touches an existing file of that name. On
// false, reason says which step failed.
bool WriteFileInFolder(const std::string& folder, const std::string& name,
                       const std::string& content, std::string& reason) {
  // A slash in the name could lead out of the folder that is checked below.
  if (folder.empty() || name.empty() || name.find('/') != std::string::npos) {
    reason = "bad path";
    return false;
  }
  LoginUserSwitcher switcher;
  if (!switcher.Ok()) {
    reason = "cannot act as the console user";
    return false;
  }
  // This descriptor stands for the checked folder from here on: the lookup, rename and removal of
  // the temporary file are relative to it, not to the path.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    reason = Errno("open folder");
    return false;
  }
  struct stat info;
  bool ok = fstat(dir, &info) == 0 && S_ISDIR(info.st_mode);
  if (!ok) reason = "the folder cannot be checked";
  if (ok && !TrustedOwner(info.st_uid)) {
    reason = "the folder belongs to user " + std::to_string(info.st_uid);
    ok = false;
  }
  // Whoever can write to the folder could replace the file in it. The mask takes away the write
  // bits of group and others and the set-user and set-group bits: 0777 becomes 0755, and 01777
  // becomes 01755.
  if (ok && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // An earlier run may have left it open to everyone; only its owner can close it.
    if (info.st_uid != platform::ThreadFileUserId() ||
        fchmod(dir, info.st_mode & 07755 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) {
      reason = "the folder is writable by group or others";
      ok = false;
    }
  }
  std::string temp;
  int fd = -1;
  if (ok) {
    // The temporary file lies in the target folder because a rename works only within one file
    // system. mkostemp replaces the six X in place, hence the writable copy with its own end mark.
    std::string pattern = folder + "/." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
      reason = Errno("mkstemp");
      ok = false;
    } else {
      // Cuts off the folder and the slash, as the later calls want a name relative to dir. A
      // non-empty temp also records that there is a file to remove after a failure.
      temp = buffer.data() + folder.size() + 1;
      // The temporary file must be the one in the folder checked above.
      struct stat made, seen;
      // mkostemp went by the path, not by dir. Equal device and inode numbers show that the file
      // it opened is the one seen through the descriptor.
      ok = fstat(fd, &made) == 0 && fstatat(dir, temp.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
           made.st_dev == seen.st_dev && made.st_ino == seen.st_ino &&
           made.st_dev == info.st_dev;
      if (!ok) reason = "the temporary file is not in the folder";
    }
  }
  if (ok) {
    // mkostemp creates the file for its owner alone, so the mode is widened to let others read it.
    // The fsync comes before the rename so that the name does not point to content that has not
    // reached the disk.
    ok = fchmod(fd, 0644) == 0 && FileUtils::WriteAll(fd, content.data(), content.size()) && fsync(fd) == 0;
    if (!ok) reason = Errno("write");
  }
  // The descriptor is closed in every case, but a failure of close replaces the reason only if
  // nothing failed before. Some write errors show up only here, so the rename has to wait for it.
  if (fd >= 0 && close(fd) != 0 && ok) {
    reason = Errno("close");
    ok = false;
  }
  if (ok && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    reason = Errno("rename");
    ok = false;
  }
  if (!ok && !temp.empty()) unlinkat(dir, temp.c_str(), 0);
  // Makes the rename itself last through a crash. Its result is not checked, as the new file is
  // already in place.
  if (ok) fsync(dir);
  close(dir);
  return ok;
}

// ---- the summary ----

void FetchAdditionalHardwareSummary(Json::Value& summary, quenta::Logger* logger, bool* partial) {
  bool missing = false;
  // Logs the line and marks the summary as partial. Sections that set missing directly do the
  // second without the first.
  auto failed = [&](const char* line) {
    Log(logger, 50, "%s", line);
    missing = true;
  };
  auto fetched = [&](const char* line) { Log(logger, 20, "%s", line); };
  try {
    // Volumes
    std::map<std::string, std::string> freeSpace;
    if (!quenta::GetFreeSpaceOnHD(freeSpace) || freeSpace.empty()) {
      failed("In HardwareUtils::FetchHardwareSummary. GetFreeSpaceOnHD API Failed");
    } else {
      fetched("HardwareUtils::FetchHardwareSummary | fetched free space on HD");
      std::string drive;
      // Without the system drive no volume could be marked as primary, so the whole list is left
      // out rather than written without one.
      if (!quenta::GetSystemDrive(drive)) {
        failed("In HardwareUtils::FetchHardwareSummary. GetSystemDrive API Failed");
      } else {
        fetched("HardwareUtils::FetchHardwareSummary | fetched system drive");
        std::vector<std::string> names;
        for (const auto& volume : freeSpace) names.push_back(volume.first);
        const std::string primary = PrimaryVolumeName(names, drive);
        Json::Value volumes(Json::arrayValue);
        for (const auto& volume : freeSpace) {
          Json::Value object(Json::objectValue);
          object["name"] = volume.first;
          object["freeSpaceInGB"] = volume.second;
          object["isPrimary"] = volume.first == primary ? "true" : "false";
          volumes.append(object);
        }
        summary["volumes"] = volumes;
      }
    }

    // Memory
    std::string ram;
    if (quenta::GetMachineRAM(ram) && !ram.empty()) {
      fetched("HardwareUtils::FetchHardwareSummary | fetched machine RAM");
      summary["ramInGB"] = ram;
    } else {
      failed("In HardwareUtils::FetchHardwareSummary. GetMachineRAM API Failed");
    }

    // Processor
    std::map<std::string, std::string> cpu;
    // The result says nothing about success: GetCPUDetails returns true even when it could not
    // read the processor. An empty map is the sign of failure.
    quenta::GetCPUDetails(cpu, logger);
    if (cpu.empty()) {
      failed("In HardwareUtils::FetchHardwareSummary. GetCPUDetails API Failed");
    } else {
      fetched("HardwareUtils::FetchHardwareSummary | fetched CPU details");
      Json::Value processor(Json::objectValue);
      for (const auto& entry : cpu) processor[entry.first] = entry.second;
      std::vector<std::string> sets;
      std::string vendor;
      // If the instruction sets fail, the name, core count and frequency gathered before are still
      // stored.
      if (!GetSIMDInstructionSets(ProcessArchitecture(), sets, vendor)) {
        failed("In HardwareUtils::FetchHardwareSummary.  HW SIMD details API Failed");
      } else {
        // An empty list is normal on Arm, so it is only logged and does not make the summary
        // partial.
        if (sets.empty()) {
          Log(logger, 30, "%s", "HardwareUtils::FetchHardwareSummary | Instruction set list is empty");
        } else {
          Json::Value list(Json::arrayValue);
          for (const std::string& set : sets) list.append(set);
          processor["instructionSet"] = list;
        }
        AddIfNotEmpty(processor, "vendorName", vendor);
        fetched("HardwareUtils::FetchHardwareSummary | fetched HW SIMD details");
      }
      summary["processor"] = processor;
    }

    // Display scale
    std::string ratio;
    StringUtils::ConvertDoubleToString(
        static_cast<double>(static_cast<float>(platform::ScreenScaleFactor())), ratio);
    summary["dpiRatio"] = ratio;
    fetched("HardwareUtils::FetchHardwareSummary | fetched machine DPI");

    // Graphics
    std::vector<std::map<std::string, std::string>> entries;
    std::string openGL;
    if (!quenta::GetGPUDetails(entries, openGL, logger)) {
      failed("In HardwareUtils::FetchHardwareSummary. GetGPUDetails API Failed");
    } else {
      fetched("HardwareUtils::FetchHardwareSummary | fetched GPU details");
      if (openGL.empty()) {
        missing = true;
      } else {
        summary["openGLVersion"] = openGL;
      }
      Json::Value displays(Json::arrayValue);
      for (const auto& entry : entries) {
        if (entry.empty()) continue;
        Json::Value object(Json::objectValue);
        for (const auto& field : entry) object[field.first] = field.second;
        displays.append(object);
      }
      if (displays.empty()) {
        missing = true;
      } else {
        summary["displays"] = displays;
      }
    }

    // Desktop app
    std::string app;
    std::string version;
    // Each step needs the one before: app starts as the folder, is extended to the bundle's path,
    // and only an existing bundle is asked for its version. A missing app makes the summary
    // partial without an error line.
    if (FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, app) &&
        FileUtils::AppendPathComponent(app, "ZVL/Velmora.app") && FileUtils::PathExists(app) &&
        FileUtils::GetBundleShortVersion(app, version) && !version.empty()) {
      fetched("HardwareUtils::FetchHardwareSummary | fetched ZVL path");
      summary["zvlVersion"] = version;
    } else {
      missing = true;
    }
  } catch (...) {
    // Sections stored before the exception stay in the summary, and the caller goes on with them.
    Log(logger, 50, "%s",
        "In HardwareUtils::FetchHardwareSummary. Exception in fetching additional summary.");
    missing = true;
  }
  // The flag is only ever raised, so the caller has to set it to false beforehand.
  if (partial != nullptr && missing) *partial = true;
}

// Returns false only after an exception. Failing sources show in partial, and trouble with the
// folder or the saved copy shows only in the log, because the caller still gets the text.
bool FetchHardwareSummary(std::string& summary, quenta::Logger* logger, bool* partial) {
  Log(logger, 30, "%s", "Inside HardwareUtils::FetchHardwareSummary");
  try {
    bool missing = false;
    auto failed = [&](const char* line) {
      Log(logger, 50, "%s", line);
      missing = true;
    };
    std::string logs;
    std::string folderA;
    std::string folderB;
    // If any part of the path fails, folderB stays empty. The marker is then skipped and no copy
    // is saved, but the summary is still built.
    if (FileUtils::GetFolderPath(FolderKind::UserLogs, logs)) {
      folderA = Join(logs, "Velmora");
      if (!folderA.empty()) folderB = Join(folderA, "ZVL");
    }

    // A tester's marker replaces the whole summary.
    if (!folderB.empty()) {
      const std::string marker = Join(folderB, kHardwareMarkerFileName);
      struct stat info;
      if (lstat(marker.c_str(), &info) == 0) {
        quenta::ProgramLogCallback(30, "YRTB", "checkHardwareRequirements", "", "", "%s",
                                   "Loading local file HWCheckMarker.trace...");
        std::string text;
        std::string reason;
        MarkerState state = ReadMarkerFile(marker, text, reason);
        // A marker's text is returned as it stands, without being parsed as JSON, written to the
        // config file or touching partial. With any other state the normal summary follows.
        if (state == MarkerState::Honoured) {
          summary = text;
          return true;
        }
        if (state == MarkerState::Unsafe) {
          Log(logger, 40, "HardwareUtils::FetchHardwareSummary | Ignoring %s: %s",
              kHardwareMarkerFileName, reason.c_str());
        }
      }
    }

    Json::Value root(Json::objectValue);
    Json::Value os(Json::objectValue);
    os["type"] = "mac";
    quenta::OSVersionInfo version;
    if (quenta::GetCurrentOSVersion(version)) {
      Log(logger, 20, "%s", "HardwareUtils::FetchHardwareSummary | fetched current OS version");
      std::string text;
      quenta::GetOSVersionStringFromOSVersion(version, text);
      if (!text.empty()) {
        os["version"] = text;
      } else {
        failed("In HardwareUtils::FetchHardwareSummary. GetOSVersionStringFromOSVersion API Failed");
      }
      std::string name;
      if (quenta::GetCurrentOSName(version, name) && !name.empty()) {
        os["name"] = name;
      } else {
        failed("In HardwareUtils::FetchHardwareSummary. GetCurrentOSName API Failed");
      }
    } else {
      failed("In HardwareUtils::FetchHardwareSummary. GetCurrentOSVersion API Failed");
    }
    // The bitness goes under "architecture"; the kind of processor goes under "osArch" below.
    int32_t bitness = 0;
    if (quenta::GetCurrentOSBitness(bitness)) {
      os["architecture"] = quenta::IntToString(bitness);
      Log(logger, 20, "%s", "HardwareUtils::FetchHardwareSummary | fetched OS bitness");
    } else {
      failed("In HardwareUtils::FetchHardwareSummary. GetCurrentOSBitness API Failed");
    }
    int32_t architecture = 0;
    if (quenta::GetCurrentOSArchitecture(architecture)) {
      os["osArch"] = quenta::OSArchitectureMap.at(architecture);
      Log(logger, 20, "%s", "HardwareUtils::FetchHardwareSummary | fetched OS Architecture");
    } else {
      failed("In HardwareUtils::FetchHardwareSummary. GetCurrentOSArchitecture API Failed");
    }
    root["os"] = os;

    FetchAdditionalHardwareSummary(root, logger, &missing);

    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    const std::string text = Json::writeString(builder, root) + "\n";

    if (partial != nullptr && missing) *partial = true;

    bool isDirectory = false;
    // The folders are created only when B is not there yet, so in a normal later run their modes
    // are left to the check in WriteFileInFolder.
    if (folderB.empty() || !FileUtils::PathExistsIsDir(folderB, isDirectory) || !isDirectory) {
      if (folderB.empty() || !CreateLogFolders(folderA, folderB, logger)) {
        Log(logger, 50, "In HardwareUtils::FetchHardwareSummary. Failed to create directory at path %s",
            folderB.c_str());
        summary = text;
        return true;
      }
    }

    std::string reason;
    if (!WriteFileInFolder(folderB, kHardwareConfigFileName, text, reason)) {
      Log(logger, 50, "%s",
          "In HardwareUtils::FetchHardwareSummary. CreateFileWithContentAtPath API Failed");
      Log(logger, 40, "HardwareUtils::FetchHardwareSummary | %s not written: %s",
          kHardwareConfigFileName, reason.c_str());
    }
    summary = text;
    return true;
  } catch (...) {
    Log(logger, 50, "%s",
        "In HardwareUtils::FetchHardwareSummary. Exception in fetching summary.");
    return false;
  }
}

}  // namespace HardwareUtils

// ---- sources ----

namespace quenta {

bool GetGPUDetails(std::vector<std::map<std::string, std::string>>& entries,
                   std::string& openGLVersion, Logger* /*logger*/) {
  // Renderers can only be asked from a window's GL context, which the installer does not
  // have when it describes the machine.
  openGLVersion = "0";
  std::vector<platform::GpuDevice> devices;
  // An empty device list counts as a failure, so the caller logs it and marks the summary partial.
  if (!platform::ReadGpuDevices(&devices) || devices.empty()) return false;
  HardwareUtils::BuildDisplayEntries(devices, entries);
  return true;
}

bool GetCPUDetails(std::map<std::string, std::string>& details, Logger* /*logger*/) {
  platform::CpuInfo cpu;
  if (!platform::ReadCpuInfo(&cpu)) return true;
  // Each field is added only if its value is known, so unknown ones are absent instead of empty or
  // zero.
  if (!cpu.brand.empty()) details["name"] = cpu.brand;
  if (cpu.cores > 0) details["numberOfCores"] = IntToString(cpu.cores);
  if (cpu.frequencyHz > 0) {
    char buffer[64];
    // Hertz to gigahertz with two decimals: 3200000000 gives "3.20".
    std::snprintf(buffer, sizeof buffer, "%.2lf", static_cast<double>(cpu.frequencyHz) / 1e9);
    details["frequencyInGHz"] = buffer;
  }
  return true;
}

bool GetFreeSpaceOnHD(std::map<std::string, std::string>& freeSpace) {
  platform::SystemDrive drive;
  // The volumes can be listed without a known system drive, so a default one is passed instead of
  // giving up.
  if (!platform::ReadSystemDrive(&drive)) drive = platform::SystemDrive();
  std::vector<platform::VolumeSpace> volumes;
  if (!platform::ListVolumes(drive, &volumes)) return false;
  // The map is keyed by volume name: it puts the volumes in name order, and of several with the
  // same name the last one listed counts.
  for (const platform::VolumeSpace& volume : volumes)
    freeSpace[volume.name] = HardwareUtils::FreeSpaceInGB(volume.freeBytes);
  return true;
}

bool GetMachineRAM(std::string& ramInGB) {
  uint64_t bytes = 0;
  if (!platform::ReadPhysicalMemory(&bytes)) return false;
  ramInGB = HardwareUtils::RAMInGBFromBytes(bytes);
  return true;
}

bool GetSystemDrive(std::string& name) {
  platform::SystemDrive drive;
  // A drive without a name is treated as a failure, because the primary volume is chosen by that
  // name.
  if (!platform::ReadSystemDrive(&drive) || drive.name.empty()) return false;
  name = drive.name;
  return true;
}

}  // namespace quenta
