// hdiutil: the disk-image tool of the platform, for Linux. Creates images of folders, attaches
// them (unpacks them read-only into a folder, normally under the root prefix's /Volumes, and
// records them in the registry of attached images), detaches them and lists them.
//
//   hdiutil [--settings <platform.json> | --settings-fd <n>] <verb> ...
//   create -srcfolder <folder> [-volname <name>] [-productdetails <base64>] [-ov] [-quiet] [--]
//   <image> attach <image> [-readonly -noverify -noautoopen -nobrowse -noautofsck -quiet ...]
//          [-mountpoint <folder>]
//   detach <mount point | dev entry> [-quiet] [-force]
//   info [-plist]
//
// The platform settings (above all the root prefix) come from the descriptor given with
// --settings-fd (how the installer starts it: its own settings), or the file given with --settings,
// else, as for every program of the bundle, from "<folder of the executable>/../Resources/
// platform.json"; a missing file means the production defaults. Exit status 0 on success, 1 on
// failure, 2 for a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ImageFormat.h"
#include "PathUtils.h"
#include "Tree.h"
#include "platform/Folders.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"
#include "platform/Volumes.h"

namespace {

// Exit statuses: kFailure for work that failed, kUsage for arguments that were refused before any
// work began.
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Returns the exit status so that a caller can report and leave in one statement.
int Fail(const char* verb, const std::string& reason) {
  std::fprintf(stderr, "hdiutil: %s failed - %s\n", verb, reason.c_str());
  return kFailure;
}

int Usage(const std::string& reason) {
  std::fprintf(stderr, "hdiutil: %s\n", reason.c_str());
  return kUsage;
}

bool Exists(const std::string& path) {
  // lstat makes a dangling link count as existing. Any lstat failure, not just a missing name,
  // counts as absent.
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool IsFolder(const std::string& path) {
  // A link to a folder is not a folder here, so a mount point that has been replaced by a link is
  // not taken for an attached volume.
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("/");
}

// Absolute, with ".", ".." and repeated "/" removed, without touching the file system.
std::string Standardize(const std::string& input) {
  // With /home/u as the current folder, "x/../a.dmg" becomes "/home/u/a.dmg". Links are not
  // resolved, so the result can differ from that of Resolve.
  bool absolute = !input.empty() && input[0] == '/';
  return FileUtils::NormalizePathLexically(absolute ? input : CurrentFolder() + "/" + input);
}

std::string Resolve(const std::string& path) {
  // With a null buffer realpath allocates the result, which is freed below. An empty return means
  // failure, for instance a missing path, and errno still holds the reason for the caller.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out = real;
  free(real);
  return out;
}

std::string ParentOf(const std::string& path) {
  // "/Volumes/App" gives "/Volumes" and "/App" gives "/". The path should already be standardized,
  // because a trailing slash would give back the folder itself.
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

bool MakeFolders(const std::string& path) {
  // Starts after the leading slash and creates one level per round: "/a/b" makes "/a", then
  // "/a/b". Levels that already exist are accepted.
  for (size_t pos = 1;;) {
    size_t next = path.find('/', pos);
    std::string part = path.substr(0, next);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  // EEXIST is also reported for a file or a link, so the last level is checked to be a real
  // folder.
  return IsFolder(path);
}

// A volume name is one folder name; anything else gets the name macOS uses for unnamed volumes.
std::string SafeVolumeName(const std::string& name) {
  // Attach uses the name as a single path part below the volumes folder, so a slash or ".." in it
  // would lead elsewhere. Create uses the same function as a test: a usable name comes back
  // unchanged.
  if (name.empty() || name == "." || name == ".." || name.size() > diskimage::kMaxNameLength ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return "Untitled";
  return name;
}

// ---- create ----

int Create(const std::vector<std::string>& args) {
  // Only collects and checks the arguments; the image itself is written by CreateImage.
  diskimage::CreateOptions options;
  bool quiet = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the value and moves the loop past it, whatever it looks like:
    // "-volname -quiet" names the volume "-quiet". Returns false when nothing follows.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    if (arg == "--") {
      // Everything after "--" is positional, which allows an image name that starts with a dash.
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (arg == "-srcfolder" || arg == "-srcdir") {
      if (!value(&options.sourceFolder)) return Usage("-srcfolder needs a folder");
    } else if (arg == "-volname") {
      if (!value(&options.volumeName)) return Usage("-volname needs a name");
    } else if (arg == "-productdetails") {
      if (!value(&options.productDetails)) return Usage("-productdetails needs a text");
    } else if (arg == "-ov") {
      options.overwrite = true;
    } else if (arg == "-quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("create: unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (options.sourceFolder.empty() || positional.size() != 1)
    return Usage(
        "usage: hdiutil create -srcfolder <folder> [-volname <name>] "
        "[-productdetails <base64>] [-ov] [--] <image>");
  options.imagePath = positional[0];
  // An unusable name is refused here instead of being turned into "Untitled". An empty one passes,
  // since CreateOptions then falls back to the source folder's name.
  if (!options.volumeName.empty() && SafeVolumeName(options.volumeName) != options.volumeName)
    return Usage("create: the volume name must be one folder name");
  std::string error;
  if (!diskimage::CreateImage(options, &error)) return Fail("create", error);
  if (!quiet) std::printf("created: %s\n", Standardize(options.imagePath).c_str());
  return 0;
}

// ---- attach ----

std::string NextDevEntry(const std::vector<platform::AttachedImage>& images) {
  // Picks the lowest free number: with vdisk1 and vdisk3 in use the result is /dev/vdisk2. The
  // name is only a label in the registry, so the caller must hold the registry lock until the new
  // record is written.
  for (int n = 1;; ++n) {
    std::string candidate = "/dev/vdisk" + std::to_string(n);
    bool used = false;
    for (const auto& image : images) used = used || image.devEntry == candidate;
    if (!used) return candidate;
  }
}

bool MountPointTaken(const std::vector<platform::AttachedImage>& images, const std::string& path) {
  // Compares plain text, so the path has to be in the same standardized form as the recorded ones.
  for (const auto& image : images)
    if (image.mountPoint == path) return true;
  return false;
}

int Attach(const std::vector<std::string>& args) {
  // These options are accepted and have no effect: the volume is read-only and the reader makes
  // its checks with or without them.
  static const char* const kIgnored[] = {
      "-readonly", "-noverify",   "-verify",   "-noautoopen", "-autoopen",
      "-nobrowse", "-noautofsck", "-autofsck", "-noidme",     "-noignorebadchecksums"};
  std::vector<std::string> positional;
  std::string mountPoint;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool ignored = false;
    for (const char* flag : kIgnored) ignored = ignored || arg == flag;
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (ignored) {
      continue;
    } else if (arg == "-quiet") {
      quiet = true;
    } else if (arg == "-mountpoint") {
      // An empty value is refused because an empty mountPoint means "choose a folder under
      // /Volumes" further down.
      if (i + 1 >= args.size() || args[i + 1].empty()) return Usage("-mountpoint needs a folder");
      mountPoint = args[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("attach: unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 1) return Usage("usage: hdiutil attach <image> [-mountpoint <folder>]");

  // The registry stores this resolved path, so the same image reached through a link or a relative
  // path is still recognised as attached.
  const std::string imagePath = Resolve(positional[0]);
  if (imagePath.empty()) return Fail("attach", positional[0] + ": " + std::strerror(errno));
  diskimage::ImageReader reader;
  std::string error;
  // The image is opened and checked before the lock is taken, so a malformed one fails without
  // touching the registry.
  if (!reader.Open(imagePath, &error)) return Fail("attach", error);
  std::string volumeName;
  reader.plist().GetString("VolumeName", &volumeName);
  // The name comes from the image and becomes part of a path below, so it is reduced to one usable
  // folder name first.
  volumeName = SafeVolumeName(volumeName);

  // Lives until the function returns, covering the read of the registry, the choice of mount point
  // and dev entry, the unpacking and the write. Two runs therefore cannot pick the same names or
  // lose each other's records.
  platform::DiskImageRegistryLock lock;
  if (!lock.locked()) return Fail("attach", lock.error());
  std::vector<platform::AttachedImage> images;
  if (!platform::ReadDiskImageRegistry(&images, &error)) return Fail("attach", error);
  // Records whose folder is gone are left over from an interrupted detach.
  std::vector<platform::AttachedImage> live;
  // The kept records are moved out, so images must not be used after this loop. Since live is what
  // gets written back, a successful attach also drops the stale records from the registry.
  for (auto& image : images)
    if (IsFolder(image.mountPoint)) live.push_back(std::move(image));
  for (const auto& image : live)
    if (image.imagePath == imagePath) return Fail("attach", "Resource busy");

  if (mountPoint.empty()) {
    const std::string volumes = platform::RootPath("/Volumes");
    if (!MakeFolders(volumes)) return Fail("attach", volumes + ": " + std::strerror(errno));
    mountPoint = volumes + "/" + volumeName;
    // A taken name gets a number: "App", then "App 1", then "App 2".
    for (int n = 1; Exists(mountPoint) || MountPointTaken(live, mountPoint); ++n)
      mountPoint = volumes + "/" + volumeName + " " + std::to_string(n);
  } else {
    // Standardized so that it can be compared with the recorded mount points and split by
    // ParentOf.
    mountPoint = Standardize(mountPoint);
    if (mountPoint == "/") return Fail("attach", "/ cannot be a mount point");
  }
  // This check cannot be left to rename: an attached volume with no entries is an empty folder,
  // which rename would replace without complaint.
  if (MountPointTaken(live, mountPoint)) return Fail("attach", "Resource busy");
  const std::string parent = ParentOf(mountPoint);
  struct stat parentInfo;
  // stat follows links here, so the parent may be a link to a folder, unlike the mount point
  // itself.
  if (stat(parent.c_str(), &parentInfo) != 0 || !S_ISDIR(parentInfo.st_mode))
    return Fail("attach", parent + ": not a folder");
  if (Exists(mountPoint)) {
    // Like a mount, an existing folder is covered only when it is empty (rename checks it).
    if (!IsFolder(mountPoint)) return Fail("attach", mountPoint + ": not a folder");
  }

  // Unpacked beside the mount point first, so a refused image leaves nothing at the mount point.
  std::string staging = parent + "/.vdisk-attach-XXXXXX";
  // mkdtemp fills in the X characters in place, so staging holds the real name from here on. Using
  // the mount point's own parent keeps the final rename within one folder; moving a read-only
  // folder to a different parent would need write permission on it.
  if (mkdtemp(&staging[0]) == nullptr) return Fail("attach", staging + ": " + std::strerror(errno));
  int rootFd = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The order matters: the root of the volume must stay writable until UnpackImage has finished,
  // and only then loses its write bits.
  bool ok =
      rootFd >= 0 && diskimage::UnpackImage(reader, rootFd, &error) && fchmod(rootFd, 0555) == 0;
  if (rootFd >= 0) close(rootFd);
  // Puts the complete volume in place in one step. An existing empty folder is replaced, and one
  // with entries makes rename fail.
  if (ok && rename(staging.c_str(), mountPoint.c_str()) != 0) {
    error = mountPoint + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    // A cleanup error goes into its own string, so the reason for the original failure is the one
    // reported. If opening or changing the mode of the staging folder failed, error is still empty
    // and the general text is used.
    std::string ignored;
    diskimage::RemoveTree(staging, &ignored);
    return Fail("attach", error.empty() ? std::string("cannot unpack the image") : error);
  }

  platform::AttachedImage record;
  record.imagePath = imagePath;
  record.mountPoint = mountPoint;
  // Chosen from the live records only, so a number held by a stale record can be used again.
  record.devEntry = NextDevEntry(live);
  record.volumeName = volumeName;
  record.removable = true;
  live.push_back(record);
  // Without a record Detach could not find the volume, so the folder is removed again when the
  // registry cannot be written.
  if (!platform::WriteDiskImageRegistry(live, &error)) {
    std::string ignored;
    diskimage::RemoveTree(mountPoint, &ignored);
    return Fail("attach", error);
  }
  // The dev entry, two tabs and the mount point, in the same form as the line Info prints.
  if (!quiet) std::printf("%s\t\t%s\n", record.devEntry.c_str(), mountPoint.c_str());
  return 0;
}

// ---- detach ----

int Detach(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (arg == "-quiet") {
      quiet = true;
    } else if (arg == "-force") {
      // Accepted without effect; removal goes the same way with or without it.
      continue;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("detach: unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 1) return Usage("usage: hdiutil detach <mount point | dev entry>");
  const std::string& target = positional[0];
  // The target may be typed in several forms, so the search tries the lexical path, the path with
  // links resolved, and the text as given for a dev entry such as "/dev/vdisk2".
  const std::string standardized = Standardize(target);
  const std::string resolved = Resolve(target);

  // Held from reading the registry to writing it back, so that a record added by another run in
  // between is not overwritten.
  platform::DiskImageRegistryLock lock;
  if (!lock.locked()) return Fail("detach", lock.error());
  std::vector<platform::AttachedImage> images;
  std::string error;
  if (!platform::ReadDiskImageRegistry(&images, &error)) return Fail("detach", error);
  // Only folders the registry lists are ever removed.
  size_t index = images.size();
  // Stops at the first match; an index still equal to images.size() means that nothing matched.
  for (size_t i = 0; i < images.size() && index == images.size(); ++i) {
    const auto& image = images[i];
    // Resolve gives an empty string when the target does not exist, for example when the folder is
    // already gone, and that must not be compared with a mount point.
    if (image.mountPoint == standardized || (!resolved.empty() && image.mountPoint == resolved) ||
        image.devEntry == target)
      index = i;
  }
  if (index == images.size()) return Fail("detach", "No such file or directory");
  // A copy, because the erase below shifts the vector and the last message still needs the dev
  // entry.
  const platform::AttachedImage record = images[index];
  // If the folder is already gone, only the record is left to remove, which completes an
  // interrupted detach.
  if (Exists(record.mountPoint)) {
    if (!IsFolder(record.mountPoint)) return Fail("detach", record.mountPoint + ": not a folder");
    // The folder goes before its record. If removal stops halfway, the record remains and the same
    // detach can be run again.
    if (!diskimage::RemoveTree(record.mountPoint, &error)) return Fail("detach", error);
  }
  images.erase(images.begin() + static_cast<long>(index));
  if (!platform::WriteDiskImageRegistry(images, &error)) return Fail("detach", error);
  if (!quiet) std::printf("\"%s\" ejected.\n", record.devEntry.c_str());
  return 0;
}

// ---- info ----

int Info(const std::vector<std::string>& args) {
  // Only reports: records whose folder is gone are left out of the output, but the registry is not
  // rewritten.
  bool plist = false;
  for (const auto& arg : args) {
    if (arg == "-plist")
      plist = true;
    else
      return Usage("info: unknown option " + arg);
  }
  std::vector<platform::AttachedImage> images;
  std::string error;
  if (!platform::ReadDiskImageRegistry(&images, &error)) return Fail("info", error);
  std::vector<platform::AttachedImage> live;
  for (auto& image : images)
    if (IsFolder(image.mountPoint)) live.push_back(std::move(image));

  if (!plist) {
    std::printf("framework       : velmora-diskimage\n");
    for (const auto& image : live) {
      std::printf("================================================\n");
      std::printf("image-path      : %s\n", image.imagePath.c_str());
      std::printf("removable       : %s\n", image.removable ? "TRUE" : "FALSE");
      std::printf("%s\t\t%s\n", image.devEntry.c_str(), image.mountPoint.c_str());
    }
    return 0;
  }
  // Builds a dictionary whose "images" array has one item per attached image. With nothing
  // attached the array is still present, but empty.
  platform::PlistValue::Array items;
  for (const auto& image : live) {
    platform::PlistValue entity = platform::PlistValue::MakeDict();
    entity.Set("mount-point", platform::PlistValue::String(image.mountPoint));
    entity.Set("dev-entry", platform::PlistValue::String(image.devEntry));
    entity.Set("volume-name", platform::PlistValue::String(image.volumeName));
    platform::PlistValue item = platform::PlistValue::MakeDict();
    item.Set("image-path", platform::PlistValue::String(image.imagePath));
    item.Set("removable", platform::PlistValue::Bool(image.removable));
    // Fixed to false because UnpackImage removes the write bits from everything in the volume.
    item.Set("writeable", platform::PlistValue::Bool(false));
    // Each image is unpacked as one volume, so this array has exactly one element, holding the
    // mount point and dev entry.
    item.Set("system-entities", platform::PlistValue::MakeArray({entity}));
    items.push_back(std::move(item));
  }
  platform::PlistValue root = platform::PlistValue::MakeDict();
  root.Set("framework", platform::PlistValue::String("velmora-diskimage"));
  root.Set("images", platform::PlistValue::MakeArray(std::move(items)));
  std::string text;
  // The whole text is built before any output, so a failure here leaves standard output empty.
  if (!platform::WritePropertyList(root, &text)) return Fail("info", "cannot write the list");
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Sets a known mask whatever the caller's was, so folders that MakeFolders requests with 0755
  // get exactly that mode.
  umask(022);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  // Must run before any verb, because the volumes folder is found through platform::RootPath. The
  // list is passed by pointer, and what remains in it has to start with the verb.
  if (!platform::LoadToolSettingsArguments(&args, &error)) return Usage(error);
  if (args.empty())
    return Usage("usage: hdiutil [--settings <file> | --settings-fd <n>] create|attach|detach|info ...");
  // Copied, since the erase on the next line would leave a reference pointing at the following
  // argument.
  const std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "create") return Create(args);
  if (verb == "attach") return Attach(args);
  if (verb == "detach") return Detach(args);
  if (verb == "info") return Info(args);
  return Usage("unknown verb " + verb);
}
