#pragma once

#include <cstddef>
#include <string>

// The files this program reads from its own bundle and from the ESD folder beside it: settings
// aside, its configuration, the ESD and product descriptions, translations, page resources and
// helper programs. Every read is the platform's no-follow, non-blocking, bounded one. A process
// running as root also takes a file only when root alone can change it (the file and every folder
// above it), or when it lies in this program's own bundle and its bytes match the bundle's seal,
// whose signature was verified as the publisher's: a bundle in a folder a user can write vouches
// for nothing else.
class SourceFiles {
 public:
  // The file's bytes, at most maxSize. False with a reason, which names the path and never the
  // file's content; *missing (when given) tells a file that is not there.
  static bool Read(const std::string& path, size_t maxSize, std::string* bytes,
                   std::string* reason, bool* missing = nullptr);

  // Whether this process may take the files below the folder one by one by path (an ESD's
  // packages, products and engine): always for a user's process; for root, only a tree that root
  // alone can change. False with the reason.
  static bool MayUseFolder(const std::string& folder, std::string* reason);

  // A file of the bundle that a root process hands to another reader (a program to start, an
  // image to show): the path itself when root alone can change it, otherwise a copy in a folder
  // only root can write, made from bytes that match the seal. Empty with the reason when neither
  // holds. A user's process gets the path.
  static std::string FileToUse(const std::string& path, std::string* reason);

  // The same for a folder of the bundle (the page and what it loads): the folder itself, or a
  // copy of every sealed file below it.
  static std::string FolderToUse(const std::string& folder, std::string* reason);

  // Forgets the seal read so far (tests change the bundle under a running test program).
  static void ForgetSeal();
};
