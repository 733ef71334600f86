// Choosing an install folder: the reasons a folder is refused, over steered volume facts and over
// real mounts in a private mount namespace, and the choice's results with a scripted panel.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "BrowseObject.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "VLMOpenPanelDelegate.h"

namespace velmora_test {
namespace {

// Volume facts as a test sets them; every question can also fail.
struct FakeVolumes : platform::VolumeInfo {
  // The defaults describe a volume that gives no reason for refusal, so a case changes just the
  // facts it is about.
  bool attributesKnown = true, isImmutable = false, package = false;
  bool sourceKnown = true;
  std::string type = "ext4";
  bool propertiesKnown = true;
  // The three flags are, in order, removable, writable and ejectable, as the named values in the
  // refusal test show.
  platform::VolumeProperties volume{false, true, false};
  bool readOnlyKnown = true, isReadOnly = false;
  bool caseKnown = true, isCaseSensitive = false;
  bool mountPointKnown = true;
  std::string point = "/";

  bool isFilePackage(const std::string&) override { return package; }
  bool immutable(const std::string&, bool* out) override {
    // A failed question leaves the output alone, so the delegate has to go by the return value.
    if (attributesKnown) *out = isImmutable;
    return attributesKnown;
  }
  bool mountSource(const std::string&, std::string* source, std::string* out) override {
    // The comma joins both assignments under the one condition: source and type are set together
    // or not at all.
    if (sourceKnown) *source = "/dev/sda1", *out = type;
    return sourceKnown;
  }
  bool properties(const std::string&, platform::VolumeProperties* out) override {
    if (propertiesKnown) *out = volume;
    return propertiesKnown;
  }
  bool readOnly(const std::string&, bool* out) override {
    if (readOnlyKnown) *out = isReadOnly;
    return readOnlyKnown;
  }
  bool caseSensitive(const std::string&, bool* out) override {
    if (caseKnown) *out = isCaseSensitive;
    return caseKnown;
  }
  bool mountPoint(const std::string&, std::string* out) override {
    if (mountPointKnown) *out = point;
    return mountPointKnown;
  }
};

class InstallLocationTest : public ::testing::Test {
 protected:
  InstallLocationTest() : dir_("install-location") {
    // "bobby" begins with the home folder's name "bob" without lying inside it, which catches a
    // home test that compares plain text prefixes.
    for (const char* folder : {"/Users/bob/Apps", "/Users/bobby/x", "/disk/apps"})
      MakeFolders(dir_.path() + folder);
    WriteFile(dir_.path() + "/disk/file", "x");
  }
  // The argument starts with its own slash, since the two parts are simply joined.
  std::string At(const std::string& relative) const { return dir_.path() + relative; }
  TempDir dir_;
};

TEST_F(InstallLocationTest, FolderIsRefusedForTheFirstReasonThatHolds) {
  // Each value differs from the default volume in one flag, so a refusal can be traced to that
  // flag.
  const platform::VolumeProperties removable{true, true, false}, readOnly{false, false, false},
      ejectable{false, true, true};
  struct Case {
    const char* name;
    std::string path;
    std::function<void(FakeVolumes&)> steer;
    std::string home;  // relative to the test folder; empty means "/Users/bob"
    const char* code;  // "" when accepted
  };
  const std::string disk = At("/disk/apps"), inHome = At("/Users/bob/Apps");
  // Several rows set two reasons at once to fix the order of the checks. The bundle on a cifs
  // share gives 7, not 4; sshfs on a removable volume gives 4, not 3; immutable and case-sensitive
  // gives 6, not 5; case-sensitive at a mount point gives 5, not 1. Reordering the checks changes
  // the code the user gets. Unknown facts differ too: an unknown read-only or case answer refuses
  // with 7, while an unknown mount source or mount point is passed over.
  const Case cases[] = {
      {"no path", "", nullptr, "", "7"},
      {"missing", At("/disk/none"), nullptr, "", "7"},
      {"a file", At("/disk/file"), nullptr, "", "7"},
      {"attributes unreadable", disk, [](FakeVolumes& v) { v.attributesKnown = false; }, "", "7"},
      {"bundle", disk, [](FakeVolumes& v) { v.package = true; v.type = "cifs"; }, "", "7"},
      {"smb share, writable", disk, [](FakeVolumes& v) { v.type = "cifs"; }, "", "4"},
      {"sshfs before removable", disk,
       [&](FakeVolumes& v) { v.type = "fuse.sshfs"; v.volume = removable; }, "", "4"},
      {"nfs4", inHome, [](FakeVolumes& v) { v.type = "nfs4"; }, "", "4"},
      {"mount unknown skips the network test", disk,
       [](FakeVolumes& v) { v.sourceKnown = false; v.type = "cifs"; }, "", ""},
      {"removable outside home", disk, [&](FakeVolumes& v) { v.volume = removable; }, "", "3"},
      {"read-only volume outside home", disk,
       [&](FakeVolumes& v) { v.volume = readOnly; v.isReadOnly = true; }, "", "3"},
      {"ejectable outside home", disk, [&](FakeVolumes& v) { v.volume = ejectable; }, "", "3"},
      {"volume facts unknown outside home", disk,
       [](FakeVolumes& v) { v.propertiesKnown = false; }, "", "3"},
      {"removable inside home", inHome, [&](FakeVolumes& v) { v.volume = removable; }, "", ""},
      {"removable, home is the folder itself", At("/Users/bob"),
       [&](FakeVolumes& v) { v.volume = removable; }, "", ""},
      {"removable, home only a name prefix", At("/Users/bobby/x"),
       [&](FakeVolumes& v) { v.volume = removable; }, "", "3"},
      {"removable, home given with a trailing slash", inHome,
       [&](FakeVolumes& v) { v.volume = removable; }, "/Users/bob/", ""},
      {"removable, home given with dot-dot", inHome,
       [&](FakeVolumes& v) { v.volume = removable; }, "/Users/x/../bob", ""},
      {"read-only unknown", disk, [](FakeVolumes& v) { v.readOnlyKnown = false; }, "", "7"},
      {"immutable folder", disk, [](FakeVolumes& v) { v.isImmutable = true; }, "", "6"},
      {"read-only volume inside home", inHome,
       [&](FakeVolumes& v) { v.volume = readOnly; v.isReadOnly = true; }, "", "6"},
      {"immutable before case-sensitive", disk,
       [](FakeVolumes& v) { v.isImmutable = true; v.isCaseSensitive = true; }, "", "6"},
      {"case unknown", disk, [](FakeVolumes& v) { v.caseKnown = false; }, "", "7"},
      {"case-sensitive", disk, [](FakeVolumes& v) { v.isCaseSensitive = true; }, "", "5"},
      {"case-sensitive before mount point", disk,
       [&](FakeVolumes& v) { v.isCaseSensitive = true; v.point = disk; }, "", "5"},
      {"mount point", disk, [&](FakeVolumes& v) { v.point = disk; }, "", "1"},
      {"mount point, path with a trailing slash", disk + "/", [&](FakeVolumes& v) { v.point = disk; },
       "", "1"},
      {"mount point given with a trailing slash", disk,
       [&](FakeVolumes& v) { v.point = disk + "/"; }, "", "1"},
      {"inside a mount point", disk, [&](FakeVolumes& v) { v.point = At("/disk"); }, "", ""},
      {"mount point a name prefix", disk, [&](FakeVolumes& v) { v.point = disk + "x"; }, "", ""},
      {"mount point unknown", disk, [](FakeVolumes& v) { v.mountPointKnown = false; }, "", ""},
      {"plain folder", disk, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    FakeVolumes volumes;
    // Rows with nullptr keep the defaults; calling an empty std::function would throw.
    if (c.steer) c.steer(volumes);
    // An empty home in the row stands for the usual one, so only rows that test how the home path
    // is written name their own, such as "/Users/x/../bob".
    VLMOpenPanelDelegate delegate(volumes, At(c.home.empty() ? "/Users/bob" : c.home));
    // The marker shows that an accepted folder leaves the code unwritten, which an empty start
    // value could not tell from a cleared one.
    std::string code = "untouched";
    const bool accepted = delegate.isInstallableFile(c.path, code);
    EXPECT_EQ(c.code[0] == '\0', accepted) << c.name;
    EXPECT_EQ(c.code[0] == '\0' ? "untouched" : c.code, code) << c.name;
  }
}

TEST_F(InstallLocationTest, PanelHidesMissingPathsAndBundles) {
  FakeVolumes volumes;
  VLMOpenPanelDelegate delegate(volumes, At("/Users/bob"));
  EXPECT_TRUE(delegate.restrictFileOrPackage(At("/disk/apps")));
  // The panel's filter lets a plain file through, although isInstallableFile refuses the same file
  // with 7. The filter asks only whether the path exists and is no bundle.
  EXPECT_TRUE(delegate.isValidFilename(At("/disk/file")));
  EXPECT_FALSE(delegate.shouldShowFilename(At("/disk/none")));
  // Changed after the delegate was built and seen by the next call: the delegate asks the volume
  // object each time instead of keeping earlier answers.
  volumes.package = true;
  EXPECT_FALSE(delegate.restrictFileOrPackage(At("/disk/apps")));
  std::string point;
  // A mount point is looked up for absolute paths only; a relative path and an empty one are both
  // refused.
  EXPECT_FALSE(getMountPointOfPath(volumes, "disk/apps", point));
  EXPECT_FALSE(getMountPointOfPath(volumes, "", point));
}

TEST(SystemVolumeInfoTest, BundlesAreAppFoldersAndNetworkTypesAreKnown) {
  TempDir dir("volume-info");
  MakeFolders(dir.path() + "/Tool.app");
  // A folder named just ".app" has no name before the extension and does not count as a bundle.
  MakeFolders(dir.path() + "/.app");
  // The extension alone is not enough: a regular file with it is no bundle.
  WriteFile(dir.path() + "/File.app", "x");
  platform::SystemVolumeInfo volumes;
  EXPECT_TRUE(volumes.isFilePackage(dir.path() + "/Tool.app"));
  EXPECT_TRUE(volumes.isFilePackage(dir.path() + "/Tool.app/"));
  EXPECT_FALSE(volumes.isFilePackage(dir.path() + "/.app"));
  EXPECT_FALSE(volumes.isFilePackage(dir.path() + "/File.app"));
  EXPECT_FALSE(volumes.isFilePackage(dir.path()));
  for (const char* type : {"cifs", "smb3", "smbfs", "nfs", "nfs4", "afpfs", "fuse.sshfs", "9p"})
    EXPECT_TRUE(platform::IsNetworkFileSystemType(type)) << type;
  // "nfsd" and plain "fuse" share a beginning with network types but are not network types, so
  // matching by prefix would be wrong here.
  for (const char* type : {"ext4", "tmpfs", "vfat", "overlay", "fuse", "nfsd"})
    EXPECT_FALSE(platform::IsNetworkFileSystemType(type)) << type;
  std::string point;
  // A path that does not exist yet is answered through its nearest existing parent, so the result
  // equals that of the folder itself.
  ASSERT_TRUE(volumes.mountPoint(dir.path() + "/none/deeper", &point));
  std::string direct;
  ASSERT_TRUE(volumes.mountPoint(dir.path(), &direct));
  EXPECT_EQ(direct, point);
}

// ---- real mounts, in a child process with a mount namespace of its own ----

// Runs body in a child that has unshared its mount namespace (every mount private), and returns
// what it printed; the machine's mounts never change. Empty with why when that is not possible.
bool InPrivateMounts(const std::function<std::string()>& body, std::string* output,
                     std::string* why) {
  // Creating a mount namespace and mounting in it need privileges, so a run without root reports a
  // reason to skip instead of failing.
  if (geteuid() != 0) {
    *why = "mounting needs root";
    return false;
  }
  int pipes[2];
  if (pipe(pipes) != 0) {
    *why = "no pipe";
    return false;
  }
  // The namespace change has to happen in a child, because unsharing in the test process would
  // leave all later tests in the new namespace.
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipes[0]);
    std::string text;
    // The order matters: a new namespace can still pass its mounts on to the old one where mounts
    // are shared. Making the whole tree private comes next, and only then may the body mount
    // anything.
    if (unshare(CLONE_NEWNS) != 0) {
      text = "SKIP this machine allows no mount namespace";
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      text = "SKIP the mounts could not be made private";
    } else {
      text = body();
    }
    ssize_t ignored = write(pipes[1], text.data(), text.size());
    (void)ignored;
    // Leaves without running exit handlers or destructors, which belong to the parent's test run.
    // A plain return would carry on with the tests in a second process.
    _exit(0);
  }
  // Without this the parent would hold a write end itself, and the read loop below would wait for
  // an end of file that cannot come.
  close(pipes[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipes[0], buffer, sizeof buffer)) > 0) output->append(buffer, n);
  close(pipes[0]);
  int status = 0;
  // Waits only after the pipe has been drained; the other way round, a child blocked on a full
  // pipe and a waiting parent would hang each other.
  waitpid(pid, &status, 0);
  // The marker is five characters long with its space, so "SKIP tmpfs cannot be mounted here"
  // gives the reason "tmpfs cannot be mounted here".
  if (output->rfind("SKIP ", 0) == 0) {
    *why = output->substr(5);
    return false;
  }
  return true;
}

// "name=code" lines ("ok" when accepted) of each folder's verdict.
std::string Verdicts(VLMOpenPanelDelegate& delegate,
                     const std::vector<std::pair<std::string, std::string>>& folders) {
  std::string out;
  for (const auto& [name, path] : folders) {
    // Starts empty for each folder, so one verdict's code cannot show up in the next line.
    std::string code;
    // The condition runs before either branch is picked, so code is already filled in when it is
    // read for a refused folder.
    out += name + "=" + (delegate.isInstallableFile(path, code) ? std::string("ok") : code) + "\n";
  }
  return out;
}

TEST(RealVolumeTest, MountsAreJudgedByTheirVolume) {
  TempDir dir("real-volumes");
  const std::string base = dir.path();
  // A volume mounted here is expected to count as ejectable and gives 3, while the same kind of
  // tmpfs under the base folder is accepted. The place of the mount makes the difference.
  const std::string stick = TempRoot() + "/Volumes/PickerStick";
  // These folders are made before the fork and exist in both processes; only the mounts put over
  // them belong to the child. The folder "src/sub" is there so that it shows up as "ro/sub"
  // through the bind mount.
  for (const std::string& folder : {base + "/tmp", base + "/src/sub", base + "/ro", base + "/fat",
                                    base + "/home", stick})
    MakeFolders(folder);
  // The image is created by mkfs itself with 4096 blocks of 1024 bytes, which makes 4 MiB. Where
  // the tool is missing or fails, the FAT rows drop out and the others still run.
  const bool haveVfat = access("/usr/sbin/mkfs.vfat", X_OK) == 0 &&
                        RunProgram("/usr/sbin/mkfs.vfat", {"-C", base + "/fat.img", "4096"}).status == 0;

  std::string output, why;
  const bool ran = InPrivateMounts(
      [&] {
        if (mount("tmpfs", (base + "/tmp").c_str(), "tmpfs", 0, "size=1m") != 0 ||
            mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=1m") != 0)
          return std::string("SKIP tmpfs cannot be mounted here");
        // Made after mounting, since folders created earlier would be hidden beneath the new
        // tmpfs.
        MakeFolders(base + "/tmp/sub");
        MakeFolders(stick + "/sub");
        // A read-only bind takes two calls: the first bind ignores the read-only flag, and the
        // remount then applies it to this mount alone, so "src" stays writable.
        if (mount((base + "/src").c_str(), (base + "/ro").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, (base + "/ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                  nullptr) != 0)
          return std::string("SKIP a read-only bind mount cannot be made here");
        platform::SystemVolumeInfo volumes;
        VLMOpenPanelDelegate outsideHome(volumes, base + "/home");
        // With the bind mount as home, the outside-home refusal does not apply, and the check goes
        // on to the read-only one. The same folder "ro/sub" therefore gives 6 here and 3 with the
        // other delegate.
        VLMOpenPanelDelegate homeIsBind(volumes, base + "/ro");
        std::string out = Verdicts(outsideHome, {{"tmpfs root", base + "/tmp"},
                                                 {"tmpfs root with slash", base + "/tmp/"},
                                                 {"tmpfs folder", base + "/tmp/sub"},
                                                 {"ejectable", stick + "/sub"},
                                                 {"read-only bind", base + "/ro/sub"}});
        out += Verdicts(homeIsBind, {{"read-only bind in home", base + "/ro/sub"}});
        const ProgramRun loop =
            haveVfat ? RunProgram("/usr/bin/mount", {"-o", "loop", "-t", "vfat", "--",
                                                     base + "/fat.img", base + "/fat"})
                     : ProgramRun{};
        if (loop.status == 0) {
          MakeFolders(base + "/fat/sub");
          out += Verdicts(outsideHome,
                          {{"vfat root", base + "/fat"}, {"vfat folder", base + "/fat/sub"}});
        } else {
          const std::string reason = haveVfat ? loop.output : "mkfs.vfat missing";
          // Only the first line of the message is kept, because the parent reads the output as one
          // name=value pair per line. Without a line feed, find gives npos and the whole message
          // is used.
          out += "vfat=" + reason.substr(0, reason.find('\n')) + "\n";
        }
        return out;
      },
      &output, &why);
  if (!ran) GTEST_SKIP() << why;

  std::map<std::string, std::string> got;
  std::istringstream lines(output);
  // Splits at the first equals sign: "tmpfs root=1" becomes the name "tmpfs root" with the value
  // "1", and an equals sign inside a mount error stays in the value.
  for (std::string line; std::getline(lines, line);)
    got[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  std::map<std::string, std::string> expected = {
      {"tmpfs root", "1"},       {"tmpfs root with slash", "1"}, {"tmpfs folder", "ok"},
      {"ejectable", "3"},        {"read-only bind", "3"},        {"read-only bind in home", "6"},
      {"vfat root", "1"},        {"vfat folder", "ok"}};
  if (got.count("vfat")) {
    // Loop devices or the FAT driver are missing in some containers.
    std::cout << "[   INFO   ] no FAT image mounted: " << got["vfat"] << "\n";
    // The rows for FAT and the note about it are both taken out, so the remaining verdicts are
    // still compared as complete maps.
    expected.erase("vfat root");
    expected.erase("vfat folder");
    got.erase("vfat");
  }
  EXPECT_EQ(expected, got);
  // Nothing leaked out of the child's namespace.
  std::string point;
  platform::SystemVolumeInfo volumes;
  // "tmp/sub" existed only on the child's tmpfs. Here it is a missing path, which is answered
  // through its parent, and that parent must not be a mount point.
  ASSERT_TRUE(volumes.mountPoint(base + "/tmp/sub", &point));
  EXPECT_NE(base + "/tmp", point);
  // This folder lies outside the test's own temporary folder and is removed by hand. It is empty
  // here, as "sub" was made on the child's mount.
  rmdir(stick.c_str());
}

// ---- the choice ----

// Answers as scripted and keeps what it was asked with.
struct ScriptedPanel : OpenPanel {
  bool confirm = false;
  std::vector<std::string> names;
  OpenPanelOptions asked;
  bool runModal(const OpenPanelOptions& options, std::vector<std::string>* chosen) override {
    // Keeps a copy with the filter callback in it, so a test can call the filter after the panel
    // has closed.
    asked = options;
    *chosen = names;
    return confirm;
  }
};

TEST_F(InstallLocationTest, ChoiceResults) {
  // Both spell the same visible name. The decomposed form has "e" and U+0301 as two code points,
  // the precomposed one has the single U+00E9.
  const std::string decomposed = At("/disk/apps/Cafe\xcc\x81");  // "e" + combining acute
  const std::string precomposed = At("/disk/apps/Caf\xc3\xa9");
  // Only the decomposed spelling exists on disk. The install path must keep those bytes, and just
  // the displayed path may be recomposed; on a file system that compares bytes the other spelling
  // names no folder.
  MakeFolders(decomposed);
  struct Case {
    const char* name;
    std::string current;
    bool confirm;
    std::vector<std::string> names;
    std::string mountPoint;
    bool succeeded;
    std::string installPath, displayPath, code, startFolder;
  };
  const std::string apps = At("/disk/apps"), missing = At("/disk/gone");
  const std::string fallback = TempRoot() + "/Applications";
  // Cancelling, or confirming without a name, keeps the current path and counts as success with
  // code "0". A missing start folder changes only where the panel opens, not the result. With
  // several names the last one wins, and a refused choice still reports its path next to the code.
  // The empty name is accepted here, although isInstallableFile refuses an empty path with 7.
  const Case cases[] = {
      {"cancelled", apps, false, {}, "/", true, apps, apps, "0", apps},
      {"confirmed with no name", apps, true, {}, "/", true, apps, apps, "0", apps},
      {"start folder missing", missing, false, {}, "/", true, missing, missing, "0", fallback},
      {"accepted, shown precomposed", apps, true, {decomposed}, "/", true, decomposed, precomposed,
       "0", apps},
      {"last of several names", apps, true, {At("/Users/bob"), apps}, "/", true, apps, apps, "0",
       apps},
      {"refused", apps, true, {apps}, apps, false, apps, apps, "1", apps},
      {"empty name is valid", apps, true, {""}, "/", true, "", "", "0", apps},
  };
  for (const Case& c : cases) {
    FakeVolumes volumes;
    // Only the refused row uses this: its mount point is the chosen folder itself, which gives
    // code "1".
    volumes.point = c.mountPoint;
    VLMOpenPanelDelegate delegate(volumes, At("/Users/bob"));
    ScriptedPanel panel;
    panel.confirm = c.confirm;
    panel.names = c.names;
    BrowseObject browse(panel, delegate);
    browse.browseCall(c.current);
    EXPECT_EQ(c.succeeded, browse.succeeded()) << c.name;
    EXPECT_EQ(c.installPath, browse.outInstallPath()) << c.name;
    EXPECT_EQ(c.displayPath, browse.outDisplayPath()) << c.name;
    EXPECT_EQ(c.code, browse.outErrNumStr()) << c.name;
    EXPECT_EQ(c.startFolder, panel.asked.startFolder) << c.name;
  }
}

TEST_F(InstallLocationTest, PanelChoosesOneFolderWithoutTitleAndHidesBundles) {
  FakeVolumes volumes;
  VLMOpenPanelDelegate delegate(volumes, At("/Users/bob"));
  ScriptedPanel panel;
  // The BrowseObject is a temporary and gone after this statement, yet its filter is called below.
  // The callback may therefore depend on the delegate but not on the BrowseObject.
  BrowseObject(panel, delegate).browseCall(At("/disk"));
  const OpenPanelOptions& asked = panel.asked;
  EXPECT_FALSE(asked.canChooseFiles);
  EXPECT_TRUE(asked.canChooseDirectories);
  EXPECT_TRUE(asked.canCreateDirectories);
  EXPECT_FALSE(asked.allowsMultipleSelection);
  EXPECT_EQ("", asked.title);
  EXPECT_EQ("", asked.prompt);
  ASSERT_TRUE(asked.shouldShow);
  EXPECT_TRUE(asked.shouldShow(At("/disk/apps")));
  // The filter asks the volumes at the time of the call, so this later change turns the same
  // folder from shown to hidden.
  volumes.package = true;
  EXPECT_FALSE(asked.shouldShow(At("/disk/apps")));
}

}  // namespace
}  // namespace velmora_test
