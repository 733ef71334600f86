#pragma once

#include <string>

namespace quenta {

// The console user's home, resolved as that user when this process runs as someone else.
// False only when this thread cannot take on the console user's file ids.
bool GetConsoleUserHomeForLogs(std::string& path);

// "<home>/Library/Logs" of GetConsoleUserHomeForLogs; Library and Logs are created (0700) when
// missing, as the console user, so they belong to the user and not to a root caller.
bool GetUserLogsFolder(std::string& path);

// The same two folders on the console user's home as the user database names it, with no switch
// of users to find that home.
bool GetConsoleUserLogsFolder(std::string& path);

}  // namespace quenta
