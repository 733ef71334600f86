#pragma once

namespace platform {

// Turns SIGTERM and SIGINT into a byte on a pipe, so a server's poll loop sees a stop request as
// a readable descriptor. Returns the pipe's read end (close-on-exec, non-blocking), -1 when the
// pipe could not be made. Once per process.
int InstallStopSignalPipe();

}  // namespace platform
