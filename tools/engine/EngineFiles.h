#pragma once

// File work of the install engine. Every path below the install root is built from trusted
// parts or through FileUtils::JoinOutsidePath, folders are walked without following links, and
// files are written to a temporary name in their folder and renamed into place.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace brenk {

// Creates every missing folder of base + "/" + relative (mode 0755) and fails when a folder on
// the way is a link or not a folder. base itself must exist as a folder. relative may be empty.
bool MakeFolderChain(const std::string& base, const std::string& relative, std::string* error);

// Writes the content to a temporary file beside the path and renames it over the path.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         std::string* error);

// Copies a regular file the same way.
bool CopyFileAtomically(const std::string& source, const std::string& destination, mode_t mode,
                        std::string* error);

// A regular file (never through a link at the path), at most maxBytes long.
bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* content);

// Extracts every entry of the ZIP archive below the folder, which must exist. Entry names are
// joined through the checked join; links are refused; set-id, sticky and group/other write bits
// are dropped. Files already there are replaced.
bool ExtractZip(const std::string& archive, const std::string& folder, uint32_t* fileCount,
                std::string* error);

// Copies the regular files and folders below source into destination (which must exist),
// folders made as MakeFolderChain makes them, files as CopyFileAtomically copies them with the
// permission bits ExtractZip keeps. A link anywhere in the source is refused.
bool CopyTree(const std::string& source, const std::string& destination, uint32_t* fileCount,
              std::string* error);

}  // namespace brenk
