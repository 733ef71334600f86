#pragma once

// What the desktop-service and desktop-app stand-ins share: where their records live, appending
// a record line, a user's private socket folder, and Unix sockets checked by the peer's uid.

#include <json/json.h>
#include <sys/types.h>

#include <string>

namespace standin {

// The folder that holds the executable's ".app" bundle (".../ZDS" for
// ".../ZDS/X.app/Contents/MacOS/X"), or the executable's own folder outside a bundle; empty when
// the executable cannot be found.
std::string FolderBesideBundle();

// "2026-12-14T10:00:00Z".
std::string UtcNow();

// Where a stand-in keeps a record it would put at `preferred`: there when it may write there (the
// tests prepare that), else in its user's own "<home>/.velmora-records" (0700) under the same
// name, since the folders of an installed bundle belong to root.
std::string WritableRecordPath(const std::string& preferred);

// Appends one compact JSON line in a single write (O_APPEND, never through a link, mode 0644).
// False with a message on standard error when it cannot be written.
bool AppendRecord(const std::string& path, const Json::Value& record);

// Reads a JSON control file: a regular file owned by root or by this process's user, not
// through a link, at most 1 MiB. Absent: true with a null value. Present but refused or broken:
// false with the reason.
bool ReadControlFile(const std::string& path, Json::Value* out, std::string* error);

// The folder "<home>/<name>" of this process's user, mode 0700: made when missing, else it must
// be a folder (not a link) owned by this user with no rights for group or others.
bool EnsurePrivateFolder(const std::string& path, std::string* error);

// A listening stream socket at path (mode 0600); a stale socket file there is replaced. -1 on
// failure.
int ListenAt(const std::string& path, std::string* error);
// A connected socket, or -1.
int ConnectTo(const std::string& path);
// The uid and pid of the peer of a Unix socket; false when unknown.
bool PeerOf(int fd, uid_t* uid, pid_t* pid);

}  // namespace standin
