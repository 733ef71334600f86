#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace FileUtils {

// Creates a new file in the open folder, named by the generator: O_CREAT | O_EXCL | O_NOFOLLOW,
// so whatever already stands at a name (a link above all, dangling or not) is neither followed
// nor replaced, and the next name is tried, up to `attempts` names. The descriptor (write-only,
// close-on-exec, the mode as given less the umask) and the name it got; -1 when every name was
// taken or the creation failed otherwise (errno tells).
int CreateExclusiveFileAt(int folderFd, const std::function<std::string()>& nextName,
                          int attempts, mode_t mode, std::string& name);

}  // namespace FileUtils
