// velmora-zip: writes a ZIP archive of a folder's contents, for the demo's package payloads.
//
//   velmora-zip ARCHIVE.zip FOLDER
//
// Entry names are relative to the folder ("Velmora.app/", "Velmora.app/Contents/MacOS/Velmora"),
// in sorted order, folders with a trailing "/". Every entry is marked as made on Unix and keeps
// its type and permission bits in the external attributes, so executables stay executable; set-id
// and sticky bits are dropped. Symbolic links are stored as links (their target as the data),
// never followed. All entries carry one fixed date, so the same folder gives the same archive.
// The archive is written to a temporary file beside the target and renamed into place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The value is 3 * 256 + 20 = 788. Shifting it right by 8 gives back 3, which ExtractZip requires
// before it reads the mode bits.
constexpr unsigned long kMadeOnUnix = (3ul << 8) | 20ul;  // host Unix, ZIP 2.0
constexpr unsigned long kDosDirectory = 0x10;

// info comes from lstat in Collect, so a link is described as itself, and later steps choose by
// this record without asking the disk again.
struct Entry {
  std::string name;  // relative, "/" at the end for a folder
  std::string path;  // on disk
  struct stat info;
};

// Adds a folder before its contents, so an extractor meets "a/" ahead of "a/x". prefix is empty or
// ends in "/": "Velmora.app/" and "Contents" give "Velmora.app/Contents/". Names are sorted within
// each folder, not over the whole list, so "a/x" comes before "a-b" although "-" sorts before "/".
bool Collect(const std::string& folder, const std::string& prefix, std::vector<Entry>* entries,
             std::string* error) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *error = folder + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    Entry entry;
    entry.path = folder + "/" + name;
    if (lstat(entry.path.c_str(), &entry.info) != 0) {
      *error = entry.path + ": " + std::strerror(errno);
      return false;
    }
    entry.name = prefix + name;
    if (S_ISDIR(entry.info.st_mode)) {
      entry.name += "/";
      entries->push_back(entry);
      if (!Collect(entry.path, entry.name, entries, error)) return false;
    } else if (S_ISREG(entry.info.st_mode) || S_ISLNK(entry.info.st_mode)) {
      entries->push_back(entry);
    } else {
      *error = entry.path + ": neither a file, a folder nor a link";
      return false;
    }
  }
  return true;
}

// Loads the whole content into memory, because AddEntry must know its size before it opens the
// entry. File blocks are appended, so data has to come in empty; for a folder it stays empty.
bool ReadContent(const Entry& entry, std::string* data, std::string* error) {
  if (S_ISDIR(entry.info.st_mode)) return true;
  if (S_ISLNK(entry.info.st_mode)) {
    char target[PATH_MAX];
    const ssize_t length = readlink(entry.path.c_str(), target, sizeof target);
    // readlink adds no NUL and cuts a long target silently, so a completely filled buffer is
    // treated as a target that may be incomplete.
    if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
      *error = entry.path + ": cannot read the link";
      return false;
    }
    data->assign(target, static_cast<size_t>(length));
    return true;
  }
  const int fd = open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = entry.path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0)
    data->append(buffer, static_cast<size_t>(count));
  // Saved first because close may overwrite errno.
  const int readErrno = errno;
  close(fd);
  if (count < 0) {
    *error = entry.path + ": " + std::strerror(readErrno);
    return false;
  }
  return true;
}

bool AddEntry(zipFile archive, const Entry& entry, std::string* error) {
  std::string data;
  if (!ReadContent(entry, &data, error)) return false;
  zip_fileinfo info;
  std::memset(&info, 0, sizeof info);
  // Months count from 0, so this is 1 January 2020; the memset leaves the time at midnight.
  info.tmz_date.tm_year = 2020;
  info.tmz_date.tm_mon = 0;
  info.tmz_date.tm_mday = 1;
  // Keeps the type and the nine permission bits: 0104755 becomes 0100755, which shifted gives
  // 0x81ED0000. A folder with mode 040755 gives 0x41ED0010, the low 0x10 being the DOS folder
  // flag.
  const unsigned long mode =
      (entry.info.st_mode & S_IFMT) | (entry.info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO));
  info.external_fa = (mode << 16) | (S_ISDIR(entry.info.st_mode) ? kDosDirectory : 0);
  const bool stored = S_ISDIR(entry.info.st_mode) || S_ISLNK(entry.info.st_mode);
  // Folders and links are stored with method 0, files are deflated. Negative window bits select
  // raw deflate without a zlib header, as ZIP expects. The last argument turns on ZIP64 for data
  // too large for the 32-bit size fields.
  if (zipOpenNewFileInZip4_64(archive, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION, 0,
                              -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                              kMadeOnUnix, 0, data.size() >= 0xffffffffu ? 1 : 0) != ZIP_OK) {
    *error = entry.name + ": cannot add the entry";
    return false;
  }
  size_t offset = 0;
  while (offset < data.size()) {
    // The length parameter is an unsigned int, so data goes in pieces of at most 1 MiB: 2.5 MiB
    // takes three calls. Empty data takes none, yet the entry is still written.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - offset, 1u << 20));
    if (zipWriteInFileInZip(archive, data.data() + offset, chunk) != ZIP_OK) {
      zipCloseFileInZip(archive);
      *error = entry.name + ": cannot write the entry";
      return false;
    }
    offset += chunk;
  }
  // Closing flushes the compressor and records the CRC and sizes, so an entry counts as written
  // only after this succeeds.
  if (zipCloseFileInZip(archive) != ZIP_OK) {
    *error = entry.name + ": cannot finish the entry";
    return false;
  }
  return true;
}

constexpr const char* kUsageText =
    "usage: velmora-zip ARCHIVE.zip FOLDER\n"
    "Writes a ZIP archive of FOLDER's contents: names relative to FOLDER, sorted,\n"
    "modes kept (set-id and sticky bits dropped), links stored as links, one fixed\n"
    "date, so the same folder gives the same archive. It is written to a temporary\n"
    "file beside ARCHIVE.zip, then renamed.\n"
    "  --help   print this help and exit\n"
    "  --       the arguments after it are ARCHIVE.zip and FOLDER\n"
    "Exit status: 0 written, 1 failed (the reason on standard error), 2 usage error.\n";

int Usage(const std::string& reason) {
  std::fprintf(stderr, "velmora-zip: %s\n%s", reason.c_str(), kUsageText);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsageText, stdout);
      return 0;
    } else if (arg == "--") {
      // Whatever follows is taken as a path unchecked, which allows names that begin with "-".
      paths.insert(paths.end(), argv + i + 1, argv + argc);
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here, being one character long, and is taken as a path.
      return Usage("unknown option " + arg);
    }
    paths.push_back(arg);
  }
  if (paths.size() != 2 || paths[0].empty() || paths[1].empty())
    return Usage("an archive and a folder are needed");
  const std::string archivePath = paths[0];
  std::string folder = paths[1];
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  // Gathered before the temporary file exists, so that file is not picked up even when the archive
  // lies inside the folder.
  std::vector<Entry> entries;
  std::string error;
  if (!Collect(folder, "", &entries, &error)) {
    std::fprintf(stderr, "velmora-zip: %s\n", error.c_str());
    return 1;
  }

  // mkstemp fills in the Xs within the string itself, so temporary then holds the real name.
  std::string temporary = archivePath + ".XXXXXX";
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0) {
    std::fprintf(stderr, "velmora-zip: %s: %s\n", archivePath.c_str(), std::strerror(errno));
    return 1;
  }
  close(fd);
  // minizip opens by name; the name is our own fresh file.
  zipFile archive = zipOpen64(temporary.c_str(), APPEND_STATUS_CREATE);
  bool ok = archive != nullptr;
  if (!ok) error = temporary + ": cannot create the archive";
  for (size_t i = 0; ok && i < entries.size(); ++i) ok = AddEntry(archive, entries[i], &error);
  // zipClose writes the central directory and frees the handle, so it also runs after a failed
  // entry; the test of ok comes last to keep the first error text.
  if (archive != nullptr && zipClose(archive, nullptr) != ZIP_OK && ok) {
    ok = false;
    error = temporary + ": cannot finish the archive";
  }
  // mkstemp made the file with mode 0600, so it is opened up to other readers before it takes the
  // final name.
  if (ok && (chmod(temporary.c_str(), 0644) != 0 ||
             rename(temporary.c_str(), archivePath.c_str()) != 0)) {
    ok = false;
    error = archivePath + ": " + std::strerror(errno);
  }
  // Only the temporary file is removed; an archive already at the target stays as it was.
  if (!ok) {
    unlink(temporary.c_str());
    std::fprintf(stderr, "velmora-zip: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
